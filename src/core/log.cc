#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace mivo {

namespace {
std::mutex g_log_mu;
std::FILE* g_log_file = nullptr;  // guarded by g_log_mu
}  // namespace

Error OpenLog(const std::string& path) {
  // The log holds conversations, file contents and command output: readable by the owner only.
  // Appending, so that whatever else truncates the file (another program) leaves no gap of
  // zeros before the next line.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  ::fchmod(fd, 0600);
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("open {}: {}", path, std::strerror(e));
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return Errorf("open {}: {}", path, std::strerror(errno));
  }
  std::lock_guard lock(g_log_mu);
  if (g_log_file != nullptr) std::fclose(g_log_file);
  g_log_file = f;
  return {};
}

void CloseLog() {
  std::lock_guard lock(g_log_mu);
  if (g_log_file != nullptr) std::fclose(g_log_file);
  g_log_file = nullptr;
}

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_log_mu);
  if (g_log_file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), g_log_file);
  std::fflush(g_log_file);
}

}  // namespace mivo

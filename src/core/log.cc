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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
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

#include "core/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/own_file.h"

namespace mivo {

namespace {
std::mutex g_log_mu;
std::FILE* g_log_file = nullptr;  // guarded by g_log_mu
// For signal handlers, which may take no lock: the log's descriptor (-1 when closed) and the
// local time's offset from UTC in seconds when it was opened.
std::atomic<int> g_log_fd{-1};
std::atomic<long> g_utc_offset{0};

// Appends "YYYY/MM/DD HH:MM:SS " for `t` seconds since the epoch (local time), without the
// library's formatters, which are not async-signal-safe.
size_t FormatStamp(int64_t t, char* out) {
  int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from a day count (H. Hinnant's algorithm).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t fields[] = {year, month, day, secs / 3600, secs / 60 % 60, secs % 60};
  const int widths[] = {4, 2, 2, 2, 2, 2};
  const char seps[] = {'/', '/', ' ', ':', ':', ' '};
  size_t n = 0;
  for (int i = 0; i < 6; ++i) {
    for (int64_t d = widths[i] - 1, v = fields[i]; d >= 0; --d, v /= 10) {
      out[n + static_cast<size_t>(d)] = static_cast<char>('0' + v % 10);
    }
    n += static_cast<size_t>(widths[i]);
    out[n++] = seps[i];
  }
  return n;
}
}  // namespace

Error OpenLog(const std::string& path) {
  // The log holds conversations, file contents and command output: readable by the owner only.
  // Appending, so that whatever else truncates the file (another program) leaves no gap of
  // zeros before the next line. Truncated only once it is known to be a file of ours: a link
  // planted under its name in a repository must not empty the file it points to.
  CloseLog();  // its lock would count as another instance's
  auto opened = OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) return opened.error();
  int fd = opened->get();
  ::fchmod(fd, 0600);
  // Every instance holds a shared lock for as long as it writes here; only one that finds no
  // other may empty the file. A second instance in the same directory appends to the first's.
  bool shared = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (::ftruncate(fd, 0) != 0) return Errorf("open {}: {}", path, std::strerror(errno));
  } else {
    shared = true;
  }
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) return Errorf("open {}: {}", path, std::strerror(errno));
  opened->Release();  // f owns it now
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The first backtrace loads what it needs; done here, a signal handler's call only reads.
  void* frame = nullptr;
  ::backtrace(&frame, 1);
  std::lock_guard lock(g_log_mu);
  g_log_fd = -1;
  if (g_log_file != nullptr) std::fclose(g_log_file);
  g_log_file = f;
  g_utc_offset = local.tm_gmtoff;
  g_log_fd = fd;
  if (shared) {
    char line[160];
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    int n = std::snprintf(line, sizeof line,
                          "%sanother mivo writes this log too: the lines of process %d follow "
                          "among its own\n",
                          stamp, static_cast<int>(::getpid()));
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    std::fflush(f);
  }
  return {};
}

void CloseLog() {
  std::lock_guard lock(g_log_mu);
  g_log_fd = -1;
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

void LogFatalSignal(int sig) {
  int fd = g_log_fd.load();
  if (fd < 0) return;
  char line[96];
  size_t n = FormatStamp(static_cast<int64_t>(std::time(nullptr)) + g_utc_offset.load(), line);
  const char* abbrev = ::sigabbrev_np(sig);
  for (const char* part : {"fatal signal SIG", abbrev != nullptr ? abbrev : "?", "\n"}) {
    for (; *part != '\0' && n < sizeof line; ++part) line[n++] = *part;
  }
  ssize_t ignored = ::write(fd, line, n);
  (void)ignored;
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), fd);
}

}  // namespace mivo

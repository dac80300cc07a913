#include "tui/terminal.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/log.h"

namespace mivo::tui {
namespace {

constexpr std::string_view kEnterModes = "\x1b[?25l\x1b[?1002h\x1b[?1006h\x1b[?2004h";
constexpr std::string_view kEnterModesWithoutMouse = "\x1b[?25l\x1b[?2004h";
constexpr char kLeaveModes[] = "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[0m\x1b[?25h";
// Below the last row of the screen, on a fresh line: where what follows the screen is written.
// The frame writer leaves the cursor after the last row it changed, which may be any row.
constexpr char kBelow[] = "\x1b[999;1H\r\n";

// What a signal handler needs to put the terminal back; written before `g_active` is set.
termios g_saved;
termios g_raw;
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_resumed{false};
int g_in_fd = -1;
int g_out_fd = -1;
std::string_view g_enter_modes = kEnterModes;  // the ones Open chose
std::atomic<bool> g_active{false};
std::terminate_handler g_previous_terminate = nullptr;

// The gate every frame passes: once a fatal end has begun, nothing but the handler's restore and
// message may reach the terminal, so the last bytes a user sees are those. A frame being written
// when the end begins is let finish first.
enum OutputState : int { kOutputIdle, kOutputWriting, kOutputShut };
std::atomic<int> g_output{kOutputIdle};
std::atomic<pid_t> g_writer{0};      // the thread inside Write, 0 for none
std::atomic<int> g_held_writers{0};  // threads whose Write waits for the end

bool BeginOutput() {
  int expected = kOutputIdle;
  while (!g_output.compare_exchange_weak(expected, kOutputWriting)) {
    if (expected == kOutputShut) return false;
    expected = kOutputIdle;
  }
  g_writer = gettid();
  return true;
}

void EndOutput() {
  g_writer = 0;
  int expected = kOutputWriting;
  g_output.compare_exchange_strong(expected, kOutputIdle);  // fails only once shut
}

// Async-signal-safe. Waits (at most about two seconds) for a frame another thread is writing;
// a crash inside Write itself, on this thread, cannot wait for itself.
void ShutOutput() {
  const pid_t self = gettid();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    int expected = kOutputIdle;
    if (g_output.compare_exchange_strong(expected, kOutputShut) || expected == kOutputShut) return;
    if (g_writer.load() == self) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 2) break;  // a write stuck on a terminal that reads nothing
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  g_output = kOutputShut;
}

// Async-signal-safe: only write and tcsetattr. An abnormal end also goes below the last frame, so
// that the handler's message and the shell's prompt do not land inside it.
void RestoreFromAnywhere(bool abnormal) {
  if (abnormal) ShutOutput();
  if (!g_active.exchange(false)) return;
  ssize_t ignored = write(g_out_fd, kLeaveModes, sizeof(kLeaveModes) - 1);
  if (abnormal) ignored = write(g_out_fd, kBelow, sizeof(kBelow) - 1);
  (void)ignored;
  tcsetattr(g_in_fd, TCSAFLUSH, &g_saved);
}

void RestoreAtExit() { RestoreFromAnywhere(true); }

// Job control (SIGTSTP from the shell or kill): hand the terminal back in its own modes while
// stopped, take it again when continued. Async-signal-safe.
void OnStop(int) {
  int saved_errno = errno;
  bool active = g_active.load();
  ssize_t ignored = 0;
  if (active) {
    // The shell reports the stop below the screen, not inside it.
    ignored = write(g_out_fd, kLeaveModes, sizeof(kLeaveModes) - 1);
    ignored = write(g_out_fd, kBelow, sizeof(kBelow) - 1);
    tcsetattr(g_in_fd, TCSAFLUSH, &g_saved);
  }
  raise(SIGSTOP);
  if (active && g_active.load()) {
    tcsetattr(g_in_fd, TCSAFLUSH, &g_raw);
    ignored = write(g_out_fd, g_enter_modes.data(), g_enter_modes.size());
    g_resumed = true;
    int fd = g_wake_fd.load();
    if (fd >= 0) ignored = write(fd, "c", 1);
  }
  (void)ignored;
  errno = saved_errno;
}

void WriteStderr(const char* s) {
  ssize_t ignored = write(STDERR_FILENO, s, std::strlen(s));
  (void)ignored;
}

void OnFatalSignal(int sig) {
  // Restoring comes first so that the message below lands on a terminal in its ordinary modes.
  RestoreFromAnywhere(true);
  LogFatalSignal(sig);
  WriteStderr("mivo: fatal signal ");
  WriteStderr(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  WriteStderr("\n");
  // SA_RESETHAND put the default action back; deliver the signal again to take it.
  raise(sig);
}

void OnTerminate() {
  std::string what = "unknown exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  } else {
    what = "no active exception";
  }
  LogLine("fatal: terminate called: " + what);
  RestoreFromAnywhere(true);
  WriteStderr(("mivo: fatal: " + what + "\n").c_str());
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void InstallTerminalGuards() {
  static std::once_flag once;
  // A second set_terminate would return OnTerminate as the previous handler, and OnTerminate would
  // then call itself without end.
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER leaves the signal unblocked inside its handler, so the closing raise takes effect
    // at once, as does a second fault of the same kind.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGQUIT}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      // Leave handlers someone else installed (a sanitizer, a debugger helper) in place.
      if (old.sa_handler == SIG_DFL) sigaction(sig, &sa, nullptr);
    }
    g_previous_terminate = std::set_terminate(OnTerminate);
    std::atexit(RestoreAtExit);
  });
}

std::expected<std::unique_ptr<Terminal>, Error> Terminal::Open(int in_fd, int out_fd, bool mouse) {
  if (!isatty(in_fd)) return std::unexpected(Error::New("tui: standard input is not a terminal"));
  if (g_active.load()) return std::unexpected(Error::New("tui: terminal already in use"));
  termios saved;
  if (tcgetattr(in_fd, &saved) != 0)
    return std::unexpected(Errorf("tui: read terminal modes: {}", std::strerror(errno)));
  InstallTerminalGuards();
  g_saved = saved;
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  termios raw = saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(in_fd, TCSAFLUSH, &raw) != 0)
    return std::unexpected(Errorf("tui: set raw mode: {}", std::strerror(errno)));
  g_raw = raw;
  g_enter_modes = mouse ? kEnterModes : kEnterModesWithoutMouse;
  g_output = kOutputIdle;
  g_output.notify_all();
  g_active = true;
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &stop, nullptr);
  std::unique_ptr<Terminal> t(new Terminal(in_fd, out_fd));
  if (Error err = t->Write(g_enter_modes)) {
    t->Restore();
    return std::unexpected(err);
  }
  return t;
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  RestoreFromAnywhere(false);
  signal(SIGTSTP, SIG_DFL);
}

void SetTerminalWakeFd(int fd) { g_wake_fd = fd; }

bool TakeTerminalResumed() { return g_resumed.exchange(false); }

Error Terminal::Write(std::string_view bytes) {
  if (!BeginOutput()) {
    // The process is ending on a fatal signal: this thread must neither write nor go on to end
    // the process its own way before the handler has written its message. It waits here until
    // the process is gone (or, in tests, a new Terminal is opened).
    ++g_held_writers;
    g_output.wait(kOutputShut);
    --g_held_writers;
    return Error::New("tui: write terminal: the program is ending");
  }
  Error err;
  while (!bytes.empty()) {
    ssize_t n = write(out_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Errorf("tui: write terminal: {}", std::strerror(errno));
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  EndOutput();
  return err;
}

namespace internal {
void RestoreForFatalEnd() { RestoreFromAnywhere(true); }
int HeldWriters() { return g_held_writers.load(); }
}  // namespace internal

std::pair<int, int> Terminal::Size() const {
  winsize ws{};
  // A size of zero counts as unknown. The input descriptor is asked next, since it may know the
  // size when the output one does not.
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  if (ioctl(in_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

}  // namespace mivo::tui

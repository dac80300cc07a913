// The mivo binary on a pseudo-terminal of its own, for benchmarks that time what the user sees:
// the output is read as soon as the program writes it, with no polling interval between the
// program and the clock.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace mivo::bench {

using Clock = std::chrono::steady_clock;

// The terminal's text with escape sequences left out, so a styled word still reads as one.
inline std::string PlainText(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      text += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '[') {  // CSI: ends with a byte in @..~
      i += 2;
      while (i < raw.size() && (raw[i] < '@' || raw[i] > '~')) ++i;
    } else if (i + 1 < raw.size() && raw[i + 1] == ']') {  // OSC: ends with BEL or ESC backslash
      i += 2;
      while (i < raw.size() && raw[i] != '\a' && !(raw[i] == '\x1b')) ++i;
      if (i < raw.size() && raw[i] == '\x1b') ++i;
    } else {
      ++i;
    }
  }
  return text;
}

// Time on a CPU of all live threads of `pid`, in milliseconds, from the scheduler's statistics.
inline double ThreadsCpuMs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
    ::closedir(d);
  }
  return ns / 1e6;
}

class PtyProgram {
 public:
  // Starts `binary` in `dir` with `env` added, on a 120x40 terminal. started() tells whether it
  // did.
  PtyProgram(const std::string& binary, const std::string& dir,
             const std::vector<std::string>& env) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::setenv("TERM", "xterm-256color", 1);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the program wrote to the terminal so far, escape sequences left out.
  std::string Text() const { return PlainText(raw_); }

  // Reads the terminal until `done` holds for the text written since `from` (a size of the raw
  // output, as Mark gives), or until `deadline`; whether it held. The moment it came true is
  // Clock::now() on return.
  bool ReadUntil(size_t from, const std::function<bool(const std::string&)>& done,
                 Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<size_t>(n));
      if (done(PlainText(raw_.substr(from)))) return true;
    }
    return false;
  }
  // The position of the next output, for ReadUntil.
  size_t Mark() const { return raw_.size(); }

  bool Write(const std::string& bytes) {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Asks the program to quit (ctrl+q) and waits for it, reading on so that it never blocks on a
  // full terminal; the CPU of its whole run in milliseconds, or a negative number when it did not
  // end by `deadline`.
  double Quit(Clock::time_point deadline) {
    Write("\x11");
    int status = 0;
    rusage usage{};
    for (;;) {
      if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[65536];
        if (::read(master_, buf, sizeof buf) <= 0) {
          ::wait4(pid_, &status, 0, &usage);
          break;
        }
      }
      if (Clock::now() > deadline) return -1;
    }
    ended_ = true;
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string raw_;
};

}  // namespace mivo::bench

// Terminal: the controlling terminal switched into the screen's modes: raw input without echo,
// the cursor hidden, mouse reporting (button and wheel events, cell motion, SGR encoding) and
// bracketed paste. The alternate screen is not used.
//
// While the process is stopped by job control (SIGTSTP) the terminal is handed back in its own
// modes, and taken again when it continues.
//
// The modes are undone on every way out: by Restore (also run by the destructor), at exit, on a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGQUIT; the signal
// then takes its default course) and in std::terminate. On those abnormal ends the restore and
// the handler's message are the last bytes written: from then on Write writes nothing and does not
// return (the process is ending), on every thread.
// One Terminal at a time per process. Write is for one thread at a time.
#pragma once

#include <termios.h>

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace mivo::tui {

class Terminal {
 public:
  // Switches the terminal on `in_fd`/`out_fd` into the screen's modes (without mouse reporting
  // when `mouse` is false, so that the terminal's own selection works); an error when `in_fd`
  // is not a terminal or another Terminal is active.
  [[nodiscard]] static std::expected<std::unique_ptr<Terminal>, Error> Open(int in_fd, int out_fd,
                                                                            bool mouse = true);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int InFd() const { return in_fd_; }
  // Writes all of `bytes`, retrying on interruption.
  Error Write(std::string_view bytes);
  // Columns and rows; 80 x 24 when the terminal does not say.
  std::pair<int, int> Size() const;
  // Undoes the modes; later calls do nothing.
  void Restore();

 private:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_;
  int out_fd_;
};

// A descriptor written to when the process continues after a stop, so a waiting loop wakes; -1
// for none. TakeTerminalResumed tells (once) that it happened: the screen must be drawn again.
void SetTerminalWakeFd(int fd);
bool TakeTerminalResumed();

namespace internal {
// What the fatal-signal handler does to the terminal: waits for a frame being written, shuts
// every later Write out (it writes nothing and waits until the next Open, then fails) and undoes
// the modes.
void RestoreForFatalEnd();
// How many threads' Write waits after such an end.
int HeldWriters();
}  // namespace internal

// Installs the fatal-signal and std::terminate handlers that restore an active Terminal. Open
// calls it; calling it again does nothing.
void InstallTerminalGuards();

}  // namespace mivo::tui

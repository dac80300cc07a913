// The process-wide diagnostic log: one file, lines "YYYY/MM/DD HH:MM:SS message" in local time.
// Before OpenLog (and after CloseLog) lines are discarded; nothing ever goes to the terminal.
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo {

// Creates the file at `path`, or empties it unless another process of mivo has it open (they
// hold a shared flock on it while they write), and sends every later line there, appended.
Error OpenLog(const std::string& path);
void CloseLog();

// For the handler of a fatal signal: one line "fatal signal SIGSEGV" (and the like), then the
// stack as the platform reads it, straight to the log's descriptor. Async-signal-safe.
void LogFatalSignal(int sig);

// Writes one line (a trailing newline is added unless the message ends in one).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mivo

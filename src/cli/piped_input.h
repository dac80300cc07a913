// Reading a request from a standard input that is not a terminal, without hanging on one that
// stays open and silent (a CI runner's pipe that nobody writes to).
#pragma once

#include <chrono>
#include <string>

namespace mivo::cli {

// How long a piped standard input may stay silent before a run that has its request in words
// goes on without it.
inline constexpr std::chrono::milliseconds kPipedInputWait{3000};

struct PipedInput {
  std::string text;     // everything read, up to the end of the input
  bool silent = false;  // nothing at all arrived within the wait: `text` is empty, nothing was read
};

// Reads `fd` to its end. When `first_byte_wait` is given, waits at most that long for the first
// byte (or the end); once anything arrives, the rest is read to the end however long it takes.
// A negative wait waits for ever. Not thread-safe for one `fd`.
PipedInput ReadPipedInput(int fd, std::chrono::milliseconds first_byte_wait);

}  // namespace mivo::cli

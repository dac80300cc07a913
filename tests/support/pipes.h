// Pipes in tests: reading one to its end, and waiting on a named pipe for a sign that a process
// got somewhere.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace mivo::testing {

// Everything written until every writer has closed the pipe; closes `fd`.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Reads a named pipe until its writer closed it: a real signal that a process reached that point.
// Reading it all lets the writer finish its write (closing early would kill it with SIGPIPE).
inline void AwaitWriter(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << fifo;
    return;
  }
  ReadToEnd(fd);
}

}  // namespace mivo::testing

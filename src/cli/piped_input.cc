/*
 * Waits for a descriptor to become readable within a limit, then drains it with blocking reads
 * until the input ends or a read fails.
 */
#include "cli/piped_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mivo::cli {

namespace {

// Whether `fd` became readable (data, its end or an error) within `wait`.
bool ReadableWithin(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Worked out afresh on each pass, so a signal that interrupts poll does not restart the wait:
    // 1000 ms into a wait of 3000, the next poll gets 2000.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Clamped because poll takes a negative timeout as no limit at all.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let read(2) report it
  }
}

}  // namespace

PipedInput ReadPipedInput(int fd, std::chrono::milliseconds first_byte_wait) {
  PipedInput in;
  if (first_byte_wait.count() >= 0 && !ReadableWithin(fd, first_byte_wait)) {
    in.silent = true;
    return in;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.text.append(buf, static_cast<size_t>(n));
  }
  return in;
}

}  // namespace mivo::cli

// Splits a byte stream into lines as it arrives. A line ends at "\n"; a "\r" before it is dropped.
// The buffer for a line cut between pieces grows up to a limit (kMaxLine unless the owner chooses
// another); a longer line is an error. The limit only guards memory: one line may carry a whole
// tool call that writes a large file, and a completed Responses event repeats the whole reply.
// Not thread-safe: one splitter per stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mivo::net {

class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{64} << 20;  // 64 MiB

  enum class Status { kContinue, kStopped, kTooLong };

  explicit LineSplitter(size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Returns false to stop reading.
  using OnLine = std::function<bool(std::string_view line)>;

  // Calls on_line for every line completed by `piece`, in order.
  Status Feed(std::string_view piece, const OnLine& on_line);
  // At the end of the stream: calls on_line for a last line that had no terminator.
  Status Finish(const OnLine& on_line);

 private:
  size_t max_line_;
  std::string pending_;  // the start of a line cut between pieces
};

}  // namespace mivo::net

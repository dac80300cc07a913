/*
 * Cuts each piece at its newlines and passes the lines on in order, keeping only an unfinished
 * tail in pending_ for the next Feed; Finish hands that tail over once the stream has ended.
 */
#include "net/line_splitter.h"

#include <cstring>

#include "core/strings.h"

namespace mivo::net {

LineSplitter::Status LineSplitter::Feed(std::string_view piece, const OnLine& on_line) {
  while (!piece.empty()) {
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    if (nl == nullptr) {
      // Checked before the append, so pending_ cannot outgrow the limit: with a limit of 10, 6
      // bytes held and 5 more give kTooLong.
      if (pending_.size() + piece.size() > max_line_) return Status::kTooLong;
      pending_.append(piece);
      return Status::kContinue;
    }
    size_t len = static_cast<const char*>(nl) - piece.data();
    bool more;
    if (pending_.empty()) {
      // The common case: the whole line is inside this piece, no copy.
      if (len > max_line_) return Status::kTooLong;
      more = on_line(TrimSuffix(piece.substr(0, len), "\r"));
    } else {
      if (pending_.size() + len > max_line_) return Status::kTooLong;
      pending_.append(piece.substr(0, len));
      // The line is valid only during the call, as pending_ is cleared right after it.
      more = on_line(TrimSuffix(pending_, "\r"));
      pending_.clear();
    }
    piece.remove_prefix(len + 1);
    if (!more) return Status::kStopped;
  }
  return Status::kContinue;
}

LineSplitter::Status LineSplitter::Finish(const OnLine& on_line) {
  if (pending_.empty()) return Status::kContinue;
  std::string line = std::move(pending_);
  pending_.clear();
  return on_line(TrimSuffix(line, "\r")) ? Status::kContinue : Status::kStopped;
}

}  // namespace mivo::net

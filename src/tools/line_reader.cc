/*
 * Buffers stream input in one string and cuts lines out of it as views. The bytes from start_ to
 * end_ are read but not consumed; Fill moves them to the front, enlarges a full buffer and appends
 * one read, and both Peek and Next call it until they have what they need. Since Fill moves bytes,
 * an earlier view must not be used after another call.
 */
#include "tools/line_reader.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace mivo::tools {

const Error ErrLineTooLong = Error::New("line too long: lines over 64 KiB cannot be read");

LineReader::LineReader(ReadStream& stream, size_t buffer_size)
    : stream_(stream), buf_(std::clamp<size_t>(buffer_size, 1, kMaxLineBytes), '\0') {}

std::expected<bool, Error> LineReader::Fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxLineBytes) return true;  // full: the caller decides
    buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
  }
  auto n = stream_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

std::expected<std::string_view, Error> LineReader::Peek(size_t n) {
  // Without this cap a larger request would loop forever, because Fill returns true without
  // reading once the buffer is at its maximum.
  n = std::min(n, kMaxLineBytes);
  while (end_ - start_ < n) {
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return std::string_view(buf_).substr(start_, std::min(n, end_ - start_));
}

std::expected<std::optional<std::string_view>, Error> LineReader::Next() {
  size_t scanned = 0;  // bytes after start_ known to hold no "\n"
  while (true) {
    size_t limit = std::min(end_ - start_, kMaxLineBytes);
    const char* base = buf_.data() + start_;
    if (const void* nl = std::memchr(base + scanned, '\n', limit - scanned)) {
      size_t len = static_cast<const char*>(nl) - base;
      start_ += len + 1;
      return TrimSuffix(std::string_view(base, len), "\r");
    }
    // The next round searches only what Fill adds. The count is relative to start_, so it survives
    // Fill moving the bytes.
    scanned = limit;
    // A line of 65535 bytes plus its "\n" is found above; 65536 bytes without one end here.
    if (end_ - start_ >= kMaxLineBytes) return std::unexpected(ErrLineTooLong);
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (end_ == start_) return std::nullopt;
  std::string_view line(buf_.data() + start_, end_ - start_);
  start_ = end_;
  return TrimSuffix(line, "\r");
}

}  // namespace mivo::tools

// Splits text into lines the way the file and search tools read them: a line ends at "\n"; a
// "\r" right before the line end, or at the very end of the input, is dropped; a last line
// without "\n" counts when it is not empty; a line must fit, with its line end, into
// kMaxLineBytes bytes, so no single line can make a tool hold unbounded memory.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace mivo::tools {

constexpr size_t kMaxLineBytes = 65536;

// The error of a line longer than kMaxLineBytes.
extern const Error ErrLineTooLong;

// Reads lines from a stream through a buffer that starts at `buffer_size` bytes and grows up to
// kMaxLineBytes for long lines. Not thread-safe.
class LineReader {
 public:
  explicit LineReader(ReadStream& stream, size_t buffer_size = 4096);

  // Up to the first `n` bytes not yet consumed, without consuming them; fewer only at the end of
  // the input.
  [[nodiscard]] std::expected<std::string_view, Error> Peek(size_t n);
  // The next line, or nullopt at the end of the input. The view lasts until the next call.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> Next();

 private:
  // Reads more input behind what is buffered; false at the end of the input.
  [[nodiscard]] std::expected<bool, Error> Fill();

  ReadStream& stream_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of buffered bytes
  bool eof_ = false;
};

}  // namespace mivo::tools

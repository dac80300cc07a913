// Reads whole files for grep into one buffer that is reused from file to file. On the local
// filesystem a file costs one open, fstat, read and close; on any other it goes through FS::Open.
// Not thread-safe: one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace mivo::tools {

class GrepReader {
 public:
  // Files above `max_size` bytes are not read.
  GrepReader(std::shared_ptr<FS> fs, int64_t max_size);

  // Whether Read itself checks that a file is regular and small enough, so a caller need not
  // ask the filesystem first.
  bool ChecksFile() const { return local_; }

  // The whole text of the regular file at `path`, or nullopt when it cannot be opened or read,
  // is no regular file (a symbolic link included) or holds more than `max_size` bytes. When
  // ChecksFile(), `info` gets the file's size, mode and time. The text lasts until the next call.
  std::optional<std::string_view> Read(const std::string& path, FileInfo& info);

 private:
  std::optional<std::string_view> ReadLocal(const std::string& path, FileInfo& info);
  std::optional<std::string_view> ReadStream(const std::string& path, int64_t size_hint);
  // Room for at least `size` bytes, keeping the first `used`.
  void Reserve(size_t size, size_t used);

  std::shared_ptr<FS> fs_;
  int64_t max_size_;
  bool local_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
};

}  // namespace mivo::tools

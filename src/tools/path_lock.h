// Serializes the changes that tool calls make to one file. The calls of one model turn run at
// once; without this, two edits of the same file would both read the old content and the later
// write would silently drop the earlier change.
#pragma once

#include <expected>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "core/fs.h"

namespace mivo::tools {

// Held while one tool call reads, changes and writes a file. Process-wide; thread-safe.
class PathLock {
 public:
  // Waits until no other holder has `key`; the context's error when it is cancelled first.
  [[nodiscard]] static std::expected<PathLock, Error> Acquire(const CancelCtx& ctx,
                                                              std::string key);

  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  ~PathLock();

 private:
  explicit PathLock(std::string key) : key_(std::move(key)), held_(true) {}
  std::string key_;
  bool held_;
};

// The key under which changes to `path` are serialized: the file's real path when it exists, so
// that two spellings of one file (or a link to it) share a key.
std::string FileKey(FS& fs, const std::string& path);

}  // namespace mivo::tools

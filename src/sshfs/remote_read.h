// Reading remote files: a stream that keeps several reads in flight ahead of its reader and stops
// at the size the file had when it was opened (one more read confirms the end), so that a small
// file costs one round trip after the open and a large one streams at the link's speed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "sshfs/connection.h"

namespace mivo::sshfs {

struct OpenOptions {
  // The file's size and type when already known (from a fresh listing); asked for otherwise.
  std::optional<uint64_t> size;
  // Reads in flight at first; the window doubles while the reader keeps reading.
  int initial_window = 2;
};

// Opens a file for reading. A directory is refused (EISDIR).
[[nodiscard]] std::expected<std::unique_ptr<ReadStream>, Error> OpenRemoteFile(
    const std::shared_ptr<Connection>& conn, const std::string& path, const OpenOptions& options);

// The whole content of a file.
[[nodiscard]] std::expected<std::string, Error> ReadRemoteFile(
    const std::shared_ptr<Connection>& conn, const std::string& path, std::optional<uint64_t> size);

}  // namespace mivo::sshfs

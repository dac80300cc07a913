// Opening a file of this program's own (its log, the documentation index and its lock) in a
// directory whose other files someone else may have written, such as a repository just cloned: a
// symbolic link planted under the file's name is refused rather than followed, and so is anything
// but a regular file owned by the user running the program. Thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace mivo {

// open(2) of `path` with `flags` (O_CREAT creates it with `mode`), never following a final
// symbolic link and never waiting on a special file, then CheckOwnFile. The error names the path
// and why it was refused.
[[nodiscard]] std::expected<UniqueFd, Error> OpenOwnFile(const std::string& path, int flags,
                                                         mode_t mode);

// An error naming `path` unless `fd` is a regular file owned by the effective user.
Error CheckOwnFile(int fd, const std::string& path);

// For a file that another library opens beside one of ours (SQLite's journals): an error naming
// `path` when something stands under it that is not a regular file owned by the user, such as a
// symbolic link; none when nothing does.
Error CheckOwnFileIfPresent(const std::string& path);

// Creates `dir` and its missing parents, each one made here private to the user (0700), for the
// files of this program's own in the user's state directory.
Error MakePrivateDirs(const std::string& dir);

// The content of the file of this program's own at `path` (opened as OpenOwnFile does); nullopt
// when nothing stands under the name.
[[nodiscard]] std::expected<std::optional<std::string>, Error> ReadOwnFile(const std::string& path);

// Replaces the file at `path` with `text`: a new file of mode 0600 beside it, synced and renamed
// over it, so that a failure leaves the old one; missing directories on the way are made private
// to the user.
Error ReplaceOwnFile(const std::string& path, std::string_view text);

}  // namespace mivo

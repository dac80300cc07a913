// Listing a whole remote tree in one exchange: one `find` over an exec channel prints every entry
// with the attributes a directory listing gives (type, permission bits, size, owner, times), and
// the output is turned into one listing per directory. Needs GNU find's -printf on the host;
// anything else (another find, an unreadable directory, a failed command) is an error, and the
// caller lists the tree over SFTP instead. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "sshfs/connection.h"
#include "sshfs/sftp_wire.h"

namespace mivo::sshfs {

struct FoundTree {
  sftp::Attrs root;  // of the root itself, a symbolic link followed
  // Every directory of the tree (the root included, by the path given), with its entries as lstat
  // sees them, in no particular order.
  std::unordered_map<std::string, std::vector<sftp::NameEntry>> dirs;
};

// The shell command that prints the tree under `root` (see ParseFoundTree).
std::string FindTreeCommand(const std::string& root, bool sudo);

// The command's output for `root` turned into listings; an error when it is malformed.
[[nodiscard]] std::expected<FoundTree, Error> ParseFoundTree(const std::string& root,
                                                             std::string_view output);

// Runs the command on the host and parses its output; cancelling `ctx` gives it up.
[[nodiscard]] std::expected<FoundTree, Error> FindTree(Connection& conn, const std::string& root,
                                                       bool sudo,
                                                       const CancelCtx& ctx = CancelCtx());

}  // namespace mivo::sshfs

// Listing remote directories: each costs an open and a few reads, and many are listed at once, so
// that a walk pays a few round trips per level of the tree instead of a few per directory.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "sshfs/connection.h"
#include "sshfs/sftp_wire.h"

namespace mivo::sshfs {

using Listing = std::expected<std::vector<sftp::NameEntry>, Error>;

// The entries of each directory (without "." and ".."), in the server's order, with the
// attributes the listing gives (as lstat sees them); one result per path.
std::vector<Listing> ListDirectories(Connection& conn, const std::vector<std::string>& paths);

}  // namespace mivo::sshfs

// Writing remote files so that no failure leaves a half-written file in place of the old one: the
// data goes to a temporary file beside the target, which is renamed over it once complete. A
// symbolic link is written through to the file it names; an existing file keeps its mode and,
// where the server permits, its owner; `perm` applies to a new file (subject to the remote umask).
// Devices and fifos cannot be replaced and are written in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sshfs/connection.h"

namespace mivo::sshfs {

Error WriteRemoteFile(Connection& conn, const std::string& path, std::string_view data,
                      uint32_t perm);

}  // namespace mivo::sshfs

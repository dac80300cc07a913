// Writing remote files by the rules of local writes, so that no failure leaves a half-written file
// in place of the old one: the data goes to a temporary file beside the target, which is renamed
// over it once complete. A symbolic link is written through to the file it names; `perm` applies
// to a new file (subject to the remote umask). An existing file is written in place, keeping
// owner, group, mode and links, wherever a replacement would change them: when it has other
// names, when its directory may not be written, or when the writer may not give the new file its
// owner and group. Devices and fifos are written in place too. Every reply is checked; a full disk
// is reported as "no space left on the remote device". The temporary file is removed on every
// failure, or, when the connection was lost first, by the next connection to the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sshfs/connection.h"

namespace mivo::sshfs {

Error WriteRemoteFile(Connection& conn, const std::string& path, std::string_view data,
                      uint32_t perm);

// Removes the temporary files an earlier connection to the same host had to leave behind.
void RemoveStaleTempFiles(Connection& conn);

}  // namespace mivo::sshfs

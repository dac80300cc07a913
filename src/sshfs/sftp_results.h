// Turning SFTP replies into the filesystem's results: errors in the local filesystem's terms
// (a missing file is ErrNotExist, a refusal ErrPermission), each naming the operation and the path,
// and file information from attributes. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "sshfs/sftp_wire.h"

namespace mivo::sshfs {

using SftpResult = std::expected<sftp::Reply, Error>;

// Wrapped by the error of the server's unspecific "failure" status, which is what OpenSSH's
// server answers for a full disk, among others.
extern const Error ErrServerFailure;

// The error a reply other than the expected one stands for.
Error ReplyError(std::string_view op, const std::string& path, const sftp::Reply& reply);

// The handle of an OPEN or OPENDIR reply.
[[nodiscard]] std::expected<std::string, Error> ExpectHandle(const SftpResult& r,
                                                             std::string_view op,
                                                             const std::string& path);
// The attributes of a STAT, LSTAT or FSTAT reply.
[[nodiscard]] std::expected<sftp::Attrs, Error> ExpectAttrs(const SftpResult& r,
                                                            std::string_view op,
                                                            const std::string& path);
// The first name of a NAME reply (REALPATH).
[[nodiscard]] std::expected<std::string, Error> ExpectName(const SftpResult& r, std::string_view op,
                                                           const std::string& path);
// A STATUS reply saying OK.
Error ExpectOk(const SftpResult& r, std::string_view op, const std::string& path);

// The file type bits of the attributes (0 when the server did not say).
uint32_t TypeBits(const sftp::Attrs& a);
FileInfo InfoFromAttrs(const std::string& path, const sftp::Attrs& a);

}  // namespace mivo::sshfs

#include "sshfs/sftp_results.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/local_os.h"
#include "core/path.h"

namespace mivo::sshfs {

namespace {

// WriteRemoteFile tests such errors with Is for a lost connection, so the cause has to stay
// recognisable inside the new error.
Error ExchangeError(std::string_view op, const std::string& path, const Error& err) {
  return Errorf("{} {}: {}", op, path, err);
}

}  // namespace

const Error ErrServerFailure = Error::New("failure");

Error ReplyError(std::string_view op, const std::string& path, const sftp::Reply& reply) {
  if (reply.type != sftp::kStatus) {
    return Errorf("{} {}: unexpected reply from the SFTP server", op, path);
  }
  switch (reply.status) {
    case sftp::kNoSuchFile:
      return PathError(op, path, ENOENT);
    case sftp::kPermissionDenied:
      return PathError(op, path, EACCES);
    case sftp::kOpUnsupported:
      return Errorf("{} {}: operation not supported by the SFTP server", op, path);
    case sftp::kEof:
      return Errorf("{} {}: unexpected end of file", op, path);
    case sftp::kFailure:
      return Error::WithCauses(
          fmt::format("{} {}: {}", op, path, reply.message.empty() ? "failure" : reply.message),
          {ErrServerFailure});
    default:
      return Errorf("{} {}: {}", op, path, reply.message.empty() ? "failure" : reply.message);
  }
}

std::expected<std::string, Error> ExpectHandle(const SftpResult& r, std::string_view op,
                                               const std::string& path) {
  if (!r) return std::unexpected(ExchangeError(op, path, r.error()));
  if (r->type != sftp::kHandle) return std::unexpected(ReplyError(op, path, *r));
  return r->data;
}

std::expected<sftp::Attrs, Error> ExpectAttrs(const SftpResult& r, std::string_view op,
                                              const std::string& path) {
  if (!r) return std::unexpected(ExchangeError(op, path, r.error()));
  if (r->type != sftp::kAttrs) return std::unexpected(ReplyError(op, path, *r));
  return r->attrs;
}

std::expected<std::string, Error> ExpectName(const SftpResult& r, std::string_view op,
                                             const std::string& path) {
  if (!r) return std::unexpected(ExchangeError(op, path, r.error()));
  // The check for an empty list is what makes front() below valid.
  if (r->type != sftp::kName || r->names.empty()) return std::unexpected(ReplyError(op, path, *r));
  return r->names.front().name;
}

Error ExpectOk(const SftpResult& r, std::string_view op, const std::string& path) {
  if (!r) return ExchangeError(op, path, r.error());
  if (r->type != sftp::kStatus || r->status != sftp::kOk) return ReplyError(op, path, *r);
  return {};
}

uint32_t TypeBits(const sftp::Attrs& a) {
  // Without the flag the permissions field was not sent. WriteRemoteFile takes the resulting 0 as
  // an unknown type and goes on as for a regular file.
  if ((a.flags & sftp::kAttrPermissions) == 0) return 0;
  return a.permissions & kModeTypeMask;
}

FileInfo InfoFromAttrs(const std::string& path, const sftp::Attrs& a) {
  FileInfo info;
  info.name = PathBase(path);
  info.size = static_cast<int64_t>(a.size);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions: 0104755 gives
  // 04755, and TypeBits adds the type back.
  info.mode = TypeBits(a) | (a.permissions & 07777);
  info.mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime));
  info.is_dir = (info.mode & kModeTypeMask) == kModeDir;
  return info;
}

}  // namespace mivo::sshfs

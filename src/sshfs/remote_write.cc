#include "sshfs/remote_write.h"

#include <cerrno>
#include <deque>
#include <random>

#include "core/local_os.h"
#include "core/path.h"
#include "core/program_files.h"
#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"

namespace mivo::sshfs {

namespace {

constexpr size_t kWriteWindow = 16;

std::string TempName(const std::string& target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kHex[random() % 16];
  return PathJoin({PathDir(target), "." + PathBase(target) + std::string(kTempFileInfix) + suffix});
}

// Sends `data` with up to kWriteWindow writes in flight.
Error WriteAll(SftpBatch& batch, const std::string& handle, std::string_view data,
               const std::string& path) {
  std::deque<size_t> inflight;
  size_t offset = 0;
  while (offset < data.size() || !inflight.empty()) {
    while (inflight.size() < kWriteWindow && offset < data.size()) {
      size_t n = std::min<size_t>(sftp::kChunk, data.size() - offset);
      inflight.push_back(batch.Add(sftp::Write(handle, offset, data.substr(offset, n))));
      offset += n;
    }
    if (Error err = ExpectOk(batch.Get(inflight.front(), "a write"), "write", path)) return err;
    inflight.pop_front();
  }
  return {};
}

// Devices, fifos and the like: opened for writing and written where they are.
Error WriteInPlace(Connection& conn, const std::string& path, std::string_view data) {
  SftpBatch batch(conn);
  auto handle = ExpectHandle(
      batch.Get(batch.Add(sftp::Open(path, sftp::kOpenWrite | sftp::kOpenTruncate, {})), "an open"),
      "open", path);
  if (!handle) return handle.error();
  Error err = WriteAll(batch, *handle, data, path);
  Error closed = ExpectOk(batch.Get(batch.Add(sftp::Close(*handle)), "a close"), "close", path);
  return err ? err : closed;
}

// Replaces `target` by `tmp` in one step where the server can (OpenSSH's posix-rename).
Error RenameOver(Connection& conn, const std::string& tmp, const std::string& target,
                 const std::string& path) {
  SftpBatch batch(conn);
  if (batch.HasExtension("posix-rename@openssh.com")) {
    return ExpectOk(
        batch.Get(batch.Add(sftp::Extended("posix-rename@openssh.com",
                                           sftp::EncodeString(tmp) + sftp::EncodeString(target))),
                  "a rename"),
        "rename", path);
  }
  // Plain SFTP renames refuse an existing target: remove it first.
  if (!ExpectOk(batch.Get(batch.Add(sftp::Rename(tmp, target)), "a rename"), "rename", path)) {
    return {};
  }
  // A failed remove shows as the rename failing next.
  (void)batch.Get(batch.Add(sftp::Remove(target)), "a remove");
  return ExpectOk(batch.Get(batch.Add(sftp::Rename(tmp, target)), "a rename"), "rename", path);
}

bool IsConnectionFailure(const Error& err) {
  return Is(err, ErrConnectionLost) || Is(err, ErrConnectionClosed);
}

}  // namespace

Error WriteRemoteFile(Connection& conn, const std::string& path, std::string_view data,
                      uint32_t perm) {
  // What is there now, and where a symbolic link leads.
  SftpBatch probe(conn);
  size_t stat = probe.Add(sftp::Stat(path));
  size_t real = probe.Add(sftp::Realpath(path));
  auto attrs = ExpectAttrs(probe.Get(stat, "a stat"), "stat", path);
  if (!attrs && IsConnectionFailure(attrs.error())) return attrs.error();
  bool exists = attrs.has_value();
  std::string target = path;
  if (exists) {
    uint32_t type = TypeBits(*attrs);
    if (type == kModeDir) return PathError("open", path, EISDIR);
    if (type != 0 && type != kModeRegular) return WriteInPlace(conn, path, data);
    auto resolved = ExpectName(probe.Get(real, "a realpath"), "realpath", path);
    if (!resolved && IsConnectionFailure(resolved.error())) return resolved.error();
    if (resolved) target = *resolved;
  }
  probe.AbandonAll();

  std::string tmp = TempName(target);
  SftpBatch batch(conn);
  sftp::Attrs create;
  create.flags = sftp::kAttrPermissions;
  create.permissions = (exists ? attrs->permissions : perm) & 07777;
  auto handle = ExpectHandle(
      batch.Get(batch.Add(sftp::Open(
                    tmp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, create)),
                "an open"),
      "open", path);
  // A missing or read-only directory is reported in terms of the path asked for.
  if (!handle) return handle.error();
  auto discard = [&](bool close_handle) {
    SftpBatch cleanup(conn);
    if (close_handle) cleanup.AddDiscarded(sftp::Close(*handle));
    cleanup.AddDiscarded(sftp::Remove(tmp));
    (void)cleanup.Send();
  };
  if (Error err = WriteAll(batch, *handle, data, path)) {
    discard(true);
    return err;
  }
  std::optional<size_t> chown, chmod, sync;
  if (exists) {
    // The owner goes first (a change of owner clears set-id bits), then the exact mode, which
    // the create went through the umask for. Not permitted for another's file to an unprivileged
    // user: the content matters more.
    sftp::Attrs owner;
    owner.flags = sftp::kAttrUidGid;
    owner.uid = attrs->uid;
    owner.gid = attrs->gid;
    if (attrs->flags & sftp::kAttrUidGid) chown = batch.Add(sftp::Fsetstat(*handle, owner));
    sftp::Attrs mode;
    mode.flags = sftp::kAttrPermissions;
    mode.permissions = attrs->permissions & 07777;
    chmod = batch.Add(sftp::Fsetstat(*handle, mode));
  }
  if (batch.HasExtension("fsync@openssh.com")) {
    sync = batch.Add(sftp::Extended("fsync@openssh.com", sftp::EncodeString(*handle)));
  }
  size_t close = batch.Add(sftp::Close(*handle));
  Error failure;
  if (chown) {
    if (auto r = batch.Get(*chown, "a chown"); !r)
      failure = Errorf("chown {}: {}", path, r.error());
  }
  if (chmod && !failure) failure = ExpectOk(batch.Get(*chmod, "a chmod"), "chmod", path);
  if (sync && !failure) failure = ExpectOk(batch.Get(*sync, "a sync"), "sync", path);
  if (!failure) failure = ExpectOk(batch.Get(close, "a close"), "close", path);
  if (!failure) failure = RenameOver(conn, tmp, target, path);
  if (failure) discard(false);
  return failure;
}

}  // namespace mivo::sshfs

#include "sshfs/remote_write.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <random>

#include "core/local_os.h"
#include "core/path.h"
#include "core/program_files.h"
#include "sshfs/remote_list.h"
#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"
#include "sshfs/stale_temp_files.h"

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

// Free bytes for an unprivileged writer in the filesystem of `dir`, when the server tells.
std::optional<uint64_t> FreeBytes(Connection& conn, const std::string& dir) {
  SftpBatch batch(conn);
  if (!batch.HasExtension("statvfs@openssh.com")) return std::nullopt;
  auto r = batch.Get(batch.Add(sftp::Extended("statvfs@openssh.com", sftp::EncodeString(dir))),
                     "a statvfs");
  if (!r || r->type != sftp::kExtendedReply || r->data.size() < 5 * 8) return std::nullopt;
  auto field = [&](size_t i) {
    uint64_t v = 0;
    for (size_t b = 0; b < 8; ++b) v = v << 8 | static_cast<unsigned char>(r->data[i * 8 + b]);
    return v;
  };
  uint64_t frsize = field(1);
  uint64_t bavail = field(4);
  return frsize * bavail;
}

// OpenSSH's server says only "failure" for a full disk: where the disk has no room for what was
// being written, the error says so.
Error ExplainFailure(Connection& conn, const Error& err, const std::string& path,
                     std::string_view data) {
  if (!Is(err, ErrServerFailure) || data.empty()) return err;
  auto free = FreeBytes(conn, PathDir(path));
  if (!free || *free >= std::min<uint64_t>(data.size(), sftp::kChunk)) return err;
  return Errorf("write {}: no space left on the remote device", path);
}

// The number of names the file has, from its directory's listing; 0 when unknown.
uint32_t LinkCount(Connection& conn, const std::string& target) {
  std::vector<Listing> listed = ListDirectories(conn, {PathDir(target)});
  if (!listed.front()) return 0;
  std::string name = PathBase(target);
  for (const sftp::NameEntry& e : *listed.front()) {
    if (e.name == name) return e.links;
  }
  return 0;
}

// What became of an attempt to replace the file by a new one.
struct Replacement {
  bool done = false;  // false: the file could not be replaced (write it in place); `err` says why
  Error err;
};

// Writes `data` to a temporary file beside `target` with the old file's owner, group and mode (or
// `perm` for a new file) and renames it over `target`. Not done when the temporary file cannot be
// made in the directory or given the owner and group. The temporary file is removed on every
// failure; when the connection is lost first, the next connection to the host removes it.
Replacement ReplaceRemoteFile(Connection& conn, const std::string& target, const std::string& path,
                              std::string_view data, const sftp::Attrs* old, uint32_t perm) {
  std::string tmp = TempName(target);
  const std::string& host = conn.RemoteAddr();
  SftpBatch batch(conn);
  sftp::Attrs create;
  create.flags = sftp::kAttrPermissions;
  create.permissions = (old ? old->permissions : perm) & 07777;
  auto handle = ExpectHandle(
      batch.Get(batch.Add(sftp::Open(
                    tmp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, create)),
                "an open"),
      "open", path);
  if (!handle) {
    // A connection lost before the reply may have left the file.
    if (IsConnectionFailure(handle.error())) StaleTempFiles::Get().Note(host, tmp);
    // A missing or read-only directory is reported in terms of the path asked for.
    return {!Is(handle.error(), ErrPermission), ExplainFailure(conn, handle.error(), path, data)};
  }
  auto discard = [&](bool close_handle) {
    SftpBatch cleanup(conn);
    std::optional<size_t> close;
    if (close_handle) close = cleanup.Add(sftp::Close(*handle));
    size_t remove = cleanup.Add(sftp::Remove(tmp));
    if (close) (void)cleanup.Get(*close, "a close");
    Error removed = ExpectOk(cleanup.Get(remove, "a remove"), "remove", tmp);
    if (IsConnectionFailure(removed)) StaleTempFiles::Get().Note(host, tmp);
  };
  if (Error err = WriteAll(batch, *handle, data, path)) {
    err = ExplainFailure(conn, err, path, data);
    discard(true);
    return {true, err};
  }
  if (old && (old->flags & sftp::kAttrUidGid)) {
    // The owner goes first (a change of owner clears set-id bits). An unprivileged writer may not
    // give the file another's owner or a group it is no member of: the file is then written in
    // place, which keeps both.
    sftp::Attrs owner;
    owner.flags = sftp::kAttrUidGid;
    owner.uid = old->uid;
    owner.gid = old->gid;
    if (Error err = ExpectOk(batch.Get(batch.Add(sftp::Fsetstat(*handle, owner)), "a chown"),
                             "chown", path)) {
      discard(true);
      return {IsConnectionFailure(err), err};
    }
  }
  std::optional<size_t> chmod, sync;
  if (old) {
    // The exact mode, which the create went through the umask for.
    sftp::Attrs mode;
    mode.flags = sftp::kAttrPermissions;
    mode.permissions = old->permissions & 07777;
    chmod = batch.Add(sftp::Fsetstat(*handle, mode));
  }
  if (batch.HasExtension("fsync@openssh.com")) {
    sync = batch.Add(sftp::Extended("fsync@openssh.com", sftp::EncodeString(*handle)));
  }
  size_t close = batch.Add(sftp::Close(*handle));
  Error failure;
  if (chmod) failure = ExpectOk(batch.Get(*chmod, "a chmod"), "chmod", path);
  if (sync && !failure) failure = ExpectOk(batch.Get(*sync, "a sync"), "sync", path);
  Error closed = ExpectOk(batch.Get(close, "a close"), "close", path);
  if (!failure) failure = closed;
  if (!failure) failure = RenameOver(conn, tmp, target, path);
  if (failure) {
    failure = ExplainFailure(conn, failure, path, data);
    discard(false);
  }
  return {true, failure};
}

}  // namespace

void RemoveStaleTempFiles(Connection& conn) {
  std::vector<std::string> stale = StaleTempFiles::Get().Take(conn.RemoteAddr());
  if (stale.empty()) return;
  SftpBatch batch(conn);
  std::vector<size_t> removes;
  for (const std::string& tmp : stale) removes.push_back(batch.Add(sftp::Remove(tmp)));
  for (size_t i = 0; i < stale.size(); ++i) {
    Error err = ExpectOk(batch.Get(removes[i], "a remove"), "remove", stale[i]);
    if (IsConnectionFailure(err)) StaleTempFiles::Get().Note(conn.RemoteAddr(), stale[i]);
  }
}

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
  // Replaced as a whole unless other names link to the file (they would keep the old text).
  if (!exists || LinkCount(conn, target) <= 1) {
    Replacement r = ReplaceRemoteFile(conn, target, path, data, exists ? &*attrs : nullptr, perm);
    if (r.done || !exists) return r.err;
  }
  // In place: the same file, owner, group, mode and links. Not begun when the disk cannot hold
  // the new content, since the old one is gone once the file is truncated.
  if (auto free = FreeBytes(conn, PathDir(target));
      free && data.size() > attrs->size && *free < data.size() - attrs->size) {
    return Errorf("write {}: no space left on the remote device", path);
  }
  return ExplainFailure(conn, WriteInPlace(conn, path, data), path, data);
}

}  // namespace mivo::sshfs

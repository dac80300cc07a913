#include "sshfs/sshfs.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/local_os.h"
#include "core/path.h"
#include "sshfs/remote_command.h"

namespace mivo::sshfs {

namespace {

using Lease = Connection::Lease;

// Bytes per SFTP read or write request, and read requests kept in flight by ReadFile. OpenSSH's
// server accepts up to 256 KiB per request.
constexpr uint32_t kChunk = 64 * 1024;
constexpr int kReadWindow = 16;
constexpr auto kDetectTimeout = std::chrono::seconds(30);

// The error of a failed SFTP call, in the local filesystem's terms where the status has one.
Error SftpError(Lease& lease, std::string_view op, const std::string& path) {
  if (Error lost = lease.CheckLost()) return Errorf("{} {}: {}", op, path, lost);
  switch (sftp_get_error(lease.sftp())) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return PathError(op, path, ENOENT);
    case SSH_FX_PERMISSION_DENIED:
      return PathError(op, path, EACCES);
    case SSH_FX_FILE_ALREADY_EXISTS:
      return PathError(op, path, EEXIST);
    default:
      return Error::New(fmt::format("{} {}: {}", op, path, ssh_get_error(lease.session())));
  }
}

Error UnusableError(const Error& why, std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, why);
}

uint32_t TypeBits(sftp_attributes a) {
  if ((a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (a->permissions & kModeTypeMask) != 0) {
    return a->permissions & kModeTypeMask;
  }
  switch (a->type) {
    case SSH_FILEXFER_TYPE_DIRECTORY:
      return kModeDir;
    case SSH_FILEXFER_TYPE_SYMLINK:
      return kModeSymlink;
    case SSH_FILEXFER_TYPE_REGULAR:
      return kModeRegular;
    default:
      return 0;
  }
}

FileInfo InfoFromAttributes(const std::string& path, sftp_attributes a) {
  FileInfo info;
  info.name = PathBase(path);
  info.size = static_cast<int64_t>(a->size);
  info.mode = TypeBits(a) | (a->permissions & 07777);
  uint64_t mtime = a->mtime64 != 0 ? a->mtime64 : a->mtime;
  info.mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
  info.is_dir = (info.mode & kModeTypeMask) == kModeDir;
  return info;
}

// An open remote file, registered with the connection so that Close can release it.
class RemoteFile {
 public:
  RemoteFile(std::shared_ptr<Connection> conn, sftp_file file, std::string path)
      : conn_(std::move(conn)), file_(file), path_(std::move(path)) {}
  ~RemoteFile() { Close(); }
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  static std::expected<std::unique_ptr<RemoteFile>, Error> Open(std::shared_ptr<Connection> conn,
                                                                const std::string& path, int flags,
                                                                uint32_t mode) {
    Lease lease(*conn);
    if (Error why = lease.Unusable()) return std::unexpected(UnusableError(why, "open", path));
    sftp_file file = sftp_open(lease.sftp(), path.c_str(), flags, static_cast<mode_t>(mode));
    if (file == nullptr) return std::unexpected(SftpError(lease, "open", path));
    lease.Track(file);
    return std::make_unique<RemoteFile>(std::move(conn), file, path);
  }

  Connection& conn() { return *conn_; }
  const std::string& path() const { return path_; }
  // The handle, or why it can no longer be used (Close of the connection released it).
  std::expected<sftp_file, Error> Handle(Lease& lease, std::string_view op) {
    if (file_ == nullptr) return std::unexpected(Errorf("{} {}: file already closed", op, path_));
    if (Error why = lease.Unusable()) {
      if (Is(why, ErrConnectionClosed)) file_ = nullptr;
      return std::unexpected(UnusableError(why, op, path_));
    }
    return file_;
  }

  Error Close() {
    if (file_ == nullptr) return {};
    Lease lease(*conn_);
    sftp_file file = file_;
    file_ = nullptr;
    if (Is(lease.Unusable(), ErrConnectionClosed)) return {};
    lease.Untrack(file);
    if (sftp_close(file) != SSH_NO_ERROR) return SftpError(lease, "close", path_);
    return {};
  }

 private:
  std::shared_ptr<Connection> conn_;
  sftp_file file_;
  std::string path_;
};

class SftpStream : public ReadStream {
 public:
  explicit SftpStream(std::unique_ptr<RemoteFile> file) : file_(std::move(file)) {}
  std::expected<size_t, Error> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    Lease lease(file_->conn());
    auto handle = file_->Handle(lease, "read");
    if (!handle) return std::unexpected(handle.error());
    ssize_t got = sftp_read(*handle, buf, std::min<size_t>(n, kChunk));
    if (got < 0) return std::unexpected(SftpError(lease, "read", file_->path()));
    return static_cast<size_t>(got);
  }
  Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<RemoteFile> file_;
};

// Reads from the current end of `data` to the end of the file, one request at a time.
Error ReadRest(RemoteFile& file, std::string& data) {
  std::string buf(kChunk, '\0');
  while (true) {
    Lease lease(file.conn());
    auto handle = file.Handle(lease, "read");
    if (!handle) return handle.error();
    sftp_seek64(*handle, data.size());
    ssize_t got = sftp_read(*handle, buf.data(), kChunk);
    if (got < 0) return SftpError(lease, "read", file.path());
    if (got == 0) return {};
    data.append(buf.data(), static_cast<size_t>(got));
  }
}

}  // namespace

std::expected<std::string, Error> runSSHCommand(const CancelCtx& ctx, Connection& conn,
                                                const std::string& line) {
  RunResult r = conn.Exec(ctx, line);
  if (r.err) return std::unexpected(r.err);
  return r.output;
}

std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg) {
  auto conn = Connection::Dial(cfg);
  if (!conn) return std::unexpected(conn.error());
  std::string exec_line;
  if (cfg.Sudo) {
    CancelCtx ctx = CancelCtx().WithTimeout(kDetectTimeout);
    auto path = detectSftpServerPath(
        [&](const std::string& line) { return runSSHCommand(ctx, **conn, line); });
    if (!path) {
      (*conn)->Close();
      return std::unexpected(Errorf("failed to detect sftp-server path: {}", path.error()));
    }
    exec_line = "sudo " + shellQuote(*path);
  }
  if (Error err = (*conn)->StartSftp(exec_line)) {
    (*conn)->Close();
    return std::unexpected(err);
  }
  return std::make_shared<SSHFS>(std::move(*conn), cfg.Sudo);
}

SSHFS::SSHFS(std::shared_ptr<Connection> conn, bool sudo) : conn_(std::move(conn)), sudo_(sudo) {}

SSHFS::~SSHFS() { SSHFS::Close(); }

Error SSHFS::Close() { return conn_->Close(); }

std::string SSHFS::RemoteLabel() const {
  std::lock_guard lock(label_mu_);
  return remote_label_;
}

RemoteEndpoint SSHFS::Remote() const { return {RemoteLabel(), ConnectedAddr()}; }

void SSHFS::SetRemoteLabel(std::string label) {
  std::lock_guard lock(label_mu_);
  remote_label_ = std::move(label);
}

std::expected<std::unique_ptr<ReadStream>, Error> SSHFS::Open(const std::string& path) {
  auto file = RemoteFile::Open(conn_, path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<SftpStream>(std::move(*file));
}

std::expected<std::string, Error> SSHFS::ReadFile(const std::string& path) {
  auto file = RemoteFile::Open(conn_, path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  RemoteFile& f = **file;
  std::string data;
  uint64_t size_hint = 0;
  {
    Lease lease(*conn_);
    auto handle = f.Handle(lease, "read");
    if (!handle) return std::unexpected(handle.error());
    if (sftp_attributes a = sftp_fstat(*handle); a != nullptr) {
      bool is_dir = TypeBits(a) == kModeDir;
      size_hint = a->size;
      sftp_attributes_free(a);
      if (is_dir) return std::unexpected(PathError("read", path, EISDIR));
    }
  }
  data.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, 1ull << 30)));
  // Keep several requests in flight: one round trip per window instead of per chunk.
  std::string buf(kChunk, '\0');
  bool finished = false;
  bool short_read = false;
  while (!finished) {
    Lease lease(*conn_);
    auto handle = f.Handle(lease, "read");
    if (!handle) return std::unexpected(handle.error());
    // A small file takes one request (its end shows as a short read); a large one a full window.
    int window = kReadWindow;
    if (data.empty()) {
      window = static_cast<int>(std::min<uint64_t>(size_hint / kChunk + 1, kReadWindow));
    }
    std::vector<int> ids;
    for (int i = 0; i < window; ++i) {
      int id = sftp_async_read_begin(*handle, kChunk);
      if (id < 0) break;
      ids.push_back(id);
    }
    if (ids.empty()) return std::unexpected(SftpError(lease, "read", path));
    Error failure;
    for (int id : ids) {
      // Every reply is collected, even after the end, so none is left queued.
      int got = sftp_async_read(*handle, buf.data(), kChunk, static_cast<uint32_t>(id));
      if (finished) continue;
      if (got < 0) {
        failure = SftpError(lease, "read", path);
        finished = true;
        continue;
      }
      data.append(buf.data(), static_cast<size_t>(got));
      if (static_cast<uint32_t>(got) < kChunk) {
        finished = true;
        short_read = got > 0;
      }
    }
    if (failure) return std::unexpected(failure);
  }
  // A short reply before the size we saw may not be the end: read on one request at a time.
  if (short_read && data.size() < size_hint) {
    if (Error err = ReadRest(f, data)) return std::unexpected(err);
  }
  if (Error err = f.Close()) return std::unexpected(err);
  return data;
}

Error SSHFS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  auto file = RemoteFile::Open(conn_, path, O_WRONLY | O_CREAT | O_TRUNC, perm & 07777);
  if (!file) return file.error();
  RemoteFile& f = **file;
  while (!data.empty()) {
    Lease lease(*conn_);
    auto handle = f.Handle(lease, "write");
    if (!handle) return handle.error();
    size_t n = std::min<size_t>(data.size(), kChunk);
    ssize_t wrote = sftp_write(*handle, data.data(), n);
    if (wrote <= 0) return SftpError(lease, "write", path);
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return f.Close();
}

std::expected<std::vector<DirEntry>, Error> SSHFS::ReadDir(const std::string& path) {
  std::vector<DirEntry> entries;
  {
    Lease lease(*conn_);
    if (Error why = lease.Unusable()) return std::unexpected(UnusableError(why, "open", path));
    sftp_dir dir = sftp_opendir(lease.sftp(), path.c_str());
    if (dir == nullptr) return std::unexpected(SftpError(lease, "open", path));
    Error failure;
    while (sftp_attributes a = sftp_readdir(lease.sftp(), dir)) {
      std::string name = a->name == nullptr ? "" : a->name;
      if (!name.empty() && name != "." && name != "..") {
        uint32_t type = TypeBits(a);
        entries.push_back(DirEntry{name, type == kModeDir, type});
      }
      sftp_attributes_free(a);
    }
    if (!sftp_dir_eof(dir)) failure = SftpError(lease, "readdirent", path);
    sftp_closedir(dir);
    if (failure) return std::unexpected(failure);
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<FileInfo, Error> SSHFS::Stat(const std::string& path) {
  Lease lease(*conn_);
  if (Error why = lease.Unusable()) return std::unexpected(UnusableError(why, "stat", path));
  sftp_attributes a = sftp_stat(lease.sftp(), path.c_str());
  if (a == nullptr) return std::unexpected(SftpError(lease, "stat", path));
  FileInfo info = InfoFromAttributes(path, a);
  sftp_attributes_free(a);
  return info;
}

std::expected<FileInfo, Error> SSHFS::Lstat(const std::string& path) {
  Lease lease(*conn_);
  if (Error why = lease.Unusable()) return std::unexpected(UnusableError(why, "lstat", path));
  sftp_attributes a = sftp_lstat(lease.sftp(), path.c_str());
  if (a == nullptr) return std::unexpected(SftpError(lease, "lstat", path));
  FileInfo info = InfoFromAttributes(path, a);
  sftp_attributes_free(a);
  return info;
}

std::expected<std::string, Error> SSHFS::RealPath(const std::string& path) {
  Lease lease(*conn_);
  if (Error why = lease.Unusable()) return std::unexpected(UnusableError(why, "realpath", path));
  char* resolved = sftp_canonicalize_path(lease.sftp(), path.c_str());
  if (resolved == nullptr) return std::unexpected(SftpError(lease, "realpath", path));
  std::string out(resolved);
  ssh_string_free_char(resolved);
  return out;
}

RunResult SSHFS::Run(const CancelCtx& ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  return conn_->Exec(ctx, buildRemoteCommand(name, args, sudo_));
}

namespace {

Error WalkEntry(FS& fs, const std::string& path, const DirEntry& entry, const WalkDirFunc& fn) {
  Error err = fn(path, &entry, {});
  if (err) return Is(err, SkipDir) && entry.is_dir ? Error() : err;
  if (!entry.is_dir) return {};
  auto entries = fs.ReadDir(path);
  if (!entries) {
    err = fn(path, &entry, entries.error());
    return err && !Is(err, SkipDir) ? err : Error();
  }
  for (const DirEntry& child : *entries) {
    // A listed link keeps its link type and is never descended into, so a walk cannot loop.
    err = WalkEntry(fs, fs.Join({path, child.name}), child, fn);
    if (err) return Is(err, SkipDir) ? Error() : err;
  }
  return {};
}

}  // namespace

Error SSHFS::WalkDir(const std::string& root, const WalkDirFunc& fn) {
  auto info = Stat(root);
  Error err = info ? WalkEntry(*this, root,
                               DirEntry{info->name, info->is_dir, info->mode & kModeTypeMask}, fn)
                   : fn(root, nullptr, info.error());
  if (Is(err, SkipDir) || Is(err, SkipAll)) return {};
  return err;
}

std::string SSHFS::ToSlash(const std::string& path) const {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace mivo::sshfs

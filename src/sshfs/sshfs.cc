#include "sshfs/sshfs.h"

#include <algorithm>
#include <cerrno>

#include "core/local_os.h"
#include "core/path.h"
#include "sshfs/remote_command.h"
#include "sshfs/remote_read.h"
#include "sshfs/remote_write.h"
#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"

namespace mivo::sshfs {

namespace {

constexpr auto kDetectTimeout = std::chrono::seconds(30);
// How long a listing answers for its entries: long enough for a tool call's walk and the checks
// that follow it, short enough that others' changes on the host show soon.
constexpr std::chrono::milliseconds kListingLifetime{2000};
// READDIR requests in flight per listing: most directories are answered by the first one.
constexpr int kReaddirAhead = 2;

// The cache's key for a path: absolute and clean, or empty when the path is relative (relative
// remote paths are taken from the login directory, which the cache does not know).
std::string CacheKey(const std::string& path) { return PathIsAbs(path) ? PathClean(path) : ""; }

}  // namespace

std::expected<std::string, Error> runSSHCommand(const CancelCtx& ctx, Connection& conn,
                                                const std::string& line) {
  RunResult r = conn.Exec(ctx, line);
  if (r.err) return std::unexpected(r.err);
  return r.output;
}

std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg) {
  return NewSSHFS(cfg, Limits{});
}

std::expected<std::shared_ptr<SSHFS>, Error> NewSSHFS(const SSHConfig& cfg, const Limits& limits) {
  auto conn = Connection::Dial(cfg, limits);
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
    exec_line = sudoSftpServerLine(*path);
  }
  if (Error err = (*conn)->StartSftp(exec_line)) {
    (*conn)->Close();
    return std::unexpected(err);
  }
  return std::make_shared<SSHFS>(std::move(*conn), cfg.Sudo);
}

SSHFS::SSHFS(std::shared_ptr<Connection> conn, bool sudo)
    : conn_(std::move(conn)), sudo_(sudo), listings_(kListingLifetime) {}

SSHFS::~SSHFS() { Close(); }

Error SSHFS::Close() {
  listings_.Clear();
  return conn_->Close();
}

std::string SSHFS::RemoteLabel() const {
  std::lock_guard lock(label_mu_);
  return remote_label_;
}

void SSHFS::SetRemoteLabel(std::string label) {
  std::lock_guard lock(label_mu_);
  remote_label_ = std::move(label);
}

std::expected<FileInfo, Error> SSHFS::StatPath(const std::string& path, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  sftp::Attrs attrs;
  switch (listings_.Lookup(CacheKey(path), &attrs)) {
    case ListingCache::Known::kMissing:
      return std::unexpected(PathError(op, path, ENOENT));
    case ListingCache::Known::kPresent:
      // A listing shows links as links; where stat must follow one, the server decides.
      if (!follow || TypeBits(attrs) != kModeSymlink) return InfoFromAttrs(path, attrs);
      break;
    case ListingCache::Known::kNothing:
      break;
  }
  SftpBatch batch(*conn_);
  auto got = ExpectAttrs(
      batch.Get(batch.Add(follow ? sftp::Stat(path) : sftp::Lstat(path)), "a stat"), op, path);
  if (!got) return std::unexpected(got.error());
  return InfoFromAttrs(path, *got);
}

std::expected<FileInfo, Error> SSHFS::Stat(const std::string& path) { return StatPath(path, true); }

std::expected<FileInfo, Error> SSHFS::Lstat(const std::string& path) {
  return StatPath(path, false);
}

std::expected<std::string, Error> SSHFS::RealPath(const std::string& path) {
  SftpBatch batch(*conn_);
  return ExpectName(batch.Get(batch.Add(sftp::Realpath(path)), "a realpath"), "realpath", path);
}

std::expected<std::unique_ptr<ReadStream>, Error> SSHFS::Open(const std::string& path) {
  OpenOptions options;
  sftp::Attrs attrs;
  switch (listings_.Lookup(CacheKey(path), &attrs)) {
    case ListingCache::Known::kMissing:
      return std::unexpected(PathError("open", path, ENOENT));
    case ListingCache::Known::kPresent:
      if (TypeBits(attrs) == kModeRegular && (attrs.flags & sftp::kAttrSize)) {
        options.size = attrs.size;
      }
      break;
    case ListingCache::Known::kNothing:
      break;
  }
  return OpenRemoteFile(conn_, path, options);
}

std::expected<std::string, Error> SSHFS::ReadFile(const std::string& path) {
  sftp::Attrs attrs;
  std::optional<uint64_t> size;
  switch (listings_.Lookup(CacheKey(path), &attrs)) {
    case ListingCache::Known::kMissing:
      return std::unexpected(PathError("open", path, ENOENT));
    case ListingCache::Known::kPresent:
      if (TypeBits(attrs) == kModeDir) return std::unexpected(PathError("read", path, EISDIR));
      if (TypeBits(attrs) == kModeRegular && (attrs.flags & sftp::kAttrSize)) size = attrs.size;
      break;
    case ListingCache::Known::kNothing:
      break;
  }
  return ReadRemoteFile(conn_, path, size);
}

Error SSHFS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  Error err = WriteRemoteFile(*conn_, path, data, perm);
  // The directory changed, and through a link maybe another one: no listing is trusted.
  listings_.Clear();
  return err;
}

std::expected<std::vector<sftp::NameEntry>, Error> SSHFS::List(const std::string& path) {
  SftpBatch batch(*conn_);
  auto handle = ExpectHandle(batch.Get(batch.Add(sftp::Opendir(path)), "an opendir"), "open", path);
  if (!handle) return std::unexpected(handle.error());
  std::vector<sftp::NameEntry> entries;
  Error failure;
  bool done = false;
  while (!done && !failure) {
    std::vector<size_t> reads;
    for (int i = 0; i < kReaddirAhead; ++i) reads.push_back(batch.Add(sftp::Readdir(*handle)));
    for (size_t index : reads) {
      auto reply = batch.Get(index, "a directory listing");
      if (!reply) {
        failure = Errorf("readdirent {}: {}", path, reply.error());
        break;
      }
      if (reply->type == sftp::kStatus && reply->status == sftp::kEof) {
        done = true;
        break;
      }
      if (reply->type != sftp::kName) {
        failure = ReplyError("readdirent", path, *reply);
        break;
      }
      for (sftp::NameEntry& e : reply->names) {
        if (!e.name.empty() && e.name != "." && e.name != "..") entries.push_back(std::move(e));
      }
    }
  }
  batch.AbandonAll();
  batch.AddDiscarded(sftp::Close(*handle));
  batch.Send();
  if (failure) return std::unexpected(failure);
  if (std::string key = CacheKey(path); !key.empty()) listings_.Store(key, entries);
  return entries;
}

std::expected<std::vector<DirEntry>, Error> SSHFS::ReadDir(const std::string& path) {
  auto listed = List(path);
  if (!listed) return std::unexpected(listed.error());
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (const sftp::NameEntry& e : *listed) {
    uint32_t type = TypeBits(e.attrs);
    entries.push_back(DirEntry{e.name, type == kModeDir, type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

RunResult SSHFS::Run(const CancelCtx& ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  // A command may change anything: no listing survives it.
  listings_.Clear();
  RunResult result = conn_->Exec(ctx, "exec " + buildRemoteCommand(name, args, sudo_));
  listings_.Clear();
  return result;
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

#include "sshfs/sshfs.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <unordered_map>

#include "core/local_os.h"
#include "core/path.h"
#include "sshfs/remote_command.h"
#include "sshfs/remote_find.h"
#include "sshfs/remote_list.h"
#include "sshfs/remote_read.h"
#include "sshfs/remote_select.h"
#include "sshfs/remote_write.h"
#include "sshfs/sftp_batch.h"
#include "sshfs/sftp_results.h"
#include "sshfs/stale_temp_files.h"

namespace mivo::sshfs {

namespace {

constexpr auto kDetectTimeout = std::chrono::seconds(30);
// How long a listing answers for its entries: long enough for a tool call's walk and the checks
// that follow it, short enough that others' changes on the host show soon.
constexpr std::chrono::milliseconds kListingLifetime{2000};
// A walk over SFTP that has listed this many directories starts a find of the whole tree beside
// it: a large tree comes faster that way even from a near host.
constexpr size_t kFindAfterDirectories = 300;
// The cache's key for a path: absolute and clean, or empty when the path is relative (relative
// remote paths are taken from the login directory, which the cache does not know).
std::string CacheKey(const std::string& path) { return PathIsAbs(path) ? PathClean(path) : ""; }

// A file read ahead, handed out as a stream.
class MemoryStream : public ReadStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, Error> Read(char* buf, size_t n) override {
    // At the end `take` is 0, which tells the reader that the stream is finished: 10 bytes read
    // through a 4-byte buffer come as 4, 4, 2, 0.
    size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<std::string, Error> RunSSHCommand(const CancelCtx& ctx, Connection& conn,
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
    auto path = DetectSftpServerPath(
        [&](const std::string& line) { return RunSSHCommand(ctx, **conn, line); });
    if (!path) {
      (void)(*conn)->Close();
      return std::unexpected(Errorf("failed to detect sftp-server path: {}", path.error()));
    }
    exec_line = SudoSftpServerLine(*path);
  }
  if (Error err = (*conn)->StartSftp(exec_line)) {
    (void)(*conn)->Close();
    return std::unexpected(err);
  }
  if (!cfg.TempFilesRecord.empty()) StaleTempFiles::Get().UseFile(cfg.TempFilesRecord);
  RemoveStaleTempFiles(**conn);
  return std::make_shared<SSHFS>(std::move(*conn), cfg.Sudo);
}

// `read_ahead_` is built from *conn_, so `conn_` must stay declared before it in the class:
// members are initialized in declaration order, whatever the order written here. Both caches get
// the same lifetime.
SSHFS::SSHFS(std::shared_ptr<Connection> conn, bool sudo)
    : conn_(std::move(conn)),
      sudo_(sudo),
      listings_(kListingLifetime),
      read_ahead_(*conn_, kListingLifetime) {}

SSHFS::~SSHFS() { (void)SSHFS::Close(); }

Error SSHFS::Close() {
  Forget();
  return conn_->Close();
}

void SSHFS::Forget() {
  listings_.Clear();
  read_ahead_.Clear();
}

std::string SSHFS::RemoteLabel() const {
  std::lock_guard lock(label_mu_);
  // Returns a copy made under the lock, so the caller's string is unaffected by a later
  // SetRemoteLabel.
  return remote_label_;
}

RemoteEndpoint SSHFS::Remote() const {
  return {RemoteLabel(), ConnectedAddr(), WorkDir(), Reported(conn_->Unusable())};
}

Error SSHFS::Reported(const Error& err) const {
  if (!Is(err, ErrConnectionLost) && !Is(err, ErrConnectionClosed)) return err;
  std::string host = RemoteLabel();
  if (host.empty()) host = ConnectedAddr();
  bool closed = Is(err, ErrConnectionClosed);
  return Error::WithCauses(
      fmt::format("connection to {} {}: {}", host, closed ? "closed" : "lost", err.Text()), {err});
}

std::string SSHFS::WorkDir() const {
  std::lock_guard lock(label_mu_);
  return work_dir_;
}

void SSHFS::SetWorkDir(std::string dir) {
  std::lock_guard lock(label_mu_);
  work_dir_ = std::move(dir);
}

std::expected<std::string, Error> SSHFS::ProjectDir(const std::string& requested) {
  // The server resolves a relative path from the login directory.
  std::string path = requested.empty() ? "." : requested;
  if (path == "~" || path.starts_with("~/")) path = "." + path.substr(1);
  auto real = RealPath(path);
  if (!real) return std::unexpected(real.error());
  auto info = Stat(*real);
  if (!info) return std::unexpected(info.error());
  if (!info->is_dir) return std::unexpected(PathError("chdir", *real, ENOTDIR));
  return PathClean(*real);
}

void SSHFS::SetRemoteLabel(std::string label) {
  std::lock_guard lock(label_mu_);
  remote_label_ = std::move(label);
}

std::expected<FileInfo, Error> SSHFS::StatPath(const std::string& path, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  sftp::Attrs attrs;
  // A missing name fails with ENOENT and a present one is answered from its listed attributes,
  // both without a request. A followed link or an unknown name goes on to the server.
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

std::expected<FileInfo, Error> SSHFS::Stat(const std::string& path) {
  return Reported(StatPath(path, true));
}

std::expected<FileInfo, Error> SSHFS::Lstat(const std::string& path) {
  return Reported(StatPath(path, false));
}

std::expected<std::string, Error> SSHFS::RealPath(const std::string& path) {
  SftpBatch batch(*conn_);
  return Reported(
      ExpectName(batch.Get(batch.Add(sftp::Realpath(path)), "a realpath"), "realpath", path));
}

std::expected<std::string, Error> SSHFS::ReadLink(const std::string& path) {
  SftpBatch batch(*conn_);
  return Reported(
      ExpectName(batch.Get(batch.Add(sftp::Readlink(path)), "a readlink"), "readlink", path));
}

std::expected<std::unique_ptr<ReadStream>, Error> SSHFS::Open(const std::string& path) {
  if (auto content = read_ahead_.Take(CacheKey(path))) {
    return std::make_unique<MemoryStream>(std::move(*content));
  }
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
  return Reported(OpenRemoteFile(conn_, path, options));
}

std::expected<std::string, Error> SSHFS::ReadFile(const std::string& path) {
  if (auto content = read_ahead_.Take(CacheKey(path))) return std::move(*content);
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
  return Reported(ReadRemoteFile(conn_, path, size));
}

Error SSHFS::WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  Error err = WriteRemoteFile(*conn_, path, data, perm);
  // The directory changed, and through a link maybe another one: nothing known is trusted.
  Forget();
  return Reported(err);
}

std::vector<std::expected<std::vector<sftp::NameEntry>, Error>> SSHFS::List(
    const std::vector<std::string>& paths) {
  // Results stand in the order of `paths`, one for each; ReadDir and the walker rely on this when
  // they pick results by position.
  std::vector<Listing> listed = ListDirectories(*conn_, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string key = CacheKey(paths[i]);
    // Failed listings are returned but not remembered, and a relative path has an empty key, under
    // which nothing may be stored.
    if (listed[i] && !key.empty()) listings_.Store(key, *listed[i]);
  }
  return listed;
}

namespace {

std::vector<DirEntry> SortedEntries(const std::vector<sftp::NameEntry>& listed) {
  std::vector<DirEntry> entries;
  entries.reserve(listed.size());
  for (const sftp::NameEntry& e : listed) {
    uint32_t type = TypeBits(e.attrs);
    entries.push_back(DirEntry{e.name, type == kModeDir, type, InfoFromAttrs(e.name, e.attrs)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::expected<std::vector<DirEntry>, Error> SSHFS::ReadDir(const std::string& path) {
  auto listed = std::move(List({path}).front());
  if (!listed) return std::unexpected(Reported(listed.error()));
  return SortedEntries(*listed);
}

RunResult SSHFS::Run(const CancelCtx& ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  // A command may change anything: nothing known survives it.
  Forget();
  std::string line = "exec " + BuildRemoteCommand(name, args, sudo_);
  if (std::string dir = WorkDir(); !dir.empty()) line = "cd -- " + ShellQuote(dir) + " && " + line;
  RunResult result = conn_->Exec(ctx, line);
  Forget();
  result.err = Reported(result.err);
  return result;
}

// A depth-first walk in lexical order that lists the subdirectories of each directory all at once,
// before their turn comes, and notes the regular files it meets for the read-ahead.
class SSHFS::Walker {
 public:
  // With `tree`, the listings come from it instead of the server. Without one, a walk of the tree
  // under `root` that has listed many directories over SFTP starts one find of the whole tree
  // beside them, and takes the listings from it once it has come.
  Walker(SSHFS& fs, const WalkDirFunc& fn, const FoundTree* tree, std::string root = "")
      : fs_(fs), fn_(fn), tree_(tree), root_(std::move(root)) {}
  // A find still running is given up.
  ~Walker() { stop_finding_.Cancel(); }

  Error Walk(const std::string& path, const DirEntry& entry, Listing* listing) {
    Error err = fn_(path, &entry, {});
    if (err) return Is(err, SkipDir) && entry.is_dir ? Error() : err;
    if (!entry.is_dir) return {};
    Listing own;
    if (listing == nullptr) {
      own = std::move(Listings({path}).front());
      listing = &own;
    }
    if (!*listing) {
      err = fn_(path, &entry, listing->error());
      return err && !Is(err, SkipDir) ? err : Error();
    }
    std::vector<DirEntry> entries = SortedEntries(**listing);
    std::vector<std::string> subdirs;
    for (const DirEntry& child : entries) {
      std::string child_path = fs_.Join({path, child.name});
      if (child.is_dir) subdirs.push_back(child_path);
    }
    std::unordered_map<std::string, uint64_t> sizes;
    for (const sftp::NameEntry& e : **listing) {
      if (TypeBits(e.attrs) == kModeRegular) sizes[e.name] = e.attrs.size;
    }
    std::vector<Listing> listings = Listings(subdirs);
    size_t next_subdir = 0;
    for (const DirEntry& child : entries) {
      std::string child_path = fs_.Join({path, child.name});
      if (child.type == kModeRegular) {
        files_.push_back({CacheKey(child_path), sizes[child.name]});
      }
      // A listed link keeps its link type and is never descended into, so a walk cannot loop.
      err = Walk(child_path, child, child.is_dir ? &listings[next_subdir++] : nullptr);
      if (err) return Is(err, SkipDir) ? Error() : err;
    }
    return {};
  }

  std::vector<ReadAhead::WalkedFile> TakeFiles() { return std::move(files_); }

 private:
  std::vector<Listing> Listings(const std::vector<std::string>& paths) {
    if (tree_ == nullptr && !root_.empty()) {
      listed_ += paths.size();
      if (listed_ >= kFindAfterDirectories && !finding_.valid()) {
        finding_ = std::async(std::launch::async,
                              [this, root = root_] { return fs_.FindWhole(root, stop_finding_); });
      }
      if (finding_.valid() &&
          finding_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        found_ = finding_.get();
        if (found_) tree_ = &*found_;
        root_.clear();
      }
    }
    if (tree_ == nullptr) return fs_.List(paths);
    std::vector<Listing> out;
    for (const std::string& p : paths) {
      auto it = tree_->dirs.find(PathClean(p));
      if (it != tree_->dirs.end()) {
        out.emplace_back(it->second);
      } else {
        out.push_back(std::move(fs_.List({p}).front()));
      }
    }
    return out;
  }

  SSHFS& fs_;
  const WalkDirFunc& fn_;
  const FoundTree* tree_;
  std::string root_;  // of a tree that may yet be listed with find; empty once it may not
  size_t listed_ = 0;
  CancelCtx stop_finding_ = CancelCtx().WithCancel();
  std::future<std::optional<FoundTree>> finding_;  // the find, while it runs
  std::optional<FoundTree> found_;
  std::vector<ReadAhead::WalkedFile> files_;
};

bool SSHFS::HostIsDistant() {
  const auto threshold = conn_->limits().find_from_round_trip;
  if (threshold.count() <= 0) return true;
  int64_t micros = round_trip_us_.load();
  if (micros < 0) {
    auto start = std::chrono::steady_clock::now();
    SftpBatch batch(*conn_);
    (void)batch.Get(batch.Add(sftp::Realpath("/")), "a realpath");
    micros = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    round_trip_us_.store(micros);
  }
  return micros >= threshold.count();
}

std::optional<FoundTree> SSHFS::FindAll(const std::string& root) {
  // Starting a command costs the host more than a few listings on a near one.
  if (!PathIsAbs(root) || !HostIsDistant()) return std::nullopt;
  return FindWhole(root);
}

std::optional<FoundTree> SSHFS::FindWhole(const std::string& root, const CancelCtx& ctx) {
  if (!PathIsAbs(root)) return std::nullopt;
  // Any failure (no GNU find on the host, a directory find could not read) leaves the walk to
  // SFTP, which reports each directory as the server sees it.
  auto tree = FindTree(*conn_, PathClean(root), sudo_, ctx);
  if (!tree) return std::nullopt;
  for (const auto& [dir, entries] : tree->dirs) listings_.Store(dir, entries);
  return std::move(*tree);
}

Error SSHFS::WalkDir(const std::string& root, const WalkDirFunc& fn) {
  // The whole tree in one exchange where the host can; directory by directory otherwise.
  if (auto tree = FindAll(root)) {
    Walker walker(*this, fn, &*tree);
    uint32_t type = TypeBits(tree->root);
    Error err = walker.Walk(root, DirEntry{PathBase(root), type == kModeDir, type}, nullptr);
    if (!Is(err, SkipAll)) read_ahead_.SetWalk(walker.TakeFiles());
    if (Error lost = conn_->Unusable()) return Reported(lost);
    if (Is(err, SkipDir) || Is(err, SkipAll)) return {};
    return Reported(err);
  }
  auto info = Stat(root);
  // A distant host whose find failed above is not asked again.
  Walker walker(*this, fn, nullptr, HostIsDistant() ? "" : root);
  Error err =
      info ? walker.Walk(root, DirEntry{info->name, info->is_dir, info->mode & kModeTypeMask},
                         nullptr)
           : fn(root, nullptr, info.error());
  // A walk stopped part way knows less than what was chosen to be read meanwhile.
  if (!Is(err, SkipAll)) read_ahead_.SetWalk(walker.TakeFiles());
  // Listings the connection could not deliver were the callback's to skip; the walk still fails.
  if (Error lost = conn_->Unusable()) return Reported(lost);
  if (Is(err, SkipDir) || Is(err, SkipAll)) return {};
  return Reported(err);
}

std::optional<std::vector<HeldFile>> SSHFS::FilesHolding(const CancelCtx& ctx,
                                                         const std::string& root,
                                                         const std::vector<std::string>& literals) {
  auto files = SelectFiles(ctx, *conn_, root, literals, sudo_);
  if (!files) return std::nullopt;
  std::sort(files->begin(), files->end(),
            [](const std::string& a, const std::string& b) { return PathWalksBefore(a, b); });
  // Their attributes, many requests to a round trip; a file gone meanwhile is left out. Where
  // most of a tree is chosen, a walk lists it faster than they are asked for one by one.
  constexpr size_t kPerBatch = 1024;
  constexpr size_t kMaxWithAttributes = 8192;
  std::vector<HeldFile> held;
  held.reserve(files->size());
  if (files->size() > kMaxWithAttributes) {
    for (std::string& path : *files) held.push_back({path, std::nullopt});
    read_ahead_.Restrict(*files);
    return held;
  }
  for (size_t from = 0; from < files->size(); from += kPerBatch) {
    if (ctx.Err()) return std::nullopt;
    size_t to = std::min(files->size(), from + kPerBatch);
    SftpBatch batch(*conn_);
    for (size_t i = from; i < to; ++i) batch.Add(sftp::Lstat((*files)[i]));
    for (size_t i = from; i < to; ++i) {
      const std::string& path = (*files)[i];
      auto attrs = ExpectAttrs(batch.Get(i - from, "a stat"), "lstat", path);
      if (!attrs) {
        if (conn_->Unusable()) return std::nullopt;
        continue;
      }
      held.push_back({path, InfoFromAttrs(path, *attrs)});
    }
  }
  std::vector<ReadAhead::WalkedFile> ahead;
  ahead.reserve(held.size());
  for (const HeldFile& f : held) {
    if ((f.info->mode & kModeTypeMask) == kModeRegular) {
      ahead.push_back({f.path, static_cast<uint64_t>(f.info->size)});
    }
  }
  // The chosen files are read ahead as a walk's would be; a walk that goes on to its end puts
  // its own files in their place, still restricted to these.
  read_ahead_.Restrict(*files);
  read_ahead_.SetWalk(std::move(ahead));
  return held;
}

std::string SSHFS::ToSlash(const std::string& path) const {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace mivo::sshfs

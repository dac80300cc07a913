#include "core/path_rules.h"

#include <unistd.h>

#include <climits>

#include "core/context.h"
#include "core/ignore_rules.h"
#include "core/path.h"
#include "core/program_files.h"

namespace mivo {

std::string ResolvePath(const std::shared_ptr<Context>& ctx, const std::string& path) {
  auto fs = ctx->FS();
  if (fs->IsAbs(path)) return path;
  return fs->Clean(fs->Join({ctx->GetBasePath(), path}));
}

namespace {

// Absolute and cleaned by the local rules: a relative path is taken from the current directory.
std::optional<std::string> AbsoluteClean(const std::string& path) {
  if (PathIsAbs(path)) return PathClean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return PathJoin({cwd, path});
}

bool TextuallyInside(const std::string& base, const std::string& path) {
  return base == "/" ||
         (path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/'));
}

// Symbolic links followed in a row before a path counts as a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

// The path with its longest existing prefix resolved through symbolic links; the part that does
// not exist yet holds no links and is appended as written. A link whose target does not exist
// is followed all the same: a write through it creates the target.
std::optional<std::string> ResolveExisting(FS& fs, const std::string& path,
                                           int links_left = kMaxLinks) {
  std::string head = path;
  std::vector<std::string> tail;
  auto with_tail = [&](std::string resolved) {
    std::vector<std::string> parts = {std::move(resolved)};
    parts.insert(parts.end(), tail.rbegin(), tail.rend());
    return PathJoin(parts);
  };
  while (true) {
    auto real = fs.RealPath(head);
    if (real) return with_tail(*real);
    if (!Is(real.error(), ErrNotExist)) return std::nullopt;
    auto info = fs.Lstat(head);
    if (info && (info->mode & kModeTypeMask) == kModeSymlink) {
      auto target = fs.ReadLink(head);
      if (!target || links_left == 0) return std::nullopt;
      // A relative target starts from the link's directory as it really is. The target is
      // resolved as written, not cleaned: "link/../x" goes where the link leads, then up.
      std::string next = *target;
      if (!PathIsAbs(next)) {
        auto dir = ResolveExisting(fs, PathDir(head), links_left - 1);
        if (!dir) return std::nullopt;
        next = (*dir == "/" ? "" : *dir) + "/" + *target;
      }
      auto resolved = ResolveExisting(fs, next, links_left - 1);
      if (!resolved) return std::nullopt;
      return with_tail(*resolved);
    }
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return std::nullopt;
    tail.push_back(head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The rule for a path relative to the base path.
WriteDecision JudgeWrite(const std::string& rel) {
  std::vector<std::string> elems = PathElements(rel);
  for (const std::string& e : elems) {
    if (e == ".git") return {WriteRule::kRefuse, "git's own files (.git)"};
  }
  if (rel == "config.yaml") {
    return {WriteRule::kAsk, "the project's configuration, whose commands mivo runs"};
  }
  if (elems.back() == "AGENTS.md") return {WriteRule::kAsk, "instructions the agent follows"};
  if (elems.back() == ".cursorignore") {
    return {WriteRule::kAsk, "the rules that keep files away from the agent"};
  }
  return {};
}

}  // namespace

WriteDecision CheckWrite(const std::shared_ptr<Context>& ctx, const std::string& path) {
  auto fs = ctx->FS();
  const std::string base = ctx->GetBasePath();
  WriteDecision decision;
  auto judge = [&decision](const std::string& rel) {
    WriteDecision d = JudgeWrite(rel);
    if (d.rule > decision.rule) decision = std::move(d);
  };
  const WriteDecision unresolvable{WriteRule::kRefuse, "a path that cannot be resolved"};
  auto rel = fs->Rel(base, fs->Clean(path));
  if (!rel) return unresolvable;
  judge(*rel);
  auto abs_base = AbsoluteClean(base);
  auto abs_path = AbsoluteClean(path);
  if (!abs_base || !abs_path) return unresolvable;
  auto real_base = ResolveExisting(*fs, *abs_base);
  auto real_path = ResolveExisting(*fs, PathIsAbs(path) ? path : *abs_path);
  if (!real_base || !real_path) return unresolvable;
  if (!TextuallyInside(*real_base, *real_path)) return unresolvable;
  auto real_rel = PathRel(*real_base, *real_path);
  if (!real_rel) return unresolvable;
  judge(*real_rel);
  return decision;
}

std::optional<std::optional<std::string>> AccessChecker::ResolvedDirs::Find(
    const std::string& dir) {
  MutexLock lock(mu_);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

void AccessChecker::ResolvedDirs::Add(const std::string& dir,
                                      const std::optional<std::string>& real) {
  MutexLock lock(mu_);
  dirs_.emplace(dir, real);
}

AccessChecker::AccessChecker(const std::shared_ptr<Context>& ctx, IgnoreFile ignore_file,
                             std::shared_ptr<ResolvedDirs> shared_dirs)
    : fs_(ctx->FS()),
      base_(ctx->GetBasePath()),
      abs_base_(AbsoluteClean(base_)),
      shared_dirs_(std::move(shared_dirs)),
      ignore_path_(fs_->Join({base_, ".cursorignore"})),
      ignore_file_(ignore_file) {}

std::optional<std::string> AccessChecker::RealPathOfClean(const std::string& path,
                                                          const FileInfo* lstat) {
  // An existing entry that is no symbolic link lies where its directory really is.
  std::expected<FileInfo, Error> info = lstat ? *lstat : fs_->Lstat(path);
  if (path == "/" || !info || (info->mode & kModeTypeMask) == kModeSymlink) {
    return ResolveExisting(*fs_, path);
  }
  std::string dir = PathDir(path);
  auto it = real_dirs_.find(dir);
  if (it == real_dirs_.end()) {
    // A directory is resolved once per checker, from its parent's real path where it is no link
    // itself, so a walk of many directories asks the filesystem about each only once (and a
    // remote one, whose listings answer Lstat, hardly at all).
    std::optional<std::optional<std::string>> known;
    if (shared_dirs_) known = shared_dirs_->Find(dir);
    if (!known) {
      known = RealPathOfClean(dir, nullptr);
      if (shared_dirs_) shared_dirs_->Add(dir, *known);
    }
    it = real_dirs_.emplace(dir, std::move(*known)).first;
  }
  if (!it->second) return ResolveExisting(*fs_, path);
  // Both parts are clean, so they need no cleaning when joined.
  const std::string& real_dir = *it->second;
  std::string base = PathBase(path);
  return real_dir == "/" ? "/" + base : real_dir + "/" + base;
}

bool AccessChecker::InJail(const std::string& path, const FileInfo* lstat) {
  auto abs_path = AbsoluteClean(path);
  if (!abs_path || !abs_base_) return false;
  if (!TextuallyInside(*abs_base_, *abs_path)) return false;
  if (*abs_base_ == "/") return true;
  // Symbolic links inside the project must not lead out of it. The path is resolved as written
  // (uncleaned), the way the system will resolve it when the file is opened.
  if (!real_base_) real_base_ = ResolveExisting(*fs_, *abs_base_);
  std::string target = PathIsAbs(path) ? path : *abs_path;
  auto real_path =
      target == *abs_path ? RealPathOfClean(target, lstat) : ResolveExisting(*fs_, target);
  if (!*real_base_ || !real_path) return false;
  return TextuallyInside(**real_base_, *real_path);
}

const std::vector<std::string>* AccessChecker::Patterns(std::string& error) {
  // The first call reads the file as CanAccess always did; later ones keep that copy (kReadOnce)
  // or compare its size and time with the file's and read it again only when they differ. A
  // project without the file (the common case) then costs one failing Stat per call.
  constexpr int64_t kAbsent = -1;
  std::optional<FileInfo> info;
  if (ignore_reads_ > 0 && ignore_file_ == IgnoreFile::kReadOnce) {
    if (ignore_valid_) return &patterns_;
    error = ignore_error_;
    return nullptr;
  }
  if (ignore_reads_ > 0) {
    auto st = fs_->Stat(ignore_path_);
    if (st) {
      if (ignore_valid_ && st->size == ignore_size_ && st->mod_time == ignore_time_) {
        return &patterns_;
      }
      info = *st;
    } else if (ignore_valid_ && ignore_size_ == kAbsent && Is(st.error(), ErrNotExist)) {
      return &patterns_;
    }
  }
  ++ignore_reads_;
  ignore_valid_ = false;
  patterns_.clear();
  auto data = fs_->ReadFile(ignore_path_);
  if (!data) {
    if (!Is(data.error(), ErrNotExist)) {
      error = data.error().Text();
      ignore_error_ = error;
      return nullptr;
    }
    ignore_valid_ = true;
    ignore_size_ = kAbsent;
    return &patterns_;
  }
  patterns_ = ParseCursorIgnoreData(*data);
  if (info) {
    ignore_valid_ = true;
    ignore_size_ = info->size;
    ignore_time_ = info->mod_time;
  } else if (ignore_file_ == IgnoreFile::kReadOnce) {
    ignore_valid_ = true;
  }
  return &patterns_;
}

AccessDecision AccessChecker::Check(const std::string& path, const FileInfo* lstat) {
  // A path that could not be looked at is no refusal when the filesystem is out of reach.
  auto unreachable = [&](std::string reason) {
    return AccessDecision{false, std::move(reason), fs_->Remote().lost};
  };
  if (!InJail(path, lstat)) return unreachable("jail");
  std::string error;
  const std::vector<std::string>* patterns = Patterns(error);
  if (patterns == nullptr) return unreachable(error);
  auto rel = fs_->Rel(base_, path);
  if (!rel) return {false, "invalid path"};
  // A write in progress, or the program's own log and index: no files of the project.
  if (IsTemporaryWriteName(fs_->Base(path))) return {false, "temporary file"};
  if (IsProgramFile(*rel)) return {false, "mivo"};
  if (auto pattern = MatchesCursorIgnorePattern(*patterns, *rel)) {
    return {false, ".cursorignore:" + *pattern};
  }
  return {true, ""};
}

AccessDecision CanAccess(const std::shared_ptr<Context>& ctx, const std::string& path) {
  return AccessChecker(ctx).Check(path);
}

}  // namespace mivo

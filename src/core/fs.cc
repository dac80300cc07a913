/*
 * Defines the shared error values and the default FS behaviour. WalkDir and Glob reach files only
 * through the virtual Lstat, Stat and ReadDir, so they work over an implementation that supplies
 * those; the path operations go to the path helpers. In a walk, callback errors travel up the
 * recursion as control signals, and WalkDir turns SkipDir and SkipAll into success at the top.
 */
#include "core/fs.h"

#include "core/path.h"

namespace mivo {

std::expected<std::string, Error> FS::ReadLink(const std::string& path) {
  return std::unexpected(Errorf("readlink {}: invalid argument", path));
}

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");
const Error ErrBadPattern = Error::New("syntax error in pattern");
const Error SkipDir = Error::New("skip this directory");
const Error SkipAll = Error::New("skip everything and stop the walk");

namespace {

// Only the type bits are kept: mode 0100644 gives type 0100000.
DirEntry EntryFromInfo(const FileInfo& info) {
  return DirEntry{info.name, info.is_dir, info.mode & kModeTypeMask};
}

// Visits `path` (already announced when `announced`) and what lies under it.
Error WalkEntry(FS& fs, const std::string& path, const DirEntry& entry, const WalkDirFunc& fn) {
  Error err = fn(path, &entry, {});
  if (err || !entry.is_dir) {
    // SkipDir on a directory ends here, before its children are read. On a file it goes up to the
    // caller, whose loop then drops the remaining siblings.
    if (err && Is(err, SkipDir) && entry.is_dir) return {};
    return err;
  }
  auto entries = fs.ReadDir(path);
  if (!entries) {
    // The callback sees this directory a second time, now with the read error; returning no error
    // lets the walk go on past it.
    err = fn(path, &entry, entries.error());
    if (err) {
      if (Is(err, SkipDir)) return {};
      return err;
    }
    return {};
  }
  for (const DirEntry& child : *entries) {
    err = WalkEntry(fs, fs.Join({path, child.name}), child, fn);
    if (err) {
      if (Is(err, SkipDir)) break;
      return err;
    }
  }
  return {};
}

}  // namespace

Error FS::WalkDir(const std::string& root, const WalkDirFunc& fn) {
  auto info = Lstat(root);
  Error err;
  if (!info) {
    err = fn(root, nullptr, info.error());
  } else {
    err = WalkEntry(*this, root, EntryFromInfo(*info), fn);
  }
  if (Is(err, SkipDir) || Is(err, SkipAll)) return {};
  return err;
}

namespace {

// Appends to `out` the names in `dir` that match `pattern`, joined to `dir`.
Error GlobDir(FS& fs, const std::string& dir, const std::string& pattern,
              std::vector<std::string>& out) {
  // A missing or unreadable directory counts as no matches; only a bad pattern is an error. Stat
  // follows links, so linked directories are searched.
  auto info = fs.Stat(dir);
  if (!info || !info->is_dir) return {};
  auto entries = fs.ReadDir(dir);
  if (!entries) return {};
  for (const DirEntry& e : *entries) {
    auto matched = PathMatch(pattern, e.name);
    if (!matched) return matched.error();
    if (*matched) out.push_back(fs.Join({dir, e.name}));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, Error> FS::Glob(const std::string& pattern) {
  if (auto valid = PathMatch(pattern, ""); !valid) return std::unexpected(valid.error());
  std::vector<std::string> matches;
  if (!PathHasMeta(pattern)) {
    // Lstat lets a dangling link count as existing. A missing path gives an empty list, not an
    // error.
    if (Lstat(pattern)) matches.push_back(pattern);
    return matches;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!PathHasMeta(dir)) {
    if (Error err = GlobDir(*this, dir, file, matches)) return std::unexpected(err);
    return matches;
  }
  if (dir == pattern) return std::unexpected(ErrBadPattern);
  auto dirs = Glob(dir);
  if (!dirs) return std::unexpected(dirs.error());
  for (const std::string& d : *dirs) {
    if (Error err = GlobDir(*this, d, file, matches)) return std::unexpected(err);
  }
  return matches;
}

std::string FS::Join(const std::vector<std::string>& elems) const { return PathJoin(elems); }
std::string FS::Clean(const std::string& path) const { return PathClean(path); }
bool FS::IsAbs(const std::string& path) const { return PathIsAbs(path); }
std::expected<std::string, Error> FS::Rel(const std::string& base,
                                          const std::string& target) const {
  return PathRel(base, target);
}
std::string FS::Dir(const std::string& path) const { return PathDir(path); }
std::string FS::Base(const std::string& path) const { return PathBase(path); }
std::expected<bool, Error> FS::Match(const std::string& pattern, const std::string& name) const {
  return PathMatch(pattern, name);
}

}  // namespace mivo

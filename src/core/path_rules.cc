#include "core/path_rules.h"

#include <unistd.h>

#include <climits>

#include "core/context.h"
#include "core/ignore_rules.h"
#include "core/path.h"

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
  return path == base || base == "/" || path.starts_with(base + "/");
}

// The path with its longest existing prefix resolved through symbolic links; the part that does
// not exist yet holds no links and is appended as written.
std::optional<std::string> ResolveExisting(FS& fs, const std::string& path) {
  std::string head = path;
  std::vector<std::string> tail;
  while (true) {
    auto real = fs.RealPath(head);
    if (real) {
      std::vector<std::string> parts = {*real};
      parts.insert(parts.end(), tail.rbegin(), tail.rend());
      return PathJoin(parts);
    }
    if (!Is(real.error(), ErrNotExist)) return std::nullopt;
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return std::nullopt;
    tail.push_back(head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool IsPathInJail(FS& fs, const std::string& base_path, const std::string& path) {
  auto abs_path = AbsoluteClean(path);
  auto abs_base = AbsoluteClean(base_path);
  if (!abs_path || !abs_base) return false;
  if (!TextuallyInside(*abs_base, *abs_path)) return false;
  if (*abs_base == "/") return true;
  // Symbolic links inside the project must not lead out of it. The path is resolved as written
  // (uncleaned), the way the system will resolve it when the file is opened.
  auto real_base = ResolveExisting(fs, *abs_base);
  auto real_path = ResolveExisting(fs, PathIsAbs(path) ? path : *abs_path);
  if (!real_base || !real_path) return false;
  return TextuallyInside(*real_base, *real_path);
}

}  // namespace

AccessDecision CanAccess(const std::shared_ptr<Context>& ctx, const std::string& path) {
  auto fs = ctx->FS();
  std::string base = ctx->GetBasePath();
  if (!IsPathInJail(*fs, base, path)) return {false, "jail"};
  std::vector<std::string> patterns;
  auto data = fs->ReadFile(fs->Join({base, ".cursorignore"}));
  if (data) {
    patterns = ParseCursorIgnoreData(*data);
  } else if (!Is(data.error(), ErrNotExist)) {
    return {false, data.error().Text()};
  }
  auto rel = fs->Rel(base, path);
  if (!rel) return {false, "invalid path"};
  if (auto pattern = MatchesCursorIgnorePattern(patterns, *rel)) {
    return {false, ".cursorignore:" + *pattern};
  }
  return {true, ""};
}

}  // namespace mivo

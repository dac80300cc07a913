#include "core/ignore_rules.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/strings.h"
#include "core/utf8.h"

namespace mivo {

namespace {

// Compiled star patterns, kept for the life of the process: the same few patterns are tested for
// every path. Null when the expression does not compile.
const RE2* StarPatternRegex(std::string_view pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(std::string(pattern));
  if (it == cache.end()) {
    std::string expr = "^";
    size_t start = 0;
    while (true) {
      size_t star = pattern.find('*', start);
      expr += RE2::QuoteMeta(pattern.substr(start, star - start));
      if (star == std::string_view::npos) break;
      expr += "[^/]*";
      start = star + 1;
    }
    expr += "$";
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(expr, options);
    if (!re->ok()) re.reset();
    it = cache.emplace(std::string(pattern), std::move(re)).first;
  }
  return it->second.get();
}

}  // namespace

std::vector<std::string> ParseCursorIgnoreData(std::string_view data) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    std::string_view line = TrimSpace(
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line[0] != '#') patterns.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return patterns;
}

bool MatchesSinglePattern(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  if (pattern == path) return true;
  if (pattern.back() == '/') {
    std::string_view dir = pattern.substr(0, pattern.size() - 1);
    return path == dir ||
           (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
  }
  if (pattern.find('*') == std::string_view::npos) {
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == pattern) {
        return true;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (pattern.find('/') != std::string_view::npos) {
      return path.find(pattern) != std::string_view::npos;
    }
    return false;
  }
  // The expression is UTF-8, in which "[^/]*" matches no byte that is not: such bytes of the
  // name and the pattern are read as U+FFFD, so "*.log" covers "a\xff.log" too.
  const RE2* re =
      StarPatternRegex(IsValidUtf8(pattern) ? std::string(pattern) : SanitizeUtf8(pattern));
  return re != nullptr &&
         RE2::FullMatch(IsValidUtf8(path) ? std::string(path) : SanitizeUtf8(path), *re);
}

std::optional<std::string> MatchesCursorIgnorePattern(const std::vector<std::string>& patterns,
                                                      std::string_view rel_path) {
  for (const std::string& p : patterns) {
    if (MatchesSinglePattern(p, rel_path)) return p;
  }
  return std::nullopt;
}

}  // namespace mivo

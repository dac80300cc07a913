/*
 * Turns a glob pattern into a list of paths, newest first, one per line. The pattern is split into
 * a directory to start from and a rest to match below it. A rest without "**" goes to the
 * filesystem's own glob; one with it needs a walk that tests each relative path with
 * MatchRecursive. Both ways leave out paths the access rules deny, then share the sorting and
 * joining.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/search_root.h"

namespace mivo::tools {

namespace {

struct GlobMatch {
  std::string path;
  std::chrono::system_clock::time_point modTime;
};

// Keeps empty parts and yields at least one: "a//b" gives "a", "", "b", and an empty string gives
// one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Matches element by element, and both lists must run out together. "**" takes any number of
// elements, even none, by trying each split: for "**", "*.cc" against "a", "b.cc", dropping none
// fails on "a", dropping one matches.
bool MatchRecursive(const FS& fs, std::span<const std::string> pattern,
                    std::span<const std::string> path) {
  if (pattern.empty()) return path.empty();
  if (pattern[0] == "**") {
    for (size_t drop = 0; drop <= path.size(); ++drop) {
      if (MatchRecursive(fs, pattern.subspan(1), path.subspan(drop))) return true;
    }
    return false;
  }
  if (path.empty()) return false;
  auto matched = fs.Match(pattern[0], path[0]);
  // A pattern element that the filesystem rejects counts as no match, not as an error.
  if (!matched || !*matched) return false;
  return MatchRecursive(fs, pattern.subspan(1), path.subspan(1));
}

ToolResult RunGlob(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out) {
  auto [pattern, ok] = tools::GetString(args, "pattern");
  if (!ok) return {"", Error::New("glob: missing pattern")};
  out.Send(GlobCallLine(args));

  auto searched = SearchRoot(ctx, args);
  if (!searched) return std::move(searched.error());
  auto fs = ctx->FS();
  std::string normalized = fs->ToSlash(pattern);
  std::string base_dir = ".";
  if (fs->IsAbs(pattern)) {
    base_dir = fs->Dir(pattern);
    normalized = fs->Base(normalized);
  } else if (auto parts = Split(normalized, '/');
             parts.size() >= 2 && parts[0].find('*') == std::string::npos) {
    base_dir = parts[0];
    normalized = normalized.substr(parts[0].size() + 1);
  }
  std::string root =
      fs->IsAbs(base_dir) ? ResolvePath(ctx, base_dir) : fs->Join({*searched, base_dir});

  std::vector<GlobMatch> matches;
  // The ignore file as it is when the search starts, read once.
  AccessChecker access(ctx, AccessChecker::IgnoreFile::kReadOnce);
  if (normalized.find("**") == std::string::npos) {
    auto found = fs->Glob(fs->Join({root, normalized}));
    if (!found) return ToolResult::ModelError(found.error());
    for (const std::string& path : *found) {
      auto info = fs->Stat(path);
      // A path that cannot be examined, say because it has just been deleted, is dropped without
      // failing the search.
      if (!info || !access.Check(path).allowed) continue;
      matches.push_back({path, info->mod_time});
    }
  } else {
    std::vector<std::string> pattern_elems = Split(normalized, '/');
    Error err =
        fs->WalkDir(root, [&](const std::string& path, const DirEntry* entry, const Error& err) {
          // Returning no error lets the walk go on past an entry it could not read.
          if (err) return Error();
          auto rel = fs->Rel(root, path);
          if (!rel) return Error();
          // The pure name test goes first: it is cheap, and the access check reads the ignore file.
          if (!MatchRecursive(*fs, pattern_elems, Split(fs->ToSlash(*rel), '/'))) return Error();
          // The walk's listing, where it told the attributes, saves a round trip to a remote host.
          auto info =
              entry->listed ? std::expected<FileInfo, Error>(*entry->listed) : fs->Lstat(path);
          if (info && access.Check(path, &*info).allowed) matches.push_back({path, info->mod_time});
          return Error();
        });
    if (err) return ToolResult::ModelError(err);
  }

  // Newest first; equal times keep the order in which they were found.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const GlobMatch& a, const GlobMatch& b) { return a.modTime > b.modTime; });
  // With no matches the result is an empty string, not an error.
  std::string result;
  for (const GlobMatch& m : matches) {
    if (!result.empty()) result += '\n';
    result += m.path;
  }
  return {result, {}};
}

}  // namespace mivo::tools

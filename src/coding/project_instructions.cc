#include "coding/project_instructions.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/local_os.h"
#include "core/path_rules.h"
#include "core/strings.h"

namespace mivo::coding {

namespace {

constexpr const char* kFileName = "AGENTS.md";

// One file's text as last read, kept while its size and modification time stay the same.
struct CachedFile {
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
  std::string text;
};

std::mutex g_cache_mu;
// Keyed by where the filesystem is and the path, so a local and a remote file stay apart.
std::map<std::string, CachedFile> g_cache;  // guarded by g_cache_mu

// The file's text, or nothing when it is missing or unreadable.
std::optional<std::string> ReadCached(const std::shared_ptr<FS>& fs, const std::string& path) {
  auto info = fs->Stat(path);
  if (!info || info->is_dir) return std::nullopt;
  std::string key = fmt::format("{}|{}|{}|{}", static_cast<int>(fs->Kind()), fs->Remote().label,
                                fs->Remote().connected_addr, path);
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.size == info->size &&
        it->second.mod_time == info->mod_time) {
      return it->second.text;
    }
  }
  // Read outside the lock: over SSH this is a network round trip.
  auto text = fs->ReadFile(path);
  if (!text) return std::nullopt;
  std::lock_guard lock(g_cache_mu);
  g_cache[key] = {info->size, info->mod_time, *text};
  return *text;
}

struct Found {
  std::string shown;  // the path as the prompt names it
  std::string text;
};

// The directories from the repository root down to `base`, outer first.
std::vector<std::string> ProjectDirs(const std::shared_ptr<FS>& fs, const std::string& base) {
  std::vector<std::string> chain = {base};
  for (std::string dir = base;;) {
    if (fs->Stat(fs->Join({dir, ".git"}))) {
      return {chain.rbegin(), chain.rend()};
    }
    std::string parent = fs->Dir(dir);
    if (parent == dir) break;
    dir = parent;
    chain.push_back(dir);
  }
  return {base};  // no repository: the base path alone
}

// Whether the project's file at `path` in `dir` may be read. In the base path the rules of every
// file tool decide; in the directories above it, up to the repository root, the file must be no
// symbolic link, which could lead anywhere.
bool MayRead(const std::shared_ptr<Context>& ctx, const std::shared_ptr<FS>& fs,
             const std::string& dir, const std::string& base, const std::string& path) {
  if (dir == base) return CanAccess(ctx, path).allowed;
  auto info = fs->Lstat(path);
  return info && (info->mode & kModeTypeMask) != kModeSymlink;
}

std::string PersonalPath(const settings::Paths& paths) {
  if (!paths.config_dir.IsSet() && paths.home->empty()) return "";
  return *paths.config_dir + "/mivo/" + kFileName;
}

std::string ShownPersonal(const std::string& path, const std::string& home) {
  if (!home.empty() && path.starts_with(home + "/")) return "~" + path.substr(home.size());
  return path;
}

// `text` cut to at most `room` bytes after the end of a line; empty when not even its first line
// fits.
std::string CutTo(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  if (room == 0) return "";
  size_t end = text.rfind('\n', room - 1);
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

std::string ProjectInstructionsSection(const std::shared_ptr<Context>& ctx,
                                       const std::shared_ptr<FS>& personal_fs,
                                       const std::string& personal_path, const std::string& home) {
  std::vector<Found> found;
  if (!personal_path.empty()) {
    if (auto text = ReadCached(personal_fs, personal_path)) {
      found.push_back({ShownPersonal(personal_path, home), *text});
    }
  }
  std::shared_ptr<FS> fs = ctx->FS();
  const std::string base = ctx->GetBasePath();
  std::vector<std::string> dirs = ProjectDirs(fs, base);
  std::shared_ptr<FS> repo_fs = NewLocalOS(dirs.front());
  for (const std::string& dir : dirs) {
    std::string path = fs->Join({dir, kFileName});
    if (!MayRead(ctx, fs, dir, base, path)) continue;
    // Above the base path the local disk is read confined to the repository, so that a link
    // swapped in after the check cannot lead the read out of it.
    auto text = ReadCached(dir != base && fs->Kind() == FSKind::kLocal ? repo_fs : fs, path);
    if (!text) continue;
    auto rel = fs->Rel(dirs.front(), path);
    found.push_back({rel ? *rel : path, *text});
  }
  if (found.empty()) return "";

  // The nearest files get their room first: they say the most about the work at hand.
  std::vector<std::string> kept(found.size());
  std::vector<std::string> left_out;
  size_t room = kMaxProjectInstructions;
  for (size_t i = found.size(); i-- > 0;) {
    const Found& f = found[i];
    kept[i] = CutTo(f.text, room);
    room -= kept[i].size();
    if (kept[i].size() == f.text.size()) continue;
    if (kept[i].empty()) {
      left_out.insert(left_out.begin(),
                      fmt::format("{} ({} bytes, left out)", f.shown, f.text.size()));
    } else {
      left_out.insert(left_out.begin(), fmt::format("{} (cut after {} of {} bytes)", f.shown,
                                                    kept[i].size(), f.text.size()));
    }
  }

  std::string section =
      "\n\n# Project instructions\n\nInstructions from the user and the project's AGENTS.md "
      "files, the most general first; where they differ, the later ones win.\n";
  for (size_t i = 0; i < found.size(); ++i) {
    if (kept[i].empty()) continue;
    section += "\n## " + found[i].shown + "\n\n" + std::string(TrimRightSpace(kept[i])) + "\n";
  }
  if (!left_out.empty()) {
    section += fmt::format("\n(Instructions are limited to {} bytes; not shown: {}.)\n",
                           kMaxProjectInstructions, fmt::join(left_out, "; "));
  }
  return section;
}

std::string ProjectInstructionsSection(const std::shared_ptr<Context>& ctx,
                                       const settings::Paths& paths) {
  return ProjectInstructionsSection(ctx, NewLocalOS(), PersonalPath(paths), *paths.home);
}

}  // namespace mivo::coding

/*
 * Keeps the states of a project's files as git trees and puts them back. Snapshot stages files in
 * the shared index and writes a tree from it; Capture stores single files as they stand, and
 * Overlay lays those over a tree to make another. Diff compares two trees and Restore returns
 * chosen paths to the state in one. Keep ties a tree to a ref, while Load and Save handle the JSON
 * records of a session. Prune deletes old sessions and then the objects no longer reachable, so a
 * tree needed later must have its ref by then.
 */
#include "checkpoint/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace mivo::checkpoint {

namespace {

// Paths per git process, well below any limit on the length of a command line.
constexpr size_t kPathsPerCall = 256;

// FNV-1a: the store's name only has to tell projects apart, not resist anyone.
std::string PathHash(std::string_view path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The digits become part of the store's directory name. Any change to how they are computed
  // makes Open look in a new directory and leaves the existing checkpoints behind.
  return fmt::format("{:016x}", h);
}

// Callers want the object id, which git prints last; lines before it are skipped. "note\nabc\n"
// gives "abc", and a text without a line break is returned whole, trimmed.
std::string LastLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// NUL-separated fields of git's -z output.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    // A last field without its NUL still counts, while a closing NUL adds no empty field:
    // "M\0a.txt\0" gives "M" and "a.txt".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Calls fn with at most 256 paths at a time, so 600 paths make calls of 256, 256 and 88. With no
// paths fn is not called at all, so no git command runs with an empty path list. The first error
// ends the loop; what earlier chunks did stays done.
template <typename Fn>
Error ForChunks(const std::vector<std::string>& paths, Fn&& fn) {
  for (size_t i = 0; i < paths.size(); i += kPathsPerCall) {
    std::vector<std::string> chunk(paths.begin() + i,
                                   paths.begin() + std::min(paths.size(), i + kPathsPerCall));
    if (Error err = fn(chunk)) return err;
  }
  return {};
}

std::expected<std::string, Error> RemoteStateDir(const CancelCtx& ctx, FS& fs) {
  // The shell runs on the filesystem's own host, so that host's environment decides. The :- form
  // treats an empty XDG_STATE_HOME like an unset one.
  RunResult r = fs.Run(ctx, "sh", {"-c", "printf '%s' \"${XDG_STATE_HOME:-$HOME/.local/state}\""});
  if (r.err) return std::unexpected(Errorf("state directory: {}", r.err));
  std::string dir(TrimSpace(r.output));
  if (!PathIsAbs(dir)) return std::unexpected(Error::New("state directory: no home directory"));
  return dir;
}

}  // namespace

// The id becomes a file name, a part of ref names and a part of the path that DropSession removes
// recursively. Slashes and dots are therefore refused, as is an empty id.
bool ValidSessionID(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

std::expected<std::unique_ptr<Store>, Error> Store::Open(const CancelCtx& ctx,
                                                         std::shared_ptr<FS> fs,
                                                         std::string state_dir,
                                                         const std::string& work_tree) {
  if (state_dir.empty()) {
    auto remote = RemoteStateDir(ctx, *fs);
    if (!remote) return std::unexpected(remote.error());
    state_dir = *remote;
  }
  // Cleaning the path first lets different spellings of one directory, such as /a/b and /a/./b,
  // lead to the same store.
  const std::string tree = PathClean(work_tree);
  std::string name = PathBase(tree);
  if (name == "/" || name == ".") name = "root";
  // The base name only helps a reader of the directory; the hash of the full path keeps /x/app and
  // /y/app apart.
  const std::string dir = PathJoin({state_dir, "mivo", "checkpoints", name + "-" + PathHash(tree)});
  ShadowGit git(std::move(fs), dir, tree);
  if (Error err = git.Init(ctx)) return std::unexpected(Errorf("checkpoint store: {}", err));
  return std::unique_ptr<Store>(new Store(std::move(git), tree != "/"));
}

// Init creates no index, and Overlay and Restore use index files of their own, so the shared index
// appears once a Snapshot has staged something. A failing Lstat also counts as not recorded.
bool Store::Recorded() const { return Files().Lstat(git_.IndexPath()).has_value(); }

// Gives the path relative to the project, or nothing when it is empty, lies outside or is the
// project directory itself. In the project /p, "/p/src/../a.txt" gives "a.txt" and "/p2/x" gives
// "../p2/x", which is refused. The test is for "../" with its slash, so a file named "..notes" is
// still accepted.
std::optional<std::string> Store::Relative(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::string abs = PathIsAbs(path) ? PathClean(path) : PathJoin({WorkTree(), path});
  auto rel = PathRel(WorkTree(), abs);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

std::string Store::Absolute(const std::string& rel) const { return PathJoin({WorkTree(), rel}); }

std::expected<std::pair<std::string, std::map<std::string, uint32_t>>, Error>
Store::SnapshotWithModes(const CancelCtx& ctx, const std::set<std::string>& paths) {
  // The walk's thread writes modes and this one writes tree. Both may be read only after the inner
  // block, whose end joins the thread, also when the snapshot failed.
  std::expected<std::map<std::string, uint32_t>, Error> modes;
  std::expected<std::string, Error> tree;
  {
    // find walks the tree while git does: the two take about as long.
    std::jthread walk([&] { modes = UnusualModes(ctx); });
    tree = Snapshot(ctx, true, paths);
  }
  if (!tree) return std::unexpected(tree.error());
  if (!modes) return std::unexpected(modes.error());
  return std::pair{std::move(*tree), std::move(*modes)};
}

// The shared index carries over from call to call, so files that did not change need not be hashed
// again. For the same reason the tree also holds what earlier calls staged, even when whole is
// false. With whole_ off only the named paths are staged, whatever the caller asks.
std::expected<std::string, Error> Store::Snapshot(const CancelCtx& ctx, bool whole,
                                                  const std::set<std::string>& paths) {
  if (whole && whole_) {
    // A file that cannot be read is left as it was recorded last; the rest is recorded.
    auto added = git_.Git(ctx, {"add", "-A", "--ignore-errors"});
    // git reports failure even when --ignore-errors let it stage the rest, so the error is only
    // logged. For the named paths below an error does end the snapshot.
    if (!added) Logf("checkpoint: {}", added.error());
  }
  // git add fails on a path that matches neither a file nor an index entry, so paths that no
  // longer exist are sorted out and taken from the index instead.
  std::vector<std::string> present, gone;
  for (const std::string& p : paths) {
    (Files().Lstat(Absolute(p)) ? present : gone).push_back(p);
  }
  if (Error err = ForChunks(present, [&](const std::vector<std::string>& chunk) {
        // -f records a named path even when the project's ignore rules cover it.
        std::vector<std::string> args = {"add", "-A", "-f", "--ignore-errors", "--"};
        args.insert(args.end(), chunk.begin(), chunk.end());
        auto r = git_.Git(ctx, args);
        return r ? Error() : r.error();
      })) {
    return std::unexpected(err);
  }
  if (Error err = ForChunks(gone, [&](const std::vector<std::string>& chunk) {
        // --cached confines the removal to the index. --ignore-unmatch lets a path pass that was
        // never recorded, such as a file about to be created.
        std::vector<std::string> args = {"rm", "-r", "-q", "--cached", "--ignore-unmatch", "--"};
        args.insert(args.end(), chunk.begin(), chunk.end());
        auto r = git_.Git(ctx, args);
        return r ? Error() : r.error();
      })) {
    return std::unexpected(err);
  }
  auto tree = git_.Git(ctx, {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  std::string oid = LastLine(*tree);
  // A SHA-1 object id has 40 hex digits; anything shorter means that git printed no id.
  if (oid.size() < 40) return std::unexpected(Error::New("git write-tree: " + *tree));
  return oid;
}

std::expected<std::map<std::string, uint32_t>, Error> Store::UnusualModes(
    const CancelCtx& ctx) const {
  std::map<std::string, uint32_t> modes;
  if (!whole_) return modes;
  // The output name differs from the one GitOutput uses, which lets this run beside git in
  // SnapshotWithModes. Each entry is the octal mode, a blank and the path relative to the project,
  // closed by a NUL.
  auto out = git_.ProgramOutput(
      ctx,
      {"find", WorkTree(), "-path", PathJoin({WorkTree(), ".git"}), "-prune", "-o", "-type", "f",
       "!", "-perm", "644", "!", "-perm", "755", "-printf", "%m %P\\0"},
      "modes");
  if (!out) return std::unexpected(out.error());
  for (const std::string& entry : SplitNul(*out)) {
    // Only the first blank separates, so blanks in the path survive: "600 my conf/key" becomes the
    // entry "my conf/key" with mode 0600.
    size_t blank = entry.find(' ');
    if (blank == std::string::npos) continue;
    modes[entry.substr(blank + 1)] =
        static_cast<uint32_t>(std::stoul(entry.substr(0, blank), nullptr, 8));
  }
  return modes;
}

// Writes the file's content to the object store without touching any index, and returns its id
// with the full mode. No value means that there was no file to keep, and Overlay then takes the
// path out of its tree.
std::expected<std::optional<Original>, Error> Store::Capture(const CancelCtx& ctx,
                                                             const std::string& path) {
  auto info = Files().Lstat(Absolute(path));
  if (!info) {
    if (Is(info.error(), ErrNotExist)) return std::nullopt;
    return std::unexpected(info.error());
  }
  std::expected<std::string, Error> out;
  if ((info->mode & kModeTypeMask) == kModeSymlink) {
    auto target = Files().ReadLink(Absolute(path));
    if (!target) return std::unexpected(target.error());
    // git stores a link as a blob holding its target, whereas hash-object on the path would follow
    // the link and store the file behind it. The target is therefore piped in, through printf '%s'
    // because a line break at the end would become part of it.
    std::vector<std::string> script = {"-c", "t=$1; shift; printf '%s' \"$t\" | \"$@\"", "sh",
                                       *target, "env"};
    for (std::string& a : git_.Command({"hash-object", "-w", "--stdin", "--no-filters"}, "")) {
      script.push_back(std::move(a));
    }
    RunResult r = Files().Run(ctx, "sh", script);
    if (r.err) return std::unexpected(Errorf("git hash-object: {}", r.err));
    out = r.output;
  } else if ((info->mode & kModeTypeMask) == kModeRegular) {
    // Without -w git would only compute the id, and the tree built by Overlay would refer to an
    // object the store lacks.
    out = git_.Git(ctx, {"hash-object", "-w", "--no-filters", "--", path});
  } else {
    return std::nullopt;  // a directory or a device: nothing git keeps
  }
  if (!out) return std::unexpected(out.error());
  std::string oid = LastLine(*out);
  if (oid.size() < 40) return std::unexpected(Error::New("git hash-object: " + *out));
  return Original{info->mode, oid};
}

// Builds the tree base would be if the given files had their captured state. It reads nothing from
// the project, whose files may have changed since Capture. An empty base starts from an empty
// tree, so the result then holds just the captured files.
std::expected<std::string, Error> Store::Overlay(
    const CancelCtx& ctx, const std::string& base,
    const std::map<std::string, std::optional<Original>>& files) {
  // A separate index leaves the shared one, and with it the next Snapshot, as it was.
  const std::string index = PathJoin({Dir(), "overlay-index"});
  auto read = base.empty() ? git_.Git(ctx, {"read-tree", "--empty"}, index)
                           : git_.Git(ctx, {"read-tree", base}, index);
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> present, gone;
  for (const auto& [path, original] : files) {
    if (!original) {
      gone.push_back(path);
      continue;
    }
    uint32_t type = original->mode & kModeTypeMask;
    // A git tree knows just these three modes for files and links. The link is tested first
    // because its permission bits usually include execute. A regular file with 0750 becomes
    // 100755, one with 0640 becomes 100644.
    const char* mode = type == kModeSymlink           ? "120000"
                       : (original->mode & 0111) != 0 ? "100755"
                                                      : "100644";
    present.push_back(fmt::format("{},{},{}", mode, original->object, path));
  }
  Error err = ForChunks(present, [&](const std::vector<std::string>& chunk) {
    // --add is needed for paths the base does not hold; update-index refuses them otherwise.
    std::vector<std::string> args = {"update-index", "--add"};
    for (const std::string& c : chunk) {
      args.push_back("--cacheinfo");
      args.push_back(c);
    }
    auto r = git_.Git(ctx, args, index);
    return r ? Error() : r.error();
  });
  if (!err) {
    err = ForChunks(gone, [&](const std::vector<std::string>& chunk) {
      // --force-remove drops the entry even though the file may exist by now, as it does when it
      // was created after Capture found nothing.
      std::vector<std::string> args = {"update-index", "--force-remove", "--"};
      args.insert(args.end(), chunk.begin(), chunk.end());
      auto r = git_.Git(ctx, args, index);
      return r ? Error() : r.error();
    });
  }
  // A failed chunk is carried past the rm below instead of returning here, so the temporary index
  // is removed in that case too.
  std::expected<std::string, Error> tree = std::unexpected(err);
  if (!err) tree = git_.Git(ctx, {"write-tree"}, index);
  (void)git_.Program(ctx, "rm", {"-f", "--", index});
  if (!tree) return std::unexpected(tree.error());
  return LastLine(*tree);
}

// Works for directories as well as files, which Restore relies on. Any failure of git, a cancelled
// context included, reads as "not there".
bool Store::Has(const CancelCtx& ctx, const std::string& tree, const std::string& path) {
  return git_.Git(ctx, {"cat-file", "-e", tree + ":" + path}).has_value();
}

bool Store::Ignored(const CancelCtx& ctx, const std::string& path) {
  // --no-index applies the ignore rules even to a path that is in the index, where a forced add
  // may have put it. A failure of git reads as "not ignored".
  return git_.Git(ctx, {"check-ignore", "-q", "--no-index", "--", path}).has_value();
}

std::expected<std::vector<FileChange>, Error> Store::Diff(const CancelCtx& ctx,
                                                          const std::string& from,
                                                          const std::string& to,
                                                          const std::set<std::string>& paths) {
  // The output alternates status and path. --no-renames keeps it that way, since a rename entry
  // would carry two paths and shift all pairs after it; a renamed file shows up as one D and one
  // A.
  std::vector<std::string> args = {"diff-tree",     "-r", "-z", "--no-renames",
                                   "--name-status", from, to};
  // An empty set compares the whole trees.
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  auto out = git_.GitOutput(ctx, args);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> fields = SplitNul(*out);
  std::vector<FileChange> changes;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    char status = fields[i].empty() ? 'M' : fields[i][0];
    // Other letters become M, for example T for a file that turned into a link.
    if (status != 'A' && status != 'D') status = 'M';
    changes.push_back({fields[i + 1], status});
  }
  return changes;
}

// Brings the given paths to their state in tree: those the tree holds are written back, the others
// are deleted from the project. The steps are not undone on an error, so files handled before it
// keep their new state.
std::expected<std::vector<RestoredFile>, Error> Store::Restore(
    const CancelCtx& ctx, const std::string& tree, const std::set<std::string>& paths,
    const std::map<std::string, uint32_t>& modes) {
  std::vector<RestoredFile> done;
  if (paths.empty()) return done;
  std::set<std::string> held;
  std::vector<std::string> wanted(paths.begin(), paths.end());
  if (Error err = ForChunks(wanted, [&](const std::vector<std::string>& chunk) {
        std::vector<std::string> args = {"ls-tree", "-r", "-z", "--name-only", tree, "--"};
        args.insert(args.end(), chunk.begin(), chunk.end());
        auto out = git_.GitOutput(ctx, args);
        if (!out) return out.error();
        for (std::string& p : SplitNul(*out)) held.insert(std::move(p));
        return Error();
      })) {
    return std::unexpected(err);
  }
  std::vector<std::string> back(held.begin(), held.end());
  // Permission bits of the files as they stand: git keeps only whether a file is executable.
  std::map<std::string, uint32_t> current;
  // This has to come before checkout-index. Afterwards neither the old permission bits nor whether
  // the file existed could be told, and the latter decides between kRestored and kRecreated.
  for (const std::string& p : back) {
    if (auto info = Files().Lstat(Absolute(p))) current[p] = info->mode;
  }
  if (!back.empty()) {
    // checkout-index copies from an index, not from a tree, so the tree is first read into one
    // made for this call. The shared index keeps its last snapshot.
    const std::string index = PathJoin({Dir(), "restore-index"});
    auto read = git_.Git(ctx, {"read-tree", tree}, index);
    if (!read) return std::unexpected(read.error());
    Error err = ForChunks(back, [&](const std::vector<std::string>& chunk) {
      std::vector<std::string> args = {"checkout-index", "-f", "--"};
      args.insert(args.end(), chunk.begin(), chunk.end());
      auto r = git_.Git(ctx, args, index);
      return r ? Error() : r.error();
    });
    (void)git_.Program(ctx, "rm", {"-f", "--", index});
    if (err) return std::unexpected(err);
  }
  for (const std::string& p : back) {
    auto info = Files().Lstat(Absolute(p));
    // Links are left out because chmod would follow them and change the file they point to.
    if (!info || (info->mode & kModeTypeMask) != kModeRegular) {
      done.push_back({p, current.contains(p) ? RestoredFile::kRestored : RestoredFile::kRecreated});
      continue;
    }
    uint32_t perm = info->mode & 07777;
    // Recorded modes win. Otherwise the bits from before the checkout return, provided they agree
    // with git on whether the file is executable: 0664 before and 0644 from git gives 0664, but
    // 0755 before and 0644 from git stays 0644. A recreated file without a recorded mode keeps
    // what git gave it.
    uint32_t want = perm;
    if (auto known = modes.find(p); known != modes.end()) {
      want = known->second & 07777;
    } else if (auto now = current.find(p); now != current.end() &&
                                           (now->second & kModeTypeMask) == kModeRegular &&
                                           ((now->second & 0111) != 0) == ((perm & 0111) != 0)) {
      want = now->second & 07777;
    }
    if (want != perm) {
      if (Error err = git_.Program(ctx, "chmod", {fmt::format("{:o}", want), "--", Absolute(p)})) {
        return std::unexpected(err);
      }
    }
    done.push_back({p, current.contains(p) ? RestoredFile::kRestored : RestoredFile::kRecreated});
  }
  for (const std::string& p : paths) {
    if (held.contains(p)) continue;
    // A path that neither the tree nor the project has needs no work and is not reported.
    if (!Files().Lstat(Absolute(p))) continue;
    if (Error err = git_.Program(ctx, "rm", {"-f", "--", Absolute(p)})) return std::unexpected(err);
    done.push_back({p, RestoredFile::kRemoved});
    // Directories the request made for the file go with it.
    for (std::string dir = PathDir(p); dir != "." && dir != "/" && !Has(ctx, tree, dir);
         dir = PathDir(dir)) {
      // rmdir refuses a directory that still holds something, which ends the climb. After removing
      // a/b/c.txt, with only a in the tree, an empty a/b goes and the loop stops at a.
      if (git_.Program(ctx, "rmdir", {"--", Absolute(dir)})) break;
    }
  }
  std::sort(done.begin(), done.end(),
            [](const RestoredFile& a, const RestoredFile& b) { return a.path < b.path; });
  return done;
}

// The ref makes the git prune in Prune spare the tree and the files in it. An empty tree deletes
// the ref, after which they may go.
Error Store::Keep(const CancelCtx& ctx, const std::string& ref, const std::string& tree) {
  auto r = tree.empty() ? git_.Git(ctx, {"update-ref", "-d", ref})
                        : git_.Git(ctx, {"update-ref", ref, tree});
  return r ? Error() : r.error();
}

// Prune recovers the session id by cutting off ".json", so the two have to agree on this form.
std::string Store::RecordsPath(const std::string& session_id) const {
  return PathJoin({Dir(), "sessions", session_id + ".json"});
}

std::expected<SessionRecords, Error> Store::Load(const std::string& session_id) {
  if (!ValidSessionID(session_id)) {
    return std::unexpected(Errorf("checkpoints: bad session id {:?}", session_id));
  }
  auto text = Files().ReadFile(RecordsPath(session_id));
  if (!text) {
    // No file means that nothing was saved for the session yet, which gives empty records and no
    // error.
    if (Is(text.error(), ErrNotExist)) return SessionRecords{.session_id = session_id};
    return std::unexpected(text.error());
  }
  return DecodeRecords(*text);
}

Error Store::Save(const CancelCtx& ctx, const SessionRecords& records) {
  if (!ValidSessionID(records.session_id)) {
    return Errorf("checkpoints: bad session id {:?}", records.session_id);
  }
  // Init does not create this directory, so it is made on demand.
  if (Error err = git_.Program(ctx, "mkdir", {"-p", "--", PathJoin({Dir(), "sessions"})})) {
    return err;
  }
  return Files().WriteFile(RecordsPath(records.session_id), EncodeRecords(records), 0600);
}

// Measures the whole store, which the sessions of a project share. du prints kibibytes, then a tab
// and the path; stoll stops at the tab, so "1234\t/dir" gives 1234 * 1024 = 1263616 bytes.
std::expected<int64_t, Error> Store::DiskUsage(const CancelCtx& ctx) {
  RunResult r = Files().Run(ctx, "du", {"-sk", "--", Dir()});
  if (r.err) return std::unexpected(Errorf("du: {}", r.err));
  try {
    return std::stoll(r.output) * 1024;
  } catch (const std::exception&) {
    return std::unexpected(Error::New("du: " + r.output));
  }
}

// A session's refs are plain files in one directory, so removing it drops them together. They go
// before the records: Prune finds sessions by their records file, so after a failure here it can
// try again. The id must have passed ValidSessionID, as those in Prune have. Disk space is freed
// only by a later git prune.
Error Store::DropSession(const CancelCtx& ctx, const std::string& session_id) {
  if (Error err = git_.Program(
          ctx, "rm", {"-rf", "--", PathJoin({Dir(), "git", "refs", "mivo", session_id})})) {
    return err;
  }
  return git_.Program(ctx, "rm", {"-f", "--", RecordsPath(session_id)});
}

// Drops sessions past max_age first, then the oldest others until the store fits max_bytes, and at
// last the older requests of the current session. Age counts from the last write of the records
// file, which Save renews.
Error Store::Prune(const CancelCtx& ctx, std::chrono::system_clock::time_point now,
                   std::chrono::seconds max_age, int64_t max_bytes, const std::string& current) {
  struct Saved {
    std::string id;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Saved> sessions;
  auto entries = Files().ReadDir(PathJoin({Dir(), "sessions"}));
  if (!entries) return Is(entries.error(), ErrNotExist) ? Error() : entries.error();
  for (const DirEntry& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    std::string id = e.name.substr(0, e.name.size() - 5);
    auto info = Files().Lstat(PathJoin({Dir(), "sessions", e.name}));
    if (!info || !ValidSessionID(id)) continue;
    sessions.push_back({id, info->mod_time});
  }
  // The pass over sizes below relies on this order to give up the oldest sessions first.
  std::sort(sessions.begin(), sessions.end(),
            [](const Saved& a, const Saved& b) { return a.modified < b.modified; });
  bool dropped = false;
  std::vector<Saved> kept;
  for (const Saved& s : sessions) {
    if (s.id != current && now - s.modified > max_age) {
      if (Error err = DropSession(ctx, s.id)) return err;
      dropped = true;
    } else {
      kept.push_back(s);
    }
  }
  auto prune_objects = [&]() -> Error {
    // Expiring at once also deletes fresh objects that nothing refers to, such as those Capture
    // wrote for a tree not built yet. Prune must therefore not run while a request is being
    // recorded.
    auto r = git_.Git(ctx, {"prune", "--expire=now"});
    return r ? Error() : r.error();
  };
  if (dropped) {
    if (Error err = prune_objects()) return err;
  }
  auto usage = DiskUsage(ctx);
  if (!usage) return usage.error();
  // The oldest sessions first; the current one last, request by request, never its newest.
  for (const Saved& s : kept) {
    if (*usage <= max_bytes) return {};
    if (s.id == current) continue;
    if (Error err = DropSession(ctx, s.id)) return err;
    if (Error err = prune_objects()) return err;
    // Sessions may share objects, so what a drop freed is known only by measuring again.
    if (usage = DiskUsage(ctx); !usage) return usage.error();
  }
  if (*usage <= max_bytes || current.empty()) return {};
  auto records = Load(current);
  if (!records) return records.error();
  while (*usage > max_bytes && records->requests.size() > 1) {
    // This refers into the vector, so the refs named after oldest.number must be dropped before
    // the erase below, which moves the next request into its place.
    const RequestRecord& oldest = records->requests.front();
    for (const char* suffix : {"before", "after"}) {
      (void)Keep(ctx, fmt::format("refs/mivo/{}/{}-{}", current, oldest.number, suffix), "");
    }
    records->requests.erase(records->requests.begin());
    // The shorter list is saved before the objects go; if saving fails, the files of the request
    // still listed have not been pruned.
    if (Error err = Save(ctx, *records)) return err;
    if (Error err = prune_objects()) return err;
    if (usage = DiskUsage(ctx); !usage) return usage.error();
  }
  // The store can still exceed max_bytes here, when the newest request alone takes more.
  return {};
}

}  // namespace mivo::checkpoint

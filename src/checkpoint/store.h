// Store: the checkpoints of one project on one filesystem. A shadow git repository (see
// shadow_git.h) keeps the project's files as trees; a JSON file per session keeps the records of
// its requests (record.h). The store lives in the user's state directory of the machine the files
// are on: "<state dir>/mivo/checkpoints/<project>-<hash of its path>".
//
// A project whose root is "/" (a remote host reached without a directory) is too large to record
// whole: there only the files the tools name are recorded (Whole() is false).
//
// Thread-safety: none; the owner serialises the calls, except that UnusualModes, Capture, Has and
// Ignored may run beside a Snapshot.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/record.h"
#include "checkpoint/shadow_git.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/fs.h"

namespace mivo::checkpoint {

// A file as it was: its st_mode and the object holding its content (or link target).
struct Original {
  uint32_t mode = 0;
  std::string object;
};

// What a restore did to each file.
struct RestoredFile {
  std::string path;
  enum Action { kRestored, kRemoved, kRecreated } action = kRestored;
};

class Store {
 public:
  // Opens (creating when needed) the store of `work_tree` on `fs`. `state_dir` is the user's
  // state directory on that machine; "" asks the machine for it (through `fs`).
  [[nodiscard]] static std::expected<std::unique_ptr<Store>, Error> Open(
      const CancelCtx& ctx, std::shared_ptr<FS> fs, std::string state_dir,
      const std::string& work_tree);

  // The project is recorded whole, not only the files the tools name.
  bool Whole() const { return whole_; }
  // A snapshot of the project was taken before (the next one only looks at what changed).
  bool Recorded() const;
  const std::string& WorkTree() const { return git_.WorkTree(); }
  const std::string& Dir() const { return git_.Store(); }
  FS& Files() const { return git_.Files(); }

  // `path` (absolute, or relative to the project) relative to the project; nothing when it lies
  // outside it.
  std::optional<std::string> Relative(const std::string& path) const;

  // Records the files as they are now and returns the tree: every file the ignore rules leave
  // (when `whole` and the store records whole projects) plus the files `paths` (relative) name,
  // ignored or not, and whether they exist or not.
  [[nodiscard]] std::expected<std::string, Error> Snapshot(const CancelCtx& ctx, bool whole,
                                                           const std::set<std::string>& paths);
  // Permission bits of the project's regular files that git alone would not give back (anything
  // but 0644 and 0755), by relative path.
  [[nodiscard]] std::expected<std::map<std::string, uint32_t>, Error> UnusualModes(
      const CancelCtx& ctx) const;
  // Snapshot of the whole project with `paths`, and its UnusualModes, found at the same time.
  [[nodiscard]] std::expected<std::pair<std::string, std::map<std::string, uint32_t>>, Error>
  SnapshotWithModes(const CancelCtx& ctx, const std::set<std::string>& paths);
  // Stores the file `path` (relative) as it is now, without the shared index; nothing when it does
  // not exist.
  [[nodiscard]] std::expected<std::optional<Original>, Error> Capture(const CancelCtx& ctx,
                                                                      const std::string& path);
  // `base` ("" for an empty tree) with each of `files` as given: present or absent.
  [[nodiscard]] std::expected<std::string, Error> Overlay(
      const CancelCtx& ctx, const std::string& base,
      const std::map<std::string, std::optional<Original>>& files);
  // `path` has an entry (a file or a directory) in `tree`.
  [[nodiscard]] bool Has(const CancelCtx& ctx, const std::string& tree, const std::string& path);
  // The project's ignore rules leave `path` out.
  [[nodiscard]] bool Ignored(const CancelCtx& ctx, const std::string& path);
  // The files that differ between two trees, limited to `paths` unless that is empty.
  [[nodiscard]] std::expected<std::vector<FileChange>, Error> Diff(
      const CancelCtx& ctx, const std::string& from, const std::string& to,
      const std::set<std::string>& paths);
  // Puts `paths` back as `tree` holds them: content and mode, removing those it does not hold.
  // `modes` gives the exact permission bits of files where they are known.
  [[nodiscard]] std::expected<std::vector<RestoredFile>, Error> Restore(
      const CancelCtx& ctx, const std::string& tree, const std::set<std::string>& paths,
      const std::map<std::string, uint32_t>& modes);

  // Keeps `tree` from pruning under `ref` ("refs/mivo/<session>/<n>"); "" tree removes the ref.
  Error Keep(const CancelCtx& ctx, const std::string& ref, const std::string& tree);

  // The records of a session; empty when it has none.
  [[nodiscard]] std::expected<SessionRecords, Error> Load(const std::string& session_id);
  Error Save(const CancelCtx& ctx, const SessionRecords& records);

  // Removes what is older than `max_age`, then, while the store is larger than `max_bytes`, the
  // oldest sessions and then the oldest requests of `current`; never the newest request of
  // `current`.
  Error Prune(const CancelCtx& ctx, std::chrono::system_clock::time_point now,
              std::chrono::seconds max_age, int64_t max_bytes, const std::string& current);
  // Bytes the store takes on the disk.
  [[nodiscard]] std::expected<int64_t, Error> DiskUsage(const CancelCtx& ctx);

 private:
  Store(ShadowGit git, bool whole) : git_(std::move(git)), whole_(whole) {}
  std::string RecordsPath(const std::string& session_id) const;
  std::string Absolute(const std::string& rel) const;
  Error DropSession(const CancelCtx& ctx, const std::string& session_id);

  ShadowGit git_;
  const bool whole_;
};

// A session identifier that is safe as a file name.
bool ValidSessionID(const std::string& id);

}  // namespace mivo::checkpoint

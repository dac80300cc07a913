// Confinement of model-chosen paths to the project: the jail (the base path) and the ignore file
// ".cursorignore" in the base path. Works on any FS of the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace mivo {

class Context;

// An absolute path unchanged; otherwise the base path joined with `path`, cleaned.
std::string ResolvePath(const std::shared_ptr<Context>& ctx, const std::string& path);

struct AccessDecision {
  bool allowed = false;
  std::string reason;  // "" when allowed; "jail", "invalid path", "temporary file", "mivo" (the
                       // program's own log and index), ".cursorignore:<pattern>" or the error
                       // of reading the ignore file
  Error err;  // set when the question could not be answered because the filesystem cannot be
              // reached (a lost connection): the caller reports this error, not a refusal
};

// Whether a path (as ResolvePath gives it) may be touched. A path is inside the jail only when,
// with its existing part resolved through symbolic links, it lies inside the base path.
AccessDecision CanAccess(const std::shared_ptr<Context>& ctx, const std::string& path);

// What a tool that writes files must do with a path CanAccess allowed.
enum class WriteRule {
  kWrite,   // write as the tool's permission says
  kAsk,     // ask the user first, even when edits are allowed; refuse where nobody can answer
  kRefuse,  // never write
};

struct WriteDecision {
  WriteRule rule = WriteRule::kWrite;
  std::string reason;  // what the path is, for the question or the refusal; "" for kWrite
};

// kRefuse for a path with ".git" as one of its elements below the base path: git's own files,
// where a hook or a setting makes later git commands run what the writer chose. kAsk for the
// files that steer the agent: "config.yaml" directly in the base path (the commands of the
// configured checks), ".cursorignore" and "AGENTS.md" at any depth. The path is judged as written
// and with its existing part resolved through symbolic links, and the stricter answer holds; a
// path that cannot be resolved is refused.
WriteDecision CheckWrite(const std::shared_ptr<Context>& ctx, const std::string& path);

// The decisions of CanAccess for many paths in a row (a walk of one tool call), made cheaper by
// keeping what does not change between them: the base path's real path, the real paths of the
// directories met, and the ignore file's patterns. The ignore file is still checked on every call
// (its size and modification time) and read again when it changed, unless the checker is made
// for one snapshot: then the file is read once, at the first call. Not thread-safe: one checker
// per thread; the checkers of one call's threads may share what they resolve (ResolvedDirs).
class AccessChecker {
 public:
  enum class IgnoreFile { kCheckEachTime, kReadOnce };
  // The real paths of directories, resolved by any of the checkers that share it, so that each
  // directory costs the filesystem (a remote host: a round trip) once per call, not once per
  // thread. Thread-safe; no lock is held while a path is resolved.
  class ResolvedDirs {
   public:
    std::optional<std::optional<std::string>> Find(const std::string& dir) EXCLUDES(mu_);
    void Add(const std::string& dir, const std::optional<std::string>& real) EXCLUDES(mu_);

   private:
    Mutex mu_;
    std::unordered_map<std::string, std::optional<std::string>> dirs_ GUARDED_BY(mu_);
  };

  explicit AccessChecker(const std::shared_ptr<Context>& ctx,
                         IgnoreFile ignore_file = IgnoreFile::kCheckEachTime,
                         std::shared_ptr<ResolvedDirs> shared_dirs = nullptr);
  // `lstat`, when given, is the caller's own Lstat of `path`, which saves asking again.
  AccessDecision Check(const std::string& path, const FileInfo* lstat = nullptr);

 private:
  bool InJail(const std::string& path, const FileInfo* lstat);
  std::optional<std::string> RealPathOfClean(const std::string& path, const FileInfo* lstat);
  // The patterns, or the error text of reading the ignore file.
  const std::vector<std::string>* Patterns(std::string& error);

  std::shared_ptr<FS> fs_;
  std::string base_;
  std::optional<std::string> abs_base_;
  std::optional<std::optional<std::string>> real_base_;  // resolved on first use
  std::unordered_map<std::string, std::optional<std::string>> real_dirs_;
  std::shared_ptr<ResolvedDirs> shared_dirs_;  // null when the checker is alone
  std::string ignore_path_;
  IgnoreFile ignore_file_;
  int ignore_reads_ = 0;
  // patterns_ belong to the file of ignore_size_ and ignore_time_, or to no file when
  // ignore_size_ is -1
  bool ignore_valid_ = false;
  int64_t ignore_size_ = 0;
  std::chrono::system_clock::time_point ignore_time_;
  std::vector<std::string> patterns_;
  std::string ignore_error_;  // of the one read, for kReadOnce
};

}  // namespace mivo

// ShadowGit: a git repository of Mivo's own that records the files of a project without touching
// the project's own repository. Its git directory, index and objects live in the store directory
// (in the user's state directory); the project is only its work tree. Every git process runs
// through the project's filesystem (locally, or on the remote host over SSH), with no system or
// global configuration, no hooks, no fsmonitor, no attribute filters or line-end conversions and
// none of the caller's GIT_* variables, so nothing of the user's or the project's configuration
// runs and files are stored byte for byte.
//
// Thread-safety: none; the owner serialises the calls (they share one index), except that a
// ProgramOutput of a name of its own may run beside the others.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/fs.h"

namespace mivo::checkpoint {

class ShadowGit {
 public:
  // `store` is the directory of the shadow repository, `work_tree` the project; both absolute
  // paths on `fs`.
  ShadowGit(std::shared_ptr<FS> fs, std::string store, std::string work_tree);

  // Creates the store when it does not exist yet. Idempotent.
  Error Init(const CancelCtx& ctx);

  // Runs git with `args`; its output, or an error holding it when git fails.
  [[nodiscard]] std::expected<std::string, Error> Git(const CancelCtx& ctx,
                                                      const std::vector<std::string>& args,
                                                      const std::string& index = "") const;
  // The same, but git's standard output goes to `file` (on the FS), so that output of any size
  // stays whole; then the file's content.
  [[nodiscard]] std::expected<std::string, Error> GitOutput(const CancelCtx& ctx,
                                                            const std::vector<std::string>& args,
                                                            const std::string& index = "");

  // Runs a plain program on the FS, its standard output to a file, and returns the file's content:
  // output of any size stays whole.
  // `name` names the file, so that calls with different names may run at the same time.
  [[nodiscard]] std::expected<std::string, Error> ProgramOutput(
      const CancelCtx& ctx, const std::vector<std::string>& command, const std::string& name) const;
  // Runs a plain program on the FS (rm, chmod, rmdir, mkdir).
  Error Program(const CancelCtx& ctx, const std::string& name,
                const std::vector<std::string>& args) const;

  const std::string& Store() const { return store_; }
  const std::string& WorkTree() const { return work_tree_; }
  FS& Files() const { return *fs_; }
  // The index the snapshots share.
  std::string IndexPath() const;
  // The arguments of `env` that run git with `args` (and `index`, "" for the shared one).
  std::vector<std::string> Command(const std::vector<std::string>& args,
                                   const std::string& index) const;

 private:
  std::shared_ptr<FS> fs_;
  std::string store_;
  std::string work_tree_;
};

}  // namespace mivo::checkpoint

// Git for the workflow: the `git_add` and `git_commit` tools, the commit flow shared with /commit
// (a model-written subject from the staged diff, confirmed by the user), and /push. git runs
// through the execution context's filesystem, so it works on the local machine and on a remote
// host alike. git failures come back as result texts holding git's output, never as errors; only a
// failure to obtain the commit subject from the model is an error. Stateless and thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "coding/workflow.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/tool.h"

namespace mivo::coding {

// Most code points of the staged diff given to the model.
inline constexpr size_t maxCommitDiffRunes = 50000;
// Most code points of a commit subject.
inline constexpr size_t commitSubjectMaxRunes = 72;
// The display label of git's tool-call and tool-result events.
inline constexpr const char* kGitLabel = "GIT";

// The tool definitions, bound to `wf`.
ToolDef GitAddToolDef(MivoAgentWorkflow& wf);
ToolDef GitCommitToolDef(MivoAgentWorkflow& wf);

// How the commit flow or a push ended: the text for the caller, an error only when the commit
// subject could not be obtained from the model, and whether git failed (its output is then in
// the text). The tool gives the model the text; the slash commands show a git failure as one.
struct GitOutcome {
  std::string text;
  Error err;
  bool git_failed = false;
};

// The commit flow of `git_commit` and /commit. `out` may be null: then nothing is shown and no
// confirmation is asked.
GitOutcome CommitStagedInteractive(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                                   OutputChannel* out);

// `git push` for /push; `out` may be null.
GitOutcome RunSlashPush(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                        OutputChannel* out);

// Asks the model for a one-line subject for `diff` (cut to maxCommitDiffRunes); streams the reply
// to `out` when it is not null. `left_out` staged files are missing from `diff`, which the model is
// told. Fails with "model returned empty commit subject" when nothing usable is left after
// cleaning.
[[nodiscard]] std::expected<std::string, Error> GenerateCommitSubject(
    const std::shared_ptr<Context>& ctx, const std::string& diff, ai::Backend& backend,
    OutputChannel* out, size_t left_out = 0);

// Runs git with `args` (after "-C <base path>" when the base path is set) through the context's
// filesystem; the combined output and the error of a failed start or a non-zero exit.
RunResult RunGitFS(const std::shared_ptr<Context>& ctx, const std::vector<std::string>& args);

// The staged paths in git's order.
[[nodiscard]] std::expected<std::vector<std::string>, Error> StagedPaths(
    const std::shared_ptr<Context>& ctx);

// The staged paths (relative to the repository's top level) that CanAccess refuses: the ones a
// diff for the model must leave out. A staged path outside the base path is refused as well.
[[nodiscard]] std::expected<std::vector<std::string>, Error> RefusedStagedPaths(
    const std::shared_ptr<Context>& ctx);

// The staged diff without the files of `refused` (as RefusedStagedPaths gives them).
RunResult StagedDiffWithout(const std::shared_ptr<Context>& ctx,
                            const std::vector<std::string>& refused);

// The first non-blank line of the reply without surrounding quotes or backquotes, cut to
// commitSubjectMaxRunes; empty when there is no such line.
std::string SanitizeCommitSubject(const std::string& reply);

// The confirmation question shown before committing.
std::string FormatCommitConfirmation(const std::string& subject,
                                     const std::vector<std::string>& paths);

// The trimmed paths of the "paths" argument; rejects anything git could read as a flag.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ValidateGitAddPaths(
    const nlohmann::json* raw);

}  // namespace mivo::coding

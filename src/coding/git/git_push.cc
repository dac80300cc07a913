/*
 * Runs a plain `git push`, leaving the remote and branch to git's configuration, and turns the
 * result into a GitOutcome.
 */
#include <fmt/format.h>

#include "coding/git/git_tools.h"
#include "core/strings.h"

namespace mivo::coding {

GitOutcome RunSlashPush(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                        OutputChannel* out) {
  if (out != nullptr) out->Send({.Kind = KindToolCall, .Text = "git push\n", .Name = kGitLabel});
  RunResult res = RunGitFS(ctx, {"push"});
  if (out != nullptr) {
    // Sent before the error check, so a failed push shows git's output as well.
    out->Send({.Kind = KindToolResult, .Text = res.output + "\n\n", .Name = kGitLabel});
  }
  if (res.err) return {fmt::format("git push: {}\n{}", res.err, res.output), {}, true};
  std::string text(TrimSpace(res.output));
  if (text.empty()) text = "Push completed.";
  return {std::move(text), {}};
}

}  // namespace mivo::coding

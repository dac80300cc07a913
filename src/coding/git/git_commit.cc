/*
 * Commits what is staged under a subject written by the model. CommitStagedInteractive reads the
 * staged diff, takes out files the agents may not read, gets a subject, asks the user and then
 * runs git; each step can end the flow with a GitOutcome, and nothing is committed before the last
 * one. Git failures set git_failed, while failures around the model fill the error instead.
 */
#include <fmt/format.h>

#include "coding/git/git_prompts.h"
#include "coding/git/git_tools.h"
#include "core/strings.h"

namespace mivo::coding {

namespace {

constexpr const char* kCancelled = "Commit cancelled.";

OutputEvent GitCommitCallLine() {
  return {.Kind = KindToolCall,
          .Text = "Generating commit message from staged changes\n",
          .Name = kGitLabel};
}

// Asks the user; true only for "yes" or "y". Cancellation counts as no.
bool Confirm(const std::shared_ptr<Context>& ctx, OutputChannel& out, const std::string& text) {
  // The queue is kept in its own pointer because the event that carries it is moved into the
  // channel before the answer is awaited.
  OutputEvent ask = NewYesNoQuestion(text);
  std::shared_ptr<AnswerQueue> answers = ask.Answer;
  out.Send(std::move(ask));
  auto answer = answers->Receive(ctx->GetContext());
  if (!answer) return false;
  out.Send({.Kind = KindUserInput, .Text = *answer});
  // " YES " is trimmed and lowered to "yes" and accepted; an empty answer or "ok" is a no.
  std::string a = AsciiLower(TrimSpace(*answer));
  return a == "yes" || a == "y";
}

}  // namespace

// Pure formatting: an empty path list shows "(none listed)" instead of a bare heading. The choices
// in the last line must stay in step with what Confirm accepts.
std::string FormatCommitConfirmation(const std::string& subject,
                                     const std::vector<std::string>& paths) {
  std::string text = "Commit with this message?\n\nMessage:\n  " + subject + "\n\nStaged files:\n";
  if (paths.empty()) text += "  (none listed)\n";
  for (const std::string& p : paths) text += "  " + p + "\n";
  text += "\nProceed? [yes (or y)/no]";
  return text;
}

GitOutcome CommitStagedInteractive(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx,
                                   OutputChannel* out) {
  RunResult diff = RunGitFS(ctx, {"diff", "--cached"});
  if (diff.err) {
    return {fmt::format("git diff --cached: {}\n{}", diff.err, diff.output), {}, true};
  }
  // Stops before a backend is fetched, so an empty index costs no model call.
  if (TrimSpace(diff.output).empty()) return {"Nothing staged to commit.", {}};
  // Files the agents may not read stay out of what the model is sent, as they would for a tool.
  auto refused = RefusedStagedPaths(ctx);
  if (!refused) return {refused.error().Text(), {}, true};
  // Only the text for the model shrinks. With three files staged and one refused, the model gets
  // the diff of two and a count of 1, while the confirmation lists all three and the commit takes
  // all three.
  if (!refused->empty()) {
    diff = StagedDiffWithout(ctx, *refused);
    if (diff.err) {
      return {fmt::format("git diff --cached: {}\n{}", diff.err, diff.output), {}, true};
    }
  }

  auto backend = wf.GetBackend(wf.Model());
  if (!backend) return {"Commit message: " + backend.error().Text(), backend.error()};
  if (out != nullptr) out->Send(GitCommitCallLine());
  auto subject = GenerateCommitSubject(ctx, diff.output, **backend, out, refused->size());
  if (!subject) return {"Commit message: " + subject.error().Text(), subject.error()};
  // Ends the streamed subject, so that the question starts on a fresh line.
  if (out != nullptr) out->Send({.Kind = KindAssistantOutput, .Text = "\n\n"});

  auto paths = StagedPaths(ctx);
  if (!paths) return {fmt::format("git diff --cached --name-only: {}", paths.error()), {}, true};

  // Without a channel the left side is false and Confirm is not called: the commit goes ahead
  // unasked.
  if (out != nullptr && !Confirm(ctx, *out, FormatCommitConfirmation(*subject, *paths))) {
    return {kCancelled, {}};
  }

  // No paths are given, so git commits the whole index as it stands at this moment.
  RunResult commit = RunGitFS(ctx, {"commit", "-m", *subject});
  if (commit.err) {
    return {fmt::format("git commit: {}\n{}", commit.err, commit.output), {}, true};
  }
  if (out != nullptr) {
    out->Send({.Kind = KindToolResult, .Text = commit.output + "\n\n", .Name = kGitLabel});
  }
  std::string text(TrimSpace(commit.output));
  if (text.empty()) text = "Committed: " + *subject;
  return {std::move(text), {}};
}

ToolDef GitCommitToolDef(MivoAgentWorkflow& wf) {
  ToolDef def(ToolEffect::kRunsFixedCommands);
  def.Function.Name = "git_commit";
  def.Function.Description = kGitCommitDesc;
  // `wf` is captured by reference and must outlive the definition. The arguments are ignored, so a
  // message supplied by the model has no effect.
  def.Execute = [&wf](const std::shared_ptr<Context>& ctx, const nlohmann::json&,
                      OutputChannel& out) {
    GitOutcome r = CommitStagedInteractive(wf, ctx, &out);
    return ToolResult{std::move(r.text), std::move(r.err), r.git_failed};
  };
  def.Announce = [](const nlohmann::json&) { return GitCommitCallLine(); };
  return def;
}

}  // namespace mivo::coding

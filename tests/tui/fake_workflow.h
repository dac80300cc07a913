// A workflow for the screen's tests: it records what it was asked, answers "answer to <input>",
// fails on "fail", fails with an error already shown on "shown", throws on "explode", and on "wait"
// streams two fragments, calls a tool and waits until its context is cancelled.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/output.h"
#include "core/sentinels.h"
#include "core/shown_error.h"
#include "core/workflow.h"

namespace mivo::tui {

class FakeWorkflow : public Workflow {
 public:
  RunOutcome Run(const std::shared_ptr<Context>& ctx, const std::string& input,
                 mivo::OutputChannel& out, const std::vector<Message>&) override {
    {
      std::lock_guard lock(mu);
      runs.push_back(input);
    }
    if (input == "explode") throw std::runtime_error("boom");
    if (input == "wait") return StreamThenWaitForCancel(ctx, out);
    OutputEvent ev;
    ev.Kind = KindAssistantOutput;
    ev.Text = "answer to " + input;
    out.Send(ev);
    RunOutcome r;
    if (input == "fail") r.err = Error::New("model unreachable");
    // The agent showed this one already, when the model call failed.
    if (input == "shown") r.err = MarkShown(Error::New("model refused"));
    return r;
  }
  std::expected<std::string, Error> Command(const std::shared_ptr<Context>&, const std::string& cmd,
                                            mivo::OutputChannel&) override {
    std::lock_guard lock(mu);
    commands.push_back(cmd);
    if (cmd == "/unknown") return std::unexpected(ErrUnknownCommand);
    return "done";
  }
  std::expected<std::string, Error> AutoComplete(const std::shared_ptr<Context>&,
                                                 const std::string& before,
                                                 const std::string& after) override {
    if (before == "/mo" && after.empty()) return "/model ";
    if (before == "/p") return "/p";
    if (before == "/bl") return "   ";
    return std::unexpected(ErrUnknownCommand);
  }
  std::string CommandHelp() override { return "/model <model>  choose the model\n"; }
  std::string Welcome() override { return welcome; }
  std::string welcome;
  std::vector<std::string> CompletionCandidates(const std::shared_ptr<Context>&,
                                                const std::string& before) override {
    std::vector<std::string> out;
    for (const std::string& c : completions) {
      if (c.starts_with(before)) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> completions = {"/model", "/mode-x", "/plan", "/push"};
  std::string GetStatus() override { return status; }
  int64_t ContextWindow() override { return window; }
  std::string CurrentModel() override { return model; }
  std::string model;

  RunOutcome StreamThenWaitForCancel(const std::shared_ptr<Context>& ctx,
                                     mivo::OutputChannel& out) {
    out.Send({KindAssistantOutput, "one "});
    out.Send({KindAssistantOutput, "two"});
    out.Send({KindToolCall, "Executing sleep 60", "BASH"});
    if (window > 0) out.Send({.Kind = KindDebug, .Usage = TurnUsage{.prompt_tokens = 12345}});
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx->GetContext().StopToken(), [] { return false; });
    RunOutcome r;
    r.err = ctx->GetContext().Err();
    return r;
  }

  std::mutex mu;
  std::vector<std::string> runs;      // guarded by mu
  std::vector<std::string> commands;  // guarded by mu
  std::string status = "model: fake";
  int64_t window = 0;  // set: "wait" reports a turn's prompt of 12345 tokens
};

}  // namespace mivo::tui

#include "agent/tool_calls.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "core/tool_arguments.h"
#include "tools/approval_preview.h"
#include "tools/exec.h"

namespace mivo::agent {

namespace {

// The permission a call runs under: from its definition's effect and the context. A name no
// definition has runs nothing (dispatch answers that it is unknown), so only an explicit entry
// can refuse it or ask for it.
std::optional<Permission> CallPermission(const std::shared_ptr<Context>& ctx,
                                         const std::vector<ToolDef>& defs,
                                         const std::string& name) {
  if (const ToolDef* def = tools::FindDef(defs, name)) return ctx->GetPermission(name, def->Effect);
  return ctx->PermissionEntry(name);
}

// What one call's tool sees as its output channel: its tool calls and results are marked with the
// call they belong to. The display label of the tool's announcement is kept for the closing
// record. Nested channels (sub-agents) are the underlying channel's own: their events belong to
// the sub-agent's calls, not to this one.
class CallOutput : public OutputChannel {
 public:
  CallOutput(OutputChannel& out, std::string id, std::string tool)
      : out_(out), id_(std::move(id)), tool_(std::move(tool)) {}

  void Send(OutputEvent ev) override {
    if ((ev.Kind == KindToolCall || ev.Kind == KindToolResult) && !ev.Call) {
      ev.Call = ToolCallRef{.id = id_, .tool = tool_};
      if (ev.Kind == KindToolCall) {
        ev.Call->arguments = arguments_;
        MutexLock lock(mu_);
        if (label_.empty()) label_ = ev.Name;
      }
    }
    out_.Send(std::move(ev));
  }

  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) override {
    return out_.GetSubOutputChannel(name);
  }

  void SetArguments(nlohmann::json arguments) { arguments_ = std::move(arguments); }

  // The call has ended: its closing record, under the label the tool announced itself with,
  // carrying the call's arguments and, as its text, the result the model is given.
  void End(ToolStatus status, std::string result) {
    OutputEvent ev{
        .Kind = KindToolResult,
        .Text = std::move(result),
        .Call = ToolCallRef{.id = id_, .tool = tool_, .arguments = arguments_, .status = status}};
    {
      MutexLock lock(mu_);
      ev.Name = label_;
    }
    out_.Send(std::move(ev));
  }

 private:
  OutputChannel& out_;
  const std::string id_;
  const std::string tool_;
  nlohmann::json arguments_;  // set before the tool runs, read only afterwards
  Mutex mu_;
  std::string label_ GUARDED_BY(mu_);
};

// The answer that allows the call and every later call of the same tool in this session.
constexpr std::string_view kAlwaysAnswer = "a";
// The answer that allows the call and keeps the judged rule for this project.
constexpr std::string_view kProjectRuleAnswer = "p";

// What a permission question takes. Further choices go between "always" and "no".
std::vector<QuestionChoice> ApprovalChoices(const CallJudgement& judged) {
  std::vector<QuestionChoice> choices = {
      {{"y", "yes"}, "yes"}, {{std::string(kAlwaysAnswer), "always"}, "always (this session)"}};
  if (!judged.always_allow.empty()) {
    choices.push_back(
        {{std::string(kProjectRuleAnswer), "project"},
         fmt::format("always allow `{}` in this project", EscapeControls(judged.always_allow))});
  }
  choices.push_back({{"n", "no"}, "no"});
  return choices;
}

// The question before a call: the tool and its arguments, and what the tool's own judgement says.
std::string GateQuestion(const std::string& name, const nlohmann::json& args,
                         const CallJudgement& judged) {
  std::string text = fmt::format("Allow tool '{}' to execute? [yes (or y)/no (default)]: '{}'",
                                 name, FormatValue(args));
  if (!judged.note.empty()) text += "\n" + EscapeControls(judged.note);
  return text;
}

// The permission gate: nothing when the call may run, else the refusal that replaces its result.
// Anything but a plain "allow" or "deny" asks. A tool that judges its own calls refines what its
// entry or effect gives, unless that is "deny".
std::optional<ToolResult> CheckPermission(const std::shared_ptr<Context>& ctx,
                                          const std::vector<ToolDef>& defs, const std::string& name,
                                          const nlohmann::json& args, OutputChannel& out) {
  std::optional<Permission> permission = CallPermission(ctx, defs, name);
  CallJudgement judged;
  const ToolDef* def = tools::FindDef(defs, name);
  if (def != nullptr && def->Judge && permission != Permission::kDeny) {
    judged = def->Judge(ctx, args, permission.value_or(Permission::kAllow));
    permission = judged.permission;
  }
  if (!permission || *permission == Permission::kAllow) return std::nullopt;
  if (*permission == Permission::kDeny) {
    std::string text = fmt::format("tool '{}' is denied by permission system", name);
    if (!judged.note.empty()) text += ": " + EscapeControls(judged.note);
    return ToolResult::ModelError(text);
  }
  if (ctx->AllowedForSession(name)) return std::nullopt;
  OutputEvent question = NewQuestion(GateQuestion(name, args, judged));
  question.Approval = tools::DescribeToolCall(ctx, name, args);
  question.Choices = ApprovalChoices(judged);
  std::shared_ptr<AnswerQueue> answer = question.Answer;
  out.Send(std::move(question));
  auto reply = answer->Receive(ctx->GetContext());
  if (!reply) return ToolResult::ModelError(fmt::format("tool '{}' execution cancelled", name));
  std::string lowered = AsciiLower(*reply);
  if (lowered == "yes" || lowered == "y") return std::nullopt;
  if (lowered == kAlwaysAnswer || lowered == "always") {
    ctx->AllowForSession(name);
    return std::nullopt;
  }
  if ((lowered == kProjectRuleAnswer || lowered == "project") && judged.remember) {
    if (Error err = judged.remember()) {
      out.Send(
          OutputEvent{.Kind = KindError,
                      .Text = fmt::format("could not keep `{}`: {}", judged.always_allow, err)});
    }
    return std::nullopt;
  }
  return ToolResult::ModelError(fmt::format("tool '{}' execution denied by user", name));
}

// One call, start to end: its outcome goes into `slot`; an interruption the tool asked for goes
// to `interrupt`.
void RunOneCall(const std::shared_ptr<Context>& ctx, const Agent& agent, const ToolCallFunc& call,
                CallOutput& out, ToolCallOutcome& slot,
                const std::function<void(const Error&)>& interrupt) {
  if (call.Name.empty()) {
    slot.result = ToolResult::ModelError("tool call with no function name").text;
    return;
  }
  if (!call.ArgumentsError.empty()) {
    slot = {call.Name, ToolResult::ModelError(call.ArgumentsError).text, ToolStatus::kError};
    return;
  }
  nlohmann::json args = call.Arguments.is_object() ? call.Arguments : nlohmann::json::object();
  // A call that does not fit its tool's schema runs nothing; the model hears which field is wrong.
  if (const ToolDef* def = tools::FindDef(agent.ToolDefs, call.Name)) {
    if (Error misfit = FitArguments(def->Function, args)) {
      slot = {call.Name, ToolResult::ModelError(misfit).text, ToolStatus::kError};
      return;
    }
  }
  out.SetArguments(args);
  if (std::optional<ToolResult> refusal =
          CheckPermission(ctx, agent.ToolDefs, call.Name, args, out)) {
    slot = {call.Name, std::move(refusal->text), ToolStatus::kDenied};
    return;
  }
  if (const ToolDef* def = tools::FindDef(agent.ToolDefs, call.Name);
      def && MayChangeFiles(def->Effect)) {
    if (std::shared_ptr<ChangeGuard> guard = ctx->GetChangeGuard()) {
      const auto path = args.find("path");
      guard->BeforeChange(ctx, def->Effect,
                          path != args.end() && path->is_string() ? path->get<std::string>() : "");
    }
  }
  ToolResult r = tools::Execute(ctx, agent.ToolDefs, call.Name, args, out);
  std::string text = r.text;
  bool failed = r.failed;
  if (Is(r.err, BreakLoop)) {
    interrupt(r.err);
  } else if (r.err) {
    text = ToolResult::ModelError(r.err).text;
    failed = true;
  }
  slot = {call.Name, std::move(text), failed ? ToolStatus::kError : ToolStatus::kOk};
}

}  // namespace

TurnOutcome RunToolCalls(const std::shared_ptr<Context>& ctx, const Agent& agent,
                         const std::vector<ToolCall>& calls, OutputChannel& out) {
  TurnOutcome turn;
  turn.results.resize(calls.size());
  std::mutex interrupt_mu;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      tasks.emplace_back([&, i] {
        ToolCallOutcome& slot = turn.results[i];
        const ToolCallFunc& call = calls[i].Function;
        CallOutput call_out(out, std::to_string(i), call.Name);
        try {
          RunOneCall(ctx, agent, call, call_out, slot, [&](const Error& err) {
            std::lock_guard lock(interrupt_mu);
            turn.interrupt = err;
          });
        } catch (const std::exception& e) {
          Logf("background task failed: tool {}: {}", call.Name, e.what());
          slot = {};
        } catch (...) {
          Logf("background task failed: tool {}: unknown exception", call.Name);
          slot = {};
        }
        call_out.End(slot.status, slot.result);
      });
    }
  }  // joins every task
  return turn;
}

}  // namespace mivo::agent

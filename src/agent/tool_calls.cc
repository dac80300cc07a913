#include "agent/tool_calls.h"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/strings.h"
#include "core/text_format.h"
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

// The permission gate: nothing when the call may run, else the refusal that replaces its result.
// Anything but a plain "allow" or "deny" asks.
std::optional<ToolResult> CheckPermission(const std::shared_ptr<Context>& ctx,
                                          const std::vector<ToolDef>& defs, const std::string& name,
                                          const nlohmann::json& args, OutputChannel& out) {
  std::optional<Permission> permission = CallPermission(ctx, defs, name);
  if (!permission || *permission == Permission::kAllow) return std::nullopt;
  if (*permission == Permission::kDeny) {
    return ToolResult::ModelError(fmt::format("tool '{}' is denied by permission system", name));
  }
  OutputEvent question = NewQuestion(fmt::format(
      "Allow tool '{}' to execute? [yes (or y)/no (default)]: '{}'", name, FormatValue(args)));
  std::shared_ptr<AnswerQueue> answer = question.Answer;
  out.Send(std::move(question));
  auto reply = answer->Receive(ctx->GetContext());
  if (!reply) return ToolResult::ModelError(fmt::format("tool '{}' execution cancelled", name));
  std::string lowered = AsciiLower(*reply);
  if (lowered == "yes" || lowered == "y") return std::nullopt;
  return ToolResult::ModelError(fmt::format("tool '{}' execution denied by user", name));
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
        try {
          if (call.Name.empty()) {
            slot.result = ToolResult::ModelError("tool call with no function name").text;
            return;
          }
          const nlohmann::json args =
              call.Arguments.is_object() ? call.Arguments : nlohmann::json::object();
          if (std::optional<ToolResult> refusal =
                  CheckPermission(ctx, agent.ToolDefs, call.Name, args, out)) {
            slot = {call.Name, std::move(refusal->text)};
            return;
          }
          ToolResult r = tools::Execute(ctx, agent.ToolDefs, call.Name, args, out);
          std::string text = r.text;
          if (Is(r.err, BreakLoop)) {
            std::lock_guard lock(interrupt_mu);
            turn.interrupt = r.err;
          } else if (r.err) {
            text = ToolResult::ModelError(r.err).text;
          }
          slot = {call.Name, std::move(text)};
        } catch (const std::exception& e) {
          Logf("background task failed: tool {}: {}", call.Name, e.what());
          slot = {};
        } catch (...) {
          Logf("background task failed: tool {}: unknown exception", call.Name);
          slot = {};
        }
      });
    }
  }  // joins every task
  return turn;
}

}  // namespace mivo::agent

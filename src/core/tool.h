// Tool definitions offered to a model, with the callback that carries a tool out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/output.h"

namespace mivo {

class Context;
class OutputChannel;

struct JSONSchemaProp {
  std::string Type;  // "string", "integer", "boolean", "array"
  std::string Description;
  // For "array": the JSON type of its elements. Servers that check schemas refuse an array
  // without one.
  std::string Items;
};

struct JSONSchema {
  std::string Type = "object";
  std::vector<std::string> Required;
  std::map<std::string, JSONSchemaProp> Properties;  // written in ascending key order
  // A whole schema as another program gave it (the tools of MCP servers): when set, it is what
  // every backend sends, unchanged, and the fields above are not used.
  std::optional<nlohmann::ordered_json> Raw;
};

struct ToolFuncDef {
  std::string Name;
  std::string Description;
  std::optional<JSONSchema> Parameters;
};

// A tool error that is, or wraps, BreakLoop ends the agent's run after the current turn.
extern const Error BreakLoop;  // "No error -> break the loop"
// An error with the text of `inner` that counts as both BreakLoop and `inner`.
Error InteruptLoop(const Error& inner);

// What a tool hands back: the text the model sees, and an error. The agent loop gives the model
// "error: " and the error's text instead, unless the error is an interruption (BreakLoop): then
// the text stays the tool's message and the run ends after the turn.
struct ToolResult {
  std::string text;
  Error err;
  bool failed = false;  // set by ModelError: the text says why the operation failed

  // A failure the model sees and may work around: the text "error: " + `text`, and no error.
  static ToolResult ModelError(std::string_view text);
  // The same with the error's text.
  static ToolResult ModelError(const Error& err);
  // Ends the agent's run after the current turn: `text` stays the tool's message, and the run
  // ends with an error that is both BreakLoop and `reason`.
  static ToolResult Fatal(std::string text, const Error& reason);
};

// Carries a tool out. Called concurrently for the calls of one turn.
using ToolExecute = std::function<ToolResult(const std::shared_ptr<Context>& ctx,
                                             const nlohmann::json& args, OutputChannel& out)>;

// What a tool does. Every definition declares it, and what a tool may do without asking
// (EffectPermission, core/permission.h) and which agents are offered it follow from it, never from
// lists of tool names.
enum class ToolEffect {
  kReadOnly,      // reads the project or the workflow's state; changes nothing
  kAsksUser,      // asks the user and waits for the answer; changes nothing
  kWritesFiles,   // writes files with content the model chose
  kRunsCommands,  // runs a command line the model wrote
  // Runs only commands the model does not write: the project's configured checks, or git steps
  // whose arguments the tool checks.
  kRunsFixedCommands,
  // Changes the workflow's own state (plan mode, the plan) or hands work to a sub-agent, whose
  // tools declare their own effects.
  kSteersWorkflow,
};

// What may happen when the model calls a tool (see permission.h).
enum class Permission {
  kAllow,  // run without asking
  kAsk,    // ask the user first; where nobody can answer, the call is refused
  kDeny,   // refuse
};

// What the permission gate makes of one call of a tool that judges its own calls (run_command, by
// the user's command rules), given what the tool's entry or effect alone gives (`base`).
struct CallJudgement {
  Permission permission = Permission::kAsk;
  std::string note;  // why it asks or is refused, shown with the question or the refusal
  // When set, the question also offers "always allow `<always_allow>` in this project"; choosing
  // it runs the call and calls `remember`.
  std::string always_allow;
  std::function<Error()> remember;
};
using ToolJudge = std::function<CallJudgement(const std::shared_ptr<Context>& ctx,
                                              const nlohmann::json& args, Permission base)>;

// The line a call shows in the transcript (a KindToolCall event: the tool's label and what it
// does), made from the call's arguments alone. The tool's body sends it when the call starts, and
// a resumed transcript shows the same line for a stored call.
using ToolAnnounce = std::function<OutputEvent(const nlohmann::json& args)>;

struct ToolDef {
  // The effect has no default: a definition that does not declare it does not compile.
  explicit ToolDef(ToolEffect effect, ToolFuncDef function = {}, ToolExecute execute = {})
      : Function(std::move(function)), Execute(std::move(execute)), Effect(effect) {}

  std::string Type = "function";
  ToolFuncDef Function;
  ToolExecute Execute;  // may be empty
  ToolEffect Effect;
  ToolJudge Judge;        // may be empty: the entry or the effect decides alone
  ToolAnnounce Announce;  // may be empty: the tool shows no call line of its own
};

// JSON forms: "type", "function" {"name", "description", "parameters"}; empty fields left out.
void to_json(nlohmann::ordered_json& j, const JSONSchemaProp& p);
void to_json(nlohmann::ordered_json& j, const JSONSchema& s);
void to_json(nlohmann::ordered_json& j, const ToolFuncDef& f);
void to_json(nlohmann::ordered_json& j, const ToolDef& t);

}  // namespace mivo

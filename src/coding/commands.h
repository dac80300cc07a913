// Slash commands of the coding workflow and their completion, and the reminders that tell the
// model which filesystem it works on after a switch.
//
// One ordered table describes every command: its name, how its arguments follow, when it is
// offered, whether it takes the run lock, what it does in one line, and its handler. Dispatch,
// completion, the command lists and the help text all come from it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/workflow.h"
#include "core/context.h"
#include "core/output.h"

namespace mivo::coding {

// How a line names the command.
enum class CommandMatch {
  kPrefix,     // the line begins with the name, with or without a blank: "/planning" is "/plan"
  kFirstWord,  // the line's first word is exactly the name; further words are ignored
};

// When completion and help offer the command.
enum class CommandOffer { kAlways, kOutsidePlanMode, kInPlanMode };

// How the command holds the run lock, which waits for a running request.
enum class CommandLock {
  kNone,         // never: it only changes settings
  kWhole,        // for the whole command
  kAfterChecks,  // once its arguments are checked, so a usage error never waits
};

// One command being carried out: what the handler works on.
class CommandCall {
 public:
  CommandCall(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx, std::string rest,
              OutputChannel& out)
      : wf(wf), ctx(ctx), rest(std::move(rest)), out(out) {}

  // Takes the run lock until the command returns; does nothing when it is already held.
  void TakeRunLock();

  MivoAgentWorkflow& wf;
  const std::shared_ptr<Context>& ctx;
  const std::string rest;  // the line after the command's name, trimmed
  OutputChannel& out;

 private:
  std::optional<MivoAgentWorkflow::RunLock> run_;
};

struct SlashCommand {
  std::string_view name;
  std::string_view usage;  // what may follow the name, for the help text; "" for nothing
  CommandMatch match;
  CommandOffer offer;
  CommandLock lock;
  bool refused_in_plan_mode;  // answers "Not available in plan mode" there
  bool shows_own_reply;       // its events already show the reply, which is then not repeated
  std::string_view description;
  std::expected<std::string, Error> (*run)(CommandCall& call);
};

// The workflow's commands, in the order they are offered.
const std::vector<SlashCommand>& SlashCommands();

// The command a line names, or null. When several names fit, the longest wins.
const SlashCommand* FindSlashCommand(std::string_view line);

// The names offered in the given mode, in table order.
std::vector<std::string> OfferedCommands(bool plan_mode);

// The names of the commands offered in every mode that begin with `before`.
std::vector<std::string> CommandSuggestions(const std::string& before);

// One line per command offered in the given mode: its name, usage and description.
std::string CommandHelp(bool plan_mode);

// The reminder naming the context's filesystem (local or SSH); "" for any other.
std::string FsReminderBody(const std::shared_ptr<Context>& ctx);
void AppendFSReminderHistory(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx);

}  // namespace mivo::coding

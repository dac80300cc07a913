// The user's rules for the command lines the model writes: allow and deny by command prefix
// ("git status", "go test ./..."). A line runs without asking only when every simple command in it
// begins with an allowed prefix, word for word, and nothing in it can do more than the rule says:
// no command substitution, no variable set before a command, no word the shell would expand, no
// redirection writing a file outside the project. A deny rule refuses the line when any simple
// command in it is the denied command (seen also through sudo, env, sh -c and the like, and with
// options between its words), and wins over every allow rule. What the shell reader cannot judge
// asks. Plain values and pure functions (the project's symbolic links are resolved on the local
// disk): thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

enum class CommandVerdict { kAllowed, kAsk, kDenied };

// "allowed", "asked", "denied".
std::string_view CommandVerdictName(CommandVerdict verdict);

struct CommandRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandJudgement {
  CommandVerdict verdict = CommandVerdict::kAsk;
  std::string reason;  // why it asks or is denied; empty when allowed
  // When it asks only because one simple command has no rule: the prefix an "always allow" would
  // keep for it (its first words, up to the first option, at most three).
  std::string offer;
};

// Where the line runs: relative paths are taken from `project`, "~" is `home`.
struct CommandPlace {
  std::string project;  // an absolute, real path
  std::string home;
};

// The rule's words, or an empty list when the rule is not one plain command ("git status; rm").
std::vector<std::string> RuleWords(std::string_view rule);

CommandJudgement JudgeCommandLine(std::string_view line, const CommandRules& rules,
                                  const CommandPlace& place);

}  // namespace mivo

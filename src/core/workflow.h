// Workflow: what the screen drives. Implemented by the coding workflow.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message.h"

namespace mivo {

class Context;
class OutputChannel;

struct RunOutcome {
  std::string answer;
  std::vector<Message> history;
  Error err;
};

class Workflow {
 public:
  virtual ~Workflow() = default;
  // Handles one user request; a non-empty `history` replaces the workflow's own conversation.
  virtual RunOutcome Run(const std::shared_ptr<Context>& ctx, const std::string& user_input,
                         OutputChannel& out, const std::vector<Message>& history = {}) = 0;
  // A line beginning with "/": the reply text, or ErrUnknownCommand.
  [[nodiscard]] virtual std::expected<std::string, Error> Command(
      const std::shared_ptr<Context>& ctx, const std::string& cmd, OutputChannel& out) = 0;
  // The replacement for the whole input line, or ErrUnknownCommand.
  [[nodiscard]] virtual std::expected<std::string, Error> AutoComplete(
      const std::shared_ptr<Context>& ctx, const std::string& before, const std::string& after) = 0;
  // Every command that `before` may complete to, sorted; empty when none does or the workflow
  // cannot tell. The screen lists them when a completion is ambiguous.
  virtual std::vector<std::string> CompletionCandidates(const std::shared_ptr<Context>& ctx,
                                                        const std::string& before) {
    (void)ctx;
    (void)before;
    return {};
  }
  // One line per command the workflow offers now (name, arguments, what it does), for the
  // screen's help; empty when it has none to tell.
  virtual std::string CommandHelp() { return ""; }
  // What the screen's first line names: the model server and the model ("Ollama at
  // http://localhost:11434 · qwen3"); empty when the workflow cannot tell.
  virtual std::string Welcome() { return ""; }
  // The tokens a prompt may take before the conversation is compacted; 0 when unknown. It may
  // change once the model's server has told its window, or after a switch of model. The status
  // line shows the context a running request uses against it; called on the screen's thread
  // while requests run.
  virtual int64_t ContextWindow() { return 0; }
  // The model the next request goes to, for the status line; empty when the workflow cannot tell.
  // Called on the screen's thread while requests run.
  virtual std::string CurrentModel() { return ""; }
  virtual std::string GetStatus() = 0;
};

}  // namespace mivo

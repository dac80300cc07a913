// ScriptedReply: one scripted model reply, played by the in-process ScriptedBackend and by the
// end-to-end tests' model server alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message.h"

namespace mivo::testing {

struct ScriptedReply {
  std::string content;
  std::vector<ToolCall> calls;
  // Token usage the server reports; none when both are 0.
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // Prompt tokens served from the server's cache, where the backend reports them (not Ollama).
  int64_t cached_prompt_tokens = 0;
  // The server stopped the answer at its output limit.
  bool cut_at_output_limit = false;
  // When set, the call fails with it (the server answers with an error status and this text).
  Error err;
  // A server's pause between streamed pieces.
  std::chrono::milliseconds pause{0};
  // Runs while the reply is made, after the request arrived: another caller acting meanwhile.
  std::function<void()> during;
};

// A call of the tool `name` with `args`.
inline ToolCall Call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  ToolCall c;
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

}  // namespace mivo::testing

// Running the tool calls of one model turn: concurrently, each behind the permission gate,
// results in call order.
//
// Tool calls and tool results a tool sends while it runs reach `out` carrying the call
// (OutputEvent::Call: its position in the turn, the tool's name, and on tool calls the
// arguments); when a call has ended, its task sends the call's closing record (IsToolCallEnd)
// with its status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace mivo::agent {

struct ToolCallOutcome {
  std::string name;    // empty when the call's task failed abnormally or had no name
  std::string result;  // the text the model sees
  ToolStatus status = ToolStatus::kError;
};

struct TurnOutcome {
  std::vector<ToolCallOutcome> results;  // one per call, in call order
  Error interrupt;                       // set when a tool asked to end the run
};

TurnOutcome RunToolCalls(const std::shared_ptr<Context>& ctx, const Agent& agent,
                         const std::vector<ToolCall>& calls, OutputChannel& out);

}  // namespace mivo::agent

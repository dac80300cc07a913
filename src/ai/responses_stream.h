// Handles the events of a streamed Responses API reply: answer and reasoning fragments go to the
// callback as they come, and so does each fragment of a function call (a "tool_call" with the
// call's name), the last "response.completed" is kept, the server's reason for a failed
// or incomplete response is kept, and an "error" event (or a type-less event with an "error"
// object) ends reading.
// Not thread-safe: one reader per reply.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/backend.h"
#include "core/error.h"
#include "net/sse.h"

namespace mivo::ai {

class ResponsesStreamReader {
 public:
  explicit ResponsesStreamReader(const OnDelta& on_delta);
  ~ResponsesStreamReader();

  // Handles one event; false when reading must end, with the reason in err().
  bool Event(const net::SSEEvent& event);

  // Why reading ended early.
  const Error& err() const { return err_; }
  // True when err() came from an "error" event and was already passed to the callback.
  bool reported() const { return reported_; }
  // The "response" of the last "response.completed" event.
  const std::optional<nlohmann::json>& completed() const { return completed_; }
  // The server's words from "response.failed" or "response.incomplete"; empty without one.
  const std::string& failure() const { return failure_; }
  // The "response" of a "response.incomplete" whose reason is "max_output_tokens".
  const std::optional<nlohmann::json>& cut_at_limit() const { return cut_at_limit_; }

 private:
  class DeltaScan;
  static std::string FailureReason(std::string_view kind, const nlohmann::json& event);
  // Reports a fragment of the arguments of the function call with this item id.
  void ArgumentsDelta(const std::string& item_id);

  const OnDelta& on_delta_;
  std::unique_ptr<DeltaScan> scan_;
  std::map<std::string, std::string> call_names_;  // function calls' names by item id
  std::string last_call_name_;  // for argument deltas that name no item the stream announced
  std::optional<nlohmann::json> completed_;
  std::optional<nlohmann::json> cut_at_limit_;
  std::string failure_;
  Error err_;
  bool reported_ = false;
};

}  // namespace mivo::ai

// Handles the events of a streamed Responses API reply: answer and reasoning fragments go to the
// callback as they come, the last "response.completed" is kept, an "error" event ends reading.
// Not thread-safe: one reader per reply.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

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

 private:
  class DeltaScan;

  const OnDelta& on_delta_;
  std::unique_ptr<DeltaScan> scan_;
  std::optional<nlohmann::json> completed_;
  Error err_;
  bool reported_ = false;
};

}  // namespace mivo::ai

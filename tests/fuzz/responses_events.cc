// A streamed Responses API reply as it comes off the wire: the event stream, each event's
// decoder, and the final response read into a message and its counters.
#include <string>

#include "ai/openai.h"
#include "ai/responses_stream.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "net/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mivo::ai::OnDelta on_delta = [](const std::string& type, const std::string& text) {
    FUZZ_CHECK(type == "assistant" || type == "thinking" || type == "error" || type == "tool_call");
  };
  mivo::ai::ResponsesStreamReader reader(on_delta);
  mivo::net::SSEStream stream([&](const mivo::net::SSEEvent& e) { return reader.Event(e); });
  if (stream.Feed(std::string_view(reinterpret_cast<const char*>(data), size))) stream.Finish();
  if (const auto& completed = reader.completed()) {
    mivo::Message message = mivo::ai::MessageFromResponse(*completed);
    (void)mivo::ai::StatsFromResponse(*completed);
    FUZZ_CHECK(mivo::IsValidUtf8(message.Content));
  }
  (void)reader.failure();
  return 0;
}

// The chunks of a streamed Chat Completions reply: the reader (fast path for content chunks, full
// decoder for the rest) must fold them exactly as the plain accumulator folds the decoded chunks,
// unless it refuses one (the request then fails), and the folded choice must read into a message.
#include <nlohmann/json.hpp>
#include <string>

#include "ai/chat_completion_accumulator.h"
#include "ai/chat_completion_stream.h"
#include "ai/openai_chat.h"
#include "fuzz_check.h"
#include "net/sse.h"

namespace {

using mivo::ai::ChatCompletionAccumulator;

bool SameCompletion(const ChatCompletionAccumulator& a, const ChatCompletionAccumulator& b) {
  if (a.id() != b.id() || a.choices().size() != b.choices().size()) return false;
  for (size_t i = 0; i < a.choices().size(); ++i) {
    const auto& x = a.choices()[i];
    const auto& y = b.choices()[i];
    if (x.content != y.content || x.tool_calls.size() != y.tool_calls.size()) return false;
    for (size_t k = 0; k < x.tool_calls.size(); ++k) {
      const auto& c = x.tool_calls[k];
      const auto& d = y.tool_calls[k];
      if (c.id != d.id || c.type != d.type || c.name != d.name || c.arguments != d.arguments) {
        return false;
      }
    }
  }
  const auto& u = a.usage();
  const auto& v = b.usage();
  return u.prompt_tokens == v.prompt_tokens && u.completion_tokens == v.completion_tokens &&
         u.total_tokens == v.total_tokens && u.cached_tokens == v.cached_tokens &&
         u.reasoning_tokens == v.reasoning_tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mivo::ai::OnDelta on_delta = [](const std::string&, const std::string&) {};
  mivo::ai::ChatCompletionStreamReader reader(on_delta);
  ChatCompletionAccumulator reference;
  mivo::net::SSEStream stream([&](const mivo::net::SSEEvent& e) {
    if (!reader.Event(e.data, e.event)) return false;
    // Every chunk the reader took is a JSON object the accumulator folds as well.
    nlohmann::json chunk;
    try {
      chunk = nlohmann::json::parse(e.data);
    } catch (const nlohmann::json::exception&) {
      FUZZ_CHECK(!"the reader took a chunk that is not JSON");
    }
    FUZZ_CHECK(reference.Add(chunk) == ChatCompletionAccumulator::Result::kFolded);
    return true;
  });
  if (stream.Feed(std::string_view(reinterpret_cast<const char*>(data), size))) stream.Finish();
  // A chunk the reader refuses fails the request, and what it folded so far is thrown away.
  if (reader.err()) return 0;
  FUZZ_CHECK(SameCompletion(reader.completion(), reference));
  for (const auto& choice : reader.completion().choices()) {
    (void)mivo::ai::MessageFromChatCompletionChoice(choice);
  }
  (void)mivo::ai::StatsFromChatCompletionUsage(reader.completion().usage());
  return 0;
}

// Chat Completions as OpenAI and OpenAI-compatible servers (vLLM, llama.cpp, LM Studio, Ollama's
// /v1, gateways) stream it: a usage chunk without choices, reasoning_content deltas, a type-less
// error, tool calls without "index", whole calls per chunk and calls in fragments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

// A fixture that cannot be opened reads as an empty string, so a misspelt name shows up as a wrong
// outcome and not as a missing file.
Reply Recorded(const std::string& fixture) { return {200, Fixture(fixture)}; }

// ExpectOutcomes serves each of the nine recordings in the four ways of Cuts(), 36 runs in all,
// and the expected outcome is the same however the bytes were split.
TEST(ChatConformanceTest, RealisticReplies) {
  const CallList read_main = {{"read_file", {{"path", "main.go"}}}};
  // Both calls have the same name, so only the arguments tell them apart: calls that were merged,
  // dropped or swapped would show here.
  const CallList two_reads = {{"read_file", {{"path", "a.go"}}}, {"read_file", {{"path", "b.go"}}}};
  // Fragments are compared one by one, not joined. They must follow the server's events, so a
  // network cut inside "Let me " may not split it in two.
  const std::vector<Delta> let_me_read = {{"assistant", "Let me "}, {"assistant", "read it."}};
  // Counts left out here are still compared, at their default values, so cached or reasoning
  // tokens that turn up unasked fail the case.
  const Stats two_reads_usage = {.PromptTokens = 900, .CompletionTokens = 40, .TotalTokens = 940};
  // Used both as the last delta and as the returned error, which must agree to the letter. With an
  // error expected, ExpectOutcome stops before content, calls and usage, so "Sure" is checked only
  // as a delta.
  const std::string context_error =
      "received error while streaming: the request exceeds the available context size, try "
      "increasing it";
  ExpectOutcomes(
      KindNamed("chat"),
      {
          {"OpenAI, with a usage chunk that has no choices",
           Recorded("chat_openai_tool_turn.sse"),
           {let_me_read,
            "Let me read it.",
            read_main,
            {.PromptTokens = 1234,
             .CompletionTokens = 56,
             .TotalTokens = 1290,
             .CachedPromptTokens = 1024}}},
          // Usage comes with the finish chunk, beside the choice, and "timings" beside it.
          {"llama.cpp, a tool call in fragments with its usage on the finish chunk",
           Recorded("chat_llamacpp_tool_turn.sse"),
           {let_me_read,
            "Let me read it.",
            read_main,
            {.PromptTokens = 702, .CompletionTokens = 31, .TotalTokens = 733}}},
          {"LM Studio, a role in every delta and the arguments in one fragment",
           Recorded("chat_lmstudio_tool_turn.sse"),
           {let_me_read,
            "Let me read it.",
            read_main,
            {.PromptTokens = 1180, .CompletionTokens = 24, .TotalTokens = 1204}}},
          {"vLLM, with reasoning_content deltas",
           Recorded("chat_vllm_reasoning.sse"),
           {{{"thinking", "Okay, the user"},
             {"thinking", " greets me."},
             {"assistant", "Hello! "},
             {"assistant", "How can I help?"}},
            "Hello! How can I help?",
            {},
            {.PromptTokens = 12, .CompletionTokens = 28, .TotalTokens = 40}}},
          {"llama.cpp, failing with a type-less error",
           Recorded("chat_llamacpp_error.sse"),
           {.deltas = {{"assistant", "Sure"}, {"error", context_error}}, .err = context_error}},
          {"llama.cpp, with a character cut between two tokens",
           Recorded("chat_llamacpp_invalid_utf8.sse"),
           {{{"assistant", "caf\uFFFD "}, {"assistant", "ok"}},
            "caf\uFFFD ok",
            {},
            {.PromptTokens = 9, .CompletionTokens = 3, .TotalTokens = 12}}},
          {"a gateway, with calls without index",
           Recorded("chat_calls_without_index.sse"),
           {{}, "", two_reads, two_reads_usage}},
          {"one whole call per chunk",
           Recorded("chat_whole_calls.sse"),
           {{}, "", two_reads, two_reads_usage}},
          {"calls in fragments",
           Recorded("chat_fragment_calls.sse"),
           {{}, "", two_reads, two_reads_usage}},
      });
}

}  // namespace
}  // namespace mivo::ai

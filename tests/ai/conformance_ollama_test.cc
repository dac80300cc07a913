// Ollama's "/api/chat" as a real server streams it: one JSON object per line, thinking before the
// answer, tool calls in a chunk of their own, counters only with "done"; and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

using nlohmann::json;

std::string Line(const json& chunk) { return chunk.dump() + "\n"; }

std::vector<ConformanceCase> OllamaCases() {
  std::string big(1'500'000, 'x');  // a file the model writes, sent as one line
  std::string done = Line({{"model", "qwen3:8b"},
                           {"message", {{"role", "assistant"}, {"content", ""}}},
                           {"done_reason", "stop"},
                           {"done", true},
                           {"prompt_eval_count", 10},
                           {"eval_count", 2}});
  const Stats done_counters = {.PromptTokens = 10, .CompletionTokens = 2};
  const std::string not_found =
      R"(ollama API: status 404 Not Found - {"error":"model \"qwen9:8b\" not found, try pulling it first"})"
      " (run: ollama pull qwen3:8b, or set OLLAMA_MODEL to a model the server has)";
  const std::string crashed =
      "ollama API: status 500 Internal Server Error - "
      R"({"error":"llama runner process has terminated: exit status 2"})";
  const std::string broke_off =
      "ollama API: an error was encountered while running the model: unexpected EOF";
  return {
      {"thinking, answer, tool call, done with counters",
       {200, Fixture("ollama_tool_turn.ndjson")},
       {{{"thinking", "The user wants to know"},
         {"thinking", " what main.go does."},
         {"assistant", "Let me "},
         {"assistant", "read it."}},
        "Let me read it.",
        {{"read_file", {{"path", "main.go"}}}},
        {.PromptTokens = 1234, .CompletionTokens = 56}}},
      {"calls with ids and indexes, as newer servers send them",
       {200,
        Line({{"model", "qwen3:8b"},
              {"message",
               {{"role", "assistant"},
                {"content", ""},
                {"tool_calls",
                 json::array(
                     {{{"id", "call_k2"},
                       {"function",
                        {{"index", 0}, {"name", "read_file"}, {"arguments", {{"path", "a.go"}}}}}},
                      {{"id", "call_k3"},
                       {"function",
                        {{"index", 1}, {"name", "list_dir"}, {"arguments", {{"path", "."}}}}}}})}}},
              {"done", false}}) +
            done},
       {{}, "", {{"read_file", {{"path", "a.go"}}}, {"list_dir", {{"path", "."}}}}, done_counters}},
      {"a large file written in one call",
       {200,
        Line({{"message",
               {{"role", "assistant"},
                {"tool_calls",
                 json::array({{{"function",
                                {{"name", "write_file"},
                                 {"arguments", {{"path", "big.txt"}, {"content", big}}}}}}})}}},
              {"done", false}}) +
            done},
       {{}, "", {{"write_file", {{"content", big}, {"path", "big.txt"}}}}, done_counters}},
      {"invalid UTF-8 in a chunk",
       {200, "{\"message\":{\"role\":\"assistant\",\"content\":\"caf\xc3 ok\"},\"done\":false}\n" +
                 done},
       {{{"assistant", "caf\uFFFD ok"}}, "caf\uFFFD ok", {}, done_counters}},
      {"model not found",
       {404, R"({"error":"model \"qwen9:8b\" not found, try pulling it first"})"},
       {.deltas = {{"error", not_found}}, .err = not_found}},
      {"runner crashed",
       {500, R"({"error":"llama runner process has terminated: exit status 2"})"},
       {.deltas = {{"error", crashed}}, .err = crashed}},
      {"failure after the reply began",
       {200, Line({{"message", {{"role", "assistant"}, {"content", "Sure"}}}, {"done", false}}) +
                 R"({"error":"an error was encountered while running the model: unexpected EOF"})"
                 "\n"},
       {.deltas = {{"assistant", "Sure"}, {"error", broke_off}}, .err = broke_off}},
  };
}

TEST(OllamaConformanceTest, RealisticReplies) {
  ExpectOutcomes(KindNamed("ollama"), OllamaCases());
}

}  // namespace
}  // namespace mivo::ai

// The Responses API as OpenAI streams it: the whole sequence of events with output items,
// reasoning summaries, argument deltas and a completed response with usage; and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

using nlohmann::json;

// One event of the stream, named by its type as OpenAI names them.
std::string Event(const json& data) { return SSE(data, data["type"].get<std::string>()); }

std::vector<ConformanceCase> ResponsesCases() {
  std::string big(760'000, 'x');  // a large write_file, repeated by response.completed
  json call = {
      {"id", "fc_1"},          {"type", "function_call"},
      {"status", "completed"}, {"call_id", "call_big"},
      {"name", "write_file"},  {"arguments", json({{"path", "big.txt"}, {"content", big}}).dump()}};
  return {
      {"the full sequence of a turn with a tool call",
       {200, Fixture("responses_tool_turn.sse")},
       // The reasoning summary shows as thinking.
       {{{"thinking", "**Reading main.go**"}, {"assistant", "Let me "}, {"assistant", "read it."}},
        "Let me read it.",
        {{"read_file", {{"path", "main.go"}}}},
        {.PromptTokens = 1234,
         .CompletionTokens = 56,
         .TotalTokens = 1290,
         .CachedPromptTokens = 1024,
         .ReasoningTokens = 24}}},
      {"reasoning text of an open model",
       {200,
        Event({{"type", "response.reasoning_text.delta"},
               {"item_id", "rs_1"},
               {"output_index", 0},
               {"content_index", 0},
               {"delta", "Thinking it over."},
               {"sequence_number", 3}}) +
            Event({{"type", "response.output_text.delta"},
                   {"item_id", "msg_1"},
                   {"output_index", 1},
                   {"content_index", 0},
                   {"delta", "Done."},
                   {"sequence_number", 4}}) +
            Event(
                {{"type", "response.completed"},
                 {"sequence_number", 5},
                 {"response",
                  {{"id", "resp_2"},
                   {"status", "completed"},
                   {"output",
                    json::array({{{"id", "rs_1"},
                                  {"type", "reasoning"},
                                  {"content", json::array({{{"type", "reasoning_text"},
                                                            {"text", "Thinking it over."}}})}},
                                 {{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"content", json::array({{{"type", "output_text"},
                                                            {"text", "Done."},
                                                            {"annotations", json::array()}}})}}})},
                   {"usage",
                    {{"input_tokens", 20}, {"output_tokens", 9}, {"total_tokens", 29}}}}}})},
       {{{"thinking", "Thinking it over."}, {"assistant", "Done."}},
        "Done.",
        {},
        {.PromptTokens = 20, .CompletionTokens = 9, .TotalTokens = 29}}},
      {"a completed event of more than a megabyte",
       {200, Event({{"type", "response.output_item.done"},
                    {"output_index", 0},
                    {"item", call},
                    {"sequence_number", 7}}) +
                 Event({{"type", "response.completed"},
                        {"sequence_number", 8},
                        {"response",
                         {{"id", "resp_3"},
                          {"status", "completed"},
                          {"output", json::array({call})},
                          {"usage",
                           {{"input_tokens", 5},
                            {"output_tokens", 190000},
                            {"total_tokens", 190005}}}}}})},
       {{},
        "",
        {{"write_file", {{"content", big}, {"path", "big.txt"}}}},
        {.PromptTokens = 5, .CompletionTokens = 190000, .TotalTokens = 190005}}},
      {"response.failed",
       {200, Event({{"type", "response.created"},
                    {"sequence_number", 0},
                    {"response", {{"id", "resp_4"}, {"status", "in_progress"}}}}) +
                 Event({{"type", "response.failed"},
                        {"sequence_number", 1},
                        {"response",
                         {{"id", "resp_4"},
                          {"status", "failed"},
                          {"error",
                           {{"code", "server_error"},
                            {"message", "The server had an error processing your request."}}},
                          {"output", json::array()}}}})},
       {{},
        "",
        {},
        {},
        "openai responses: stream ended without response.completed: The server had an error "
        "processing your request."}},
      {"an error event",
       {200, Event({{"type", "response.output_text.delta"},
                    {"item_id", "msg_1"},
                    {"output_index", 0},
                    {"content_index", 0},
                    {"delta", "Par"},
                    {"sequence_number", 1}}) +
                 Event({{"type", "error"},
                        {"code", "rate_limit_exceeded"},
                        {"message", "Rate limit reached for gpt-5-mini on tokens per min (TPM)."},
                        {"param", nullptr},
                        {"sequence_number", 2}})},
       {{{"assistant", "Par"},
         {"error", "Rate limit reached for gpt-5-mini on tokens per min (TPM)."}},
        "",
        {},
        {},
        "openai responses: Rate limit reached for gpt-5-mini on tokens per min (TPM)."}},
  };
}

TEST(ResponsesConformanceTest, RealisticReplies) {
  ExpectOutcomes(KindNamed("responses"), ResponsesCases());
}

}  // namespace
}  // namespace mivo::ai

// A reasoning model behind the Responses API keeps its chain of thought between tool calls only
// when its reasoning items, encrypted since nothing is stored on the server, go back with the
// next request of the tool loop, just before the answer they led to.
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

using nlohmann::json;

std::string CompletedEvent(const json& output) {
  return SSE({{"type", "response.completed"},
              {"response",
               {{"id", "resp_1"},
                {"status", "completed"},
                {"output", output},
                {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}}}},
             "response.completed");
}

TEST(ReasoningItemsTest, GoBackWithinTheToolLoop) {
  const json reasoning = {
      {"id", "rs_1"},
      {"type", "reasoning"},
      {"encrypted_content", "gAAAAB-secret"},
      {"summary", json::array({{{"type", "summary_text"}, {"text", "Plan."}}})}};
  const json call = {{"id", "fc_1"},          {"type", "function_call"},
                     {"status", "completed"}, {"call_id", "call_x"},
                     {"name", "read_file"},   {"arguments", R"({"path":"a.go"})"}};
  const json answer = {{"id", "msg_2"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"content", json::array({{{"type", "output_text"}, {"text", "Done."}}})}};
  testing::FakeHttpServer server;
  ServeReplies(server, "/v1/responses",
               {{200, CompletedEvent(json::array({reasoning, call}))},
                {200, CompletedEvent(json::array({answer}))}},
               Cuts()[1], "text/event-stream");
  std::shared_ptr<Backend> backend = NewOpenAIBackend(server.URL() + "/v1/", "gpt-5");
  std::vector<Message> conversation = {{"user", "read a.go", {}, ""}};
  auto first = backend->ChatStream(CancelCtx(), conversation, {}, true, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->message.ToolCalls.size(), 1u);
  conversation.push_back(first->message);
  conversation.push_back({.Role = "tool", .Content = "package main", .ToolName = "read_file"});
  auto second = backend->ChatStream(CancelCtx(), conversation, {}, true, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().Text();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  json body = json::parse(requests[1].body);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["include"], json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["reasoning"], json({{"effort", "high"}, {"summary", "auto"}}));
  const json& input = body["input"];
  ASSERT_EQ(input.size(), 5u) << input.dump();
  EXPECT_EQ(input[0]["role"], "user");
  EXPECT_EQ(input[1], reasoning);
  EXPECT_EQ(input[2]["role"], "assistant");
  EXPECT_EQ(input[3]["type"], "function_call");
  EXPECT_EQ(input[4]["type"], "function_call_output");
  // Nothing of it in the first request, and the conversation itself keeps no thinking.
  EXPECT_EQ(json::parse(requests[0].body)["input"].size(), 1u);
  EXPECT_EQ(first->message.Content, "");
}

}  // namespace
}  // namespace mivo::ai

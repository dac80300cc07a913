// Tool-call ids sent back to OpenAI-compatible servers: every assistant message used to number its
// calls from call_0, which gateways in front of some models refuse as repeated ids, and
// Mistral-family servers refuse anything but nine letters and digits.
#include "ai/call_ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "ai/openai.h"
#include "ai/openai_chat.h"

namespace mivo::ai {
namespace {

std::vector<Message> TwoTurnsOfCalls() {
  ToolCall a{.Function = {.Name = "read_file", .Arguments = {{"path", "a"}}}};
  ToolCall b{.Function = {.Name = "read_file", .Arguments = {{"path", "b"}}}};
  return {{.Role = "user", .Content = "go"},
          {.Role = "assistant", .ToolCalls = {a, b}},
          {.Role = "tool", .Content = "A", .ToolName = "read_file"},
          {.Role = "tool", .Content = "B", .ToolName = "read_file"},
          {.Role = "assistant", .ToolCalls = {a}},
          {.Role = "tool", .Content = "A again", .ToolName = "read_file"}};
}

void ExpectUniqueNineAlphanumerics(const std::vector<std::string>& ids) {
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const std::string& id : ids) EXPECT_TRUE(RE2::FullMatch(id, "[a-zA-Z0-9]{9}")) << id;
}

TEST(CallIdsTest, RepeatedCallIdsAcrossAssistantMessagesInChatCompletions) {
  auto messages = ToChatCompletionMessages(TwoTurnsOfCalls());
  ASSERT_TRUE(messages.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *messages) {
    if (m.contains("tool_calls")) {
      for (const auto& c : m["tool_calls"]) ids.push_back(c["id"]);
    }
  }
  ExpectUniqueNineAlphanumerics(ids);
  // Each result answers its own call.
  EXPECT_EQ((*messages)[5]["tool_call_id"], ids[2]);
  EXPECT_EQ((*messages)[3]["tool_call_id"], ids[1]);
}

TEST(CallIdsTest, RepeatedCallIdsAcrossAssistantMessagesInResponses) {
  auto input = ToResponseInput(TwoTurnsOfCalls());
  ASSERT_TRUE(input.has_value());
  std::vector<std::string> ids, answered;
  for (const auto& item : input->items) {
    if (item["type"] == "function_call") ids.push_back(item["call_id"]);
    if (item["type"] == "function_call_output") answered.push_back(item["call_id"]);
  }
  ExpectUniqueNineAlphanumerics(ids);
  EXPECT_EQ(answered, ids);
}

TEST(CallIdsTest, CountInBaseThirtySix) {
  EXPECT_EQ(CallId(0), "call00000");
  EXPECT_EQ(CallId(10), "call0000a");
  EXPECT_EQ(CallId(36), "call00010");
  EXPECT_EQ(CallId(36ull * 36 * 36 * 36 * 36 - 1), "callzzzzz");
}

}  // namespace
}  // namespace mivo::ai

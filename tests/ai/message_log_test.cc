// The log of model requests: every request carries the whole conversation, and the log once took
// it whole every time (24 MB for one request). Each message is written once.
#include "ai/message_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/openai_chat.h"
#include "core/log.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MessageLogTest, EachMessageIsWrittenOnceHoweverOftenItIsSent) {
  std::vector<Message> conversation = {{"system", "sys-7c1e", {}, ""}};
  std::string log;
  for (int turn = 0; turn < 10; ++turn) {
    conversation.push_back({"user", "turn-7c1e-" + std::to_string(turn), {}, ""});
    log += FormatMessagesForLog(conversation);
  }
  EXPECT_EQ(CountOccurrences(log, "sys-7c1e"), 1u);
  for (int turn = 0; turn < 10; ++turn) {
    EXPECT_EQ(CountOccurrences(log, "turn-7c1e-" + std::to_string(turn) + "\""), 1u) << turn;
  }
  EXPECT_THAT(log, ::testing::HasSubstr("(10 messages logged before)"));
}

TEST(MessageLogTest, TheLogOfARequestGrowsWithTheConversationNotItsSquare) {
  testing::FakeHttpServer server;
  ServeStream(
      server, "/v1/chat/completions",
      SSE({{"id", "c"},
           {"choices",
            nlohmann::json::array(
                {{{"index", 0}, {"delta", {{"content", "ok"}}}, {"finish_reason", "stop"}}})}}) +
          "data: [DONE]\n\n");
  testing::TempDir dir;
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  auto backend = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m");
  std::vector<Message> conversation;
  const std::string big(10000, 'k');
  for (int turn = 0; turn < 20; ++turn) {
    conversation.push_back({"user", big + "-log-" + std::to_string(turn), {}, ""});
    ASSERT_TRUE(backend->ChatStream(CancelCtx(), conversation, {}, std::nullopt, nullptr));
  }
  CloseLog();
  std::string log = dir.Read("mivo.log");
  // Twenty messages of 10 KB: about 200 KB, not the 2 MB of writing each request whole.
  EXPECT_LT(log.size(), 20u * 10000 + 20000);
  EXPECT_EQ(CountOccurrences(log, "-log-0\""), 1u);
}

}  // namespace
}  // namespace mivo::ai

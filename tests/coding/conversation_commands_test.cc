/*
 * Runs the commands that deal with the conversation itself through the workflow's Command(), and
 * checks both the reply and the history left behind. The fixture's settings name a server with a
 * password in its URL, so that the welcome and status texts can be checked for leaks. The test
 * that needs a model's answer builds its own workflow on a scripted backend instead.
 */
#include "coding/conversation_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConversationCommandsTest : public ::testing::Test {
 protected:
  // SettingsWithServer is static because it runs while the fixture is still being constructed.
  ConversationCommandsTest() : wf(SettingsWithServer()) {}

  static std::shared_ptr<const settings::Settings> SettingsWithServer() {
    settings::Settings s;
    s.models.ollama_host = {"http://user:pw@h:11434", {settings::Source::kEnvironment, "X"}};
    s.models.ollama_model = {"qwen3", {settings::Source::kEnvironment, "Y"}};
    return std::make_shared<const settings::Settings>(s);
  }

  // Marks a failure with "error: ", so that it differs from any expected reply.
  std::string Reply(const std::string& line) {
    auto reply = wf.Command(ctx, line, out);
    return reply ? *reply : "error: " + reply.error().Text();
  }

  mivo::testing::TempDir dir;
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  MivoAgentWorkflow wf;
  mivo::testing::RecordingOutput out;
};

TEST_F(ConversationCommandsTest, WelcomeNamesTheServerAndTheModelWithoutCredentials) {
  // Only the password is masked, with a fixed five letters that don't tell its length; the user
  // name stays.
  EXPECT_EQ(wf.Welcome(), "Ollama at http://user:xxxxx@h:11434 · qwen3");
}

TEST_F(ConversationCommandsTest, ClearStartsANewConversation) {
  wf.AppendHistory({.Role = "user", .Content = "earlier request"});
  EXPECT_THAT(Reply("/clear"), HasSubstr("New conversation"));
  EXPECT_TRUE(wf.History().empty());
}

TEST_F(ConversationCommandsTest, StatusTellsServerContextSessionAndPermissions) {
  // Tokens are estimated at about four characters each: 4000 characters give the 1000 expected
  // below.
  wf.AppendHistory({.Role = "user", .Content = std::string(4000, 'x')});
  wf.SetAllowEdits(true);
  std::string status = Reply("/status");
  EXPECT_THAT(status, HasSubstr("Ollama at http://user:xxxxx@h:11434 · qwen3"));
  EXPECT_THAT(status, HasSubstr("about 1000 tokens used"));
  EXPECT_THAT(status, HasSubstr("session"));
  EXPECT_THAT(status,
              HasSubstr("edits run without asking, shell commands ask first, plan mode off"));
  EXPECT_THAT(status, Not(HasSubstr("pw")));
  // The mode the model's commands run under.
  EXPECT_THAT(status, HasSubstr("sandbox      " + wf.CommandPolicy()->Describe()));
}

TEST(CompactCommandTest, ReplacesAllButTheLatestMessagesWithTheSummary) {
  auto backend = std::make_shared<mivo::testing::ScriptedBackend>(
      std::vector<mivo::testing::ScriptedReply>{{.content = "  the summary  "}});
  // The factory ignores the model name and hands out the same backend, so the request can be
  // inspected afterwards.
  MivoAgentWorkflow wf([&](const std::string&) {
    return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
  });
  mivo::testing::TempDir dir;
  auto ctx = NewContext(CancelCtx(), dir.path());
  mivo::testing::RecordingOutput out;
  // Even numbers are the user's and odd ones the assistant's, giving m0 to m5.
  for (int i = 0; i < 6; ++i)
    wf.AppendHistory({.Role = i % 2 ? "assistant" : "user", .Content = "m" + std::to_string(i)});
  auto reply = wf.Command(ctx, "/compact", out);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_THAT(*reply, HasSubstr("Compacted: 3 messages"));
  std::vector<Message> history = wf.History();
  // Of six messages, m0 to m2 go into the summary and m3 to m5 stay: one summary message plus
  // three makes four.
  ASSERT_EQ(history.size(), 4u);
  // The blanks around the model's answer are trimmed, and a heading marks the text as a summary.
  EXPECT_EQ(history[0].Content, "Prior conversation (summarized):\nthe summary");
  EXPECT_EQ(history[3].Content, "m5");
  // The old messages reach the model inside the last message of the request.
  EXPECT_THAT(backend->requests().at(0).messages.back().Content, HasSubstr("m0"));
}

TEST_F(ConversationCommandsTest, CompactOfAShortConversationChangesNothing) {
  // The history is empty here, the smallest case of too little to summarize.
  EXPECT_THAT(Reply("/compact"), HasSubstr("Nothing to compact"));
}

// Regression: plan mode could be left only through an approved plan.
TEST_F(ConversationCommandsTest, PlanOffLeavesPlanModeWithoutAPlan) {
  EXPECT_EQ(Reply("/plan"), "Plan mode activated");
  ASSERT_TRUE(wf.PlanMode());
  EXPECT_EQ(Reply("/plan off"), "Plan mode off");
  EXPECT_FALSE(wf.PlanMode());
  // Leaving plan mode also adds a message to the history, so the model learns of the change at its
  // next request.
  EXPECT_THAT(wf.History().back().Content, HasSubstr("Plan mode is off"));
  // "off" isn't a toggle: repeating it reports the state and doesn't turn plan mode on again.
  EXPECT_EQ(Reply("/plan off"), "Plan mode is not on");
}

}  // namespace
}  // namespace mivo::coding

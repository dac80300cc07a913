#include "coding/undo_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "session/saved_sessions.h"
#include "session/session_log.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::Call;
using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using mivo::testing::ScriptedReply;
using ::testing::HasSubstr;

// A workflow whose coordinator hands each request to a sub-agent that writes a file and runs a
// command, with its checkpoints in a state directory of the test's own.
class UndoCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.Write("notes.txt", "original\n");
    ctx_->SetPermission("write_file", Permission::kAllow);
    ctx_->SetPermission("run_command", Permission::kAllow);
  }

  void Script(std::vector<ScriptedReply> replies) {
    settings::Settings settings;
    settings.paths.state_dir.value = state_.path();
    backend_ = std::make_shared<ScriptedBackend>(std::move(replies));
    wf_ = std::make_unique<MivoAgentWorkflow>(
        std::make_shared<const settings::Settings>(std::move(settings)),
        [this](const std::string&) {
          return std::expected<std::shared_ptr<ai::Backend>, Error>(backend_);
        });
  }

  // The replies of one request that writes `file` and appends to notes.txt with a command.
  std::vector<ScriptedReply> Request(const std::string& file) const {
    return {{.calls = {Call("agent", {{"description", "change"}, {"prompt", "change it"}})}},
            {.calls = {Call("write_file", {{"path", file}, {"content", "made\n"}}),
                       Call("run_command",
                            {{"command", "echo " + file + " >> " + project_.Join("notes.txt")}})}},
            {.content = "changed"},
            {.content = "all done"}};
  }

  std::expected<std::string, Error> Command(const std::string& line) {
    return wf_->Command(ctx_, line, out_);
  }

  mivo::testing::TempDir project_;
  mivo::testing::TempDir state_;
  std::shared_ptr<Context> ctx_ = NewContext(CancelCtx(), project_.path());
  std::shared_ptr<ScriptedBackend> backend_;
  std::unique_ptr<MivoAgentWorkflow> wf_;
  RecordingOutput out_;
};

TEST_F(UndoCommandsTest, UndoPutsBackWhatTheSubAgentsToolsChanged) {
  Script(Request("made.txt"));
  RunOutcome r = wf_->Run(ctx_, "make a file\nand more", out_);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(project_.Read("made.txt"), "made\n");
  ASSERT_EQ(project_.Read("notes.txt"), "original\nmade.txt\n");

  EXPECT_EQ(Command("/undo now").value_or(""), "Usage: /undo [force]");
  auto undone = Command("/undo");
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_THAT(*undone, HasSubstr("Undid request 1 \"make a file\""));
  EXPECT_THAT(*undone, HasSubstr("- removed made.txt"));
  EXPECT_THAT(*undone, HasSubstr("- restored notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("made.txt")));
  EXPECT_EQ(project_.Read("notes.txt"), "original\n");
  EXPECT_FALSE(Command("/undo"));
}

TEST_F(UndoCommandsTest, RewindOfTheConversationOnlyKeepsTheFilesAndDropsLaterTurns) {
  std::vector<ScriptedReply> replies = Request("one.txt");
  for (ScriptedReply& r : Request("two.txt")) replies.push_back(std::move(r));
  Script(replies);
  mivo::testing::TempDir sessions;
  auto log = std::make_shared<session::SessionLog>(
      sessions.path(), session::SessionHeader{.session_id = "s1", .project = project_.path()});
  wf_->SetSessionLog(log);
  ASSERT_FALSE(wf_->Run(ctx_, "first request", out_).err);
  const std::vector<Message> after_first = wf_->History();
  ASSERT_FALSE(wf_->Run(ctx_, "second request", out_).err);
  ASSERT_GT(wf_->History().size(), after_first.size());

  auto listed = Command("/rewind 3 conversation");
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Text(), HasSubstr("no request 3"));
  auto rewound = Command("/rewind 2 conversation");
  ASSERT_TRUE(rewound) << rewound.error().Text();
  EXPECT_THAT(*rewound, HasSubstr("Conversation rewound to before request 2"));
  EXPECT_EQ(wf_->History().size(), after_first.size());
  EXPECT_EQ(wf_->History().back().Content, after_first.back().Content);
  auto saved = session::ReadSession(log->Path());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history.size(), after_first.size());
  // The files stay as the second request left them.
  EXPECT_EQ(project_.Read("two.txt"), "made\n");

  auto both = Command("/rewind 1 both");
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_FALSE(std::filesystem::exists(project_.Join("one.txt")));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("two.txt")));
  EXPECT_EQ(project_.Read("notes.txt"), "original\n");
  EXPECT_TRUE(wf_->History().empty() || wf_->History().back().Role != "assistant");
}

TEST_F(UndoCommandsTest, RewindListsTheRequestsAndAsksWhereAndWhat) {
  Script(Request("asked.txt"));
  ASSERT_FALSE(wf_->Run(ctx_, "the only request", out_).err);
  RecordingOutput answers({"1", "files"});
  auto rewound = wf_->Command(ctx_, "/rewind", answers);
  ASSERT_TRUE(rewound) << rewound.error().Text();
  auto listing = answers.Events(KindAssistantOutput);
  ASSERT_FALSE(listing.empty());
  EXPECT_THAT(listing[0].Text, HasSubstr("1  "));
  EXPECT_THAT(listing[0].Text, HasSubstr("the only request  (2 files)"));
  auto questions = answers.Events(KindQuestion);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_THAT(questions[1].Text, HasSubstr("files, conversation or both"));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("asked.txt")));
  // Only the files went back: the conversation still holds the request.
  EXPECT_EQ(wf_->History().front().Content, "the only request");
}

TEST(ConversationBeforeTest, FindsTheRequestByPositionOrByItsLine) {
  std::vector<Message> h = {{.Role = "user", .Content = "a"},
                            {.Role = "assistant", .Content = "A"},
                            {.Role = "user", .Content = "b\nmore"},
                            {.Role = "assistant", .Content = "B"}};
  EXPECT_EQ(ConversationBefore(h, 2, "b")->size(), 2u);
  // After a compaction the position no longer fits: the line is looked for instead.
  EXPECT_EQ(ConversationBefore(h, 7, "b")->size(), 2u);
  EXPECT_EQ(ConversationBefore(h, 0, "a")->size(), 0u);
  EXPECT_FALSE(ConversationBefore(h, 2, "gone"));
}

}  // namespace
}  // namespace mivo::coding

// The filesystem commands and the reminders that tell the model which filesystem it works on
// decide by the filesystem's kind, so a wrapped filesystem counts as what it wraps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "coding/commands.h"
#include "support/fake_remote_fs.h"
#include "support/faulty_fs.h"
#include "support/mem_fs.h"
#include "support/recording_output.h"

namespace mivo::coding {
namespace {

using mivo::testing::FakeRemoteFS;
using mivo::testing::FaultyFS;
using mivo::testing::RecordingOutput;

// Holds the whole expected text, so any changed word in the reminder fails. The label and address
// go in as they should appear, already trimmed, whatever spaces the endpoint held.
std::string SSHReminder(const std::string& label, const std::string& addr) {
  return "<system-reminder>\n# SSH filesystem\n\nFilesystem context: **SSH**. Destination: `" +
         label + "`. Connected server (TCP): **" + addr +
         "**.\n\nFile tools and paths refer to that remote host; shell commands run there via "
         "SSH.\n\nUse `/local` when you should switch back to the local machine "
         "filesystem.\n</system-reminder>\n";
}

// The base path also stands here in its shown form, so "/work/p" is expected for a context created
// with " /work/p ".
std::string LocalReminder(const std::string& base) {
  return "<system-reminder>\n# Local filesystem\n\nFilesystem context: **local** disk (base path "
         "`" +
         base +
         "`). Paths and commands apply to this machine.\n\nUse `/ssh user@host` when work should "
         "target a remote host instead.\n</system-reminder>\n";
}

TEST(FsReminderTest, NamesTheKindOfFilesystemEvenWhenWrapped) {
  auto ctx = NewContext(CancelCtx(), " /work/p ");
  EXPECT_EQ(FsReminderBody(ctx), LocalReminder("/work/p"));
  ctx->SetFS(std::make_shared<FaultyFS>());  // over the local filesystem
  EXPECT_EQ(FsReminderBody(ctx), LocalReminder("/work/p"));
  // Trimming a base path of blanks leaves nothing to name, so the reminder falls back to ".".
  ctx->SetBasePath("  ");
  EXPECT_EQ(FsReminderBody(ctx), LocalReminder("."));

  // Both endpoint fields carry spaces, and the wrapper must hand the endpoint through for them to
  // show at all.
  auto remote = std::make_shared<FakeRemoteFS>(RemoteEndpoint{" me@box ", " 10.0.0.7:22 "});
  ctx->SetFS(std::make_shared<FaultyFS>(remote));
  EXPECT_EQ(FsReminderBody(ctx), SSHReminder("me@box", "10.0.0.7:22"));
  ctx->SetFS(std::make_shared<FakeRemoteFS>());
  EXPECT_EQ(FsReminderBody(ctx), SSHReminder("SSH remote", "(unknown)"));

  // A kind that is neither local nor remote gets no reminder, and a null context gives the same
  // empty text.
  ctx->SetFS(std::make_shared<mivo::testing::MemFS>());
  EXPECT_EQ(FsReminderBody(ctx), "");
  EXPECT_EQ(FsReminderBody(nullptr), "");
}

TEST(FsSwitchTest, LocalClosesAWrappedRemoteFilesystem) {
  // The switch takes the process's working directory as the new base path, so the expected value
  // is read from the system.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/");
  auto remote = std::make_shared<FakeRemoteFS>(RemoteEndpoint{"me@box", "10.0.0.7:22"});
  ctx->SetFS(std::make_shared<FaultyFS>(remote));
  RecordingOutput out;

  auto reply = wf.Command(ctx, "/local", out);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(*reply, std::string("Switched to local: ") + cwd);
  // The count is read from the inner filesystem: the close must pass through the wrapper, and
  // exactly once.
  EXPECT_EQ(remote->closes, 1);
  EXPECT_EQ(ctx->FS()->Kind(), FSKind::kLocal);
  EXPECT_EQ(ctx->GetBasePath(), cwd);
  // The switch adds its reminder to the conversation, which is how the model learns of the new
  // filesystem.
  ASSERT_EQ(wf.History().size(), 1u);
  EXPECT_EQ(wf.History()[0].Content, LocalReminder(cwd));

  // Repeating the command changes nothing, so no second reminder may join the history.
  EXPECT_EQ(wf.Command(ctx, "/local", out).value(), "Already on local filesystem");
  EXPECT_EQ(wf.History().size(), 1u);
}

// Being remote is not the condition for a switch: an in-memory filesystem is replaced by the local
// one too.
TEST(FsSwitchTest, LocalFromAnInMemoryFilesystemSwitches) {
  MivoAgentWorkflow wf;
  auto ctx = NewContext(CancelCtx(), "/p");
  ctx->SetFS(std::make_shared<mivo::testing::MemFS>());
  RecordingOutput out;
  EXPECT_THAT(wf.Command(ctx, "/local", out).value(), ::testing::StartsWith("Switched to local: "));
  EXPECT_EQ(ctx->FS()->Kind(), FSKind::kLocal);
}

}  // namespace
}  // namespace mivo::coding

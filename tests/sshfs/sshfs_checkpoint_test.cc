// Checkpoints over the real server: taken and undone through the remote filesystem, with the
// store on the remote side.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "checkpoint/recorder.h"
#include "core/context.h"
#include "sshfs_fixture.h"

namespace mivo::sshfs::testing {
namespace {

using CheckpointOverSshTest = SshServerTest;
using ::testing::HasSubstr;

TEST_F(CheckpointOverSshTest, UndoPutsBackWhatARequestChangedOnTheRemoteHost) {
  // The project as a directory, and as "/" where only the files the tools name are recorded.
  for (bool whole_tree : {true, false}) {
    SCOPED_TRACE(whole_tree ? "project directory" : "root directory");
    mivo::testing::TempDir project;
    mivo::testing::TempDir remote_state;
    project.Write("edited.txt", "before\n");
    project.Write("script.sh", "#!/bin/sh\n");
    ::chmod(project.Join("script.sh").c_str(), 0750);
    auto fs = Connect(RootConfig());
    ASSERT_NE(fs, nullptr);
    auto ctx = NewContext(CancelCtx(), project.path());
    ctx->SetFS(fs);
    ctx->SetBasePath(whole_tree ? project.path() : "/");
    checkpoint::Recorder recorder(
        {.state_dir = "/nonexistent-local-dir", .remote_state_dir = remote_state.path()});

    recorder.BeginRequest(ctx, "change remote files", 0);
    recorder.BeforeChange(ctx, ToolEffect::kWritesFiles, project.Join("edited.txt"));
    ASSERT_FALSE(fs->WriteFile(project.Join("edited.txt"), "after\n", 0644));
    recorder.BeforeChange(ctx, ToolEffect::kWritesFiles, project.Join("created.txt"));
    ASSERT_FALSE(fs->WriteFile(project.Join("created.txt"), "new\n", 0644));
    recorder.BeforeChange(ctx, ToolEffect::kWritesFiles, project.Join("script.sh"));
    ASSERT_FALSE(fs->WriteFile(project.Join("script.sh"), "#!/bin/sh\necho changed\n", 0644));
    ASSERT_EQ(recorder.EndRequest(ctx).Text(), "");

    auto report = recorder.Undo(ctx, false);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(project.Read("edited.txt"), "before\n");
    EXPECT_EQ(project.Read("script.sh"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(project.Join("script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(std::filesystem::exists(project.Join("created.txt")));
    // The store is on the remote side, not in the local state directory.
    EXPECT_TRUE(std::filesystem::exists(remote_state.Join("mivo/checkpoints")));
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-local-dir"));
    EXPECT_THAT(checkpoint::FormatUndo(*report), HasSubstr("removed"));
  }
}

}  // namespace
}  // namespace mivo::sshfs::testing

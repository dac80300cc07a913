/*
 * Checks that a request's changes can be undone exactly, and that recording and undoing leave the
 * user's own git repository as it was. The steps of a request come in a fixed order: BeginRequest,
 * BeforeChange ahead of the write it announces, the write itself, then EndRequest. Tests note the
 * state of the project first, let the request run, undo it and compare. The fixture's state
 * directory lies outside the project, so what the recorder stores stays out of the comparison.
 */
#include "checkpoint/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/tree_state.h"
#include "core/context.h"
#include "core/session_context.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace mivo::checkpoint {
namespace {

using ::mivo::testing::Shell;
using ::mivo::testing::TempDir;
using ::mivo::testing::TreeState;
using ::testing::HasSubstr;

// The user's repository as git shows it: what an undo must leave as it found it.
struct GitView {
  // Raw output of four git commands, compared as text: a stray stash entry, ref or commit would
  // show in one of them.
  std::string status, stash, refs, log;
  bool operator==(const GitView&) const = default;
};

GitView ViewOf(const std::string& dir) {
  // No optional locks: the test's own look must not refresh the index it compares.
  return {Shell(dir, "GIT_OPTIONAL_LOCKS=0 git status --porcelain=v1 --ignored -uall"),
          Shell(dir, "git stash list"), Shell(dir, "git show-ref"),
          Shell(dir, "git log --format=%H")};
}

// A project and a state directory of its own, a session context, and a recorder.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = NewContext(CancelCtx(), project_.path());
    recorder_ = std::make_shared<Recorder>(RecorderOptions{.state_dir = state_.path()});
  }

  // A git repository with tracked, untracked, ignored and executable files.
  void MakeRepository() {
    project_.Write(".gitignore", "build/\n*.o\n");
    project_.Write("tracked.txt", "one\ntwo\n");
    project_.Write("sed_me.txt", "alpha beta\n");
    project_.Write("doomed.txt", "delete me\n");
    project_.Write("run.sh", "#!/bin/sh\necho hi\n");
    project_.Write("private.txt", "secret\n");
    // The commit comes before run.sh is added again, so its execute bit is staged but not
    // committed, and the index holds something an undo could lose. Mode 600 of private.txt is more
    // than git keeps, since git tracks only the execute bit. Shell returns error output too, so an
    // empty string means that no step complained.
    ASSERT_EQ(Shell(project_.path(),
                    "git init -q && git add . && chmod 755 run.sh && chmod 600 private.txt && "
                    "git -c user.name=t -c user.email=t@t commit -qm init && git add run.sh"),
              "");
    project_.Write("untracked.txt", "not yet added\n");
    project_.Write("build/out.o", "object\n");
  }

  // The request of the issue: edits, creates, deletes, chmods and runs sed -i via a command.
  void RunRequest() {
    recorder_->BeginRequest(ctx_, "change everything\nplease", 4);
    recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "tracked.txt");
    project_.Write("tracked.txt", "one\nTWO\n");
    // An absolute path here, relative ones elsewhere: BeforeChange has to take both.
    recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, project_.Join("made/deep/new.txt"));
    project_.Write("made/deep/new.txt", "new\n");
    // Git ignores this file, so it is recorded only because it is named here. build/junk.o below
    // is written by a command, with no path announced, and is left out.
    recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "build/out.o");
    project_.Write("build/out.o", "rebuilt\n");
    // A command can touch any file, so no path is given and the recorder has to find the changes
    // by itself.
    recorder_->BeforeChange(ctx_, ToolEffect::kRunsCommands, "");
    ASSERT_EQ(Shell(project_.path(),
                    "rm doomed.txt && chmod 644 run.sh && chmod 644 private.txt && "
                    "sed -i s/beta/gamma/ sed_me.txt && echo more >> untracked.txt && "
                    "echo junk > build/junk.o"),
              "");
    ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  }

  TempDir project_;
  TempDir state_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(RecorderTest, UndoPutsBackEveryFileAndLeavesTheUsersGitAlone) {
  MakeRepository();
  const auto before = TreeState(project_.path());
  const GitView git_before = ViewOf(project_.path());
  const std::string index_before = Shell(project_.path(), "git ls-files -s");
  RunRequest();
  // Without this, a request that changed nothing would let the comparisons below pass.
  ASSERT_NE(TreeState(project_.path()), before);

  auto report = recorder_->Undo(ctx_, false);
  ASSERT_TRUE(report) << report.error().Text();
  // Ignored build output a command wrote is not recorded, so it stays.
  EXPECT_EQ(std::filesystem::remove(project_.Join("build/junk.o")), true);
  auto after = TreeState(project_.path());
  // Goes through the entries one by one so that a failure names the path. It sees only what exists
  // after the undo; a file that was not brought back shows in the comparison of the whole maps
  // that follows.
  for (const auto& [path, entry] : after) {
    auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == entry) << path << ": " << entry;
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(ViewOf(project_.path()), git_before);
  EXPECT_EQ(Shell(project_.path(), "git ls-files -s"), index_before);
  EXPECT_EQ(report->request.first_line, "change everything");
  std::string text = FormatUndo(*report);
  EXPECT_THAT(text, HasSubstr("- removed made/deep/new.txt"));
  EXPECT_THAT(text, HasSubstr("- brought back doomed.txt"));
  EXPECT_THAT(text, HasSubstr("- restored sed_me.txt"));
  EXPECT_THAT(text, HasSubstr("- restored build/out.o"));
}

TEST_F(RecorderTest, TheUsersGitDirectoryIsByteForByteTheSameAfterRequestAndUndo) {
  MakeRepository();
  // The hashes catch changed content, the list of names catches new or missing files and
  // directories. No git command is used, since looking with git could itself refresh the index.
  const std::string listing = "find .git -type f -exec sha1sum {} + | sort; find .git | sort";
  const std::string before = Shell(project_.path(), listing);
  RunRequest();
  EXPECT_EQ(Shell(project_.path(), listing), before);
  ASSERT_TRUE(recorder_->Undo(ctx_, false));
  EXPECT_EQ(Shell(project_.path(), listing), before);
}

TEST_F(RecorderTest, UndoWorksInADirectoryThatIsNoRepository) {
  project_.Write("a.txt", "a\n");
  project_.Write("bin/tool", "#!/bin/sh\n");
  // 750 is not a mode that git stores. The tree comparison includes it, so the undo has to restore
  // the exact bits.
  Shell(project_.path(), "chmod 750 bin/tool");
  const auto before = TreeState(project_.path());
  recorder_->BeginRequest(ctx_, "edit", 0);
  recorder_->BeforeChange(ctx_, ToolEffect::kRunsCommands, "");
  Shell(project_.path(), "echo b > a.txt && rm -r bin && mkdir -p c && echo c > c/c.txt");
  ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  auto report = recorder_->Undo(ctx_, false);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(TreeState(project_.path()), before);
  EXPECT_FALSE(std::filesystem::exists(project_.Join(".git")));
}

TEST_F(RecorderTest, UndoRefusesNamingTheFilesTheUserChangedSinceAndForceOverrides) {
  project_.Write("mine.txt", "1\n");
  project_.Write("other.txt", "1\n");
  recorder_->BeginRequest(ctx_, "edit both", 0);
  recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "mine.txt");
  project_.Write("mine.txt", "2\n");
  recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "other.txt");
  project_.Write("other.txt", "2\n");
  ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  // Written after EndRequest, so the file no longer holds the "2" that the request left in it.
  project_.Write("mine.txt", "the user's own edit\n");

  auto refused = recorder_->Undo(ctx_, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("mine.txt"));
  EXPECT_THAT(refused.error().Text(), ::testing::Not(HasSubstr("other.txt")));
  EXPECT_EQ(project_.Read("mine.txt"), "the user's own edit\n");
  // One conflict stops the whole undo: other.txt is unchanged since the request, yet it is not
  // restored either.
  EXPECT_EQ(project_.Read("other.txt"), "2\n");

  // Force gives up the user's edit and takes both files back to what they were before the request.
  ASSERT_TRUE(recorder_->Undo(ctx_, true));
  EXPECT_EQ(project_.Read("mine.txt"), "1\n");
  EXPECT_EQ(project_.Read("other.txt"), "1\n");
}

TEST_F(RecorderTest, ARequestTheUserStoppedIsStillRecordedAndUndone) {
  project_.Write("f.txt", "kept\n");
  CancelCtx request = CancelCtx().WithCancel();
  auto stopped = NewContextForSession(request, project_.path(), "stopped-session");
  recorder_->BeginRequest(stopped, "went wrong", 0);
  recorder_->BeforeChange(stopped, ToolEffect::kWritesFiles, "f.txt");
  project_.Write("f.txt", "half written");
  // Cancelled between the write and EndRequest, so closing the record has to work under a context
  // that is already cancelled.
  request.Cancel();
  ASSERT_EQ(recorder_->EndRequest(stopped).Text(), "");
  // The session id is what links this fresh context to the stopped request; the old context stays
  // cancelled.
  auto later = NewContextForSession(CancelCtx(), project_.path(), "stopped-session");
  auto report = recorder_->Undo(later, false);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(project_.Read("f.txt"), "kept\n");
}

// The file goes 0, 1, 2, 3 and each undo takes one step back: 2, 1, 0. A request already undone is
// not picked again, so the fourth Undo finds none.
TEST_F(RecorderTest, RepeatedUndoStepsFurtherBack) {
  project_.Write("f.txt", "0\n");
  for (int i = 1; i <= 3; ++i) {
    recorder_->BeginRequest(ctx_, fmt::format("step {}", i), i);
    recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "f.txt");
    project_.Write("f.txt", fmt::format("{}\n", i));
    ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  }
  // A request that changes nothing leaves nothing to undo.
  recorder_->BeginRequest(ctx_, "just look", 4);
  ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  auto listed = recorder_->Requests(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->back().first_line, "just look");
  EXPECT_TRUE(listed->back().files.empty());
  EXPECT_EQ((*listed)[1].files, (std::vector<FileChange>{{"f.txt", 'M'}}));
  // The first Undo reports step 3: "just look" is listed but passed over, as it changed no file.
  for (int i = 3; i >= 1; --i) {
    auto report = recorder_->Undo(ctx_, false);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(report->request.first_line, fmt::format("step {}", i));
    EXPECT_EQ(project_.Read("f.txt"), fmt::format("{}\n", i - 1));
  }
  auto none = recorder_->Undo(ctx_, false);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("no request"));
}

TEST_F(RecorderTest, RewindFilesUndoesTheChosenRequestAndEveryLaterOne) {
  project_.Write("f.txt", "0\n");
  for (int i = 1; i <= 3; ++i) {
    recorder_->BeginRequest(ctx_, fmt::format("step {}", i), i);
    recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, fmt::format("f{}.txt", i));
    project_.Write(fmt::format("f{}.txt", i), "x\n");
    ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  }
  // 2 is the number step 2 was begun with. Steps 2 and 3 are undone, giving two reports, and
  // f1.txt of step 1 stays.
  auto reports = recorder_->RewindFiles(ctx_, 2, false);
  ASSERT_TRUE(reports) << reports.error().Text();
  EXPECT_EQ(reports->size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(project_.Join("f1.txt")));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("f2.txt")));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("f3.txt")));
}

TEST_F(RecorderTest, ProjectGitattributesCannotFilterOrConvertTheCheckpoint) {
  // A filter the project names would run a program; line-end rules would change bytes.
  project_.Write(".gitattributes", "* text eol=crlf filter=evil\n");
  // With eol=crlf a plain git checkout would turn these line feeds into CRLF.
  project_.Write("dos.txt", "a\nb\n");
  // The filter passes the content through with cat, so the file PWNED is the only sign that it
  // ran, be it on storing (clean) or on restoring (smudge).
  Shell(project_.path(),
        "git init -q && git config filter.evil.clean 'touch PWNED; cat' && "
        "git config filter.evil.smudge 'touch PWNED; cat'");
  recorder_->BeginRequest(ctx_, "edit", 0);
  recorder_->BeforeChange(ctx_, ToolEffect::kWritesFiles, "dos.txt");
  project_.Write("dos.txt", "changed\n");
  ASSERT_EQ(recorder_->EndRequest(ctx_).Text(), "");
  ASSERT_TRUE(recorder_->Undo(ctx_, false));
  EXPECT_EQ(project_.Read("dos.txt"), "a\nb\n");
  EXPECT_FALSE(std::filesystem::exists(project_.Join("PWNED")));
}

// The user's and the repository's git configuration, hooks and the caller's GIT_* variables could
// each make the recording run a program or write into the user's repository.
TEST_F(RecorderTest, NoGitConfigurationHookOrVariableOfTheUserReachesTheRecording) {
  // Comes before anything is planted, because its own git commit would set off the pre-commit
  // hook.
  MakeRepository();
  TempDir home;
  home.Write(".gitconfig", "[core]\n\tfsmonitor = touch " + project_.Join("GLOBAL") + "\n");
  const std::string hook = "#!/bin/sh\ntouch " + project_.Join("HOOK") + "\n";
  project_.Write(".git/hooks/pre-commit", hook);
  project_.Write(".git/hooks/post-index-change", hook);
  Shell(project_.path(), "chmod +x .git/hooks/* && git config core.fsmonitor 'touch LOCAL'");
  const std::string listing = "find .git -type f -exec sha1sum {} + | sort";
  // Taken once the hooks and the configuration are in place, so they count as part of the state
  // that must not change.
  const std::string git_before = Shell(project_.path(), listing);
  ::mivo::testing::ScopedEnv env;
  env.Set("HOME", home.path());
  // These two variables would point any git command that inherits them at the user's repository
  // and index. RunRequest and the listing run no git themselves, so a planted file could only come
  // from the recorder's work.
  env.Set("GIT_DIR", project_.Join(".git"));
  env.Set("GIT_INDEX_FILE", project_.Join(".git/index"));

  RunRequest();
  ASSERT_TRUE(recorder_->Undo(ctx_, false));
  for (const char* planted : {"GLOBAL", "HOOK", "LOCAL"}) {
    EXPECT_FALSE(std::filesystem::exists(project_.Join(planted))) << planted;
  }
  EXPECT_EQ(Shell(project_.path(), listing), git_before);
}

}  // namespace
}  // namespace mivo::checkpoint

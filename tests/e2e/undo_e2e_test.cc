// mivo --continue --undo: a headless request changes files, and a second run puts them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "support/temp_dir.h"

namespace mivo::e2e {
namespace {

using mivo::testing::Call;
using ::testing::HasSubstr;

// Runs the mivo binary as separate processes against a scripted model, and judges undo by exit
// codes, output and the files left on disk. The project, config and state directories belong to
// the fixture, so runs within one test share a saved session while each test starts with none.
// Model replies are queued before the run that uses them, and Wait comes before the output is
// checked.
class UndoE2E : public ::testing::Test {
 protected:
  std::unique_ptr<MivoProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<MivoProcess>(
        MIVO_BINARY, args, project_.path(),
        std::vector<std::string>{"OLLAMA_HOST=" + model_.URL(), "OLLAMA_MODEL=scripted",
                                 "XDG_CONFIG_HOME=" + config_.path(),
                                 "XDG_STATE_HOME=" + state_.path()});
  }

  mivo::testing::TempDir project_;
  mivo::testing::TempDir config_;
  mivo::testing::TempDir state_;
  ScriptedOllama model_;
};

TEST_F(UndoE2E, ContinueUndoPutsBackTheLastRequestsFilesAndExits) {
  project_.Write("kept.txt", "as it was\n");
  model_.Push({.calls = {Call("agent", {{"description", "Change files"},
                                        {"prompt", "Write and run"},
                                        {"subagent_type", "general"}})}});
  // One new file and one existing file changed through the shell, so undo has to both delete and
  // restore.
  model_.Push({.calls = {Call("write_file", {{"path", "new.txt"}, {"content", "fresh\n"}}),
                         Call("run_command", {{"command", "echo changed > kept.txt"}})}});
  model_.Push({.content = "Changed."});
  model_.Push({.content = "Done."});
  auto run = Start({"--allow-tools", "all", "-p", "change the files"});
  ASSERT_EQ(run->Wait(), 0) << run->Err();
  // Proves the change happened; otherwise the later check of the old text could pass with nothing
  // undone.
  ASSERT_EQ(project_.Read("kept.txt"), "changed\n");

  auto undo = Start({"--continue", "--undo"});
  ASSERT_EQ(undo->Wait(), 0) << undo->Err();
  EXPECT_THAT(undo->Out(), HasSubstr("Undid request 1 \"change the files\""));
  EXPECT_THAT(undo->Out(), HasSubstr("- removed new.txt"));
  EXPECT_EQ(project_.Read("kept.txt"), "as it was\n");
  EXPECT_FALSE(std::filesystem::exists(project_.Join("new.txt")));
  // The project began without a repository, and neither run may leave one behind.
  EXPECT_FALSE(std::filesystem::exists(project_.Join(".git")));

  // The session held a single request, now undone, so this run finds nothing and exits with 1.
  auto again = Start({"--continue", "--undo"});
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_THAT(again->Err(), HasSubstr("no request of this session left to undo"));
}

TEST_F(UndoE2E, UndoWithoutASessionToGoOnWithIsAUsageError) {
  auto undo = Start({"--undo"});
  EXPECT_EQ(undo->Wait(), 2);
  EXPECT_THAT(undo->Err(), HasSubstr("--undo needs --continue or --resume ID"));
  // The flags are complete here, but the state directory is fresh; that exits with 2, unlike a
  // session with nothing left to undo.
  auto none = Start({"--continue", "--undo"});
  EXPECT_EQ(none->Wait(), 2);
  EXPECT_THAT(none->Err(), HasSubstr("no saved session"));
}

}  // namespace
}  // namespace mivo::e2e

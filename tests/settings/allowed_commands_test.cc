// The store of the command prefixes the user always allows in a project.
#include "settings/allowed_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/own_file.h"
#include "core/store_update_lock.h"
#include "settings/project_store.h"
#include "support/temp_dir.h"

namespace mivo::settings {
namespace {

using mivo::testing::TempDir;

TEST(AllowedCommandsTest, KeepsPrefixesPerProjectOnceInAPrivateFile) {
  TempDir dir;
  const std::string store = dir.Join("state/mivo/allowed-commands.json");
  ASSERT_EQ(AllowedCommands(store, "/p/one").value(), std::vector<std::string>{});
  EXPECT_FALSE(AllowCommand(store, "/p/one", "go test ./..."));
  EXPECT_FALSE(AllowCommand(store, "/p/one", "make"));
  EXPECT_FALSE(AllowCommand(store, "/p/one", "make"));
  EXPECT_FALSE(AllowCommand(store, "/p/two", "npm run lint"));
  EXPECT_EQ(AllowedCommands(store, "/p/one").value(),
            (std::vector<std::string>{"go test ./...", "make"}));
  EXPECT_EQ(AllowedCommands(store, "/p/two").value(), std::vector<std::string>{"npm run lint"});
  EXPECT_EQ(AllowedCommands(store, "/p/three").value(), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state/mivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two runs allowing a command in the same moment: the one that read the store first wrote it
// back over the other's change. One run holds the store's update lock through its read and write
// here; the other's change must wait for it and so survive.
TEST(AllowedCommandsTest, RegressionAnotherRunsChangeMeanwhileWasLost) {
  TempDir dir;
  const std::string store = dir.Join("state/mivo/allowed-commands.json");
  ASSERT_FALSE(AllowCommand(store, "/p", "make"));
  Error other_err;
  std::thread other;
  {
    StoreUpdateLock lock(store);
    ASSERT_TRUE(lock.held());
    auto doc = ReadProjectStore(store, "a store of allowed commands");
    ASSERT_TRUE(doc);
    other = std::thread([&] { other_err = AllowCommand(store, "/p", "npm test"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other run's turn
    (*doc)[kProjects][ProjectKey("/p")]["allow"].push_back("go test");
    ASSERT_FALSE(ReplaceOwnFile(store, doc->dump()));
  }
  other.join();
  EXPECT_FALSE(other_err);
  EXPECT_EQ(AllowedCommands(store, "/p").value(),
            (std::vector<std::string>{"make", "go test", "npm test"}));
}

TEST(AllowedCommandsTest, PlantedLinkAndForeignFileAreRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir.Write("elsewhere.json", "{\"projects\":{}}");
  const std::string store = dir.Join("allowed-commands.json");
  ASSERT_EQ(::symlink(target.c_str(), store.c_str()), 0);
  EXPECT_FALSE(AllowedCommands(store, "/p").has_value());
  EXPECT_TRUE(AllowCommand(store, "/p", "make"));
  EXPECT_EQ(dir.Read("elsewhere.json"), "{\"projects\":{}}");

  const std::string other = dir.Write("other.json", "[1, 2]");
  EXPECT_FALSE(AllowedCommands(other, "/p").has_value());
  EXPECT_TRUE(AllowCommand(other, "/p", "make"));
  EXPECT_EQ(dir.Read("other.json"), "[1, 2]");
}

}  // namespace
}  // namespace mivo::settings

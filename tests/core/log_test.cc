#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace mivo {
namespace {

using testing::TempDir;

class LogFileTest : public ::testing::Test {
 protected:
  ~LogFileTest() override { CloseLog(); }
  TempDir project;
  TempDir outside;
};

TEST_F(LogFileTest, ExistingLogIsTruncatedAndWritten) {
  project.Write("mivo.log", "the previous run's lines\n");
  ASSERT_FALSE(OpenLog(project.Join("mivo.log")));
  LogLine("hello");
  CloseLog();
  std::string text = project.Read("mivo.log");
  EXPECT_EQ(text.find("previous"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" hello\n")) << text;
}

// A headless check started beside a running screen session emptied the session's log.
TEST_F(LogFileTest, RegressionSecondInstanceTruncatedTheFirstInstancesLog) {
  std::string path = project.Write("mivo.log", "2027/01/03 10:00:00 the running instance's line\n");
  // The running instance: its descriptor with the shared lock every writer holds.
  int running = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_SH), 0);
  ASSERT_FALSE(OpenLog(path));
  LogLine("the second instance's line");
  CloseLog();
  std::string text = project.Read("mivo.log");
  EXPECT_TRUE(text.starts_with("2027/01/03 10:00:00 the running instance's line\n")) << text;
  EXPECT_NE(text.find("another mivo writes this log too"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" the second instance's line\n")) << text;

  // Once the other has gone, the next start empties the file again.
  ::close(running);
  ASSERT_FALSE(OpenLog(path));
  CloseLog();
  EXPECT_EQ(project.Read("mivo.log"), "");
}

// A repository shipped mivo.log as a link to a file of the user's: opening the log emptied it.
TEST_F(LogFileTest, PlantedSymlinkLogLeavesItsTargetAlone) {
  std::string victim = outside.Write("notes.txt", "the user's own work\n");
  std::filesystem::create_symlink(victim, project.Join("mivo.log"));
  Error err = OpenLog(project.Join("mivo.log"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(project.Join("mivo.log")), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("symbolic link"), std::string::npos) << err.Text();
  LogLine("must go nowhere");
  EXPECT_EQ(outside.Read("notes.txt"), "the user's own work\n");
}

// A link to a missing file created that file outside the project.
TEST_F(LogFileTest, PlantedDanglingSymlinkCreatesNothing) {
  std::filesystem::create_symlink(outside.Join("created.txt"), project.Join("mivo.log"));
  EXPECT_TRUE(OpenLog(project.Join("mivo.log")));
  EXPECT_FALSE(std::filesystem::exists(outside.Join("created.txt")));
}

TEST_F(LogFileTest, LogOwnedByAnotherUserIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string log = project.Write("mivo.log", "someone else's\n");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  Error err = OpenLog(log);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("owned by another user"), std::string::npos) << err.Text();
  EXPECT_EQ(project.Read("mivo.log"), "someone else's\n");
}

TEST_F(LogFileTest, FifoNamedLikeTheLogIsRefused) {
  ASSERT_EQ(::mkfifo(project.Join("mivo.log").c_str(), 0600), 0);
  Error err = OpenLog(project.Join("mivo.log"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not a regular file"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace mivo

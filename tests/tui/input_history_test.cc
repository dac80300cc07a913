/*
 * Checks that input history survives a save and a load, one file per project, with permissions for
 * the owner alone and a bound on its length. SaveHistory returns an error that tests true on
 * failure, so success is asserted with a false.
 */
#include "tui/input_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace mivo::tui {
namespace {

// The mask drops the file type bits and leaves the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(InputHistory, EntriesComeBackAsTheyWereEntered) {
  mivo::testing::TempDir dir;
  std::string path = HistoryFileFor(dir.path(), "/home/u/project");
  // The third entry holds a backslash and an "n" as two characters, which must not come back as
  // the real line break of the second.
  std::vector<std::string> entries = {"first", "two\nlines", "a \\n that is no break", "last"};
  ASSERT_FALSE(SaveHistory(path, entries));
  EXPECT_EQ(LoadHistory(path), entries);
}

TEST(InputHistory, FileIsTheUsersAloneInADirectoryOfTheirOwn) {
  mivo::testing::TempDir dir;
  std::string path = HistoryFileFor(dir.path(), "/home/u/project");
  ASSERT_FALSE(SaveHistory(path, {"secret token abc"}));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/mivo/history"), 0700u);
}

TEST(InputHistory, KeepsOnlyTheNewestEntries) {
  mivo::testing::TempDir dir;
  std::string path = dir.path() + "/h";
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxHistoryEntries + 20; ++i) many.push_back("line " + std::to_string(i));
  ASSERT_FALSE(SaveHistory(path, many));
  std::vector<std::string> kept = LoadHistory(path);
  ASSERT_EQ(kept.size(), kMaxHistoryEntries);
  EXPECT_EQ(kept.front(), "line 20");
  EXPECT_EQ(kept.back(), many.back());
}

// The two projects share their last path component, so that name alone can't tell their files
// apart.
TEST(InputHistory, EachProjectHasItsOwnFile) {
  EXPECT_NE(HistoryFileFor("/s", "/a/app"), HistoryFileFor("/s", "/b/app"));
  EXPECT_EQ(HistoryFileFor("/s", "/a/app"), HistoryFileFor("/s", "/a/app"));
  std::string odd = HistoryFileFor("/s", "/x/../we ird;name");
  EXPECT_EQ(odd.find(' '), std::string::npos) << odd;
  EXPECT_TRUE(odd.starts_with("/s/mivo/history/")) << odd;
}

TEST(InputHistory, MissingFileIsAnEmptyHistory) {
  mivo::testing::TempDir dir;
  EXPECT_TRUE(LoadHistory(dir.path() + "/none").empty());
}

TEST(InputHistory, UnwritableDirectoryIsAnErrorNotACrash) {
  mivo::testing::TempDir dir;
  // A regular file stands where a directory would be needed, so saving below it must fail.
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_TRUE(SaveHistory(dir.path() + "/file/history", {"a"}));
}

}  // namespace
}  // namespace mivo::tui

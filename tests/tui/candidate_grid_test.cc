/*
 * Checks how completion candidates are laid out in columns for a given width and row limit, and
 * which of them stay visible when they don't all fit. The table compares rows with their escapes
 * stripped, so it covers layout alone; the highlight is checked separately on the raw rows.
 */
#include "tui/candidate_grid.h"

#include <gtest/gtest.h>

#include "support/golden.h"

namespace mivo::tui {
namespace {

std::vector<std::string> Names(const std::string& stem, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

std::vector<std::string> Plain(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const std::string& row : rows) out.push_back(mivo::testing::StripEscapes(row));
  return out;
}

// Regression: the candidates of Tab on "/" were one row cut at the screen's width, so most
// commands could not be seen. They take the rows they need, down each column first.
TEST(CandidateGridTest, RegressionCommandsWereCutInOneRow) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string current;
    int width;
    // The count takes one of these rows: with 3, two rows of names and the count are shown. With 1
    // there is still a row of names, so two come back.
    int max_rows;
    std::vector<std::string> want;
  };
  // Columns are two spaces apart. Five names of 4 cells at width 14 fit two columns (4+2+4=10, a
  // third needs 16), hence three rows. With "/c7" current, four names fit a row, so the second
  // group, /c4 to /c7, is shown; "6 more" counts the four before and the two after.
  const Case cases[] = {
      {"one row", {"/ab", "/c"}, "", 80, 5, {"/ab  /c"}},
      {"down each column first",
       {"/aaa", "/bbb", "/ccc", "/ddd", "/eee"},
       "",
       14,
       5,
       {"/aaa  /ddd", "/bbb  /eee", "/ccc"}},
      {"bounded, the rest counted",
       Names("/c", 10),
       "",
       9,
       3,
       {"/c0  /c2", "/c1  /c3", "… 6 more"}},
      {"the one in the input stays in sight",
       Names("/c", 10),
       "/c7",
       20,
       2,
       {"/c4  /c5  /c6  /c7", "… 6 more"}},
      {"wider than the screen", {"/a-very-long-command", "/b"}, "", 10, 5, {"/a-very-lo", "/b"}},
      {"wide characters keep the columns",
       {"/日本", "/ab", "/cd"},
       "",
       12,
       5,
       {"/日本  /cd", "/ab"}},
      {"nothing to print but text", {"/a\x1b]52;c;eA==\x07", "/b"}, "", 20, 5, {"/a  /b"}},
      {"no room for rows: at least one and the count",
       Names("/c", 10),
       "",
       9,
       1,
       {"/c0  /c1", "… 8 more"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(CandidateGrid(c.candidates, c.current, c.width, c.max_rows)), c.want) << c.name;
  }
}

TEST(CandidateGridTest, TheOneInTheInputIsShownInReverse) {
  std::vector<std::string> rows = CandidateGrid({"/plan", "/push"}, "/push", 40, 3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "/plan  \x1b[7m/push\x1b[0m");
  EXPECT_TRUE(CandidateGrid({}, "", 40, 3).empty());
}

}  // namespace
}  // namespace mivo::tui

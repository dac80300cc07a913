#include "core/path.h"

#include <gtest/gtest.h>

#include "core/fs.h"

namespace mivo {
namespace {

TEST(PathTest, Clean) {
  // A ".." removes the name before it, and one with no name left stays in a relative path but
  // vanishes at the root: "a/b/../../.." becomes "..", while "/../x" becomes "/x".
  std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/b/../../..", ".."},
      {"/a/b/c/..", "/a/b"},
      {"./", "."},
      {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(PathClean(in), want) << in;
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(PathJoin({"/base", "a/../b"}), "/base/b");
  // Empty parts are skipped, and if nothing remains the result is empty, not the "." that
  // PathClean gives for "".
  EXPECT_EQ(PathJoin({"", ""}), "");
  EXPECT_EQ(PathJoin({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(PathDir("/a/b"), "/a");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathDir("/"), "/");
  EXPECT_EQ(PathBase("/a/b/"), "b");
  EXPECT_EQ(PathBase(""), ".");
  EXPECT_EQ(PathBase("///"), "/");
  EXPECT_TRUE(PathIsAbs("/x"));
  EXPECT_FALSE(PathIsAbs("x"));
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    // There is no answer when one path is absolute and the other is not, nor from ".." to "a",
    // where the text does not tell which directory to go back down into.
    const char* want;  // nullptr: error
  } cases[] = {
      {"/p", "/p/a/b", "a/b"},  {"/p", "/p", "."},    {"/p/a", "/p/b", "../b"},
      {"/p", "/q/x", "../q/x"}, {"/p", "x", nullptr}, {"a", "/a", nullptr},
      {"..", "a", nullptr},     {"a/b", "a", ".."},   {"/", "/p/x", "p/x"},
  };
  for (const Case& c : cases) {
    auto got = PathRel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The order of a depth-first walk that lists each directory in byte order: a directory's whole
// subtree comes before a sibling whose name continues the directory's with a byte below "/".
TEST(PathTest, WalksBeforeFollowsTheWalk) {
  std::vector<std::string> walked = {"/r/a",   "/r/a/x", "/r/a/y/z", "/r/a b", "/r/a-b/x",
                                     "/r/a.c", "/r/aa",  "/r/b",     "/r/\xff"};
  for (size_t i = 0; i < walked.size(); ++i) {
    for (size_t j = 0; j < walked.size(); ++j) {
      EXPECT_EQ(PathWalksBefore(walked[i], walked[j]), i < j) << walked[i] << " " << walked[j];
    }
  }
}

TEST(PathTest, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.go", "a.go", true},  {"*.go", ".hidden.go", true},
      {"*", "a/b", false},     {"a/*/c", "a/b/c", true},
      {"a?c", "abc", true},    {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},  {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true}, {"\\*", "*", true},
      {"\\*", "a", false},     {"*x*y", "axbxy", true},
      {"ä?", "äö", true},      {"", "", true},
      {"", "a", false},        {"[\\]]", "]", true},
      {"a*", "a", true},
  };
  for (const Case& c : cases) {
    auto got = PathMatch(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(PathTest, MalformedPatternsAreErrors) {
  // Each of these must be an error and not a mere mismatch, even "[a", whose range would accept
  // the name.
  for (const char* bad : {"[", "[a", "a\\", "[]", "[a-]", "[-a]", "[^]"}) {
    auto got = PathMatch(bad, "a");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(Is(got.error(), ErrBadPattern));
  }
}

}  // namespace
}  // namespace mivo

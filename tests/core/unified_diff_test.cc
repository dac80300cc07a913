#include "core/unified_diff.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

TEST(UnifiedDiff, Cases) {
  struct {
    const char* name;
    std::string before, after;
    std::string hunks;
    int added, removed;
  } cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "", 0, 0},
      {"a new file", "", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n", 2, 0},
      {"a removed file", "x\n", "", "@@ -1,1 +0,0 @@\n-x\n", 0, 1},
      {"a changed line in the middle", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n",
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n", 1, 1},
      {"a line added at the end", "a\nb\n", "a\nb\nc\n", "@@ -1,2 +1,3 @@\n a\n b\n+c\n", 1, 0},
      {"no final line break", "a", "a\n", "@@ -1,1 +1,1 @@\n-a\n+a\n", 1, 1},
      {"changes far apart make two hunks", "a\n1\n2\n3\n4\n5\n6\n7\nb\n",
       "A\n1\n2\n3\n4\n5\n6\n7\nB\n",
       "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-b\n+B\n", 2, 2},
      {"changes close together make one hunk", "a\n1\n2\nb\n", "A\n1\n2\nB\n",
       "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n-b\n+B\n", 2, 2},
  };
  for (const auto& c : cases) {
    UnifiedDiff d = MakeUnifiedDiff(c.before, c.after);
    EXPECT_EQ(d.hunks, c.hunks) << c.name;
    EXPECT_EQ(d.added, c.added) << c.name;
    EXPECT_EQ(d.removed, c.removed) << c.name;
  }
}

TEST(UnifiedDiff, InsertedLinesAreMatchedAroundTheUnchangedOnes) {
  UnifiedDiff d = MakeUnifiedDiff("keep\nold\nkeep2\n", "keep\nnew1\nkeep2\nnew2\n", 0);
  EXPECT_EQ(d.hunks, "@@ -2,1 +2,1 @@\n-old\n+new1\n@@ -3,0 +4,1 @@\n+new2\n");
}

}  // namespace
}  // namespace mivo

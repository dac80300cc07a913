#include "coding/trie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivo::coding {
namespace {

using ::testing::UnorderedElementsAre;

TEST(TrieTest, CompletesAndFindsCommonPrefixes) {
  Trie t = NewTrie();
  for (const char* w :
       {"/allow-edits", "/allow-shell", "/allow-all", "/model", "/plan", "/push", "/pläne"}) {
    t.Insert(w);
  }
  EXPECT_THAT(t.AutoComplete("/allow-"),
              UnorderedElementsAre("/allow-edits", "/allow-shell", "/allow-all"));
  EXPECT_THAT(t.AutoComplete("/model"), UnorderedElementsAre("/model"));
  EXPECT_TRUE(t.AutoComplete("/x").empty());
  EXPECT_EQ(t.LongestCommonPrefix("/a"), "/allow-");
  EXPECT_EQ(t.LongestCommonPrefix("/m"), "/model");
  EXPECT_EQ(t.LongestCommonPrefix("/p"), "/p");
  EXPECT_EQ(t.LongestCommonPrefix("/pl"), "/pl");  // "/plan" and "/pläne" part after "/pl"
  EXPECT_EQ(t.LongestCommonPrefix("/plä"), "/pläne");
  EXPECT_EQ(t.LongestCommonPrefix("/zz"), "/zz");
}

TEST(TrieTest, AWordThatIsAPrefixOfAnotherStopsTheCommonPrefix) {
  Trie t;
  t.Insert("/plan");
  t.Insert("/planning");
  EXPECT_EQ(t.LongestCommonPrefix("/p"), "/plan");
  EXPECT_THAT(t.AutoComplete("/plan"), UnorderedElementsAre("/plan", "/planning"));
}

}  // namespace
}  // namespace mivo::coding

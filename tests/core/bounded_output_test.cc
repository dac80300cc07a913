/*
 * Checks a collector that keeps the first and last bytes of its input and puts a line with the
 * omitted byte count between them. Fixed cases pin the exact text around the limit, and random
 * input appended in pieces is compared with Expected, which works on the whole string.
 */
#include "core/bounded_output.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace mivo {
namespace {

// What a collector keeping `kept` bytes of each end must give for `all`, worked out on the whole.
std::string Expected(const std::string& all, size_t kept) {
  if (all.size() <= 2 * kept) return all;
  std::string head = all.substr(0, kept);
  // A newline is added only if the head lacks one, so the notice starts on its own line without a
  // blank one before it.
  return head + (head.ends_with('\n') ? "" : "\n") + "[... " +
         std::to_string(all.size() - 2 * kept) + " bytes of output left out ...]\n" +
         all.substr(all.size() - kept);
}

TEST(BoundedOutputTest, KeepsEverythingUpToTwiceTheBound) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "abcd\n[... 1 bytes of output left out ...]\nfghi"},
      {"abc\nXXXXXXXXXXwxyz", "abc\n[... 10 bytes of output left out ...]\nwxyz"},
  };
  for (const Case& c : cases) {
    BoundedOutput out(4);
    out.Append(c.input);
    EXPECT_EQ(out.Text(), c.want) << c.input;
    // With 4 bytes kept at each end the limit is 8, so 9 bytes leave out 1.
    EXPECT_EQ(out.Omitted(), c.input.size() > 8 ? c.input.size() - 8 : 0) << c.input;
  }
}

TEST(BoundedOutputTest, AnySplitOfTheInputGivesTheSameText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    size_t kept = 1 + rng() % 16;
    std::string all(rng() % 200, '\0');
    for (char& c : all) c = static_cast<char>('a' + rng() % 3);
    BoundedOutput out(kept);
    for (size_t at = 0; at < all.size();) {
      // A piece may be 0 bytes long, so empty appends are covered too.
      size_t n = std::min<size_t>(all.size() - at, rng() % 40);
      out.Append(std::string_view(all).substr(at, n));
      at += n;
    }
    ASSERT_EQ(out.Text(), Expected(all, kept)) << "round " << round;
  }
}

}  // namespace
}  // namespace mivo

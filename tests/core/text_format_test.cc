#include "core/text_format.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/output.h"
#include "core/utf8.h"

namespace mivo {
namespace {

using std::chrono::nanoseconds;

TEST(TextFormatTest, Durations) {
  struct Case {
    // Trailing zeros of the fraction are dropped, but smaller units are kept once a larger one
    // appears. 7507.25 seconds is 2 * 3600 + 5 * 60 + 7.25 and prints as 2h5m7.25s, while one full
    // minute is 1m0s.
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1500, "1.5µs"},
      {850'000'000, "850ms"},
      {1'234'567, "1.234567ms"},
      {60'000'000'000, "1m0s"},
      {1'000'000'000, "1s"},
      {(2 * 3600 + 5 * 60 + 7) * 1'000'000'000LL + 250'000'000, "2h5m7.25s"},
      {3600'000'000'000, "1h0m0s"},
      {-1500, "-1.5µs"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(TextFormatTest, PlainValueForms) {
  EXPECT_EQ(FormatList({"/quit", "/help"}), "[/quit /help]");
  EXPECT_EQ(FormatList({}), "[]");
  // Given with b first, printed in key order.
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatOptional(std::nullopt), "<nil>");
  EXPECT_EQ(FormatFixed2(3.14159), "3.14");
  EXPECT_EQ(FormatFixed2(2.0), "2.00");
}

TEST(TextFormatTest, QuoteEscapes) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("é✓"), "\"é✓\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
}

TEST(TextFormatTest, QuestionsShowedTerminalSequencesAsAttributes) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"ls \x1b[8m; touch pwned\x1b[0m", "ls \\x1b[8m; touch pwned\\x1b[0m"},
           {"safe\rrm -rf x", "safe\\rrm -rf x"},
           {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
           {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},
           {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
           {"c1 \u009b31m csi", "c1 \\u009b31m csi"},
           {"raw \x9b byte", "raw \\x9b byte"},
           // A right-to-left override shows "rm -rf ~ #" as something else.
           {"echo \u202e# ~ fr- mr\u202c; ls", "echo \\u202e# ~ fr- mr\\u202c; ls"},
           {"a\u2066b\u2069c\u200fd\u061ce", "a\\u2066b\\u2069c\\u200fd\\u061ce"},
           {"two\nlines\tand tab, é ✓ \\x1b", "two\nlines\tand tab, é ✓ \\x1b"},
       }) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(EscapeControls(c.want), c.want) << "escaping twice changed " << Quote(c.want);
  }
}

TEST(TextFormatTest, NewQuestionShowsControlCharactersEscaped) {
  EXPECT_EQ(NewQuestion("Allow 'ls\x1b[8m; touch x'?").Text, "Allow 'ls\\x1b[8m; touch x'?");
}

TEST(TextFormatTest, JsonWritersReplaceInvalidUtf8) {
  nlohmann::json j = {{"text", std::string("ok\xff\xfe")}};
  // Each invalid byte gets a U+FFFD of its own (EF BF BD), so two bad bytes give two.
  EXPECT_EQ(ToJSON(j), "{\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  nlohmann::ordered_json o = {{"t", "<a & b>"}};
  EXPECT_EQ(ToJSONHTMLSafe(o), "{\"t\":\"\\u003ca \\u0026 b\\u003e\"}");
}

TEST(TextFormatTest, Utf8Helpers) {
  EXPECT_TRUE(IsValidUtf8("héllo ✓ 😀"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));          // cut
  // These bytes would encode U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(SanitizeUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  // Seven bytes, 1 + 4 + 2, but three code points.
  EXPECT_EQ(CountCodePoints("h😀é"), 3u);
}

// Long ASCII runs are checked a word at a time: a bad or cut sequence is found wherever it sits
// relative to the words, and a good one is accepted there.
TEST(TextFormatTest, Utf8CheckFindsSequencesAtEveryPlaceInAsciiRuns) {
  const std::string ascii(24, 'a');
  // Runs up to and including 24, so the sequence also stands after the last letter, where the cut
  // one meets the end of the text.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    std::string head = ascii.substr(0, at), tail = ascii.substr(at);
    EXPECT_FALSE(IsValidUtf8(head + "\xff" + tail)) << at;
    EXPECT_FALSE(IsValidUtf8(head + "\xe2\x9c" + tail)) << at;  // cut before its last byte
    EXPECT_TRUE(IsValidUtf8(head + "\xe2\x9c\x93" + tail)) << at;
  }
}

TEST(OutputKindTest, PrintableNames) {
  EXPECT_EQ(KindName(KindNone), "None");
  EXPECT_EQ(KindName(KindUserInput), "User");
  EXPECT_EQ(KindName(KindAssistantOutput), "Assistant");
  EXPECT_EQ(KindName(KindSubOutput), "SubAgent");
  EXPECT_EQ(KindName(10), "Unknown");
  EXPECT_EQ(KindName(-1), "Unknown");
}

TEST(OutputKindTest, QuestionAnswerNeverBlocksTheScreen) {
  OutputEvent q = NewQuestion("Proceed?");
  EXPECT_EQ(q.Kind, KindQuestion);
  EXPECT_FALSE(q.Answered);
  // Nobody is receiving when the answer is sent below, so the channel itself must have room for
  // it.
  ASSERT_TRUE(q.Answer);
  // The asker gave up; delivering the answer still returns at once.
  EXPECT_TRUE(q.Answer->TrySend("y"));
}

}  // namespace
}  // namespace mivo

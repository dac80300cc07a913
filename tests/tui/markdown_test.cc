#include "tui/markdown.h"

#include <gtest/gtest.h>

#include "core/sentinels.h"

namespace mivo::tui {
namespace {

struct Case {
  const char* name;
  const char* markdown;
  const char* want;
};

class PlainLayout : public testing::TestWithParam<Case> {};

TEST_P(PlainLayout, RendersExactly) {
  MarkdownRenderer r(MarkdownStyle{}, 20);
  auto got = r.Render(GetParam().markdown);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, PlainLayout,
    testing::Values(
        Case{"WrapsWordsAtWidth", "The quick brown fox jumps over the lazy dog",
             "  The quick brown\n  fox jumps over the\n  lazy dog"},
        Case{"BlocksSeparatedByBlankLine", "one\n\ntwo", "  one\n\n  two"},
        Case{"SoftBreakJoinsLines", "one\ntwo", "  one two"},
        Case{"HardBreakKept", "one  \ntwo", "  one\n  two"},
        Case{"Headings", "# Title\n\n## Sub\n\n### Third", "  # Title\n\n  ## Sub\n\n  ### Third"},
        Case{"NestedTightLists", "- a\n- b\n  1. x\n  2. y", "  • a\n  • b\n    1. x\n    2. y"},
        Case{"LooseListKeepsBlankLines", "- a\n\n- b", "  • a\n\n  • b"},
        Case{"OrderedNumbersAlignRight", "9. a\n10. b", "   9. a\n  10. b"},
        Case{"ParenDelimiter", "1) a\n2) b", "  1) a\n  2) b"},
        Case{"TaskList", "- [x] done\n- [ ] todo", "  [✓] done\n  [ ] todo"},
        Case{"ListItemWrapsUnderItsText", "- alpha beta gamma delta",
             "  • alpha beta gamma\n    delta"},
        Case{"FencedCodeIsVerbatim", "```go\nfunc  main() {}\n\n}\n```",
             "    func  main() {}\n\n    }"},
        Case{"BlockQuote", "> quoted text that wraps", "  │ quoted text that\n  │ wraps"},
        Case{"LongCodeLineWrapsWithItsIndent", "```\n  abcdefghijklmnopqrstuvwxyz\n```",
             "      abcdefghijklmn\n      opqrstuvwxyz"},
        Case{"TableNarrowsItsWidestColumnToFit",
             "| name | description |\n|---|---|\n| x | a long description here |",
             "  name │ description\n  ─────┼────────────\n  x    │ a long\n       │ description\n"
             "       │ here"},
        Case{"Table", "| a | bb |\n|---|--:|\n| ccc | d |", "  a   │ bb\n  ────┼───\n  ccc │  d"},
        Case{"CentredColumn", "| x | y |\n|:-:|---|\n| abcde | z |",
             "    x   │ y\n  ──────┼──\n  abcde │ z"},
        Case{"LinkShowsAddress", "[site](https://x.io)", "  site https://x.io"},
        Case{"AutolinkShownOnce", "see https://y.io now", "  see https://y.io\n  now"},
        Case{"Image", "![a](b.png)", "  Image: a → b.png"},
        Case{"Rule", "a\n\n---\n\nb", "  a\n\n  --------\n\n  b"},
        Case{"WideCharactersTakeTwoCells", "你好世界你好世界你好 ok",
             "  你好世界你好世界你\n  好 ok"},
        Case{"CombiningMarksTakeNoCell",
             "e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81 abcdefghijkl",
             "  e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81"
             "e\xcc\x81 abcdefghijkl"},
        Case{"EmptyDocument", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkdownDark, StylesInlineElements) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("*a* **b** ~~c~~ `d`");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "  \x1b[3ma\x1b[0m \x1b[1mb\x1b[0m \x1b[9mc\x1b[0m "
            "\x1b[38;5;203;48;5;236m d \x1b[0m");
}

TEST(MarkdownDark, NestedEmphasisCombinesStyles) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("**bold *both***");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "  \x1b[1mbold \x1b[0m\x1b[1m\x1b[3mboth\x1b[0m");
}

TEST(MarkdownDark, HeadingsAreColoured) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("# T\n\n## S");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "  \x1b[1;38;5;228;48;5;63m T \x1b[0m\n\n"
            "  \x1b[1;38;5;39m## S\x1b[0m");
}

TEST(MarkdownStyles, LightDiffersFromDark) {
  auto dark = MarkdownRenderer::New("dark");
  auto light = MarkdownRenderer::New("light");
  ASSERT_TRUE(dark.has_value() && light.has_value());
  EXPECT_NE(*(*dark)->Render("## S"), *(*light)->Render("## S"));
}

TEST(MarkdownStyles, AutoIsAccepted) { EXPECT_TRUE(MarkdownRenderer::New("auto").has_value()); }

TEST(MarkdownStyles, UnknownStyleIsAnError) {
  auto r = MarkdownRenderer::New("solarized");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "markdown: unknown style \"solarized\"");
}

TEST(MarkdownStyles, AutoStyleFollowsTerminalBackground) {
  struct {
    const char* colorfgbg;
    const char* want;
  } cases[] = {{nullptr, "dark"},        {"", "dark"},    {"15;0", "dark"}, {"0;15", "light"},
               {"0;default;7", "light"}, {"7;8", "dark"}, {"junk", "dark"}, {"0;x", "dark"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AutoStyleName(c.colorfgbg), c.want) << (c.colorfgbg ? c.colorfgbg : "null");
  }
}

TEST(MarkdownRobustness, InvalidUtf8AndControlBytesDoNotBreakLayout) {
  MarkdownRenderer r(MarkdownStyle{}, 20);
  auto got = r.Render("a\xff\x01 b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "  a\xef\xbf\xbd b");
}

}  // namespace
}  // namespace mivo::tui

namespace mivo::tui {
namespace {

TEST(MarkdownRobustness, DeepNestingIsFlattenedInsteadOfExhaustingTheStack) {
  auto r = MarkdownRenderer::New("notty");
  ASSERT_TRUE(r.has_value());
  for (const char* marker : {"> ", "- ", "1. "}) {
    std::string md;
    for (int i = 0; i < 100000; ++i) md += marker;
    md += "deepest";
    auto got = (*r)->Render(md);
    ASSERT_TRUE(got.has_value()) << marker;
    EXPECT_NE(got->find("deepest"), std::string::npos) << marker;
  }
  std::string links;
  for (int i = 0; i < 20000; ++i) links += "[*";
  links += "core";
  auto got = (*r)->Render(links);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("core"), std::string::npos);
}

// An escape sequence cut short in the model's text took the first byte of the next character as
// its final byte, which left the rest of that character as invalid UTF-8 in the output.
TEST(MarkdownRobustness, CutEscapeSequenceKeepsTheNextCharacterWhole) {
  MarkdownRenderer r(MarkdownStyle{}, 20);
  for (const char* md : {"x\x1b[3\xe5\x85\xa8y", "x\x1b\xe5\x85\xa8y"}) {
    auto got = r.Render(md);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "  x\xe5\x85\xa8y") << md;
  }
}

// A wide character is wider than a column narrowed to one cell; the padding of such a cell went
// negative and building it threw, which ended the program.
TEST(MarkdownRobustness, WideCharacterInANarrowedColumnDoesNotEndTheProgram) {
  struct Case {
    const char* markdown;
    int width;
  };
  const Case cases[] = {
      {"| a | b |\n|---|---|\n| \xe5\x85\xa8 | x |", 4},
      {"| a | b |\n|--:|---|\n| \xe5\x85\xa8\xe5\x85\xa8 | x |", 5},
      {"| a | b |\n|:-:|---|\n| \xf0\x9f\x91\x8d | \xe5\x85\xa8 |", 3},
  };
  MarkdownRenderer r(MarkdownStyle{}, 80);
  for (const Case& c : cases) {
    auto got = r.Render(c.markdown, c.width);
    ASSERT_TRUE(got.has_value()) << c.markdown;
    EXPECT_NE(got->find("\xe5\x85\xa8"), std::string::npos) << c.markdown;
  }
}

TEST(MarkdownRobustness, ModeratelyNestedQuotesKeepTheirBars) {
  MarkdownRenderer r(MarkdownStyle{}, 40);
  auto got = r.Render("> > > deep");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "  │ │ │ deep");
}

}  // namespace
}  // namespace mivo::tui

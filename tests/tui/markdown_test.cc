#include "tui/markdown.h"

#include <gtest/gtest.h>

#include <random>

#include "core/sentinels.h"

namespace mivo::tui {
namespace {

struct Case {
  const char* name;
  const char* markdown;
  const char* want;
};

class PlainLayout : public ::testing::TestWithParam<Case> {};

TEST_P(PlainLayout, RendersExactly) {
  // An empty style writes no escapes, so the expected text is pure layout. The width of 20
  // includes the left margin of two: "  The quick brown" takes 17 cells, and " fox" would make 21.
  MarkdownRenderer r(MarkdownStyle{}, 20);
  auto got = r.Render(GetParam().markdown);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, PlainLayout,
    ::testing::Values(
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
        // Regression: code was broken mid-word and the rest indented, so a copy broke the code.
        // It is cut at the edge only, and a dim mark in the gutter shows the row goes on.
        Case{"LongCodeLineIsCutAtTheEdgeOnly", "```\n  abcdefghijklmnopqrstuvwxyz\n```",
             "      abcdefghijklmn\n  \x1b[2m↪\x1b[0m opqrstuvwxyz"},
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

// Regression: code lines were cut at the prose width (at most 80 cells) on any screen, so a long
// line broke into rows on a 200-column terminal. They are cut only at the code width, the edge.
TEST(MarkdownCodeWidth, RegressionCodeWasCutAtTheProseWidthOnAWideScreen) {
  const std::string code_line(150, 'x');
  const std::string md =
      "Some prose that is long enough to wrap at thirty cells.\n\n```\n" + code_line + "\n```";
  MarkdownRenderer r(MarkdownStyle{}, 80);
  struct WidthCase {
    int width, code_width;
    std::string want_code;
  };
  const std::string cut_at_100 =
      "    " + std::string(96, 'x') + "\n  \x1b[2m↪\x1b[0m " + std::string(54, 'x');
  for (const WidthCase& c :
       {WidthCase{30, 200, "    " + code_line}, WidthCase{80, 154, "    " + code_line},
        WidthCase{80, 100, cut_at_100}, WidthCase{30, 10, ""}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "/" << c.code_width);
    auto got = r.Render(md, c.width, c.code_width);
    ASSERT_TRUE(got.has_value());
    auto plain = r.Render(md, c.width);  // code at the prose width
    ASSERT_TRUE(plain.has_value());
    // Prose keeps its own width whatever the code's.
    EXPECT_EQ(got->substr(0, got->find("\n\n")), plain->substr(0, plain->find("\n\n")));
    if (c.want_code.empty()) {
      EXPECT_EQ(*got, *plain);  // a code width below the prose width is the prose width
    } else {
      EXPECT_EQ(got->substr(got->find("\n\n") + 2), c.want_code);
    }
  }
}

// The blocks kept for a streamed answer belong to one pair of widths.
TEST(MarkdownCodeWidth, KeptBlocksAreNotReusedForAnotherCodeWidth) {
  const std::string md = "```\n" + std::string(120, 'y') + "\n```\n\nafter\n\nmore";
  MarkdownRenderer streaming(MarkdownStyle{}, 80);
  ASSERT_TRUE(streaming.Render(md, 80, 200).has_value());
  MarkdownRenderer scratch(MarkdownStyle{}, 80);
  auto narrow = streaming.Render(md, 80, 90);
  auto fresh = scratch.Render(md, 80, 90);
  auto wide = streaming.Render(md, 80, 200);
  ASSERT_TRUE(narrow.has_value() && fresh.has_value() && wide.has_value());
  EXPECT_EQ(*narrow, *fresh);
  EXPECT_NE(*narrow, *wide);
}

TEST(MarkdownDark, StylesInlineElements) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("*a* **b** ~~c~~ `d`");
  ASSERT_TRUE(got.has_value());
  // Each styled run is opened and reset on its own, which leaves the spaces between them plain.
  // Inline code also gets a blank on either side inside its background.
  EXPECT_EQ(*got,
            "  \x1b[3ma\x1b[0m \x1b[1mb\x1b[0m \x1b[9mc\x1b[0m "
            "\x1b[38;5;203;48;5;236m d \x1b[0m");
}

TEST(MarkdownDark, NestedEmphasisCombinesStyles) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("**bold *both***");
  ASSERT_TRUE(got.has_value());
  // The reset clears every attribute, so the inner run has to open bold again before adding
  // italic.
  EXPECT_EQ(*got, "  \x1b[1mbold \x1b[0m\x1b[1m\x1b[3mboth\x1b[0m");
}

TEST(MarkdownDark, HeadingsAreColoured) {
  auto r = MarkdownRenderer::New("dark");
  ASSERT_TRUE(r.has_value());
  auto got = (*r)->Render("# T\n\n## S");
  ASSERT_TRUE(got.has_value());
  // The first level drops its "#" and is padded on a coloured background; the second keeps its
  // "##" and has a foreground colour only.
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
  // The text after the last semicolon decides: 7 and 15 give light, as in "0;default;7", while 0,
  // 8, a non-number or a missing value gives dark.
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
  // The invalid byte becomes U+FFFD, and the control byte disappears.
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
    // Flattening gives up the exact layout, so only the survival of the innermost text is checked.
    EXPECT_NE(got->find("deepest"), std::string::npos) << marker;
  }
  std::string links;
  // Inline nesting is tried apart from blocks: each "[*" opens a link and an emphasis that nothing
  // closes.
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
  // The first text is cut inside a parameter sequence, the second right after the escape byte;
  // both continue with one three-byte character.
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
    // In the tables above, margin and separator alone take five cells, so widths of 3 to 5 leave
    // the columns no room of their own.
    int width;
  };
  const Case cases[] = {
      {"| a | b |\n|---|---|\n| \xe5\x85\xa8 | x |", 4},
      {"| a | b |\n|--:|---|\n| \xe5\x85\xa8\xe5\x85\xa8 | x |", 5},
      {"| a | b |\n|:-:|---|\n| \xf0\x9f\x91\x8d | \xe5\x85\xa8 |", 3},
  };
  MarkdownRenderer r(MarkdownStyle{}, 80);
  for (const Case& c : cases) {
    // The width given here applies instead of the 80 the renderer was built with.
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

namespace mivo::tui {
namespace {

// An answer with every kind of block, and the places where later text changes what earlier text
// was: a paragraph that becomes a heading or gains a table, a list that becomes loose, a fence not
// yet closed, lazy continuation lines, line ends of every kind and characters of several bytes.
std::string MixedAnswer() {
  std::string md;
  for (int i = 0; i < 6; ++i) {
    // The number differs from part to part, so a heading or code block reused from the wrong part
    // shows up as a mismatch.
    std::string n = std::to_string(i);
    md += "# Part " + n + "\n\nSome **bold** and *emphasis* with `code " + n +
          "` that wraps over the width of the terminal, and an autolink https://example.com/" + n +
          " too.\nA lazy second line.\n\n";
    // Until the first dash arrives this line is an ordinary paragraph.
    md += "Setext heading " + n + "\n---------\n\n";
    // The blank line before the third item makes the whole list loose, which changes the spacing
    // of two items already rendered.
    md += "- item one\n- item two\n\n- item three makes it loose\n  continued\n\n";
    md += "1. first\n2. second\n   - nested ~~gone~~ kept\n\n";
    // Only the delimiter row shows that the line above it is a table header and not more of the
    // paragraph.
    md += "Before the table\n| name | value |\n|:---|---:|\n| α | 1 |\n| 日本語 | 22 |\n\n";
    md += "```cpp\nint main() {\r\n  return " + n + ";\n}\n```\n\n";
    md += "> quoted\n> - list in quote\n\n    indented code\n\n<div>\nhtml block\n</div>\n\n";
    // A prefix that ends in "\r" may hold a whole line end or half of "\r\n"; the final lone "\r"
    // ends the line before the next part's heading.
    md += "***\n\r\nLast paragraph é 🙂 with a hard  \nbreak.\r";
  }
  return md;
}

// Every growing prefix, rendered by one renderer as a stream would be, equals a render from
// scratch: the settled blocks it reuses are exactly those a full parse gives.
TEST(MarkdownStreaming, GrowingAnswerRendersAsFromScratch) {
  const std::string full = MixedAnswer();
  const std::string with_reference =
      full +
      "\n\nSee [the notes] and [two words].\n\n[two\nwords]: /two "
      "\"A title\"\n\nThen [the notes]: /notes\n\n[the notes]: /notes\n";
  const std::string other = "Another answer\n\n- a\n- b\n\n" + full.substr(0, 700);
  for (const char* style : {"notty", "dark"}) {
    auto streaming = MarkdownRenderer::New(style);
    ASSERT_TRUE(streaming.has_value());
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      size_t cut = 0, other_cut = 0;
      while (cut < with_reference.size()) {
        cut = std::min(with_reference.size(), cut + 1 + rng() % 97);
        // Another entry and another width in between, as the screen renders them.
        other_cut = std::min(other.size(), other_cut + rng() % 31);
        int width = rng() % 5 == 0 ? 40 : 80;
        for (std::string_view doc : {std::string_view(with_reference).substr(0, cut),
                                     std::string_view(other).substr(0, other_cut)}) {
          auto scratch = MarkdownRenderer::New(style);
          auto want = (*scratch)->Render(doc, width);
          auto got = (*streaming)->Render(doc, width);
          ASSERT_TRUE(want.has_value() && got.has_value());
          ASSERT_EQ(*got, *want) << style << " seed " << seed << " width " << width << " at "
                                 << doc.size() << ":\n"
                                 << doc;
        }
      }
    }
  }
}

// Every single byte added, over text where later lines change earlier ones the most: link
// reference definitions (one with its label over two lines), a table taking over a paragraph's
// end, a paragraph turned into a heading.
TEST(MarkdownStreaming, EachByteAddedRendersAsFromScratch) {
  // The definition of [the notes] stands inside a quote, yet it applies to the whole document and
  // turns the text in the second paragraph into a link.
  const std::string doc =
      "Intro\n\nSee [the notes] and [two words].\n\n[two\nwords]: /two \"A title\"\n\n"
      "Head\nrow | b\n--|--\n1 | 2\n\nTitle\n===\n\n> [the notes]: /notes\n\nEnd\r\n";
  auto streaming = MarkdownRenderer::New("notty");
  // The bound includes the full length, so the last two steps see the final line end first as a
  // lone "\r" and then as "\r\n".
  for (size_t cut = 1; cut <= doc.size(); ++cut) {
    std::string_view prefix = std::string_view(doc).substr(0, cut);
    auto scratch = MarkdownRenderer::New("notty");
    auto want = (*scratch)->Render(prefix);
    auto got = (*streaming)->Render(prefix);
    ASSERT_TRUE(want.has_value() && got.has_value());
    ASSERT_EQ(*got, *want) << "at " << cut << ":\n" << prefix;
  }
}

}  // namespace
}  // namespace mivo::tui

/*
 * Checks that a table header still being received is given a delimiter row of the right width,
 * while tables with rows, plain text, fenced code and empty input come back unchanged.
 */
#include "tui/streaming_table.h"

#include <gtest/gtest.h>

namespace mivo::tui {
namespace {

// Regression: a table showed raw pipes while it streamed.
TEST(StreamingTable, HeaderGetsAProvisionalDelimiterRow) {
  // Columns are counted by unescaped pipes: the escaped-pipe row has four pipes, but one belongs
  // to a cell, so two cells are wanted.
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"a header alone", "| a | b |", "| a | b |\n|---|---|\n"},
      {"after text", "Options:\n\n| a | b | c |\n", "Options:\n\n| a | b | c |\n|---|---|---|\n"},
      {"a delimiter cut short", "| a | b |\n|--", "| a | b |\n|---|---|\n"},
      {"an escaped pipe is no border", "| a \\| b | c |", "| a \\| b | c |\n|---|---|\n"},
      {"a table with rows stays", "| a |\n|---|\n| 1 |", "| a |\n|---|\n| 1 |"},
      {"no table", "plain text", "plain text"},
      {"inside a code block", "```\n| a | b |", "```\n| a | b |"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteStreamingTable(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace mivo::tui

/*
 * Checks that LineSplitter turns pieces of a stream into whole lines, wherever the pieces are cut,
 * and enforces a maximum line length. Feed hands each completed line to a callback and returns a
 * status; Finish delivers what is left at the end of the stream. Feeding goes on only while the
 * status is kContinue, the order that SplitAll follows.
 */
#include "net/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::net {
namespace {

using Status = LineSplitter::Status;

// Feeds the pieces in turn and returns the lines; last, if given, receives the final status,
// either from the Feed that ended the loop or from Finish.
std::vector<std::string> SplitAll(const std::vector<std::string>& pieces, Status* last = nullptr) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  Status status = Status::kContinue;
  for (const auto& p : pieces) {
    status = splitter.Feed(p, on_line);
    if (status != Status::kContinue) break;
  }
  // Finish is what delivers an unterminated last line: "a\nb" gives "a" from Feed and "b" from
  // here. After a stop or an error it is skipped.
  if (status == Status::kContinue) status = splitter.Finish(on_line);
  if (last) *last = status;
  return lines;
}

TEST(LineSplitterTest, SplitsLinesWhereverThePiecesEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  // In the crlf case the first piece ends in a carriage return that must not show up in the line,
  // although the newline that makes it part of a line end comes only with the next piece.
  const Case cases[] = {
      {"one piece", {"a\nbb\nccc\n"}, {"a", "bb", "ccc"}},
      {"cut inside lines", {"a", "b\nc", "c", "\n", "d\n"}, {"ab", "cc", "d"}},
      {"crlf cut between cr and lf", {"ab\r", "\ncd\r\n"}, {"ab", "cd"}},
      {"blank lines kept", {"\n\na\n\n"}, {"", "", "a", ""}},
      {"last line without terminator", {"a\nb"}, {"a", "b"}},
      {"empty stream", {}, {}},
      {"single bytes", {"x", "y", "\n", "z"}, {"xy", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAll(c.pieces), c.want) << c.name;
  }
}

// A tool call that writes a large file arrives as one line (and a completed Responses event
// repeats it): lines far beyond a megabyte pass; the limit is 64 MiB.
TEST(LineSplitterTest, LineOfExactlyTheLimitPassesOneByteMoreFails) {
  EXPECT_EQ(LineSplitter::kMaxLine, size_t{64} << 20);
  std::string buffer(LineSplitter::kMaxLine + 1, 'x');
  std::string_view max(buffer.data(), LineSplitter::kMaxLine);
  std::string_view over(buffer);
  Status status;
  // 1000 bytes and then the rest make a line of exactly kMaxLine; its newline does not count
  // towards the limit. The line "next" shows that the splitter carries on afterwards.
  auto lines = SplitAll({std::string(max.substr(0, 1000)), std::string(max.substr(1000)) + "\nnext\n"},
                        &status);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(status, Status::kContinue);
  lines.clear();

  // Too long whether it arrives in one piece, in pieces, or without a newline yet.
  for (const auto& pieces : std::vector<std::vector<std::string_view>>{
           {over, "\n"}, {over.substr(0, 10), over.substr(10), "\n"}, {max, "y"}}) {
    // In the third set the first piece just fits and the single "y" goes over, so the limit
    // applies to text still waiting for its newline.
    LineSplitter splitter;
    Status s = Status::kContinue;
    for (std::string_view p : pieces) {
      s = splitter.Feed(p, [](std::string_view) { return true; });
      if (s != Status::kContinue) break;
    }
    EXPECT_EQ(s, Status::kTooLong);
  }
}

// An owner may choose its own limit, larger (whole MCP messages) or smaller (log lines).
TEST(LineSplitterTest, OwnLimit) {
  for (size_t limit : {size_t{8}, LineSplitter::kMaxLine * 2}) {
    LineSplitter splitter(limit);
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    };
    std::string fits(limit, 'x');
    // For the limit 8 the pieces hold 3 and 5 bytes, which add up to a line that just fits.
    EXPECT_EQ(splitter.Feed(fits.substr(0, 3), on_line), Status::kContinue);
    EXPECT_EQ(splitter.Feed(fits.substr(3) + "\n", on_line), Status::kContinue);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), limit);
    // The same splitter is used again, so this also shows that the count starts afresh after a
    // finished line: 8 + 1 bytes fail on their own.
    EXPECT_EQ(splitter.Feed(fits + "y\n", on_line), Status::kTooLong) << limit;
  }
}

TEST(LineSplitterTest, StopsWhenTheCallbackSaysSo) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto status = splitter.Feed("a\nstop\nc\n", [&](std::string_view l) {
    lines.emplace_back(l);
    return l != "stop";
  });
  EXPECT_EQ(status, Status::kStopped);
  // The line that made the callback return false has been delivered; "c" was in the same piece and
  // is not.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace mivo::net

/*
 * Runs lines of a server-sent event stream through SSEDecoder and checks the events that come out.
 * Decode feeds a new decoder line by line and gathers each finished event as a pair of name and
 * data. A table then compares those pairs with the expected ones.
 */
#include "net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::net {
namespace {

std::vector<std::pair<std::string, std::string>> Decode(const std::vector<std::string>& lines) {
  SSEDecoder d;
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& l : lines) {
    // True means this line completed an event, so it is copied out before the next line goes in.
    if (d.Line(l)) events.emplace_back(d.event().event, d.event().data);
  }
  // An event still open when the input ends comes out here; {"data: end"} has no blank line to
  // close it.
  if (d.Finish()) events.emplace_back(d.event().event, d.event().data);
  return events;
}

TEST(SSEDecoderTest, Events) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Events want;
  };
  // One space after the colon is dropped, so "data:  c" gives " c". Each byte of a broken sequence
  // gets its own U+FFFD: \xe2\x82 gives two.
  const Case cases[] = {
      {"data only", {"data: {\"a\":1}", ""}, {{"", "{\"a\":1}"}}},
      {"named event", {"event: response.completed", "data: x", ""}, {{"response.completed", "x"}}},
      {"multi-line data", {"data: a", "data:b", "data:  c", ""}, {{"", "a\nb\n c"}}},
      {"comments and other fields",
       {": keep-alive", "id: 7", "retry: 10", "data: x", ""},
       {{"", "x"}}},
      {"blank lines between events",
       {"", "", "data: 1", "", "", "data: 2", ""},
       {{"", "1"}, {"", "2"}}},
      {"event name does not leak",
       {"event: e", "data: 1", "", "data: 2", ""},
       {{"e", "1"}, {"", "2"}}},
      {"event without data is dropped", {"event: ping", "", "data: 1", ""}, {{"", "1"}}},
      {"field without colon", {"data", ""}, {{"", ""}}},
      {"last event without blank line", {"data: end"}, {{"", "end"}}},
      {"error field", {"error: {\"message\":\"boom\"}", ""}, {{"error", "{\"message\":\"boom\"}"}}},
      {"invalid UTF-8 becomes U+FFFD",
       {"event: e\xff", "data: {\"a\":\"caf\xc3 \xe2\x82\"}", ""},
       {{"e\uFFFD", "{\"a\":\"caf\uFFFD \uFFFD\uFFFD\"}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.lines), c.want) << c.name;
}

}  // namespace
}  // namespace mivo::net

/*
 * Feeds single lines, already split and without their line ends, to the SSE decoder and compares
 * what comes out. Two table-driven tests use it: one checks which events are produced and with
 * which name and data, the other checks the state kept for resuming, the last id and the retry
 * delay. The first goes through a helper that gathers events, while the second drives the decoder
 * itself and reads its state after the last line.
 */
#include "net/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mivo::net {
namespace {

// Line returns true when a line completes an event, which is read at once, before the next line
// goes into the same decoder.
std::vector<std::pair<std::string, std::string>> Decode(const std::vector<std::string>& lines) {
  SSEDecoder d;
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& l : lines) {
    if (d.Line(l)) events.emplace_back(d.event().event, d.event().data);
  }
  // Picks up an event that no blank line ended: {"data: end"} gives its one pair here.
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
  // One space after the colon is dropped: "data:  c" keeps its second space. In the UTF-8 case a
  // lone \xc3 becomes one U+FFFD, the cut-off \xe2\x82 two.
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

// What a client needs to resume a stream: the last id, even from an event without data (a
// server's priming event), and the reconnection delay; malformed values leave the last good one.
TEST(SSEDecoderTest, LastEventIdAndRetryDelaySurviveEventsWithoutData) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string id;
    std::optional<int64_t> retry;
  };
  // The explicit length 6 keeps the NUL in the string, which a plain literal would end at.
  const Case cases[] = {
      {"none", {"data: x", ""}, "", std::nullopt},
      {"priming event", {"id: event-1", "retry: 500", "data: ", ""}, "event-1", 500},
      {"later id wins", {"id: a", "data: 1", "", "id: b", "data: 2", ""}, "b", std::nullopt},
      {"bad retry ignored", {"retry: 250", "", "retry: soon", "", "retry: -3", ""}, "", 250},
      {"id with NUL ignored", {"id: ok", "", std::string("id: b\0d", 6), ""}, "ok", std::nullopt},
  };
  for (const Case& c : cases) {
    SSEDecoder d;
    for (const std::string& l : c.lines) d.Line(l);
    EXPECT_EQ(d.last_event_id(), c.id) << c.name;
    EXPECT_EQ(d.retry_ms(), c.retry) << c.name;
  }
}

}  // namespace
}  // namespace mivo::net

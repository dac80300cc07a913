// A model server whose connection dies after N bytes of a realistic reply (text and a tool call),
// for N at, just before and just after every event boundary: the backend reports a clear error
// rather than a partial answer (so no half-received tool call is ever run), never sends the
// request again behind the caller's back, and the conversation goes on with the next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "conformance.h"

namespace mivo::ai {
namespace {

// Where the events of a reply end: after each line of an NDJSON stream, after each blank line of
// a server-sent-event stream.
std::vector<size_t> EventEnds(const std::string& body, bool sse) {
  std::string sep = sse ? "\n\n" : "\n";
  std::vector<size_t> ends;
  for (size_t pos = body.find(sep); pos != std::string::npos; pos = body.find(sep, pos + 1)) {
    ends.push_back(pos + sep.size());
  }
  return ends;
}

// Every length to cut the reply at: each event boundary and the bytes either side, below the
// whole length.
std::set<size_t> CutPoints(const std::string& body, bool sse) {
  std::set<size_t> points = {0};
  for (size_t end : EventEnds(body, sse)) {
    for (size_t n : {end - 1, end, end + 1}) {
      if (n < body.size()) points.insert(n);
    }
  }
  return points;
}

TEST(StreamCutTest, CutAtEveryEventBoundaryIsAnErrorAndTheNextRequestWorks) {
  for (const BackendKind& kind : BackendKinds()) {
    const std::string body = Fixture(kind.tool_turns[0]);
    const bool sse = kind.content_type == "text/event-stream";

    // What the backend makes of the whole reply.
    Outcome whole;
    {
      testing::FakeHttpServer server;
      ServeReplies(server, kind.path, {{200, body, ""}}, Cuts()[0], kind.content_type);
      DeltaRecorder rec;
      auto r = kind.make(server.URL(), kind.model)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      ASSERT_TRUE(r.has_value()) << kind.name << ": " << r.error().Text();
      ASSERT_FALSE(r->message.ToolCalls.empty()) << kind.name;
      whole = {rec.deltas, r->message.Content, Calls(r->message), r->stats, ""};
    }

    for (size_t n : CutPoints(body, sse)) {
      SCOPED_TRACE(::testing::Message()
                   << kind.name << " cut after " << n << " of " << body.size() << " bytes");
      testing::FakeHttpServer server;
      auto requests = std::make_shared<std::atomic<int>>(0);
      server.OnPost(kind.path, [&, requests](const httplib::Request&, httplib::Response& res) {
        if (requests->fetch_add(1) == 0) {
          testing::FakeHttpServer::StreamThenDrop(
              res, kind.content_type,
              testing::FakeHttpServer::SplitRandomly(body.substr(0, n), 64));
        } else {
          testing::FakeHttpServer::Stream(res, kind.content_type, {body});
        }
      });
      auto backend = kind.make(server.URL(), kind.model);
      DeltaRecorder rec;
      auto cut =
          backend->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      EXPECT_EQ(requests->load(), 1) << "a reply that began was sent again";
      // Every recorded reply ends with its closing event, so any cut loses part of it.
      ASSERT_FALSE(cut.has_value()) << "a cut reply was taken as complete";
      EXPECT_FALSE(cut.error().Text().empty());

      DeltaRecorder next_rec;
      auto next = backend->ChatStream(
          CancelCtx(),
          {{"user", "hi", {}, ""}, {"assistant", "", {}, ""}, {"user", "again", {}, ""}}, {},
          std::nullopt, next_rec.fn());
      ASSERT_TRUE(next.has_value()) << next.error().Text();
      EXPECT_EQ(next->message.Content, whole.content);
      EXPECT_EQ(Calls(next->message), whole.calls);
    }
  }
}

}  // namespace
}  // namespace mivo::ai

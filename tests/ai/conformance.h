// Support for the conformance tests: recorded replies of real model servers (files under
// testdata/), served whole and cut at random byte boundaries, one reply per request, and the
// check of what a backend made of them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conformance_backends.h"
#include "core/message.h"
#include "fixtures.h"
#include "support/fake_http_server.h"

namespace mivo::ai {

// The contents of testdata/<name>.
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(MIVO_AI_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a reply reaches the client: whole, or cut at pseudo-random byte boundaries.
struct Cut {
  const char* name;
  size_t pieces;  // about this many pieces; 0: the whole reply at once
  unsigned seed;
  std::chrono::milliseconds pause;  // between pieces, so that they arrive apart
};

inline const std::vector<Cut>& Cuts() {
  static const std::vector<Cut> cuts = {
      {"whole", 0, 0, std::chrono::milliseconds(0)},
      {"cut 1", 40, 1, std::chrono::milliseconds(1)},
      {"cut 2", 40, 2, std::chrono::milliseconds(1)},
      {"bytes", 2000, 3, std::chrono::milliseconds(0)},
  };
  return cuts;
}

struct Reply {
  int status = 200;
  std::string body;
  std::string retry_after;  // the "Retry-After" header of a refusal; none when empty
};

// Answers the n-th POST to `path` with replies[n] (the last one again after that); a 200 reply
// streams as cut by `cut`.
inline void ServeReplies(testing::FakeHttpServer& server, const std::string& path,
                         std::vector<Reply> replies, const Cut& cut,
                         const std::string& content_type) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  server.OnPost(path, [replies = std::move(replies), next, cut, content_type](
                          const httplib::Request&, httplib::Response& res) {
    const Reply& reply = replies[std::min(next->fetch_add(1), replies.size() - 1)];
    res.status = reply.status;
    if (reply.status != 200) {
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      res.set_content(reply.body, "application/json");
      return;
    }
    std::vector<std::string> pieces = {reply.body};
    if (cut.pieces > 0) {
      size_t max_piece = std::max<size_t>(2, 2 * reply.body.size() / cut.pieces);
      pieces = testing::FakeHttpServer::SplitRandomly(reply.body, max_piece, cut.seed);
    }
    testing::FakeHttpServer::Stream(res, content_type, std::move(pieces), cut.pause);
  });
}

using CallList = std::vector<std::pair<std::string, nlohmann::json>>;

// The calls of a message as (name, arguments).
inline CallList Calls(const Message& m) {
  CallList out;
  for (const auto& c : m.ToolCalls) out.emplace_back(c.Function.Name, c.Function.Arguments);
  return out;
}

// What a backend made of one reply.
struct Outcome {
  std::vector<Delta> deltas;  // every fragment passed on, an "error" one included
  std::string content;
  CallList calls;
  Stats stats;      // TotalDuration is measured locally and not compared
  std::string err;  // the whole error text; empty for success
};

struct ConformanceCase {
  const char* name;
  Reply reply;
  Outcome want;
};

inline void ExpectOutcome(const std::expected<ChatResult, Error>& r, const DeltaRecorder& rec,
                          const Outcome& want) {
  EXPECT_EQ(rec.deltas, want.deltas);
  if (!want.err.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), want.err);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->message.Role, "assistant");
  EXPECT_EQ(r->message.Content, want.content);
  EXPECT_EQ(Calls(r->message), want.calls);
  EXPECT_EQ(r->stats.PromptTokens, want.stats.PromptTokens);
  EXPECT_EQ(r->stats.CompletionTokens, want.stats.CompletionTokens);
  EXPECT_EQ(r->stats.TotalTokens, want.stats.TotalTokens);
  EXPECT_EQ(r->stats.CachedPromptTokens, want.stats.CachedPromptTokens);
  EXPECT_EQ(r->stats.ReasoningTokens, want.stats.ReasoningTokens);
}

// Serves each case's reply, whole and cut in every way of Cuts(), to a new backend of `kind`
// asked one question, and checks what the backend made of it.
inline void ExpectOutcomes(const BackendKind& kind, const std::vector<ConformanceCase>& cases) {
  for (const ConformanceCase& c : cases) {
    for (const Cut& cut : Cuts()) {
      SCOPED_TRACE(std::string(c.name) + ", " + cut.name);
      testing::FakeHttpServer server;
      ServeReplies(server, kind.path, {c.reply}, cut, kind.content_type);
      DeltaRecorder rec;
      auto r = kind.make(server.URL(), kind.model)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      ExpectOutcome(r, rec, c.want);
    }
  }
}

}  // namespace mivo::ai

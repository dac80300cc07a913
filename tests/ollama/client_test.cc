/*
 * Runs ChatStream against a local HTTP server and checks both ends of the exchange: the JSON body
 * that is sent, and what comes back as deltas, a final response or an error. ServeChat registers
 * the reply, Chat makes the call with a fixed two-message conversation, and a Recorder collects
 * the deltas; tests that need other messages, their own context or a dead server call ChatStream
 * directly. The reply has to be registered before the call. Failures are returned and also
 * delivered as a last delta of type "error", except for a cancellation after text has begun to
 * arrive.
 */
#include "ollama/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "net/line_splitter.h"
#include "support/fake_http_server.h"
#include "support/quick_retries.h"

namespace mivo::ollama {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

struct Delta {
  std::string type, text;
  bool operator==(const Delta&) const = default;
};

struct Recorder {
  std::vector<Delta> deltas;
  // The callback keeps a pointer to this Recorder, so the Recorder must stay in place and alive
  // until the chat call has returned. Deltas are appended in order of arrival, without a lock.
  OnDelta fn() {
    return [this](const std::string& t, const std::string& x) { deltas.push_back({t, x}); };
  }
};

// A server whose "/api/chat" streams `body` in small random pieces.
void ServeChat(FakeHttpServer& server, std::string body, int status = 200) {
  server.OnPost(".*", [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The piece limit grows with the body. The 14 bytes of {"done":true} and its newline give 14 /
    // 64 = 0, raised to 7, so even a tiny reply can be cut in mid-line; the body of the too-long
    // case, a little over 64 MiB, gives about 1 MiB and so avoids a huge number of pieces.
    size_t max_piece = std::max<size_t>(7, body.size() / 64);
    FakeHttpServer::Stream(res, "application/x-ndjson",
                           FakeHttpServer::SplitRandomly(body, max_piece),
                           std::chrono::milliseconds(status == 200 ? 1 : 0));
  });
}

// Sends a system and a user message to model "qwen" without tools. base_suffix is appended to the
// server's URL, so "/" makes a base that ends in a slash; think and num_ctx reach ChatStream as
// nullopt unless given.
std::expected<ChatResponse, Error> Chat(FakeHttpServer& server, Recorder& rec,
                                        std::optional<json> think = std::nullopt,
                                        const std::string& base_suffix = "",
                                        std::optional<int64_t> num_ctx = std::nullopt) {
  std::vector<Message> messages = {{"system", "be brief", {}, ""}, {"user", "hi", {}, ""}};
  return ChatStream(CancelCtx(), server.URL() + base_suffix, "qwen", messages, {}, think, rec.fn(),
                    num_ctx);
}

TEST(OllamaChatStreamTest, WritesTheRequestBodyExactly) {
  FakeHttpServer server;
  // The reply needs its "done" chunk even though it has no text: a stream that ends without one is
  // an error.
  ServeChat(server, "{\"message\":{\"role\":\"assistant\"},\"done\":true}\n");
  std::vector<Message> messages = {
      {"user", "list", {}, ""},
      {"assistant",
       "",
       {{"function", {0, "list_dir", json{{"path", "."}, {"depth", 2}}}},
        {"function", {1, "read_file", json::object()}}},
       ""},
      {"tool", "a b", {}, "list_dir"},
  };
  JSONSchema schema{"object", {"path"}, {{"path", {"string", "where"}}, {"all", {"boolean", ""}}}};
  std::vector<ToolDef> tools = {{"function", {"list_dir", "Lists.", schema}},
                                {"function", {"noargs", "", std::nullopt}}};
  // The callback is null here and the reply carries no text, so the test looks at the returned
  // result and the recorded request.
  auto r = ChatStream(CancelCtx(), server.URL(), "qwen", messages, tools, json(true), nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.path, "/api/chat");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Compared as one exact string, so key order and omitted fields count. Index 0 is left out while
  // index 1 is written; the assistant's empty content and the missing schema of noargs are left
  // out, yet its empty description is written, unlike that of the property "all". The arguments
  // were given as path, depth and come out as depth, path, because nlohmann::json sorts object
  // keys.
  EXPECT_EQ(
      req.body,
      R"({"model":"qwen","messages":[{"role":"user","content":"list"},)"
      R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"list_dir",)"
      R"("arguments":{"depth":2,"path":"."}}},{"type":"function","function":{"index":1,)"
      R"("name":"read_file","arguments":{}}}]},{"role":"tool","content":"a b","tool_name":"list_dir"}],)"
      R"("tools":[{"type":"function","function":{"name":"list_dir","description":"Lists.",)"
      R"("parameters":{"type":"object","required":["path"],"properties":{"all":{"type":"boolean"},)"
      R"("path":{"type":"string","description":"where"}}}}},{"type":"function","function":)"
      R"({"name":"noargs","description":""}}],"stream":true,"think":true})");
}

TEST(OllamaChatStreamTest, ThinkRule) {
  struct Case {
    std::optional<json> think;
    const char* want_tail;  // the end of the body
  };
  // An explicit false is sent just like no value: the key is missing. True and the string "high"
  // go out as given.
  const Case cases[] = {
      {std::nullopt, R"("stream":true})"},
      {json(false), R"("stream":true})"},
      {json(true), R"("stream":true,"think":true})"},
      {json("high"), R"("stream":true,"think":"high"})"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeChat(server, "{\"done\":true}\n");
    Recorder rec;
    ASSERT_TRUE(Chat(server, rec, c.think).has_value());
    // The closing brace in the expected tail matters: with it the match also proves that nothing
    // follows "stream" when think is left out.
    EXPECT_THAT(server.Requests().at(0).body, ::testing::EndsWith(c.want_tail));
  }
}

// Many installs default to a context of a few thousand tokens and cut the system prompt and the
// tool definitions; a context size asks for more. Without one, the body is exactly as before.
TEST(OllamaChatStreamTest, ContextSizeAskedFor) {
  struct Case {
    std::optional<int64_t> num_ctx;
    const char* want_tail;
  };
  // Without a size the whole "options" object is missing, not sent empty. With one it comes after
  // "think", which is why these tails start before that key.
  const Case cases[] = {
      {std::nullopt, R"("stream":true,"think":true})"},
      {8192, R"("stream":true,"think":true,"options":{"num_ctx":8192}})"},
      {32768, R"("stream":true,"think":true,"options":{"num_ctx":32768}})"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeChat(server, "{\"done\":true}\n");
    Recorder rec;
    // The empty base_suffix is passed just to reach num_ctx, the next parameter.
    ASSERT_TRUE(Chat(server, rec, json(true), "", c.num_ctx).has_value());
    EXPECT_THAT(server.Requests().at(0).body, ::testing::EndsWith(c.want_tail))
        << c.num_ctx.value_or(0);
  }
}

// Tool calls come in several chunks and the counters only with "done": all of them are kept.
TEST(OllamaChatStreamTest, ReadsOnUntilDoneCollectingToolCallsAndCounters) {
  // Mixes lines that must be passed over with real chunks: an empty line, one of spaces, the bare
  // word keep-alive, and a chunk that ends in \r\n. Text that isn't JSON is skipped here, while a
  // broken line that begins like an object is an error in FailuresAreReportedAndReturned. The last
  // line follows the done chunk, and its text must not reach the answer.
  std::string body =
      "{\"message\":{\"role\":\"assistant\",\"thinking\":\"hmm\"},\"done\":false}\n"
      "\n"
      "   \n"
      "keep-alive\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"Let me \"},\"done\":false}\r\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"look.\"},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"tool_calls\":[{\"function\":{\"name\":\"read_file\","
      "\"arguments\":{\"path\":\"a.go\"}}}]},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"tool_calls\":[{\"function\":{\"index\":1,\"name\":"
      "\"grep\",\"arguments\":{\"pattern\":\"x\"}}}]},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,\"done_reason\":"
      "\"stop\","
      "\"total_duration\":5000,\"load_duration\":10,\"prompt_eval_count\":120,"
      "\"prompt_eval_duration\":20,\"eval_count\":30,\"eval_duration\":40}\n"
      "{\"message\":{\"content\":\"after done\"}}\n";
  FakeHttpServer server;
  ServeChat(server, body);
  Recorder rec;
  auto r = Chat(server, rec);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Thinking is delivered as a delta but stays out of message.Content, which joins the two
  // assistant pieces into "Let me look.". The tool call chunks and the empty content of the done
  // chunk give no delta.
  EXPECT_EQ(
      rec.deltas,
      (std::vector<Delta>{{"thinking", "hmm"}, {"assistant", "Let me "}, {"assistant", "look."}}));
  EXPECT_EQ(r->message.Role, "assistant");
  EXPECT_EQ(r->message.Content, "Let me look.");
  // Stops the test on a wrong size, since the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(r->message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->message.ToolCalls[0].Function.Name, "read_file");
  EXPECT_EQ(r->message.ToolCalls[0].Function.Arguments, json({{"path", "a.go"}}));
  EXPECT_EQ(r->message.ToolCalls[1].Function.Name, "grep");
  EXPECT_EQ(r->message.ToolCalls[1].Function.Index, 1);
  EXPECT_EQ(r->stats.PromptEvalCount, 120);
  EXPECT_EQ(r->stats.EvalCount, 30);
  EXPECT_EQ(r->stats.TotalDuration, 5000);
  EXPECT_EQ(r->stats.LoadDuration, 10);
  EXPECT_EQ(r->stats.PromptEvalDuration, 20);
  EXPECT_EQ(r->stats.EvalDuration, 40);
}

TEST(OllamaChatStreamTest, StreamCutBeforeDoneIsAnErrorNotAnAnswer) {
  FakeHttpServer server;
  // Both chunks are complete JSON, so parsing has nothing to complain about; the error comes from
  // the stream ending before a chunk sets "done".
  ServeChat(server,
            "{\"message\":{\"role\":\"assistant\",\"content\":\"par\"}}\n"
            "{\"message\":{\"role\":\"assistant\",\"content\":\"tial\"}}");  // no final newline
  Recorder rec;
  auto r = Chat(server, rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read stream: reply ended before \"done\"");
  // The text was shown as it came; the failure is reported after it.
  ASSERT_FALSE(rec.deltas.empty());
  // The first delta and the type of the last are checked, so the test leaves open whether "tial",
  // the chunk without a newline, is delivered.
  EXPECT_EQ(rec.deltas.front().text, "par");
  EXPECT_EQ(rec.deltas.back().type, "error");
}

TEST(OllamaChatStreamTest, DoneReasonOfTheDoneChunkIsKept) {
  // A reply that ends with "length" is still a success, so a caller has to look at done_reason to
  // tell it from one that ends with "stop".
  for (const char* reason : {"stop", "length"}) {
    FakeHttpServer server;
    ServeChat(server, std::string("{\"message\":{\"role\":\"assistant\",\"content\":\"a\"}}\n") +
                          "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,"
                          "\"done_reason\":\"" +
                          reason + "\"}\n");
    Recorder rec;
    auto r = Chat(server, rec);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->done_reason, reason);
  }
}

TEST(OllamaChatStreamTest, FailuresAreReportedAndReturned) {
  // The run of letters alone is kMaxLine long, so the JSON around it takes the line over the
  // limit.
  std::string too_long =
      "{\"message\":{\"content\":\"" + std::string(net::LineSplitter::kMaxLine, 'a') + "\"}}\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the start of the error text
    bool reported;
  };
  // The first case sends a good chunk before the broken one, so its failure comes after text was
  // delivered. In the 500 case the leading spaces of the body are gone from the message; the 404
  // body is just white space, and the message starts with the status alone.
  const Case cases[] = {
      {"invalid chunk", "{\"message\":{\"content\":\"ok\"}}\n{\"message\": nope}\n", 200,
       "decode stream chunk: ", true},
      {"wrong field type", "{\"done\":\"yes\"}\n", 200,
       "decode stream chunk: field \"done\" is not a boolean", true},
      {"status with body", "  model is on fire\n", 500,
       "ollama API: status 500 Internal Server Error - model is on fire", true},
      {"status without body", " \n", 404, "ollama API: status 404 Not Found", true},
      {"line too long", too_long, 200, "read stream: line longer than 67108864 bytes", true},
      {"error line", "{\"error\":\"model runner crashed\"}\n", 200,
       "ollama API: model runner crashed", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeChat(server, c.body, c.status);
    Recorder rec;
    auto r = Chat(server, rec);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Matches the start, because "decode stream chunk: " is followed by details of the parse error
    // that the test does not fix.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want)) << c.name;
    ASSERT_FALSE(rec.deltas.empty()) << c.name;
    // The last delta must carry the same text as the returned error, so a user reading the stream
    // and the caller see one message.
    EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()})) << c.name;
  }
}

// A server that is not running is tried three more times, each retry announced as a debug
// notice, before the failure is reported.
TEST(OllamaChatStreamTest, ServerNotRunning) {
  // Has to live until ChatStream returns: the notices checked below expect each wait to be 1ms.
  testing::QuickRetries quick;
  std::string url;
  {
    // The inner block destroys the server while its URL is kept, so the call goes to an address
    // where nothing answers any more.
    FakeHttpServer gone;
    url = gone.URL();
  }
  Recorder rec;
  auto r = ChatStream(CancelCtx(), url, "m", {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
  ASSERT_FALSE(r.has_value());
  // The middle of the message, the cause of the failed connection, is matched by .* while the URL
  // and the closing hint are fixed.
  EXPECT_THAT(
      r.error().Text(),
      ::testing::MatchesRegex("ollama connection failed: POST \"" + url +
                              "/api/chat\": .* \\(is Ollama running\\? try: ollama serve\\)"));
  // Three retry notices and one final error make four. For i = 0 the notice must end in "; retry 1
  // of 3 in 1ms".
  ASSERT_EQ(rec.deltas.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.deltas[i].type, "debug");
    EXPECT_THAT(rec.deltas[i].text,
                ::testing::EndsWith("; retry " + std::to_string(i + 1) + " of 3 in 1ms"));
  }
  EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()}));
}

TEST(OllamaChatStreamTest, BaseWithTrailingSlashIsUsedUnchanged) {
  FakeHttpServer server;
  ServeChat(server, "{\"done\":true}\n");
  Recorder rec;
  ASSERT_TRUE(Chat(server, rec, std::nullopt, "/").has_value());
  // The base is joined to "/api/chat" as it stands, so a base ending in "/" gives two slashes.
  EXPECT_EQ(server.Requests().at(0).path, "//api/chat");
}

TEST(OllamaChatStreamTest, CancellationEndsAStalledStream) {
  // False cancels while the server has sent nothing, true after one chunk has been delivered; the
  // two differ in what the callback sees.
  for (bool mid_body : {false, true}) {
    FakeHttpServer server;
    server.OnPost(".*", [&](const httplib::Request&, httplib::Response& res) {
      if (mid_body) {
        server.StreamThenStall(res, "application/x-ndjson",
                               "{\"message\":{\"content\":\"started\"}}\n");
      } else {
        server.Stall();
      }
    });
    CancelCtx ctx = CancelCtx().WithCancel();
    std::promise<void> started;
    std::vector<Delta> deltas;
    // The call blocks until it is cancelled, so it runs on its own thread. The variables it
    // captures by reference are declared before the future, whose destructor waits for the thread,
    // so they outlive it.
    auto result = std::async(std::launch::async, [&] {
      return ChatStream(ctx, server.URL(), "m", {{"user", "hi", {}, ""}}, {}, std::nullopt,
                        [&](const std::string& t, const std::string& x) {
                          deltas.push_back({t, x});
                          // A promise can be set once and a second call throws, which holds here
                          // because the server sends a single content chunk.
                          if (t == "assistant") started.set_value();
                        });
    });
    if (mid_body) {
      started.get_future().wait();
    } else {
      // Waiting for the stall makes sure the request is under way; cancelling earlier would test a
      // call that had not reached the server.
      server.WaitUntilStalled();
    }
    ctx.Cancel();
    // Joins the result before deltas is read: the callback fills that vector on the other thread
    // without a lock.
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
    // Before the reply the failure is reported like any other; while it streams it is not.
    if (mid_body) {
      EXPECT_EQ(deltas, (std::vector<Delta>{{"assistant", "started"}}));
    } else {
      EXPECT_EQ(deltas, (std::vector<Delta>{{"error", "context canceled"}}));
    }
  }
}

}  // namespace
}  // namespace mivo::ollama

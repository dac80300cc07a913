/*
 * Checks the chat completions backend, from the conversion of a conversation to the result read
 * from a streamed reply. Network tests serve a canned event stream, run one ChatStream call and
 * compare three things: the request body, the deltas reported while reading, and the final message
 * with its counters. The deltas and the final result are checked apart because they can differ,
 * for example when reading stops at a chunk that was already reported. The failure tests fix both
 * the error text and whether it also reaches the caller as a delta.
 */
#include "ai/openai_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "fixtures.h"
#include "net/line_splitter.h"
#include "support/quick_retries.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

// Builds one streamed chunk with a single choice. The delta goes in as given, so a test can send
// text, call fragments, nulls or fields of its own; the id decides whether the chunk belongs to
// the answer being read.
json Chunk(const std::string& id, const json& delta, int index = 0) {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", index}, {"delta", delta}}})}};
}

// Messages carry no call ids, so the conversion makes them by counting: the two calls become
// call00000 and call00001, and the first and second tool message take them in that order. The tool
// name in a tool message plays no part and is not sent.
TEST(ChatCompletionMessagesTest, ConvertsRolesAndPairsCallsByPosition) {
  std::vector<Message> messages = {
      {"system", "one", {}, ""},
      {"user", "hi", {}, ""},
      {"system", "two", {}, ""},
      {"assistant",
       "",
       {{"function", {0, "read_file", {{"path", "a"}}}}, {"function", {1, "ls", nullptr}}},
       ""},
      {"tool", "A", {}, "read_file"},
      {"tool", "B", {}, "ls"},
      {"assistant", "done", {}, ""},
  };
  // Arguments travel as JSON text inside a string. The null arguments of the second call become an
  // empty string, not the text "null". Both system messages keep their place in the list.
  auto out = ToChatCompletionMessages(messages);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->dump(),
            R"([{"role":"system","content":"one"},{"role":"user","content":"hi"},)"
            R"({"role":"system","content":"two"},{"role":"assistant","content":"","tool_calls":)"
            R"([{"id":"call00000","type":"function","function":{"name":"read_file","arguments":)"
            R"("{\"path\":\"a\"}"}},{"id":"call00001","type":"function","function":{"name":"ls",)"
            R"("arguments":""}}]},{"role":"tool","content":"A","tool_call_id":"call00000"},)"
            R"({"role":"tool","content":"B","tool_call_id":"call00001"},)"
            R"({"role":"assistant","content":"done"}])");

  // With no call before it, a tool message has no id to take, and the whole conversion fails
  // instead of leaving the message out.
  auto orphan = ToChatCompletionMessages({{"user", "hi", {}, ""}, {"tool", "x", {}, ""}});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(),
            "openai chat: tool message without preceding assistant tool_calls");
  auto unknown = ToChatCompletionMessages({{"robot", "x", {}, ""}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "openai chat: unknown role \"robot\"");
}

TEST(ChatCompletionsBackendTest, RequestBodyFragmentsAndFinalUsageChunk) {
  FakeHttpServer server;
  json usage = {{"prompt_tokens", 50},
                {"completion_tokens", 7},
                {"total_tokens", 57},
                {"prompt_tokens_details", {{"cached_tokens", 32}}},
                {"completion_tokens_details", {{"reasoning_tokens", 3}}}};
  // The arguments of call 0 come in three pieces: an empty one, then {"pat, then tern":"x"}. They
  // are valid JSON only when joined, and the later pieces have neither id nor name, so the index
  // ties them to their call. The comment line at the start and the extra blank line must give no
  // event. The usage chunk has an empty choices list, which is no error once a choice has been
  // seen.
  std::string stream =
      ": OPENROUTER PROCESSING\n\n" + SSE(Chunk("c1", {{"role", "assistant"}, {"content", ""}})) +
      SSE(Chunk("c1", {{"content", "Let me "}})) + "\n" +
      SSE(Chunk("c1", {{"content", "check."}})) +
      SSE(Chunk("c1", {{"tool_calls",
                        json::array({{{"index", 0},
                                      {"id", "call_srv"},
                                      {"type", "function"},
                                      {"function", {{"name", "grep"}, {"arguments", ""}}}}})}})) +
      SSE(Chunk("c1", {{"tool_calls",
                        json::array({{{"index", 0}, {"function", {{"arguments", "{\"pat"}}}}})}})) +
      SSE(Chunk(
          "c1",
          {{"tool_calls",
            json::array({{{"index", 0}, {"function", {{"arguments", "tern\":\"x\"}"}}}}})}})) +
      SSE(Chunk("c1", {{"tool_calls",
                        json::array({{{"index", 1},
                                      {"id", "call_2"},
                                      {"function", {{"name", "ls"}, {"arguments", "[1]"}}}}})}})) +
      SSE({{"id", "c1"}, {"choices", json::array()}, {"usage", usage}}) + "data: [DONE]\n\n";
  ServeStream(server, "/v1/chat/completions", stream);

  JSONSchema schema{"object", {"pattern"}, {{"pattern", {"string", "regex"}}}};
  std::vector<ToolDef> tools = {ToolDef(ToolEffect::kReadOnly, {"grep", "Search.", schema}),
                                ToolDef(ToolEffect::kReadOnly, {"ls", "List.", std::nullopt})};
  DeltaRecorder rec;
  // Only a context made this way carries a session id; the header check below depends on it.
  auto ctx = NewContext(CancelCtx(), "/tmp");
  auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "qwen")
               ->ChatStream(ctx->GetContext(), {{"user", "find x", {}, ""}}, tools, true, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("X-Mivo-Session-Id"), ctx->SessionID());
  // Compared as text, so the order of the keys counts too. Think set to true becomes the high
  // effort, and the tool without a schema has no parameters key at all.
  EXPECT_EQ(req.body,
            R"({"model":"qwen","messages":[{"role":"user","content":"find x"}],"tools":)"
            R"([{"type":"function","function":{"name":"grep","description":"Search.","parameters":)"
            R"({"type":"object","required":["pattern"],"properties":{"pattern":{"type":"string",)"
            R"("description":"regex"}}}}},{"type":"function","function":{"name":"ls",)"
            R"("description":"List."}}],"reasoning_effort":"high","stream":true,)"
            R"("stream_options":{"include_usage":true}})");

  // Two deltas for seven chunks with a choice: the empty content at the start and the call
  // fragments report nothing.
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"assistant", "Let me "}, {"assistant", "check."}}));
  EXPECT_EQ(r->message.Role, "assistant");
  EXPECT_EQ(r->message.Content, "Let me check.");
  ASSERT_EQ(r->message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->message.ToolCalls[0].Function.Name, "grep");
  EXPECT_EQ(r->message.ToolCalls[0].Function.Arguments, json({{"pattern", "x"}}));
  EXPECT_EQ(r->message.ToolCalls[1].Function.Name, "ls");
  EXPECT_EQ(r->message.ToolCalls[1].Function.Index, 1);
  EXPECT_EQ(r->message.ToolCalls[1].Function.Arguments, json::object());  // "[1]" is no object
  EXPECT_EQ(r->stats.PromptTokens, 50);
  EXPECT_EQ(r->stats.CompletionTokens, 7);
  EXPECT_EQ(r->stats.TotalTokens, 57);
  EXPECT_EQ(r->stats.CachedPromptTokens, 32);
  EXPECT_EQ(r->stats.ReasoningTokens, 3);
  // The stream holds no duration, so this value is measured on the client's side.
  EXPECT_GT(r->stats.TotalDuration, 0);
}

TEST(ChatCompletionsBackendTest, ThinkFalseSendsNoEffortAndReasoningDeltasShowAsThinking) {
  FakeHttpServer server;
  // One delta holds both kinds of text. They are reported separately, thinking first, and only the
  // content goes into the message.
  ServeStream(
      server, "/v1/chat/completions",
      SSE(Chunk("c", {{"reasoning_content", "hmm"}, {"content", "ok"}})) + "data: [DONE]\n\n");
  DeltaRecorder rec;
  auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, false, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto body = json::parse(server.Requests().at(0).body);
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(server.Requests().at(0).HasHeader("X-Mivo-Session-Id"));
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"thinking", "hmm"}, {"assistant", "ok"}}));
  EXPECT_EQ(r->message.Content, "ok");
  // Without a usage chunk the counters stay 0, and the call still succeeds.
  EXPECT_EQ(r->stats.TotalTokens, 0);
}

// Newer vLLM and OpenRouter name the field "reasoning"; a server in transition sends both names
// with the same text, which shows once.
TEST(ChatCompletionsBackendTest, ReasoningUnderEitherNameShowsOnce) {
  FakeHttpServer server;
  // Null counts as absent: a null content or reasoning gives no delta. The last chunk adds an
  // empty call list and an unknown field, neither of which may disturb the reasoning beside it.
  ServeStream(server, "/v1/chat/completions",
              SSE(Chunk("c", {{"reasoning", "Plan."}, {"content", nullptr}})) +
                  SSE(Chunk("c", {{"reasoning_content", "Both."}, {"reasoning", "Both."}})) +
                  SSE(Chunk("c", {{"reasoning", nullptr}, {"content", "Done."}})) +
                  SSE(Chunk("c", {{"reasoning_content", "Slow"},
                                  {"tool_calls", json::array()},
                                  {"extra", {{"x", 1}}}})) +
                  "data: [DONE]\n\n");
  DeltaRecorder rec;
  auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, true, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"thinking", "Plan."},
                                            {"thinking", "Both."},
                                            {"assistant", "Done."},
                                            {"thinking", "Slow"}}));
  EXPECT_EQ(r->message.Content, "Done.");
}

TEST(ChatCompletionsBackendTest, AChunkOfAnotherCompletionEndsReading) {
  FakeHttpServer server;
  // An empty id counts as the same completion, so " two" is still added. Id b ends the reading, so
  // " three" stays out of the message and the later chunk of id a is not read. No [DONE] follows,
  // yet the result is a success, unlike the empty stream among the failures below.
  ServeStream(server, "/v1/chat/completions",
              SSE(Chunk("a", {{"content", "one"}})) + SSE(Chunk("", {{"content", " two"}})) +
                  SSE(Chunk("b", {{"content", " three"}})) +
                  SSE(Chunk("a", {{"content", " four"}})));
  DeltaRecorder rec;
  auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->message.Content, "one two");
  // The foreign chunk's text was reported before it was found foreign.
  EXPECT_EQ(rec.deltas.back(), (Delta{"assistant", " three"}));
}

TEST(ChatCompletionsBackendTest, Failures) {
  struct Case {
    const char* name;
    std::string stream;
    int status;
    // Compared as a prefix, because a parser's own words may follow. URL is a placeholder for the
    // server's address, which is known only once the server runs.
    std::string want;
    // True wants the last delta to be an error with the text of the returned one; false wants no
    // delta at all.
    bool reported;
  };
  // The huge index is 1 << 30, or 1073741824, and must be refused before it can set the size of
  // anything. The long line holds 67108864 letters plus its quotes, just enough to pass the limit
  // named in the message. An error without a message shows its own JSON instead, so {"code":503}
  // is not lost.
  const Case cases[] = {
      {"no choices", SSE({{"id", "x"}, {"choices", json::array()}}) + "data: [DONE]\n\n", 200,
       "openai chat: no choices in response", false},
      {"empty stream", "", 200, "openai chat: stream ended before the answer was complete", true},
      {"garbage chunk", "data: {\"id\":\n\n", 200, "decode stream event: ", true},
      {"error chunk", SSE({{"error", {{"message", "overloaded"}}}}), 200,
       "received error while streaming: overloaded", true},
      {"llama.cpp error field",
       SSE(Chunk("x", {{"content", "a"}})) +
           "error: {\"code\":500,\"message\":\"context full\",\"type\":\"server_error\"}\n\n",
       200, "received error while streaming: context full", true},
      {"error without a message", SSE({{"error", {{"code", 503}}}}), 200,
       "received error while streaming: {\"code\":503}", true},
      {"huge index", SSE(Chunk("x", {{"content", "a"}}, 1 << 30)), 200,
       "decode stream event: choice index out of range", true},
      {"line too long", "data: \"" + std::string(net::LineSplitter::kMaxLine, 'a') + "\"\n\n", 200,
       "POST \"URL/v1/chat/completions\": read stream: line longer than 67108864 bytes", true},
      {"status", R"({"error":{"message":"no such model"}})", 404,
       "POST \"URL/v1/chat/completions\": 404 Not Found: no such model", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    // The status goes with the body, so the 404 case serves plain JSON where the others serve
    // events.
    ServeStream(server, "/v1/chat/completions", c.stream, c.status);
    DeltaRecorder rec;
    auto r = NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = c.want;
    // Puts the address in place of the three letters; cases without the placeholder stay as they
    // are.
    if (auto pos = want.find("URL"); pos != std::string::npos) want.replace(pos, 3, server.URL());
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(want)) << c.name;
    if (c.reported) {
      ASSERT_FALSE(rec.deltas.empty()) << c.name;
      EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()})) << c.name;
    } else {
      EXPECT_TRUE(rec.deltas.empty()) << c.name;
    }
  }
}

// A server that is not running is tried three more times, each retry announced as a debug
// notice, before the failure is reported.
TEST(ChatCompletionsBackendTest, ServerNotRunning) {
  // Has to be in place before the call, since a refused connection goes through the retries.
  testing::QuickRetries quick;
  std::string url = NotRunningURL();
  DeltaRecorder rec;
  auto r = NewOpenAIChatCompletionsBackend(url + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(),
              ::testing::StartsWith("POST \"" + url + "/v1/chat/completions\": "));
  // Three notices and one final error make four: the error is reported once, after the last try,
  // and not for each try.
  ASSERT_EQ(rec.deltas.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rec.deltas[i].type, "debug");
  EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()}));
}

}  // namespace
}  // namespace mivo::ai

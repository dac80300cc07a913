/*
 * Checks the backend for the Responses API, from conversion of the conversation to the streamed
 * result, its failures, cancellation and logging. Text deltas reach the caller while the stream is
 * read, but the tool calls and counters come from the response.completed event at its end, and a
 * stream without that event is a failure. Small helpers build messages, calls and that closing
 * event. The tests then run one ChatStream call against a fake server and compare the request, the
 * deltas and the returned message or error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "ai/openai.h"
#include "core/context.h"
#include "core/log.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

Message Assistant(std::string content, std::vector<ToolCall> calls = {}) {
  return Message{"assistant", std::move(content), std::move(calls), ""};
}
// Sets the index to 0 for each call, so two calls built here and put in one message share an index
// and can be told apart only by position.
ToolCall Call(std::string name, json args) {
  return ToolCall{"function", {0, std::move(name), std::move(args)}};
}

// Builds the event that ends a successful stream. The defaults give an empty usage, and an empty
// output list is a valid answer too, so tests that care only about the request can use it as the
// shortest success.
std::string Completed(const json& output, const json& usage = json::object()) {
  return SSE({{"type", "response.completed"},
              {"response", {{"id", "resp_1"}, {"output", output}, {"usage", usage}}}},
             "response.completed");
}

// The system message at the start becomes the instructions and leaves the item list, while the
// later one stays in place as an ordinary item. Results are matched to calls by order, so "content
// of a" gets call00000 and "a b" gets call00001.
TEST(ResponsesInputTest, PairsToolResultsWithCallsByPosition) {
  std::vector<Message> messages = {
      {"system", "be brief", {}, ""},
      {"user", "look", {}, ""},
      Assistant("", {Call("read_file", {{"path", "a"}, {"limit", 3}}),
                     ToolCall{"function", {1, "list_dir", nullptr}}}),
      {"tool", "content of a", {}, "read_file"},
      {"tool", "a b", {}, "list_dir"},
      {"system", "reminder", {}, ""},
  };
  auto in = ToResponseInput(messages);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_EQ(in->instructions, "be brief");
  // One assistant message becomes three items: a message, kept even though its text is empty, and
  // one item for each call. The arguments show limit before path because the JSON library sorts
  // object keys, and null arguments become an empty string.
  EXPECT_EQ(
      in->items.dump(),
      R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"look"}]},)"
      R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":)"
      R"([{"type":"output_text","text":"","annotations":[]}]},)"
      R"({"type":"function_call","call_id":"call00000","name":"read_file","arguments":"{\"limit\":3,\"path\":\"a\"}"},)"
      R"({"type":"function_call","call_id":"call00001","name":"list_dir","arguments":""},)"
      R"({"type":"function_call_output","call_id":"call00000","output":"content of a"},)"
      R"({"type":"function_call_output","call_id":"call00001","output":"a b"},)"
      R"({"type":"message","role":"system","content":[{"type":"input_text","text":"reminder"}]}])");
}

TEST(ResponsesInputTest, RejectsToolMessagesWithoutOpenCallsAndUnknownRoles) {
  struct Case {
    std::vector<Message> messages;
    std::string want;
  };
  // The second case has two calls and three results: the first two use up the open calls, and the
  // third has none left to answer. An unknown role is refused by name instead of being sent as
  // some other role.
  const Case cases[] = {
      {{{"user", "hi", {}, ""}, {"tool", "x", {}, "t"}},
       "openai responses: tool message without preceding assistant tool_calls"},
      {{Assistant("", {Call("a", json::object()), Call("b", json::object())}),
        {"tool", "1", {}, ""},
        {"tool", "2", {}, ""},
        {"tool", "3", {}, ""}},
       "openai responses: tool message without preceding assistant tool_calls"},
      {{{"developer", "x", {}, ""}}, "openai responses: unknown role \"developer\""},
  };
  for (const auto& c : cases) {
    auto in = ToResponseInput(c.messages);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().Text(), c.want);
  }
}

TEST(ResponsesBackendTest, RequestBodyAndStreamedResult) {
  FakeHttpServer server;
  // The created event, the ping comment and the empty text delta must report nothing. The output
  // mixes in a reasoning item and a refusal, whose "no" must not end up between "Hel" and "lo".
  // The last call has arguments that are not JSON, to show that one bad call does not fail the
  // answer.
  std::string stream =
      SSE({{"type", "response.created"}}, "response.created") + ": ping\n\n" +
      SSE({{"type", "response.reasoning_text.delta"}, {"delta", "think"}}) +
      SSE({{"type", "response.output_text.delta"}, {"delta", "Hel"}}) +
      SSE({{"type", "response.output_text.delta"}, {"delta", ""}}) +
      SSE({{"type", "response.output_text.delta"}, {"delta", "lo"}}) +
      SSE({{"type", "response.reasoning_summary_text.delta"}, {"delta", "summary"}}) +
      Completed(
          json::array({{{"type", "reasoning"}, {"id", "rs_1"}},
                       {{"type", "message"},
                        {"content", json::array({{{"type", "output_text"}, {"text", "Hel"}},
                                                 {{"type", "refusal"}, {"refusal", "no"}},
                                                 {{"type", "output_text"}, {"text", "lo"}}})}},
                       {{"type", "function_call"},
                        {"call_id", "srv_9"},
                        {"name", "grep"},
                        {"arguments", "{\"pattern\":\"x\"}"}},
                       {{"type", "function_call"}, {"name", "bad"}, {"arguments", "{not json"}}}),
          {{"input_tokens", 100},
           {"output_tokens", 20},
           {"total_tokens", 120},
           {"input_tokens_details", {{"cached_tokens", 64}}},
           {"output_tokens_details", {{"reasoning_tokens", 5}}}}) +
      "data: [DONE]\n\n";
  ServeStream(server, "/v1/responses", stream);

  JSONSchema schema{
      "object", {"pattern"}, {{"pattern", {"string", "regex"}}, {"path", {"string", ""}}}};
  std::vector<ToolDef> tools = {
      ToolDef(ToolEffect::kReadOnly, {"grep", "Search.", schema}),
      ToolDef(ToolEffect::kReadOnly, {"noargs", "No args.", std::nullopt})};
  DeltaRecorder rec;
  auto backend = NewOpenAIBackend(server.URL() + "/v1/", "gpt-x");
  auto ctx = NewContext(CancelCtx(), "/tmp");
  auto r =
      backend->ChatStream(ctx->GetContext(), {{"system", "sys", {}, ""}, {"user", "hi", {}, ""}},
                          tools, true, rec.fn());
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("X-Mivo-Session-Id"), ctx->SessionID());
  // Compared as text, so key order matters. The properties come out by name, path before pattern,
  // although the schema lists them the other way round. A tool without a schema sends empty
  // parameters here, where the chat completions request leaves the key out.
  EXPECT_EQ(
      req.body,
      R"({"model":"gpt-x","instructions":"sys","input":[{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"hi"}]}],"tools":[{"type":"function","name":"grep",)"
      R"("description":"Search.","parameters":{"type":"object","required":["pattern"],"properties":)"
      R"({"path":{"type":"string","description":""},"pattern":{"type":"string","description":"regex"}}},)"
      R"("strict":false},{"type":"function","name":"noargs","description":"No args.","parameters":{},)"
      R"("strict":false}],"reasoning":{"effort":"high","summary":"auto"},)"
      R"("include":["reasoning.encrypted_content"],"store":false,"stream":true})");

  // Reasoning text and reasoning summary both show as thinking, in the order in which they
  // arrived.
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"thinking", "think"},
                                            {"assistant", "Hel"},
                                            {"assistant", "lo"},
                                            {"thinking", "summary"}}));
  EXPECT_EQ(r->message.Role, "assistant");
  EXPECT_EQ(r->message.Content, "Hello");
  ASSERT_EQ(r->message.ToolCalls.size(), 2u);
  EXPECT_EQ(r->message.ToolCalls[0].Function.Name, "grep");
  // Calls are numbered among themselves: the reasoning and message items before them do not count,
  // so this one is 0 and not 2.
  EXPECT_EQ(r->message.ToolCalls[0].Function.Index, 0);
  EXPECT_EQ(r->message.ToolCalls[0].Function.Arguments, json({{"pattern", "x"}}));
  EXPECT_EQ(r->message.ToolCalls[1].Function.Index, 1);
  // Arguments that cannot be parsed become an empty object, and the call keeps its name and place.
  EXPECT_EQ(r->message.ToolCalls[1].Function.Arguments, json::object());
  EXPECT_EQ(r->stats.PromptTokens, 100);
  EXPECT_EQ(r->stats.CompletionTokens, 20);
  EXPECT_EQ(r->stats.TotalTokens, 120);
  EXPECT_EQ(r->stats.CachedPromptTokens, 64);
  EXPECT_EQ(r->stats.ReasoningTokens, 5);
  // The usage holds no duration, so the time is measured locally.
  EXPECT_GT(r->stats.TotalDuration, 0);
}

TEST(ResponsesBackendTest, ThinkAbsentOrFalseSendsNoReasoningAndNoToolsKey) {
  // An absent value and false must lead to the same request; only true asks for reasoning.
  for (std::optional<bool> think : {std::optional<bool>(), std::optional<bool>(false)}) {
    FakeHttpServer server;
    // An answer without any output item still counts as a success.
    ServeStream(server, "/v1/responses", Completed(json::array()));
    auto r = NewOpenAIBackend(server.URL() + "/v1/", "m")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, think, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto body = json::parse(server.Requests().at(0).body);
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("instructions"));
    EXPECT_FALSE(server.Requests().at(0).HasHeader("X-Mivo-Session-Id"));
  }
}

TEST(ResponsesBackendTest, ZeroUsageGivesZeroCountersButLocalDuration) {
  FakeHttpServer server;
  // The details claim 9 cached tokens while all main counters are 0; the cached count is then not
  // taken over.
  ServeStream(server, "/v1/responses",
              Completed(json::array(), {{"input_tokens", 0},
                                        {"output_tokens", 0},
                                        {"total_tokens", 0},
                                        {"input_tokens_details", {{"cached_tokens", 9}}}}));
  auto r = NewOpenAIBackend(server.URL() + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stats.CachedPromptTokens, 0);
  EXPECT_EQ(r->stats.PromptTokens, 0);
  EXPECT_GT(r->stats.TotalDuration, 0);
}

TEST(ResponsesBackendTest, Failures) {
  struct Case {
    const char* name;
    std::string stream;
    int status;
    std::string want;  // error text; "POST" means: starts with POST "<url>"
    // Whether the last delta has the type error. Streams that end as failed or incomplete return
    // an error without such a delta.
    bool reported;
  };
  // The first case goes on with a completed event after the error, which must not turn the failure
  // into a success. Errors come in three shapes: a message at the top level, an error object
  // inside an error event, and an error object with no type. For failed and incomplete responses
  // the server's own message or reason is used when there is one, and a general text otherwise.
  const Case cases[] = {
      {"error event",
       SSE({{"type", "response.output_text.delta"}, {"delta", "a"}}) +
           SSE({{"type", "error"}, {"code", "rate_limit"}, {"message", "slow down"}}, "error") +
           Completed(json::array()),
       200, "openai responses: slow down", true},
      {"failed response", SSE({{"type", "response.failed"}, {"response", {{"status", "failed"}}}}),
       200, "openai responses: stream ended without response.completed: response failed", false},
      {"failed response with the server's message",
       SSE({{"type", "response.failed"},
            {"response",
             {{"status", "failed"},
              {"error", {{"code", "server_error"}, {"message", "The model failed to respond."}}}}}},
           "response.failed"),
       200,
       "openai responses: stream ended without response.completed: The model failed to respond.",
       false},
      {"incomplete response", SSE({{"type", "response.incomplete"}}) + "data: [DONE]\n\n", 200,
       "openai responses: stream ended without response.completed: response incomplete", false},
      {"incomplete response with its reason",
       SSE({{"type", "response.incomplete"},
            {"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}}),
       200,
       "openai responses: stream ended without response.completed: response incomplete: "
       "content_filter",
       false},
      {"error event with an error object",
       SSE({{"type", "error"},
            {"error", {{"type", "server_error"}, {"message", "upstream overloaded"}}}},
           "error"),
       200, "openai responses: upstream overloaded", true},
      {"type-less error chunk",
       SSE({{"error", {{"code", 500}, {"message", "failed to decode"}, {"type", "server_error"}}}}),
       200, "openai responses: failed to decode", true},
      {"garbage event", "data: {\"type\":\"response.output_text.delta\",\n\n", 200,
       "decode stream event: ", true},
      {"status", R"({"error":{"message":"bad model"}})", 400, "POST", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    ServeStream(server, "/v1/responses", c.stream, c.status);
    DeltaRecorder rec;
    auto r = NewOpenAIBackend(server.URL() + "/v1/", "m")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want == "POST") {
      EXPECT_EQ(r.error().Text(),
                "POST \"" + server.URL() + "/v1/responses\": 400 Bad Request: bad model")
          << c.name;
    } else {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want)) << c.name;
    }
    // The emptiness test comes first because back() on an empty vector is undefined.
    bool reported = !rec.deltas.empty() && rec.deltas.back().type == "error";
    EXPECT_EQ(reported, c.reported) << c.name;
    // The text of the delta is compared only for errors without this prefix, such as decoding and
    // HTTP status errors; for the others only the type is checked.
    if (c.reported && !c.want.starts_with("openai responses: ")) {
      EXPECT_EQ(rec.deltas.back().text, r.error().Text()) << c.name;
    }
  }
}

TEST(ResponsesBackendTest, ConversionErrorsComeBeforeAnyRequest) {
  FakeHttpServer server;
  // The server would answer with success, so the failure can come only from the conversion. The
  // tool message has no call before it, and the caller learns of this through the return value
  // alone.
  ServeStream(server, "/v1/responses", Completed(json::array()));
  DeltaRecorder rec;
  auto r = NewOpenAIBackend(server.URL() + "/v1/", "m")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}, {"tool", "x", {}, ""}}, {},
                            std::nullopt, rec.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(rec.deltas.empty());
}

TEST(ResponsesBackendTest, CancellationOfAStalledStreamIsReportedAndReturned) {
  FakeHttpServer server;
  // Sends one piece of text and then keeps the connection open, so the client is in the middle of
  // reading when the cancel comes.
  server.OnPost(".*", [&](const httplib::Request&, httplib::Response& res) {
    server.StreamThenStall(res, "text/event-stream",
                           SSE({{"type", "response.output_text.delta"}, {"delta", "partial"}}));
  });
  CancelCtx ctx = CancelCtx().WithCancel();
  // Tells the main thread that the first text has arrived. A promise can be set only once, which
  // fits because the stream holds a single assistant delta.
  std::promise<void> started;
  // Filled on the other thread and read here only after result.get(), which orders the two, so no
  // lock is needed.
  std::vector<Delta> deltas;
  auto result = std::async(std::launch::async, [&] {
    return NewOpenAIBackend(server.URL() + "/v1/", "m")
        ->ChatStream(ctx, {{"user", "hi", {}, ""}}, {}, std::nullopt,
                     [&](const std::string& t, const std::string& x) {
                       deltas.push_back({t, x});
                       if (t == "assistant") started.set_value();
                     });
  });
  // Without this wait the cancel could come before the stream began, and "partial" would be
  // missing from the deltas.
  started.get_future().wait();
  ctx.Cancel();
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // Text already reported stays, and the cancellation follows it as an error delta besides being
  // returned.
  EXPECT_EQ(deltas, (std::vector<Delta>{{"assistant", "partial"}, {"error", "context canceled"}}));
}

TEST(ResponsesBackendTest, LogsTheMessagesButNeverTheCredentials) {
  FakeHttpServer server;
  ServeStream(server, "/v1/responses", Completed(json::array()));
  testing::TempDir dir;
  // A false result means that the log was opened, as the returned value converts to true on an
  // error.
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  auto r = NewOpenAIBackend(server.URL() + "/v1/", "m", {.api_key = "sk-log-secret"})
               ->ChatStream(CancelCtx(), {{"user", "what is in main.go", {}, ""}}, {}, std::nullopt,
                            nullptr);
  // Closes the log before it is read, and also before the check of the result, so that a failed
  // call does not leave it open for later tests.
  CloseLog();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Shows that the key was really in use; otherwise its absence from the log would prove nothing.
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Bearer sk-log-secret");
  std::string log = dir.Read("mivo.log");
  EXPECT_THAT(log, ::testing::HasSubstr("OpenAI Responses API ChatStream:\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("what is in main.go"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("sk-log-secret")));
}

}  // namespace
}  // namespace mivo::ai

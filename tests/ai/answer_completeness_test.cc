// Which replies count as whole answers: a stream cut before its end is a failure, an answer cut
// at the output limit says so, tool arguments that are not JSON say why, usage is counted once,
// and a server that does not stream is still understood.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "fixtures.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

// Builds one streamed chunk with a single choice. The default finish_reason stays in the chunk as
// a JSON null, which marks an answer still going on. Passing {} for `delta` gives a null as well,
// not an empty object.
json CompletionChunk(const json& delta, const json& finish_reason = nullptr,
                     const json& usage = nullptr) {
  json chunk = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices",
       json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  // Without usage the key is left out altogether and not sent as null.
  if (!usage.is_null()) chunk["usage"] = usage;
  return chunk;
}

// Asks one question without tools. The backend is a temporary that lives until the full expression
// ends, so it outlasts the call to ChatStream.
std::expected<ChatResult, Error> AskChat(FakeHttpServer& server, DeltaRecorder& rec) {
  return NewOpenAIChatCompletionsBackend(server.URL() + "/v1/", "m")
      ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
}

TEST(ChatAnswerCompletenessTest, StreamsThatEndWithoutFinishReasonOrDoneAreErrors) {
  struct Case {
    const char* name;
    std::string stream;
    bool whole;
  };
  const json text = {{"content", "half an ans"}};
  // Either end mark is enough: a finish reason or [DONE]. Only the first stream has neither, so
  // its text cannot be told from half an answer.
  const Case cases[] = {
      {"cut after a text chunk", SSE(CompletionChunk(text)), false},
      {"finish reason, no [DONE]", SSE(CompletionChunk(text)) + SSE(CompletionChunk({}, "stop")),
       true},
      {"[DONE], no finish reason", SSE(CompletionChunk(text)) + "data: [DONE]\n\n", true},
      {"both", SSE(CompletionChunk(text, "stop")) + "data: [DONE]\n\n", true},
  };
  for (const auto& c : cases) {
    // A new server and recorder for each case, so no handler or delta carries over from the one
    // before.
    FakeHttpServer server;
    ServeStream(server, "/v1/chat/completions", c.stream);
    DeltaRecorder rec;
    auto r = AskChat(server, rec);
    if (c.whole) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->message.Content, "half an ans") << c.name;
      // Neither "stop" nor a missing finish reason may be taken for the output limit.
      EXPECT_FALSE(r->cut_at_output_limit) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), "openai chat: stream ended before the answer was complete");
      // The failure is told twice with the same text: as the returned error and as the last delta,
      // after whatever text was already passed on.
      EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()})) << c.name;
    }
  }
}

TEST(ChatAnswerCompletenessTest, FinishReasonLengthMarksTheAnswerCut) {
  FakeHttpServer server;
  // The argument text stops inside its second key, as when a model runs out of tokens in the
  // middle of a call.
  json call = {{"index", 0},
               {"id", "call_a"},
               {"type", "function"},
               {"function", {{"name", "write_file"}, {"arguments", "{\"path\":\"a.txt\",\"con"}}}};
  // The stream itself is whole, with a finish reason and [DONE]. It is the model's answer that was
  // cut, so the result is a success with the flag set and not an error.
  ServeStream(server, "/v1/chat/completions",
              SSE(CompletionChunk({{"tool_calls", json::array({call})}})) +
                  SSE(CompletionChunk({}, "length")) + "data: [DONE]\n\n");
  DeltaRecorder rec;
  auto r = AskChat(server, rec);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->cut_at_output_limit);
  ASSERT_EQ(r->message.ToolCalls.size(), 1u);
  // The cut arguments are no JSON: never run with empty arguments.
  EXPECT_THAT(r->message.ToolCalls[0].Function.ArgumentsError,
              ::testing::HasSubstr("{\"path\":\"a.txt\",\"con"));
}

TEST(ChatAnswerCompletenessTest, RepeatedCumulativeUsageIsCountedOnce) {
  // Some gateways repeat the running usage on every chunk.
  json running = {{"prompt_tokens", 1000}, {"completion_tokens", 1}, {"total_tokens", 1001}};
  // Adding up the three chunks would give 3000 prompt, 5 completion and 3005 total tokens. The
  // figures are running totals, so the last chunk's 1000, 3 and 1003 are the right ones.
  json last = {{"prompt_tokens", 1000}, {"completion_tokens", 3}, {"total_tokens", 1003}};
  FakeHttpServer server;
  ServeStream(server, "/v1/chat/completions",
              SSE(CompletionChunk({{"content", "a"}}, nullptr, running)) +
                  SSE(CompletionChunk({{"content", "b"}}, nullptr, running)) +
                  SSE(CompletionChunk({{"content", "c"}}, "stop", last)) + "data: [DONE]\n\n");
  DeltaRecorder rec;
  auto r = AskChat(server, rec);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->stats.PromptTokens, 1000);
  EXPECT_EQ(r->stats.CompletionTokens, 3);
  EXPECT_EQ(r->stats.TotalTokens, 1003);
}

TEST(ChatAnswerCompletenessTest, ServerThatIgnoresStreamIsReadAsOneCompletion) {
  FakeHttpServer server;
  // A plain completion holds a "message" where a stream has "delta", and its calls have no
  // "index": their place in the array is all that orders them.
  json completion = {
      {"id", "chatcmpl-9"},
      {"object", "chat.completion"},
      {"choices",
       json::array(
           {{{"index", 0},
             {"message",
              {{"role", "assistant"},
               {"content", "Reading both."},
               {"tool_calls",
                json::array(
                    {{{"id", "c1"},
                      {"type", "function"},
                      {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}},
                     {{"id", "c2"},
                      {"type", "function"},
                      {"function",
                       {{"name", "read_file"}, {"arguments", "{\"path\":\"b\"}"}}}}})}}},
             {"finish_reason", "tool_calls"}}})},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}};
  ServeJSON(server, "/v1/chat/completions", completion.dump());
  DeltaRecorder rec;
  auto r = AskChat(server, rec);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->message.Content, "Reading both.");
  ASSERT_EQ(r->message.ToolCalls.size(), 2u);
  // The arguments travel as a string of JSON and must come out parsed, so the comparison is with
  // an object and not with text.
  EXPECT_EQ(r->message.ToolCalls[0].Function.Arguments, json({{"path", "a"}}));
  EXPECT_EQ(r->message.ToolCalls[1].Function.Arguments, json({{"path", "b"}}));
  EXPECT_EQ(r->stats.TotalTokens, 17);
  // The whole text arrives as one fragment. Comparing the full list also shows that the calls add
  // no delta and that no error was reported.
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"assistant", "Reading both."}}));
}

TEST(ToolArgumentsTest, TextThatIsNoJSONObjectSaysWhyAndWhatCame) {
  struct Case {
    std::string text;
    bool ok;
    std::string problem;  // part of ArgumentsError
  };
  // Empty or blank text counts as a call without arguments, not as a mistake. "[1]" parses but is
  // no object, so it needs a message of its own. The last row only asks that the text received is
  // quoted back.
  const Case cases[] = {
      {"", true, ""},
      {"  ", true, ""},
      {"{\"path\":\"a\"}", true, ""},
      {"{\"path\":\"a\"", false, "parse error"},
      {"[1]", false, "a JSON array where an object was expected"},
      {"{'path': 'a'}", false, "{'path': 'a'}"},
  };
  for (const auto& c : cases) {
    // A new call each time, so an error left by an earlier case cannot show up in a later one.
    ToolCallFunc call;
    call.Name = "read_file";
    ParseArguments(c.text, call);
    // This holds for failed parses too: code that looks up arguments by name still finds an
    // object, and only ArgumentsError tells a failure from a call without arguments.
    EXPECT_TRUE(call.Arguments.is_object()) << c.text;
    if (c.ok) {
      EXPECT_EQ(call.ArgumentsError, "") << c.text;
    } else {
      EXPECT_THAT(call.ArgumentsError, ::testing::HasSubstr("read_file")) << c.text;
      EXPECT_THAT(call.ArgumentsError, ::testing::HasSubstr(c.problem)) << c.text;
      EXPECT_THAT(call.ArgumentsError, ::testing::HasSubstr(c.text)) << c.text;
    }
  }
}

TEST(OllamaAnswerCompletenessTest, DoneReasonLengthMarksTheAnswerCut) {
  for (const char* reason : {"stop", "length"}) {
    FakeHttpServer server;
    // Two lines of JSON: the text with done false, then an empty message with done true and the
    // reason. Both replies end properly, so only done_reason tells them apart.
    std::string body =
        std::string("{\"model\":\"m\",\"message\":{\"role\":\"assistant\",\"content\":\"a\"},") +
        "\"done\":false}\n{\"model\":\"m\",\"message\":{\"role\":\"assistant\",\"content\":\"\"}," +
        "\"done\":true,\"done_reason\":\"" + reason + "\",\"prompt_eval_count\":3}\n";
    // The body is captured by value. It is declared after the server and so destroyed first, and a
    // reference in the handler could outlive it.
    server.OnPost("/api/chat", [body](const httplib::Request&, httplib::Response& res) {
      // Small pieces make the JSON lines arrive broken across reads, so the backend has to join
      // them before parsing.
      FakeHttpServer::Stream(res, "application/x-ndjson", FakeHttpServer::SplitRandomly(body, 7),
                             std::chrono::milliseconds(1));
    });
    DeltaRecorder rec;
    auto r = NewOllamaBackend(server.URL(), "m", std::nullopt)
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Made a std::string first, since == between two const char* would compare addresses.
    EXPECT_EQ(r->cut_at_output_limit, std::string(reason) == "length") << reason;
  }
}

}  // namespace
}  // namespace mivo::ai

namespace mivo::ai {
namespace {

// A Responses answer stopped at max_output_tokens was an error: it is the answer, cut.
TEST(ResponsesAnswerCompletenessTest, IncompleteAtTheOutputLimitIsACutAnswer) {
  // The shared template for both passes. It repeats the text that the stream also sends as a
  // delta, and the answer must hold that text only once.
  nlohmann::json response = {
      {"id", "resp_1"},
      {"status", "incomplete"},
      {"incomplete_details", {{"reason", "max_output_tokens"}}},
      {"output", nlohmann::json::array(
                     {{{"type", "message"},
                       {"role", "assistant"},
                       {"content", nlohmann::json::array({{{"type", "output_text"},
                                                           {"text", "The plan is to"}}})}}})},
      {"usage", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}}};
  // Both replies have the status "incomplete", and the reason decides: the output limit leaves a
  // usable answer, the content filter is a failure.
  for (const char* reason : {"max_output_tokens", "content_filter"}) {
    // A copy, so changing the reason leaves the template as it was for the next pass.
    nlohmann::json r = response;
    r["incomplete_details"]["reason"] = reason;
    testing::FakeHttpServer server;
    ServeStream(server, "/v1/responses",
                SSE({{"type", "response.output_text.delta"}, {"delta", "The plan is to"}},
                    "response.output_text.delta") +
                    SSE({{"type", "response.incomplete"}, {"response", r}}, "response.incomplete"));
    DeltaRecorder rec;
    auto got = NewOpenAIBackend(server.URL() + "/v1/", "m")
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    if (std::string(reason) == "max_output_tokens") {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(got->cut_at_output_limit);
      EXPECT_EQ(got->message.Content, "The plan is to");
      // The usage comes inside the response.incomplete event, so that event must be read for its
      // figures as well as for the reason.
      EXPECT_EQ(got->stats.TotalTokens, 14);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("response incomplete: content_filter"));
    }
  }
}

}  // namespace
}  // namespace mivo::ai

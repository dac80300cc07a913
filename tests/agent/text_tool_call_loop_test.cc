// A local model that writes its call as text (qwen2.5-coder on Ollama: bare JSON) gets the call
// run like a structured one, and the next request carries it as a structured call with its
// result, the JSON gone from the answer.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent.h"
#include "ai/ollama.h"
#include "support/fake_http_server.h"
#include "support/recording_output.h"

namespace mivo::agent {
namespace {

using nlohmann::json;

// Builds a streamed reply as one JSON object per line, each carrying up to four bytes of the
// content, then a closing line with done set to true and the token counts. "It prints hello." is
// 16 bytes, so it becomes four pieces and the closing line. The cut is by bytes, so content should
// stay ASCII: dump() throws on a split UTF-8 character.
std::string OllamaLines(const std::string& content) {
  std::string out;
  for (size_t i = 0; i < content.size(); i += 4) {
    out += json{{"model", "qwen2.5-coder:7b"},
                {"message", {{"role", "assistant"}, {"content", content.substr(i, 4)}}},
                {"done", false}}
               .dump() +
           "\n";
  }
  return out + R"({"model":"qwen2.5-coder:7b","message":{"role":"assistant","content":""},)"
               R"("done":true,"prompt_eval_count":20,"eval_count":9})"
               "\n";
}

TEST(TextToolCallLoopTest, ACallWrittenAsTextRunsAndGoesBackStructured) {
  testing::FakeHttpServer server;
  // Atomic because the HTTP server runs its handlers on another thread than the test body. The old
  // value picks the reply: 0 gives the call written as text, anything later gives the final
  // answer.
  std::atomic<int> posts = 0;
  server.OnPost("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
    std::string body =
        posts++ == 0
            ? OllamaLines(
                  R"({"name": "read_file", "arguments": {"path": "main.go", "limit": "5"}})")
            : OllamaLines("It prints hello.");
    testing::FakeHttpServer::Stream(res, "application/x-ndjson",
                                    testing::FakeHttpServer::SplitRandomly(body, 7));
  });
  json seen;
  ToolDef read(ToolEffect::kReadOnly,
               {.Name = "read_file",
                .Description = "Reads a file.",
                .Parameters = JSONSchema{.Required = {"path"},
                                         .Properties = {{"path", {"string", ""}},
                                                        {"limit", {"integer", ""}}}}},
               [&](const std::shared_ptr<Context>&, const json& args, OutputChannel&) {
                 seen = args;
                 return ToolResult{"package main", {}};
               });
  auto ctx = NewContext(CancelCtx().WithCancel(), "/p");
  testing::RecordingOutput out;
  Agent agent = New("coder", ai::NewOllamaBackend(server.URL(), "qwen2.5-coder:7b"), "sys", {read},
                    false, ctx, 0);
  RunResult r = RunWithHistory(ctx, agent, {}, "what does main.go do?", out);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "It prints hello.");
  // The model wrote the limit as the string "5", but the tool's schema declares an integer, so the
  // tool must receive the number 5. JSON equality tells the two apart.
  EXPECT_EQ(seen, (json{{"path", "main.go"}, {"limit", 5}}));
  for (const OutputEvent& ev : out.Events(KindAssistantOutput)) {
    EXPECT_EQ(ev.Text.find("read_file"), std::string::npos) << ev.Text;
  }

  auto requests = server.Requests();
  // Asserted rather than expected, because the second request is indexed below.
  ASSERT_EQ(requests.size(), 2u);
  json messages = json::parse(requests[1].body)["messages"];
  // The system prompt and the question come first, so the assistant's call sits at index 2 and the
  // tool's result at index 3.
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_FALSE(messages[2].contains("content")) << "the JSON is not sent back as text";
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["name"], "read_file");
  // Object keys compare without regard to order, so listing limit first changes nothing; the
  // converted number must also be what goes back to the model.
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"],
            (json{{"limit", 5}, {"path", "main.go"}}));
  EXPECT_EQ(messages[3],
            (json{{"role", "tool"}, {"content", "package main"}, {"tool_name", "read_file"}}));
}

}  // namespace
}  // namespace mivo::agent

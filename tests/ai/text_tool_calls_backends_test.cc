// Calls written as text and think blocks, replayed through every backend as its server streams
// them, whole and cut at random bytes: the calls come back structured, the markup is never shown.
#include <gtest/gtest.h>

#include "conformance.h"
#include "text_tools.h"
#include "wire_replies.h"

namespace mivo::ai {
namespace {

// One reply and what must come of it, the same for every backend and every cut.
struct WireCase {
  const char* name;
  std::vector<StreamedPiece> pieces;
  std::string content;  // the answer kept
  CallList calls;
  std::string thinking;  // shown as thinking
};

// Wraps the same pieces in the wire format of the given backend. A kind not named ollama or chat
// gets a Responses reply, so a backend with another format needs its own branch here.
std::string WireReply(const BackendKind& kind, const std::vector<StreamedPiece>& pieces) {
  if (std::string(kind.name) == "ollama") return OllamaReply(pieces);
  if (std::string(kind.name) == "chat") return ChatReply(pieces);
  return ResponsesReply(pieces);
}

// Holds every combination of backend, case and cut to the same result. A failed ASSERT returns
// from this helper, so the combinations after it are not run.
void ExpectThroughEveryBackend(const std::vector<WireCase>& cases) {
  const std::vector<ToolDef> tools = TextTools();
  for (const BackendKind& kind : BackendKinds()) {
    for (const WireCase& c : cases) {
      for (const Cut& cut : Cuts()) {
        SCOPED_TRACE(std::string(kind.name) + ": " + c.name + ", " + cut.name);
        // A new server for each combination keeps one case's scripted reply from reaching the
        // next.
        testing::FakeHttpServer server;
        ServeReplies(server, kind.path, {{200, WireReply(kind, c.pieces)}}, cut, kind.content_type);
        std::string shown, thinking;
        // Joins the pieces by type, so the comparison does not depend on where the stream was cut.
        OnDelta record = [&](const std::string& type, const std::string& text) {
          if (type == "assistant") shown += text;
          if (type == "thinking") thinking += text;
        };
        auto r = kind.make(server.URL(), kind.model)
                     ->ChatStream(CancelCtx(), {{"user", "read a.go", {}, ""}}, tools, std::nullopt,
                                  record);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->message.Content, c.content);
        EXPECT_EQ(Calls(r->message), c.calls);
        // Markup that was streamed out and removed only at the end would not show in the kept
        // message, so the text reported along the way must match too.
        EXPECT_EQ(shown, c.content);
        EXPECT_EQ(thinking, c.thinking);
      }
    }
  }
}

// The expected values follow from TextTools: limit is an integer there, so the XML text 5 between
// newlines comes back as the number 5, and format_disk is not declared, so its JSON stays in the
// answer unchanged.
TEST(TextToolCallsBackendsTest, CallsWrittenAsTextRunAsCallsOnEveryBackend) {
  const CallList read_a = {{"read_file", {{"path", "a.go"}}}};
  ExpectThroughEveryBackend({
      {"bare JSON (qwen2.5-coder)",
       Tokens(R"({"name": "read_file", "arguments": {"path": "a.go"}})"), "", read_a, ""},
      {"<tool_call> after text (Qwen3)",
       Tokens("Let me read it.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": "
              "\"a.go\"}}\n</tool_call>"),
       "Let me read it.\n", read_a, ""},
      {"<function=> XML (Qwen3-Coder)",
       Tokens("<tool_call>\n<function=read_file>\n<parameter=path>\na.go\n</parameter>\n"
              "<parameter=limit>\n5\n</parameter>\n</function>\n</tool_call>"),
       "",
       {{"read_file", {{"path", "a.go"}, {"limit", 5}}}},
       ""},
      {"Harmony (gpt-oss)",
       Tokens("<|channel|>analysis<|message|>Read it.<|end|><|start|>assistant<|channel|>"
              "commentary to=functions.read_file <|constrain|>json<|message|>{\"path\":\"a.go\"}"
              "<|call|>"),
       "", read_a, "Read it."},
      {"[TOOL_CALLS] (Mistral)", Tokens("[TOOL_CALLS]read_file[ARGS]{\"path\": \"a.go\"}"), "",
       read_a, ""},
      {"<|python_tag|> (Llama 3.x)",
       Tokens("<|python_tag|>{\"name\": \"read_file\", \"parameters\": {\"path\": \"a.go\"}}"), "",
       read_a, ""},
      {"a name that is not a tool stays the answer",
       Tokens(R"({"name": "format_disk", "arguments": {}})"),
       R"({"name": "format_disk", "arguments": {}})",
       {},
       ""},
  });
}

// Newlines inside a block stay in the thinking, while those between the closing tag and the answer
// or call are dropped. A block still open when the reply ends is no error; it leaves an empty
// answer.
TEST(TextToolCallsBackendsTest, ThinkBlocksInTheContentAreThinkingOnEveryBackend) {
  ExpectThroughEveryBackend({
      {"<think> block (Qwen3, DeepSeek-R1)",
       Tokens("<think>\nThe user greets me.\n</think>\n\nHello! How can I help?"),
       "Hello! How can I help?",
       {},
       "\nThe user greets me.\n"},
      {"<thinking> block", Tokens("<thinking>Short.</thinking>Hi."), "Hi.", {}, "Short."},
      {"a block that never closes is all thinking",
       Tokens("<think>Still going"),
       "",
       {},
       "Still going"},
      {"a think block before a call",
       Tokens("<think>Need a.go.</think>\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": "
              "{\"path\": \"a.go\"}}\n</tool_call>"),
       "",
       {{"read_file", {{"path", "a.go"}}}},
       "Need a.go."},
  });
}

}  // namespace
}  // namespace mivo::ai

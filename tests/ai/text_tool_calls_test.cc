// Tool calls written as text, in each form models write them, read whole and as a stream cut at
// random byte boundaries.
#include "ai/text_tool_calls.h"

#include <gtest/gtest.h>

#include <random>

#include "ai/reply_filter.h"
#include "ai/think_tags.h"
#include "conformance.h"
#include "text_tools.h"

namespace mivo::ai {
namespace {

using nlohmann::json;

// One reply and its expected reading. The same rows serve the whole read and the streamed read, so
// both paths must agree on text, calls and thinking.
struct TextCase {
  const char* name;
  std::string content;
  std::string text;  // what is left of the reply
  CallList calls;
  // Last and defaulted, so that rows without reasoning can leave it out and still require that
  // none is reported.
  std::string thinking = "";
};

const CallList kReadA = {{"read_file", {{"path", "a.go"}}}};
const CallList kReadAB = {{"read_file", {{"path", "a.go"}}}, {"read_file", {{"path", "b.go"}}}};

// The rows rest on the schemas in TextTools. A limit written as "20" becomes the number 20 because
// it is declared an integer, while "many" cannot be converted and stays a string. A call of a tool
// not offered leaves its markup in the text byte for byte. Whitespace is part of the expectation:
// a removed fenced block takes its closing newline along, so the lines before and after it end up
// adjacent.
std::vector<TextCase> TextCases() {
  // The same two objects go into several wrappers below, so those rows differ only in the markup
  // around the call.
  const std::string a = R"({"name": "read_file", "arguments": {"path": "a.go"}})";
  const std::string b = R"({"name": "read_file", "arguments": {"path": "b.go"}})";
  return {
      {"bare JSON alone (qwen2.5-coder on Ollama)", a, "", kReadA},
      {"bare JSON with parameters typed by the schema (Llama 3.x)",
       R"({"name": "read_file", "parameters": {"path": "a.go", "limit": "20"}})",
       "",
       {{"read_file", {{"path", "a.go"}, {"limit", 20}}}}},
      {"arguments as JSON text", R"({"name": "read_file", "arguments": "{\"path\": \"a.go\"}"})",
       "", kReadA},
      {"fenced, with text before and after", "I'll read it.\n```json\n" + a + "\n```\nThen more.",
       "I'll read it.\nThen more.", kReadA},
      {"a list of two calls on its own line", "Both:\n[" + a + ", " + b + "]", "Both:\n", kReadAB},
      {"two <tool_call> blocks (Hermes, Qwen)",
       "<tool_call>\n" + a + "\n</tool_call>\n<tool_call>\n" + b + "\n</tool_call>", "", kReadAB},
      {"<tool_call> without its closing tag", "Reading.\n<tool_call>\n" + a, "Reading.\n", kReadA},
      {"<function=...> XML typed by the schema (Qwen3-Coder)",
       "Reading.\n<tool_call>\n<function=read_file>\n<parameter=path>\nsrc/main.cc\n"
       "</parameter>\n<parameter=limit>\n40\n</parameter>\n</function>\n</tool_call>\nDone.",
       "Reading.\nDone.",
       {{"read_file", {{"path", "src/main.cc"}, {"limit", 40}}}}},
      {"<function=...> without <tool_call>, a value of several lines",
       "<function=run>\n<parameter=command>\necho a\necho b\n</parameter>\n<parameter=background>"
       "\ntrue\n</parameter>\n</function>",
       "",
       {{"run", {{"command", "echo a\necho b"}, {"background", true}}}}},
      {"<arg_key> pairs (GLM)",
       "<tool_call>read_file\n<arg_key>path</arg_key>\n<arg_value>a.go</arg_value>\n</tool_call>",
       "", kReadA},
      {"Harmony call after analysis (gpt-oss)",
       "<|channel|>analysis<|message|>Need the file.<|end|><|start|>assistant<|channel|>"
       "commentary to=functions.read_file <|constrain|>json<|message|>{\"path\":\"a.go\"}<|call|>",
       "", kReadA, "Need the file."},
      {"Harmony answer without a call",
       "<|channel|>analysis<|message|>Simple.<|end|><|start|>assistant<|channel|>final"
       "<|message|>It prints hello.<|return|>",
       "It prints hello.",
       {},
       "Simple."},
      {"Harmony call of a tool not offered stays as written",
       "<|channel|>commentary to=functions.rm <|constrain|>json<|message|>{}<|call|>",
       "<|channel|>commentary to=functions.rm <|constrain|>json<|message|>{}<|call|>",
       {}},
      {"[TOOL_CALLS] with a list (Mistral)", "[TOOL_CALLS][" + a + ", " + b + "]", "", kReadAB},
      {"[TOOL_CALLS]NAME[ARGS] (Mistral, newer templates)",
       "[TOOL_CALLS]read_file[ARGS]{\"path\": \"a.go\"}[TOOL_CALLS]read_file[ARGS]{\"path\": "
       "\"b.go\"}</s>",
       "", kReadAB},
      {"<|python_tag|> (Llama 3.x)",
       "<|python_tag|>{\"name\": \"read_file\", \"parameters\": {\"path\": \"a.go\"}}<|eom_id|>",
       "", kReadA},
      {"a name that is not a tool stays text",
       R"({"name": "delete_everything", "arguments": {}})",
       R"({"name": "delete_everything", "arguments": {}})",
       {}},
      {"<tool_call> of a tool not offered stays text",
       "<tool_call>{\"name\": \"nope\", \"arguments\": {}}</tool_call>",
       "<tool_call>{\"name\": \"nope\", \"arguments\": {}}</tool_call>",
       {}},
      {"JSON inside a sentence is an explanation, not a call",
       "Write " + a + " to call it.",
       "Write " + a + " to call it.",
       {}},
      {"one listed entry that is not a call keeps the whole list as text",
       "[" + a + ", {\"name\": \"x\"}]",
       "[" + a + ", {\"name\": \"x\"}]",
       {}},
      {"a code block that is not a call",
       "```go\nfunc main() {}\n```\n{}",
       "```go\nfunc main() {}\n```\n{}",
       {}},
      {"arguments that do not fit are kept for the loop to refuse",
       "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"limit\": \"many\"}}</tool_call>",
       "",
       {{"read_file", {{"limit", "many"}}}}},
  };
}

TEST(TextToolCallsTest, ReadsEveryFormWhole) {
  const std::vector<ToolDef> tools = TextTools();
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    TextReply r = ReadTextToolCalls(c.content, tools);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.thinking, c.thinking);
    // Calls takes a message, so the calls are put in one to compare them in the same form as the
    // streamed test does.
    Message m{.Role = "assistant", .ToolCalls = r.calls};
    EXPECT_EQ(Calls(m), c.calls);
  }
}

// The same JSON is read as a call when read_file is offered, so this pins that recognition depends
// on the tool list and not on the shape of the text alone.
TEST(TextToolCallsTest, NothingIsACallWhenNoToolIsOffered) {
  std::string a = R"({"name": "read_file", "arguments": {"path": "a.go"}})";
  TextReply r = ReadTextToolCalls(a, {});
  EXPECT_EQ(r.text, a);
  EXPECT_TRUE(r.calls.empty());
}

// Feeds `content` to a filter in pieces cut at random bytes, as a stream delivers it.
struct Streamed {
  // The message as Finish leaves it, which is what the conversation would keep.
  Message message;
  // What the callback reported, joined by type; it can differ from the message, since text once
  // reported cannot be taken back.
  std::string shown, thinking;
};

// The seed alone decides the cuts, and std::mt19937 gives the same sequence on every platform, so
// a seed named in a failure trace reproduces it.
Streamed StreamThroughFilter(const std::string& content, const std::vector<ToolDef>& tools,
                             unsigned seed) {
  Streamed out;
  // Anything not typed "assistant" is counted as thinking, so a piece of an unexpected type would
  // show up as a mismatch there.
  OnDelta record = [&](const std::string& type, const std::string& text) {
    (type == "assistant" ? out.shown : out.thinking) += text;
  };
  ReplyFilter filter(tools, record);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < content.size();) {
    // Pieces are 1 to 7 bytes, never 0, so the loop always advances. substr shortens the last one:
    // with 10 bytes and sizes 7 and 5, the second piece holds 3 bytes and i ends at 12.
    size_t n = 1 + rng() % 7;
    filter.Callback()("assistant", content.substr(i, n));
    i += n;
  }
  // Finish gets the raw reply, markup included, and rewrites the message in place. It has to come
  // after the last piece, and the shown text is judged only once it has returned.
  out.message = {.Role = "assistant", .Content = content};
  filter.Finish(out.message);
  return out;
}

TEST(TextToolCallsTest, AStreamCutAnywhereShowsOnlyTheTextAndKeepsTheCalls) {
  const std::vector<ToolDef> tools = TextTools();
  for (const TextCase& c : TextCases()) {
    // Twenty seeds move the cuts around, so that tags and JSON keys are split at different places.
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Streamed s = StreamThroughFilter(c.content, tools, seed);
      EXPECT_EQ(s.message.Content, c.text);
      EXPECT_EQ(Calls(s.message), c.calls);
      // Content can be right while markup slipped out during the stream, so the shown text is
      // checked on its own.
      EXPECT_EQ(s.shown, c.text);
      EXPECT_EQ(s.thinking, c.thinking);
    }
  }
}

// The content here would be read as a read_file call if the message had none. With a call already
// present, the text must stay whole and no second call may be added.
TEST(TextToolCallsTest, StructuredCallsFromTheServerLeaveTheTextAlone) {
  const std::vector<ToolDef> tools = TextTools();
  Message m{.Role = "assistant",
            .Content = R"({"name": "read_file", "arguments": {"path": "x"}})",
            .ToolCalls = {ToolCall{.Function = {.Name = "run", .Arguments = {{"command", "ls"}}}}}};
  ReplyFilter filter(tools, OnDelta());
  // No pieces were streamed, so this checks what Finish does with the message alone.
  filter.Finish(m);
  EXPECT_EQ(m.Content, R"({"name": "read_file", "arguments": {"path": "x"}})");
  EXPECT_EQ(Calls(m), (CallList{{"run", {{"command", "ls"}}}}));
}

// kMaybe means that the bytes so far could still grow into a call, kYes and kNo that they settle
// it. Tag markup counts with either value of the second argument.
TEST(TextToolCallsTest, ProbeTellsMarkupFromTextEarly) {
  EXPECT_EQ(ProbeCallStart("<tool", false), CallStart::kMaybe);
  EXPECT_EQ(ProbeCallStart("<tool_call>", false), CallStart::kYes);
  EXPECT_EQ(ProbeCallStart("<b>", false), CallStart::kNo);
  EXPECT_EQ(ProbeCallStart("{\"na", true), CallStart::kMaybe);
  EXPECT_EQ(ProbeCallStart("{\"name\"", true), CallStart::kYes);
  // With false, bare JSON is ruled out even though the same bytes give kYes with true, in line
  // with JSON inside a sentence staying text.
  EXPECT_EQ(ProbeCallStart("{\"name\"", false), CallStart::kNo);
  EXPECT_EQ(ProbeCallStart("{\"id\"", true), CallStart::kNo);
  EXPECT_EQ(ProbeCallStart("```py", true), CallStart::kMaybe);
  // The language word alone leaves a fence open to either reading; the first code after it decides
  // against a call.
  EXPECT_EQ(ProbeCallStart("```python\nimport", true), CallStart::kNo);
  EXPECT_EQ(ProbeCallStart("[link](x)", true), CallStart::kNo);
}

// The chat template opened the block, so the reply starts inside it and only the closing tag
// shows: the answer kept, and sent back next time, is what follows the tag.
TEST(ThinkTagsTest, ReasoningWithoutItsOpeningTagStaysOutOfTheAnswer) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    // No tools are offered, so only the handling of thinking is at work here.
    Streamed s = StreamThroughFilter("The user greets me.\n</think>\n\nHello!", {}, seed);
    EXPECT_EQ(s.message.Content, "Hello!");
    // Only the ending is compared: before the closing tag arrives nothing marks the opening text
    // as reasoning, so it may already have been shown. The kept content above has no such
    // allowance.
    EXPECT_TRUE(s.shown.ends_with("Hello!")) << s.shown;
  }
  // The longer tag name closes a block as well, and the space after it is dropped from the answer.
  EXPECT_EQ(SplitThinking("a</thinking> b").answer, "b");
  EXPECT_EQ(SplitThinking("a</thinking> b").thinking, "a");
  // Only a block at the start is reasoning; a tag quoted later in an answer stays text.
  EXPECT_EQ(SplitThinking("Use <think> tags.").answer, "Use <think> tags.");
  // After a block that was opened, a later closing tag is part of the answer.
  EXPECT_EQ(SplitThinking("<think>x</think>Write </think> to close.").answer,
            "Write </think> to close.");
  // The streamed path must follow the same rule: the first closing tag ends the block, and the
  // second is shown as text.
  Streamed s = StreamThroughFilter("<think>x</think>Write </think> to close.", {}, 3);
  EXPECT_EQ(s.shown, "Write </think> to close.");
  EXPECT_EQ(s.thinking, "x");
}

}  // namespace
}  // namespace mivo::ai

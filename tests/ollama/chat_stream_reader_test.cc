/*
 * Feeds JSON chunk lines straight into ChatStreamReader, with no server, and checks the deltas,
 * the error and the final response. Read drives a reader until it refuses a line, then gathers all
 * three results in an Outcome. Text reaches the callback as the lines are read, while role, tool
 * calls and counters are looked up in Result() afterwards. The cancellation test drives the reader
 * by hand because it has to act between two lines.
 */
#include "ollama/chat_stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::ollama {
namespace {

struct Outcome {
  std::vector<std::string> deltas;  // "type:text"
  std::string error;
  ChatResponse result;
};

// Collects what one reader produces from the given lines. The callback writes into the local
// Outcome by reference, which works because the reader is finished before the Outcome is returned.
Outcome Read(const std::vector<std::string>& lines) {
  Outcome o;
  CancelCtx ctx;
  OnDelta on_delta = [&](const std::string& t, const std::string& x) {
    o.deltas.push_back(t + ":" + x);
  };
  ChatStreamReader reader(ctx, on_delta);
  for (const auto& l : lines) {
    // False means the reader wants no more input, so the remaining lines are left unread, as a
    // real caller would leave them.
    if (!reader.Line(l)) break;
  }
  o.error = reader.err() ? reader.err().Text() : "";
  o.result = reader.Result();
  return o;
}

// Chunks of every shape give the same result whether the quick scan or the full decoder reads
// them: nulls, unknown nested fields, and values of the wrong type.
TEST(ChatStreamReaderTest, ChunkShapes) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> deltas;
    // Start of the expected error text. When it is empty the line must decode without error, and
    // only then are the deltas compared in full.
    std::string error;
  };
  // Null counts as an absent field and gives no delta, whereas a value of the wrong type ends the
  // stream with an error naming the field. Text under other keys, such as "content" inside
  // "options", must not leak into the deltas.
  const Case cases[] = {
      {"plain",
       R"({"message":{"role":"assistant","content":"hi"},"done":false})",
       {"assistant:hi"},
       ""},
      {"nulls",
       R"({"message":{"role":null,"content":null,"thinking":null,"tool_calls":null},)"
       R"("done":null,"eval_count":null,"error":null})",
       {},
       ""},
      {"message null", R"({"message":null,"done":false})", {}, ""},
      {"unknown nested fields",
       R"({"model":"m","message":{"images":["a",{"b":[1]}],"content":"x","extra":{"k":[true]}},)"
       R"("options":{"content":"not this"},"done":false})",
       {"assistant:x"},
       ""},
      {"escapes",
       R"({"message":{"content":"a\n\"b\"\u00e9\ud83d\ude00"}})",
       {"assistant:a\n\"b\"\u00e9\U0001F600"},
       ""},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"message\":{\"thinking\":\"t\xfe\",\"content\":\"caf\xc3 \xff\xe2\x82\"}}",
       {"thinking:t\uFFFD", "assistant:caf\uFFFD \uFFFD\uFFFD\uFFFD"},
       ""},
      {"thinking then content",
       R"({"message":{"thinking":"t","content":"c"}})",
       {"thinking:t", "assistant:c"},
       ""},
      {"count as float",
       R"({"done":true,"eval_count":1.5})",
       {},
       "decode stream chunk: field \"eval_count\" is not an integer"},
      {"content as number",
       R"({"message":{"content":5}})",
       {},
       "decode stream chunk: field \"content\" is not a string"},
      {"message as array",
       R"({"message":[1]})",
       {},
       "decode stream chunk: field \"message\" is not an object"},
      {"tool_calls as object",
       R"({"message":{"tool_calls":{}}})",
       {},
       "decode stream chunk: field \"tool_calls\" is not an array"},
      {"arguments as string",
       R"({"message":{"tool_calls":[{"function":{"name":"x","arguments":"{}"}}]}})",
       {},
       "decode stream chunk: field \"arguments\" is not an object"},
      {"trailing garbage", R"({"done":false} x)", {}, "decode stream chunk: "},
      // A repeated key holds its last value, as for the full decoder; the quick scan once kept
      // the text of a message the line later replaced.
      {"repeated message: the last wins",
       R"({"message":{"content":"a"},"message":null})",
       {},
       ""},
      {"repeated content: the last wins",
       R"({"message":{"content":"a","content":"b"},"done":false,"done":null})",
       {"assistant:b"},
       ""},
  };
  for (const auto& c : cases) {
    Outcome o = Read({c.line});
    if (!c.error.empty()) {
      // Only the prefix is compared, so the trailing garbage case can leave the parser's own
      // wording open.
      EXPECT_EQ(o.error.substr(0, c.error.size()), c.error) << c.name;
      // Stops here on an empty list, because back() on an empty vector is undefined.
      ASSERT_FALSE(o.deltas.empty()) << c.name;
      // The error is also sent to the callback, as the last delta and with the same text that
      // err() gives.
      EXPECT_EQ(o.deltas.back(), "error:" + o.error) << c.name;
    } else {
      EXPECT_EQ(o.error, "") << c.name;
      EXPECT_EQ(o.deltas, c.deltas) << c.name;
    }
  }
}

// The role is not taken from plain text chunks. A chunk with "done" or with tool calls sets it, so
// a stream cut off after text alone ends with an empty role but keeps its content.
TEST(ChatStreamReaderTest, RoleComesFromDoneChunkOrElseFromTheLastToolCallChunk) {
  Outcome with_done =
      Read({R"({"message":{"role":"assistant","content":"a"}})",
            R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"x"}}]}})",
            R"({"message":{"role":"assistant"},"done":true,"eval_count":3})"});
  EXPECT_EQ(with_done.result.message.Role, "assistant");
  EXPECT_EQ(with_done.result.message.ToolCalls.size(), 1u);
  EXPECT_EQ(with_done.result.stats.EvalCount, 3);

  // No "done" arrives here, yet the tool call chunk is enough to set the role.
  Outcome cut =
      Read({R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"x"}}]}})"});
  EXPECT_EQ(cut.result.message.Role, "assistant");
  Outcome text_only = Read({R"({"message":{"role":"assistant","content":"a"}})"});
  EXPECT_EQ(text_only.result.message.Role, "");
  EXPECT_EQ(text_only.result.message.Content, "a");
}

TEST(ChatStreamReaderTest, CancelledContextEndsReadingAtTheNextLine) {
  CancelCtx ctx = CancelCtx().WithCancel();
  std::vector<std::string> deltas;
  OnDelta on_delta = [&](const std::string& t, const std::string& x) {
    deltas.push_back(t + ":" + x);
  };
  ChatStreamReader reader(ctx, on_delta);
  EXPECT_TRUE(reader.Line(R"({"message":{"content":"a"}})"));
  // Cancelling between two lines shows that the context is checked again for each line: "b" is
  // refused and gives no delta, while "a" has already been delivered.
  ctx.Cancel();
  EXPECT_FALSE(reader.Line(R"({"message":{"content":"b"}})"));
  EXPECT_TRUE(Is(reader.err(), ErrCanceled));
  EXPECT_EQ(deltas, (std::vector<std::string>{"assistant:a", "error:context canceled"}));
}

}  // namespace
}  // namespace mivo::ollama

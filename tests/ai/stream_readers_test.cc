#include <gtest/gtest.h>

#include "ai/chat_completion_stream.h"
#include "ai/openai_chat.h"
#include "ai/responses_stream.h"
#include "fixtures.h"

namespace mivo::ai {
namespace {

// Chunks of every shape fold the same way whichever decoder reads them.
TEST(ChatCompletionStreamReaderTest, ChunkShapes) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ChatCompletionStreamReader reader(on_delta);
  const char* const chunks[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":null},"logprobs":{"content":[{"t":1}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"a","refusal":null},"finish_reason":null}],"usage":null})",
      R"({"id":"c","choices":[{"delta":{"content":"b"}}]})",
      R"({"id":"c","choices":[{"index":1,"delta":{"content":"x"}},{"index":0,"delta":{"content":"c"}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]}}]})",
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
  };
  for (const char* c : chunks) ASSERT_TRUE(reader.Event(c)) << c << reader.err().Text();
  EXPECT_EQ(rec.deltas,
            (std::vector<Delta>{{"assistant", "a"}, {"assistant", "b"}, {"assistant", "x"}}));
  EXPECT_EQ(rec.drafts, (std::vector<std::string>{"f"}));
  const auto& choices = reader.completion().choices();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].content, "abc");
  EXPECT_EQ(choices[1].content, "x");
  ASSERT_EQ(choices[0].tool_calls.size(), 1u);
  EXPECT_EQ(choices[0].tool_calls[0].name, "f");
  EXPECT_EQ(reader.completion().usage().total_tokens, 5);
  Message m = MessageFromChatCompletionChoice(choices[0]);
  EXPECT_EQ(m.ToolCalls.at(0).Function.Name, "f");
}

// A repeated key holds its last value whichever decoder reads the chunk: the quick path once
// folded the content of a "choices" the chunk later replaced.
TEST(ChatCompletionStreamReaderTest, RepeatedKeyTakesTheLastValue) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ChatCompletionStreamReader reader(on_delta);
  // The second "choices" is empty and replaces the first, so this chunk adds neither a delta nor
  // text.
  ASSERT_TRUE(reader.Event(R"({"id":"c","choices":[{"delta":{"content":"x"}}],"choices":[]})"));
  // Here "b" replaces "a" inside one delta. Had the two been treated as fragments, the content
  // would be "ab".
  ASSERT_TRUE(reader.Event(R"({"id":"c","choices":[{"delta":{"content":"a","content":"b"}}]})"));
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"assistant", "b"}}));
  ASSERT_EQ(reader.completion().choices().size(), 1u);
  EXPECT_EQ(reader.completion().choices()[0].content, "b");
}

// Some endpoints send tool-call fragments without "index"; two parallel calls once merged into
// one call named "read_fileread_file" with empty arguments.
TEST(ChatCompletionStreamReaderTest, ParallelCallsWithoutIndexStayApart) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ChatCompletionStreamReader reader(on_delta);
  const char* const chunks[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"{\"path\":"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_a","function":{"arguments":"\"a\"}"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_b","type":"function","function":{"name":"read_file","arguments":"{\"path\":"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"\"b\"}"}}]}}]})",
  };
  for (const char* c : chunks) ASSERT_TRUE(reader.Event(c)) << c << reader.err().Text();
  Message m = MessageFromChatCompletionChoice(reader.completion().choices().at(0));
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Function.Name, "read_file");
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, nlohmann::json({{"path", "a"}}));
  EXPECT_EQ(m.ToolCalls[1].Function.Name, "read_file");
  EXPECT_EQ(m.ToolCalls[1].Function.Arguments, nlohmann::json({{"path", "b"}}));
}

// Regression: the fragments of a streamed tool call reached nobody, so a long call (a large file
// written) looked like a model doing nothing. Each fragment is reported under its call's name;
// one that adds nothing is not.
TEST(ChatCompletionStreamReaderTest, RegressionToolCallFragmentsWereNotReported) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ChatCompletionStreamReader reader(on_delta);
  const char* const chunks[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"write_file","arguments":""}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"read_file","arguments":"{}"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
  };
  for (const char* c : chunks) ASSERT_TRUE(reader.Event(c)) << c << reader.err().Text();
  EXPECT_EQ(rec.drafts,
            (std::vector<std::string>{"write_file", "write_file", "write_file", "read_file"}));
  EXPECT_TRUE(rec.deltas.empty());
  Message m = MessageFromChatCompletionChoice(reader.completion().choices().at(0));
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Function.Arguments, nlohmann::json({{"path", "a"}}));
}

TEST(ChatCompletionStreamReaderTest, BadChunksEndReading) {
  struct Case {
    const char* chunk;
    const char* want;
    size_t deltas;  // text reported before the failure, once
  };
  // An empty want means that reading goes on: content that is not a string is skipped without an
  // error. For index 200 the text is reported before the index is refused, hence one delta.
  const Case cases[] = {
      {R"({"id":"c","choices":[{"index":0,"delta":{"content":5}}]})", "", 0},  // ignored
      {R"([1,2])", "decode stream event: chunk is not an object", 0},
      {R"({"id":"c","choices":[{"index":200,"delta":{"content":"x"}}]})",
       "decode stream event: choice index out of range", 1},
      {R"({"error":"boom"})", "received error while streaming: boom", 0},
  };
  // Each case gets a new reader, so an error from one cannot carry over to the next.
  for (const auto& [chunk, want, deltas] : cases) {
    DeltaRecorder rec;
    OnDelta on_delta = rec.fn();
    ChatCompletionStreamReader reader(on_delta);
    bool more = reader.Event(chunk);
    EXPECT_EQ(more, std::string(want).empty()) << chunk;
    // err() is tested first, so a reader without an error compares as empty text.
    EXPECT_EQ(reader.err() ? reader.err().Text() : "", want) << chunk;
    EXPECT_EQ(rec.deltas.size(), deltas) << chunk;
  }
}

TEST(ResponsesStreamReaderTest, EventShapes) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ResponsesStreamReader reader(on_delta);
  // The type may come after the delta, a null delta reports nothing, and a "delta" nested inside
  // "item" is not text. Reasoning text is reported as "thinking" rather than "assistant".
  const char* const events[] = {
      R"({"type":"response.output_text.delta","item_id":"m","logprobs":[{"x":[1]}],"delta":"a"})",
      R"({"delta":"b","type":"response.output_text.delta"})",
      R"({"type":"response.output_text.delta","delta":null})",
      R"({"type":"response.reasoning_text.delta","delta":"r"})",
      R"({"type":"response.output_item.added","item":{"type":"message","delta":"no"}})",
      R"({"type":"response.completed","response":{"output":[]}})",
  };
  // The first value is the event's name. It is empty here, so the type has to come from the JSON
  // itself.
  for (const char* e : events) ASSERT_TRUE(reader.Event({"", e})) << e;
  EXPECT_EQ(rec.deltas,
            (std::vector<Delta>{{"assistant", "a"}, {"assistant", "b"}, {"thinking", "r"}}));
  EXPECT_TRUE(reader.completed().has_value());

  // The type may also come only as the event's name.
  ASSERT_FALSE(reader.Event({"error", R"({"message":"bad"})"}));
  // The reader had already seen the completed event, yet a later error event still stops it and
  // sets err().
  EXPECT_EQ(reader.err().Text(), "openai responses: bad");
  EXPECT_TRUE(reader.reported());
}

// Regression: the argument deltas of a function call reached nobody. Each is reported under the
// name its item was announced with, by either decoder; a delta of an item never announced takes
// the last call's name.
TEST(ResponsesStreamReaderTest, RegressionFunctionCallArgumentsWereNotReported) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ResponsesStreamReader reader(on_delta);
  const char* const events[] = {
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write_file","arguments":""}})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_2","call_id":"call_2","name":"read_file","arguments":""}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"pa"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":{"odd":1}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","delta":"x"})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"})",
      R"({"type":"response.output_item.added","item":{"type":"message","id":"m"}})",
  };
  for (const char* e : events) ASSERT_TRUE(reader.Event({"", e})) << e;
  EXPECT_EQ(rec.drafts, (std::vector<std::string>{"write_file", "read_file", "write_file",
                                                  "write_file", "read_file"}));
  EXPECT_TRUE(rec.deltas.empty());
}

// The quick path for text deltas once took a delta from an event whose repeated "type" made it
// another kind of event.
TEST(ResponsesStreamReaderTest, RepeatedKeyTakesTheLastValue) {
  DeltaRecorder rec;
  OnDelta on_delta = rec.fn();
  ResponsesStreamReader reader(on_delta);
  ASSERT_TRUE(reader.Event(
      {"", R"({"type":"response.output_text.delta","delta":"a","type":"response.in_progress"})"}));
  ASSERT_TRUE(
      reader.Event({"", R"({"type":"response.output_text.delta","delta":"b","delta":"c"})"}));
  EXPECT_EQ(rec.deltas, (std::vector<Delta>{{"assistant", "c"}}));
}

}  // namespace
}  // namespace mivo::ai

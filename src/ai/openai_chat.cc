/*
 * Runs a model turn against a server that speaks Chat Completions. ChatStream turns the
 * conversation and the tools into one request body and posts it through
 * PostStreamWithOptionalKeys; the events go into a ChatCompletionStreamReader, which reports to
 * the caller through a ReplyFilter. When the stream is over, the first choice the reader gathered
 * becomes the assistant message, and usage and timings become its stats. A server that answers
 * with one whole document takes the same path, since CompletionAsChunk reshapes it for the reader.
 * Reader and filter live for one call, so concurrent turns do not mix their answers.
 */
#include "ai/openai_chat.h"

#include <chrono>
#include <deque>

#include "ai/call_ids.h"
#include "ai/chat_completion_stream.h"
#include "ai/message_log.h"
#include "ai/next_step.h"
#include "ai/openai.h"
#include "ai/reply_filter.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text_format.h"

namespace mivo::ai {

using nlohmann::ordered_json;

// Pairs tool results with calls by order alone: a tool message takes the oldest id still open, so
// results must stand in the order of their calls. After an assistant message with two calls, the
// first tool message gets CallId(0) and the second CallId(1); a third finds no open id and fails
// the conversion.
std::expected<ordered_json, Error> ToChatCompletionMessages(const std::vector<Message>& messages) {
  ordered_json out = ordered_json::array();
  std::deque<std::string> open_calls;
  size_t calls_so_far = 0;
  for (const auto& m : messages) {
    ordered_json msg = ordered_json::object();
    if (m.Role == "system" || m.Role == "user") {
      msg["role"] = m.Role;
      msg["content"] = m.Content;
    } else if (m.Role == "assistant") {
      msg["role"] = "assistant";
      msg["content"] = m.Content;
      if (!m.ToolCalls.empty()) {
        // Ids left unanswered by an earlier message are dropped, so the next tool message cannot
        // answer an old call. The counter runs on: after two calls, the next message with calls
        // starts at CallId(2).
        open_calls.clear();
        ordered_json calls = ordered_json::array();
        for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
          std::string id = CallId(calls_so_far++);
          ordered_json fn = ordered_json::object();
          fn["name"] = m.ToolCalls[i].Function.Name;
          fn["arguments"] = ArgumentsText(m.ToolCalls[i].Function);
          ordered_json call = ordered_json::object();
          call["id"] = id;
          call["type"] = "function";
          call["function"] = std::move(fn);
          calls.push_back(std::move(call));
          open_calls.push_back(std::move(id));
        }
        msg["tool_calls"] = std::move(calls);
      }
    } else if (m.Role == "tool") {
      if (open_calls.empty()) {
        return std::unexpected(
            Error::New("openai chat: tool message without preceding assistant tool_calls"));
      }
      msg["role"] = "tool";
      msg["content"] = m.Content;
      msg["tool_call_id"] = open_calls.front();
      open_calls.pop_front();
    } else {
      return std::unexpected(Errorf("openai chat: unknown role {}", Quote(m.Role)));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

ordered_json ToChatCompletionTools(const std::vector<ToolDef>& tools) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tools) {
    ordered_json fn = ordered_json::object();
    fn["name"] = t.Function.Name;
    fn["description"] = t.Function.Description;
    // A tool without a schema is sent without "parameters" rather than with null.
    if (t.Function.Parameters) fn["parameters"] = ToolParameters(*t.Function.Parameters);
    ordered_json tool = ordered_json::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    out.push_back(std::move(tool));
  }
  return out;
}

// Takes the name and arguments of each call but no id, since ToChatCompletionMessages numbers the
// calls afresh for every request. Arguments that do not parse do not fail the turn; ParseArguments
// notes the problem in the call.
Message MessageFromChatCompletionChoice(const ChatCompletionChoice& choice) {
  Message m;
  m.Role = "assistant";
  m.Content = choice.content;
  for (size_t i = 0; i < choice.tool_calls.size(); ++i) {
    ToolCall call;
    call.Type = "function";
    call.Function.Index = static_cast<int64_t>(i);
    call.Function.Name = choice.tool_calls[i].name;
    ParseArguments(choice.tool_calls[i].arguments, call.Function);
    m.ToolCalls.push_back(std::move(call));
  }
  return m;
}

nlohmann::json CompletionAsChunk(nlohmann::json completion) {
  auto choices = completion.find("choices");
  if (choices == completion.end() || !choices->is_array()) return completion;
  for (auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto message = choice.find("message");
    if (message == choice.end()) continue;
    // The message is moved out before the erase, which destroys the element the iterator points
    // to.
    nlohmann::json delta = std::move(*message);
    choice.erase("message");
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      for (size_t i = 0; i < calls->size(); ++i) {
        // Streamed calls carry an "index" that tells their fragments apart, and whole messages
        // have none: two calls get 0 and 1.
        if ((*calls)[i].is_object()) (*calls)[i]["index"] = i;
      }
    }
    choice["delta"] = std::move(delta);
  }
  return completion;
}

Stats StatsFromChatCompletionUsage(const ChatCompletionUsage& usage) {
  Stats s;
  // With all three counts zero the usage counts as not reported, and the stats keep their
  // defaults.
  if (usage.prompt_tokens == 0 && usage.completion_tokens == 0 && usage.total_tokens == 0) {
    return s;
  }
  s.PromptTokens = usage.prompt_tokens;
  s.CompletionTokens = usage.completion_tokens;
  s.TotalTokens = usage.total_tokens;
  s.CachedPromptTokens = usage.cached_tokens;
  s.ReasoningTokens = usage.reasoning_tokens;
  return s;
}

OpenAIChatBackend::OpenAIChatBackend(std::string baseURL, std::string model,
                                     OpenAICredentials credentials)
    : client_(std::move(baseURL), /*session_header=*/true, std::move(credentials)),
      model_(std::move(model)) {}

std::shared_ptr<Backend> NewOpenAIChatCompletionsBackend(std::string baseURL, std::string model,
                                                         OpenAICredentials credentials) {
  return std::make_shared<OpenAIChatBackend>(std::move(baseURL), std::move(model),
                                             std::move(credentials));
}

std::expected<ChatResult, Error> OpenAIChatBackend::ChatStream(const CancelCtx& ctx,
                                                               const std::vector<Message>& messages,
                                                               const std::vector<ToolDef>& tools,
                                                               std::optional<bool> think,
                                                               const OnDelta& on_delta) {
  LogLine("OpenAI Chat Completions API ChatStream:\n" + FormatMessagesForLog(messages));
  auto converted = ToChatCompletionMessages(messages);
  if (!converted) return std::unexpected(converted.error());

  ordered_json body = ordered_json::object();
  body["model"] = model_;
  body["messages"] = std::move(*converted);
  if (!tools.empty()) body["tools"] = ToChatCompletionTools(tools);
  // False and unset both leave the key out, so the server's own default effort applies.
  if (think && *think) body["reasoning_effort"] = "high";
  body["stream"] = true;
  // Servers leave token counts out of a stream unless asked for them.
  body["stream_options"] = ordered_json{{"include_usage", true}};

  auto start = std::chrono::steady_clock::now();
  const OnDelta shown = RedactedDiagnostics(client_, on_delta);
  // Declared before the reader, which holds its callback, so that it is destroyed after the
  // reader.
  ReplyFilter filter(tools, shown);
  ChatCompletionStreamReader reader(filter.Callback());
  // Models that do not reason refuse the effort; some servers refuse options they do not know.
  StreamResult sent = PostStreamWithOptionalKeys(
      client_, ctx, "chat/completions", model_, std::move(body),
      {{"reasoning_effort", "reasoning_effort"}, {"stream_options", "stream_options"}},
      [&](const net::SSEEvent& e) { return reader.Event(e.data, e.event); }, DebugNotices(shown));
  Error err = OpenAINextStep(sent.err, sent);
  if (!err && sent.whole_reply) {
    // The server ignored "stream": its whole completion goes through the reader as one chunk.
    reader.Event(ToJSON(CompletionAsChunk(*sent.whole_reply)));
  }
  // PostStream has redacted its own errors, but the reader's may quote what the server sent.
  if (!err) err = client_.Redact(reader.err());
  const auto& choices = reader.completion().choices();
  // For example, a connection that closes after half a sentence, with no finish reason, fails here
  // instead of passing as a short answer. A stream that sent "[DONE]" but no choice gets past this
  // test and fails at the "no choices" check below.
  if (!err && !sent.saw_done && !sent.whole_reply && !reader.ended_by_other() &&
      (choices.empty() || choices.front().finish_reason.empty())) {
    // Without a finish reason or "[DONE]" the answer may be any part of what the model wrote.
    err = Error::New("openai chat: stream ended before the answer was complete");
  }
  if (err) {
    if (shown) shown("error", err.Text());
    return std::unexpected(err);
  }
  if (choices.empty()) return std::unexpected(Error::New("openai chat: no choices in response"));
  ChatResult result;
  result.message = MessageFromChatCompletionChoice(choices.front());
  filter.Finish(result.message);
  // Replaces the whole Stats, so the timings and the total duration must be set after it.
  result.stats = StatsFromChatCompletionUsage(reader.completion().usage());
  result.cut_at_output_limit = choices.front().finish_reason == "length";
  result.stats.PrefillTokens = reader.timings().prompt_tokens;
  result.stats.PrefillDuration = reader.timings().prompt_ns;
  result.stats.GenerationTokens = reader.timings().generated_tokens;
  result.stats.GenerationDuration = reader.timings().generation_ns;
  // Counted from before the first attempt, so it includes the waits between retries and any repeat
  // without a refused option.
  result.stats.TotalDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

}  // namespace mivo::ai

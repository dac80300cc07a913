/*
 * Runs a chat turn over the OpenAI Responses API and falls back to Chat Completions where the
 * server lacks it. ChatStream turns the conversation into input items, posts them, and feeds the
 * server's events through a reader, a reply filter and a redacting callback to the caller. The
 * final message and statistics are then read from the whole response object, not pieced together
 * from deltas. Two things outlive a call: the process-wide record of refused features and the
 * backend's store of reasoning items, restored before a request and updated after a completed one.
 */
#include "ai/openai.h"

#include <chrono>
#include <deque>

#include "ai/call_ids.h"
#include "ai/message_log.h"
#include "ai/next_step.h"
#include "ai/openai_chat.h"
#include "ai/reply_filter.h"
#include "ai/responses_stream.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/redact_url.h"
#include "core/text_format.h"
#include "net/refused_options.h"

namespace mivo::ai {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Walks nested objects by key and yields 0 for a missing key, a non-object on the way or a value
// that is not an integer. With {"a": {"b": 7}} the path {"a", "b"} gives 7 and {"a", "c"} gives 0.
int64_t IntAt(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(key);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number_integer() ? cur->get<int64_t>() : 0;
}

}  // namespace

net::OnRetry DebugNotices(const OnDelta& on_delta) {
  // An empty function must not be wrapped: the wrapper would look callable and throw when a notice
  // arrives.
  if (!on_delta) return nullptr;
  return [on_delta](const std::string& notice) { on_delta("debug", notice); };
}

// Only "error" and "debug" texts are redacted; reply text passes unchanged. The client is captured
// by reference, so it must outlive the returned callback, while on_delta is copied.
OnDelta RedactedDiagnostics(const OpenAIClient& client, const OnDelta& on_delta) {
  if (!on_delta) return nullptr;
  return [&client, on_delta](const std::string& type, const std::string& text) {
    bool diagnostic = type == "error" || type == "debug";
    on_delta(type, diagnostic ? client.Redact(text) : text);
  };
}

std::string ArgumentsText(const ToolCallFunc& f) {
  // Null arguments become an empty string, not the text "null", and ParseArguments reads an empty
  // string back as an empty object.
  if (f.Arguments.is_null()) return "";
  return ToJSON(f.Arguments);
}

// Leaves `call.Arguments` an object in every case. Bad text is not an error to the caller: it is
// described in ArgumentsError, which quotes `call.Name`, so the name has to be set first.
void ParseArguments(std::string_view text, ToolCallFunc& call) {
  call.Arguments = json::object();
  // Blank text counts as a call without arguments and sets no ArgumentsError.
  if (TrimSpace(text).empty()) return;
  std::string problem;
  try {
    json j = json::parse(text);
    if (j.is_object()) {
      call.Arguments = std::move(j);
      return;
    }
    // Valid JSON of another kind is refused too: "[1]" gives "a JSON array where an object was
    // expected".
    problem = fmt::format("a JSON {} where an object was expected", j.type_name());
  } catch (const json::exception& e) {
    problem = e.what();
  }
  // The model needs to see where its text went wrong, not all of a long one.
  constexpr size_t kShown = 4096;
  // A text of 5000 bytes is quoted up to byte 4096 and followed by "... (5000 bytes in all)".
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += fmt::format("... ({} bytes in all)", text.size());
  call.ArgumentsError = fmt::format(
      "the arguments of {} are not a valid JSON object ({}), so the call was not run; the "
      "arguments received were: {}",
      call.Name, problem, shown);
}

ordered_json ToolParameters(const JSONSchema& schema) {
  // A raw schema replaces the typed fields entirely; nothing is merged from them.
  if (schema.Raw) return *schema.Raw;
  ordered_json p = ordered_json::object();
  p["type"] = schema.Type;
  if (!schema.Required.empty()) p["required"] = schema.Required;
  if (!schema.Properties.empty()) {
    ordered_json props = ordered_json::object();
    for (const auto& [name, prop] : schema.Properties) {
      props[name] = ordered_json{{"type", prop.Type}, {"description", prop.Description}};
      // Element types are written only when given, as an object: Items "string" becomes {"type":
      // "string"}.
      if (!prop.Items.empty()) props[name]["items"] = {{"type", prop.Items}};
    }
    p["properties"] = std::move(props);
  }
  return p;
}

ordered_json InputMessageItem(const std::string& role, const std::string& text) {
  ordered_json item = ordered_json::object();
  item["type"] = "message";
  item["role"] = role;
  item["content"] = ordered_json::array({ordered_json{{"type", "input_text"}, {"text", text}}});
  return item;
}

ordered_json InputOutputMessageItem(size_t index, const std::string& text) {
  ordered_json part = ordered_json::object();
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = ordered_json::array();
  ordered_json item = ordered_json::object();
  item["type"] = "message";
  // The id comes from the item's position in the input, so it is unique within one request. After
  // a system and a user message the assistant's item is msg_1, because the first system text is
  // not an item.
  item["id"] = "msg_" + std::to_string(index);
  item["role"] = "assistant";
  item["status"] = "completed";
  item["content"] = ordered_json::array({std::move(part)});
  return item;
}

// Tool messages carry no call id here, so results are paired with calls by order: the first tool
// message after an assistant turn answers its first call, the second its second. `open_calls` is
// the queue of calls still waiting. A result with no waiting call, or an unknown role, fails the
// whole conversion.
std::expected<ResponseInput, Error> ToResponseInput(const std::vector<Message>& messages) {
  ResponseInput in;
  std::deque<std::string> open_calls;
  size_t calls_so_far = 0;
  for (const auto& m : messages) {
    if (m.Role == "system") {
      // The first system message becomes the instructions, wherever it stands; later ones stay in
      // place as items.
      if (!in.instructions) {
        in.instructions = m.Content;
      } else {
        in.items.push_back(InputMessageItem("system", m.Content));
      }
    } else if (m.Role == "user") {
      in.items.push_back(InputMessageItem("user", m.Content));
    } else if (m.Role == "assistant") {
      in.items.push_back(InputOutputMessageItem(in.items.size(), m.Content));
      // Calls left unanswered by an earlier turn are dropped, or their ids would be taken by this
      // turn's results. An assistant message without calls leaves the queue alone.
      if (!m.ToolCalls.empty()) open_calls.clear();
      for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
        // The counter runs over the whole conversation, not per turn: two calls in one turn and
        // one in the next use numbers 0, 1 and 2.
        std::string id = CallId(calls_so_far++);
        ordered_json call = ordered_json::object();
        call["type"] = "function_call";
        call["call_id"] = id;
        call["name"] = m.ToolCalls[i].Function.Name;
        call["arguments"] = ArgumentsText(m.ToolCalls[i].Function);
        in.items.push_back(std::move(call));
        open_calls.push_back(std::move(id));
      }
    } else if (m.Role == "tool") {
      if (open_calls.empty()) {
        return std::unexpected(
            Error::New("openai responses: tool message without preceding assistant tool_calls"));
      }
      ordered_json out = ordered_json::object();
      out["type"] = "function_call_output";
      out["call_id"] = open_calls.front();
      out["output"] = m.Content;
      open_calls.pop_front();
      in.items.push_back(std::move(out));
    } else {
      return std::unexpected(Errorf("openai responses: unknown role {}", Quote(m.Role)));
    }
  }
  return in;
}

ordered_json ToResponseTools(const std::vector<ToolDef>& tools) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tools) {
    ordered_json tool = ordered_json::object();
    tool["type"] = "function";
    tool["name"] = t.Function.Name;
    tool["description"] = t.Function.Description;
    tool["parameters"] =
        t.Function.Parameters ? ToolParameters(*t.Function.Parameters) : ordered_json::object();
    // Strict schemas must require every property; our tools have optional ones.
    tool["strict"] = false;
    out.push_back(std::move(tool));
  }
  return out;
}

// Reads the reply leniently: a missing or malformed part is skipped, and without an output array
// the result is an empty assistant message. Item kinds other than messages and function calls,
// such as reasoning, are passed over.
Message MessageFromResponse(const json& response) {
  Message m;
  m.Role = "assistant";
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return m;
  // Counts function calls only, so a text item followed by two calls gives them indexes 0 and 1.
  int64_t index = 0;
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    std::string_view type;
    if (t != item.end() && t->is_string()) type = t->get_ref<const std::string&>();
    if (type == "message") {
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        auto pt = part.find("type");
        auto text = part.find("text");
        if (pt != part.end() && *pt == "output_text" && text != part.end() && text->is_string()) {
          // Text parts of all message items are joined with no separator.
          m.Content += text->get_ref<const std::string&>();
        }
      }
    } else if (type == "function_call") {
      ToolCall call;
      call.Type = "function";
      call.Function.Index = index++;
      if (auto n = item.find("name"); n != item.end() && n->is_string()) call.Function.Name = *n;
      if (auto a = item.find("arguments"); a != item.end() && a->is_string()) {
        ParseArguments(a->get_ref<const std::string&>(), call.Function);
      }
      m.ToolCalls.push_back(std::move(call));
    }
  }
  return m;
}

Stats StatsFromResponse(const json& response) {
  Stats s;
  auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return s;
  int64_t in = IntAt(*usage, {"input_tokens"});
  int64_t out = IntAt(*usage, {"output_tokens"});
  int64_t total = IntAt(*usage, {"total_tokens"});
  // Usage with three zeros is treated like no usage at all.
  if (in == 0 && out == 0 && total == 0) return s;
  s.PromptTokens = in;
  s.CompletionTokens = out;
  s.TotalTokens = total;
  s.CachedPromptTokens = IntAt(*usage, {"input_tokens_details", "cached_tokens"});
  s.ReasoningTokens = IntAt(*usage, {"output_tokens_details", "reasoning_tokens"});
  return s;
}

// Members are initialised in declaration order, so `chat_fallback_` has to stay declared after
// `client_` and `model_`: they copy the strings that it moves from.
OpenAIBackend::OpenAIBackend(std::string baseURL, std::string model, OpenAICredentials credentials)
    : client_(baseURL, /*session_header=*/true, credentials),
      model_(model),
      chat_fallback_(std::make_shared<OpenAIChatBackend>(std::move(baseURL), std::move(model),
                                                         std::move(credentials))) {}

namespace {

// What the process remembers of a server that has no Responses API, per model as the refused
// options are: a server that gained it since is asked again for each model it serves.
constexpr std::string_view kResponsesAPI = "/responses";

// A server without the Responses API (older llama.cpp, LM Studio, many gateways) answers 404 or
// 405 for the path; a 404 about the model is an answer of the API itself.
bool LacksResponsesAPI(const StreamResult& sent) {
  if (sent.status != 404 && sent.status != 405) return false;
  // Parsing without exceptions turns a plain-text or HTML body into a non-object, which counts as
  // a missing path.
  json j = json::parse(sent.body, nullptr, false);
  if (!j.is_object()) return true;
  auto error = j.find("error");
  bool model_error =
      error != j.end() && error->is_object() && error->value("code", json()) == "model_not_found";
  // Error text that mentions a model keeps the backend on this API, even without the
  // "model_not_found" code. A bare "Not Found" leads to the fallback.
  return !model_error && ServerErrorMessage(j).find("model") == std::string::npos;
}

}  // namespace

std::shared_ptr<Backend> NewOpenAIBackend(std::string baseURL, std::string model,
                                          OpenAICredentials credentials) {
  return std::make_shared<OpenAIBackend>(std::move(baseURL), std::move(model),
                                         std::move(credentials));
}

std::expected<ChatResult, Error> OpenAIBackend::ChatStream(const CancelCtx& ctx,
                                                           const std::vector<Message>& messages,
                                                           const std::vector<ToolDef>& tools,
                                                           std::optional<bool> think,
                                                           const OnDelta& on_delta) {
  net::RefusedOptions& refused = net::RefusedOptions::Process();
  // Once a refusal is recorded for this server and model, later turns go straight to Chat
  // Completions without another failed request.
  if (refused.Refused(client_.BaseURL(), model_, kResponsesAPI)) {
    return chat_fallback_->ChatStream(ctx, messages, tools, think, on_delta);
  }
  LogLine("OpenAI Responses API ChatStream:\n" + FormatMessagesForLog(messages));
  auto input = ToResponseInput(messages);
  if (!input) return std::unexpected(input.error());
  // Has to run while the items are still in `input`, as they are moved into the body below.
  reasoning_.Restore(messages, input->items);

  ordered_json body = ordered_json::object();
  body["model"] = model_;
  if (input->instructions) body["instructions"] = *input->instructions;
  body["input"] = std::move(input->items);
  if (!tools.empty()) body["tools"] = ToResponseTools(tools);
  // Both an unset `think` and an explicit false leave these keys out, so the server's own default
  // applies.
  if (think && *think) {
    // The summary shows as thinking; the encrypted items go back within the tool loop.
    body["reasoning"] = ordered_json{{"effort", "high"}, {"summary", "auto"}};
    body["include"] = ordered_json::array({"reasoning.encrypted_content"});
    body["store"] = false;
  }
  body["stream"] = true;

  // Taken before the post, so TotalDuration covers retries and any repeat without refused options
  // as well as the generation.
  auto start = std::chrono::steady_clock::now();
  const OnDelta shown = RedactedDiagnostics(client_, on_delta);
  ReplyFilter filter(tools, shown);
  ResponsesStreamReader reader(filter.Callback());
  // Models that do not reason refuse the effort; some servers refuse options they do not know.
  StreamResult sent = PostStreamWithOptionalKeys(
      client_, ctx, "responses", model_, std::move(body),
      {{"reasoning.summary", "reasoning.summary"},
       {"reasoning", "reasoning.effort"},
       {"include", "include"},
       {"store", "store"}},
      [&](const net::SSEEvent& e) { return reader.Event(e); }, DebugNotices(shown));
  // Checked before any error handling, so that a missing path leads to a second request by the
  // fallback and is not shown to the user as a failure.
  if (LacksResponsesAPI(sent)) {
    if (refused.Record(client_.BaseURL(), model_, kResponsesAPI)) {
      Logf("{} has no Responses API (status {}): using Chat Completions for the rest of the run",
           RedactURL(client_.BaseURL()), sent.status);
    }
    return chat_fallback_->ChatStream(ctx, messages, tools, think, on_delta);
  }
  Error err = OpenAINextStep(sent.err, sent);
  if (!err && reader.err()) {
    // The reader has already passed this error to the callback; returning here keeps it from being
    // shown twice.
    if (reader.reported()) return std::unexpected(client_.Redact(reader.err()));
    err = reader.err();
  }
  if (err) {
    // Redaction comes after the next step is added and before the text is either shown or
    // returned.
    err = client_.Redact(err);
    if (shown) shown("error", err.Text());
    return std::unexpected(err);
  }
  // A reply stopped at the output limit is still a result: its partial message and usage are
  // returned with the flag set, not an error.
  if (!reader.completed() && reader.cut_at_limit()) {
    ChatResult cut;
    cut.message = MessageFromResponse(*reader.cut_at_limit());
    cut.stats = StatsFromResponse(*reader.cut_at_limit());
    cut.cut_at_output_limit = true;
    return cut;
  }
  // A stream can end without a transport error and still lack its final event; the reader's
  // failure text, if there is one, is added to the message.
  if (!reader.completed()) {
    constexpr std::string_view kNotCompleted =
        "openai responses: stream ended without response.completed";
    if (reader.failure().empty()) return std::unexpected(Error::New(std::string(kNotCompleted)));
    return std::unexpected(Errorf("{}: {}", kNotCompleted, client_.Redact(reader.failure())));
  }
  ChatResult result;
  result.message = MessageFromResponse(*reader.completed());
  filter.Finish(result.message);
  if (auto output = reader.completed()->find("output"); output != reader.completed()->end()) {
    // Stored under the message as Finish left it, the same one the caller receives and sends back
    // on the next turn, with the raw output items beside it.
    reasoning_.Remember(result.message, *output);
  }
  result.stats = StatsFromResponse(*reader.completed());
  result.stats.TotalDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

}  // namespace mivo::ai

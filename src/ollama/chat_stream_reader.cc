#include "ollama/chat_stream_reader.h"

#include <fmt/format.h>

#include <optional>

#include "ollama/trim.h"

namespace mivo::ollama {

namespace {

using nlohmann::json;

// Field readers of a decoded object: a missing or null field leaves the default; a field of the
// wrong type is a decoding error, as for a typed decoder.
std::optional<std::string> ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fmt::format("field \"{}\" is not a string", key);
  out = it->get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::string> ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) return fmt::format("field \"{}\" is not an integer", key);
  out = it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> ReadToolCall(const json& j, ToolCall& call) {
  if (!j.is_object()) return "tool call is not an object";
  if (auto e = ReadString(j, "type", call.Type)) return e;
  auto fn = j.find("function");
  if (fn == j.end() || fn->is_null()) return std::nullopt;
  if (!fn->is_object()) return "field \"function\" is not an object";
  if (auto e = ReadInt(*fn, "index", call.Function.Index)) return e;
  if (auto e = ReadString(*fn, "name", call.Function.Name)) return e;
  auto args = fn->find("arguments");
  if (args != fn->end() && !args->is_null()) {
    if (!args->is_object()) return "field \"arguments\" is not an object";
    call.Function.Arguments = *args;
  }
  return std::nullopt;
}

struct Chunk {
  std::string role, content, thinking;
  std::vector<ToolCall> tool_calls;
  bool done = false;
  Stats stats;
  std::string error;
};

std::optional<std::string> DecodeChunk(const json& j, Chunk& c) {
  if (!j.is_object()) return "chunk is not an object";
  if (auto msg = j.find("message"); msg != j.end() && !msg->is_null()) {
    if (!msg->is_object()) return "field \"message\" is not an object";
    if (auto e = ReadString(*msg, "role", c.role)) return e;
    if (auto e = ReadString(*msg, "content", c.content)) return e;
    if (auto e = ReadString(*msg, "thinking", c.thinking)) return e;
    if (auto calls = msg->find("tool_calls"); calls != msg->end() && !calls->is_null()) {
      if (!calls->is_array()) return "field \"tool_calls\" is not an array";
      for (const auto& item : *calls) {
        ToolCall call;
        if (auto e = ReadToolCall(item, call)) return e;
        c.tool_calls.push_back(std::move(call));
      }
    }
  }
  if (auto d = j.find("done"); d != j.end() && !d->is_null()) {
    if (!d->is_boolean()) return "field \"done\" is not a boolean";
    c.done = d->get<bool>();
  }
  std::string done_reason;
  if (auto e = ReadString(j, "done_reason", done_reason)) return e;
  if (auto e = ReadString(j, "error", c.error)) return e;
  if (auto e = ReadInt(j, "total_duration", c.stats.TotalDuration)) return e;
  if (auto e = ReadInt(j, "load_duration", c.stats.LoadDuration)) return e;
  if (auto e = ReadInt(j, "prompt_eval_count", c.stats.PromptEvalCount)) return e;
  if (auto e = ReadInt(j, "prompt_eval_duration", c.stats.PromptEvalDuration)) return e;
  if (auto e = ReadInt(j, "eval_count", c.stats.EvalCount)) return e;
  if (auto e = ReadInt(j, "eval_duration", c.stats.EvalDuration)) return e;
  return std::nullopt;
}

}  // namespace

ChatStreamReader::ChatStreamReader(const CancelCtx& ctx, const OnDelta& on_delta)
    : ctx_(ctx), on_delta_(on_delta) {}

void ChatStreamReader::Report(const std::string& type, const std::string& text) const {
  if (on_delta_) on_delta_(type, text);
}

bool ChatStreamReader::Line(std::string_view raw) {
  if (Error e = ctx_.Err()) {
    Report("error", e.Text());
    err_ = e;
    return false;
  }
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() != '{') return true;

  Chunk chunk;
  std::optional<std::string> problem;
  try {
    problem = DecodeChunk(json::parse(line), chunk);
  } catch (const json::exception& e) {
    problem = e.what();
  }
  if (problem) {
    err_ = Errorf("decode stream chunk: {}", Error::New(*problem));
    Report("error", fmt::format("decode stream chunk: {}", *problem));
    return false;
  }

  if (!chunk.thinking.empty()) Report("thinking", chunk.thinking);
  if (!chunk.content.empty()) {
    content_ += chunk.content;
    Report("assistant", chunk.content);
  }
  if (!chunk.tool_calls.empty()) {
    role_ = chunk.role;
    for (auto& call : chunk.tool_calls) tool_calls_.push_back(std::move(call));
  }
  if (!chunk.error.empty()) {
    // The server reports a failure after the reply began as a line of its own.
    err_ = Errorf("ollama API: {}", chunk.error);
    Report("error", err_.Text());
    return false;
  }
  if (chunk.done) {
    if (!chunk.role.empty()) role_ = chunk.role;
    stats_ = chunk.stats;
    done_ = true;
    return false;
  }
  return true;
}

ChatResponse ChatStreamReader::Result() const {
  ChatResponse r;
  r.message.Role = role_;
  r.message.Content = content_;
  r.message.ToolCalls = tool_calls_;
  if (done_) r.stats = stats_;
  return r;
}

}  // namespace mivo::ollama

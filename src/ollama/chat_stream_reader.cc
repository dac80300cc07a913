#include "ollama/chat_stream_reader.h"

#include <fmt/format.h>

#include <optional>

#include "core/strings.h"
#include "core/utf8.h"
#include "net/json_scan.h"

namespace mivo::ollama {

namespace {

using net::JsonScalar;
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

  // Empties the chunk but keeps the strings' room, for the next line.
  void Clear() {
    role.clear();
    content.clear();
    thinking.clear();
    tool_calls.clear();
    done = false;
    stats = Stats{};
    error.clear();
  }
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

bool IsStatsKey(const std::string& k) {
  return k == "total_duration" || k == "load_duration" || k == "prompt_eval_count" ||
         k == "prompt_eval_duration" || k == "eval_count" || k == "eval_duration";
}

int64_t* StatsField(Stats& s, const std::string& k) {
  if (k == "total_duration") return &s.TotalDuration;
  if (k == "load_duration") return &s.LoadDuration;
  if (k == "prompt_eval_count") return &s.PromptEvalCount;
  if (k == "prompt_eval_duration") return &s.PromptEvalDuration;
  if (k == "eval_count") return &s.EvalCount;
  if (k == "eval_duration") return &s.EvalDuration;
  return nullptr;
}

bool AssignString(const JsonScalar& v, std::string& out) {
  if (v.kind == JsonScalar::Kind::kNull) return true;
  if (v.kind != JsonScalar::Kind::kString) return false;
  out = *v.s;
  return true;
}

}  // namespace

// The fast path for the common chunk, text without tool calls; everything else goes to the
// full decoder.
class ChatStreamReader::ChunkScan : public net::JsonScan<ChunkScan> {
 public:
  Chunk chunk;

  bool OnContainer(bool is_array) {
    int d = Depth();
    if (d == 0) return !is_array;
    if (d == 1) {
      const std::string& k = Key(1);
      if (k == "message") return !is_array;
      return !(k == "done" || k == "done_reason" || k == "error" || IsStatsKey(k));
    }
    if (d == 2 && Key(1) == "message") {
      const std::string& k = Key(2);
      return !(k == "role" || k == "content" || k == "thinking" || k == "tool_calls");
    }
    return true;
  }

  bool OnScalar(const JsonScalar& v) {
    int d = Depth();
    if (d == 0) return false;
    bool null = v.kind == JsonScalar::Kind::kNull;
    if (d == 1) {
      const std::string& k = Key(1);
      if (k == "done") {
        if (v.kind == JsonScalar::Kind::kBool) chunk.done = v.b;
        return null || v.kind == JsonScalar::Kind::kBool;
      }
      if (k == "done_reason") return null || v.kind == JsonScalar::Kind::kString;
      if (k == "error") return AssignString(v, chunk.error);
      if (k == "message") return null;
      if (int64_t* field = StatsField(chunk.stats, k)) {
        if (v.kind == JsonScalar::Kind::kInt) *field = v.i;
        return null || v.kind == JsonScalar::Kind::kInt;
      }
      return true;
    }
    if (d == 2 && Key(1) == "message") {
      const std::string& k = Key(2);
      if (k == "role") return AssignString(v, chunk.role);
      if (k == "content") return AssignString(v, chunk.content);
      if (k == "thinking") return AssignString(v, chunk.thinking);
      if (k == "tool_calls") return null;
    }
    return true;
  }
};

ChatStreamReader::ChatStreamReader(const CancelCtx& ctx, const OnDelta& on_delta)
    : ctx_(ctx),
      stop_(ctx.StopToken()),
      on_delta_(on_delta),
      scan_(std::make_unique<ChunkScan>()) {}

ChatStreamReader::~ChatStreamReader() = default;

void ChatStreamReader::Report(const std::string& type, const std::string& text) const {
  if (on_delta_) on_delta_(type, text);
}

bool ChatStreamReader::Line(std::string_view raw) {
  if (stop_.stop_requested()) {
    err_ = ctx_.Err();
    Report("error", err_.Text());
    return false;
  }
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() != '{') return true;
  // A stray byte or a character cut in two becomes U+FFFD instead of failing the reply.
  std::string sanitized;
  if (!IsValidUtf8(line)) {
    sanitized = SanitizeUtf8(line);
    line = sanitized;
  }

  Chunk& chunk = scan_->chunk;
  chunk.Clear();
  if (!scan_->Scan(line)) {
    chunk.Clear();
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

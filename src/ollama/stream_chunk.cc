/*
 * Turns one line of a streamed chat reply into a StreamChunk by two routes. DecodeStreamChunk
 * walks a parsed JSON tree and returns a text about the first field of the wrong type. OnContainer
 * and OnScalar serve the scan that StreamChunkScan inherits, and their false gives the line up.
 * Neither route empties the chunk first, so one that is reused needs Clear() between lines. Apart
 * from tool calls, both accept the same types for a key, so a change to one has to be made in the
 * other.
 */
#include "ollama/stream_chunk.h"

#include <fmt/format.h>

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
  // A number written with a fraction, such as 3.0, is parsed as floating point and is refused here
  // even though its value is whole.
  if (!it->is_number_integer()) return fmt::format("field \"{}\" is not an integer", key);
  out = it->get<int64_t>();
  return std::nullopt;
}

// Expects a fresh `call`: one without a "function", or with null there, is accepted and keeps the
// defaults, an empty name, index 0 and an empty object as arguments.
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
    // Arguments sent as a string of JSON text are an error and are not parsed a second time, so
    // Arguments stays an object for its readers.
    if (!args->is_object()) return "field \"arguments\" is not an object";
    call.Function.Arguments = *args;
  }
  return std::nullopt;
}

// Has to list the same keys as StatsField. OnContainer relies on this list to refuse an object or
// array as a counter; with "eval_count" missing here, {"eval_count": []} would pass the scan
// although ReadInt reports it.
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

// The result tells whether the type is acceptable, not whether a text was stored: null gives true
// and leaves `out` alone, as in ReadString.
bool AssignString(const JsonScalar& v, std::string& out) {
  if (v.kind == JsonScalar::Kind::kNull) return true;
  if (v.kind != JsonScalar::Kind::kString) return false;
  out = *v.s;
  return true;
}

}  // namespace

// Stops at the first problem, with the fields read so far left in `c`: {"message": {"content":
// "hi"}, "done": 1} returns an error while c.content is already "hi".
std::optional<std::string> DecodeStreamChunk(const json& j, StreamChunk& c) {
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
  if (auto e = ReadString(j, "done_reason", c.done_reason)) return e;
  if (auto e = ReadString(j, "error", c.error)) return e;
  if (auto e = ReadInt(j, "total_duration", c.stats.TotalDuration)) return e;
  if (auto e = ReadInt(j, "load_duration", c.stats.LoadDuration)) return e;
  if (auto e = ReadInt(j, "prompt_eval_count", c.stats.PromptEvalCount)) return e;
  if (auto e = ReadInt(j, "prompt_eval_duration", c.stats.PromptEvalDuration)) return e;
  if (auto e = ReadInt(j, "eval_count", c.stats.EvalCount)) return e;
  if (auto e = ReadInt(j, "eval_duration", c.stats.EvalDuration)) return e;
  return std::nullopt;
}

bool StreamChunkScan::OnContainer(bool is_array) {
  int d = Depth();
  // Depth 0 is the line's own value, depth 1 the value of a top-level key, and depth 2 a value one
  // level further in.
  if (d == 0) return !is_array;
  if (d == 1) {
    const std::string& k = Key(1);
    if (k == "message") return !is_array;
    return !(k == "done" || k == "done_reason" || k == "error" || IsStatsKey(k));
  }
  if (d == 2 && Key(1) == "message") {
    const std::string& k = Key(2);
    // Even an empty "tool_calls" array ends the scan, so the scan itself puts nothing into
    // chunk.tool_calls.
    return !(k == "role" || k == "content" || k == "thinking" || k == "tool_calls");
  }
  return true;
}

bool StreamChunkScan::OnScalar(const JsonScalar& v) {
  int d = Depth();
  if (d == 0) return false;
  bool null = v.kind == JsonScalar::Kind::kNull;
  if (d == 1) {
    const std::string& k = Key(1);
    if (k == "done") {
      if (v.kind == JsonScalar::Kind::kBool) chunk.done = v.b;
      return null || v.kind == JsonScalar::Kind::kBool;
    }
    if (k == "done_reason") return AssignString(v, chunk.done_reason);
    if (k == "error") return AssignString(v, chunk.error);
    if (k == "message") return null;
    if (int64_t* field = StatsField(chunk.stats, k)) {
      if (v.kind == JsonScalar::Kind::kInt) *field = v.i;
      return null || v.kind == JsonScalar::Kind::kInt;
    }
    return true;
  }
  // Key(2) is read only under "message", which OnContainer admits only as an object. In an ignored
  // field such as {"x": [1]}, depth 2 is an array element and has no key.
  if (d == 2 && Key(1) == "message") {
    const std::string& k = Key(2);
    if (k == "role") return AssignString(v, chunk.role);
    if (k == "content") return AssignString(v, chunk.content);
    if (k == "thinking") return AssignString(v, chunk.thinking);
    if (k == "tool_calls") return null;
  }
  return true;
}

}  // namespace mivo::ollama

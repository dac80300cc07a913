/*
 * Merges the fragments of a reply into choices that are created on demand. Both entry points first
 * match the completion id, then find the choice, then append its text; the JSON one also merges
 * tool-call fragments and replaces the usage figures. Fields that are missing or of the wrong type
 * are skipped, so only a chunk that is not an object or an index past its bound is invalid. What
 * was folded earlier in such a chunk stays folded.
 */
#include "ai/chat_completion_accumulator.h"

#include <algorithm>

namespace mivo::ai {

namespace {

using nlohmann::json;

// The pointer leads into `j` and lasts only as long as that value does. Null covers a missing key
// and a value of another type, JSON null included.
const std::string* Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Zero also stands for a missing or non-integer value, which puts a choice without "index" into
// choice 0.
int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

const json* Obj(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// Where a tool-call fragment belongs. Some servers leave out "index": there a fragment that
// brings a new id starts a new call, and one without an id continues the last call.
int64_t ToolCallIndex(const ChatCompletionChoice& choice, const json& fragment,
                      const std::string* id) {
  if (auto it = fragment.find("index"); it != fragment.end() && it->is_number_integer()) {
    return std::max<int64_t>(it->get<int64_t>(), 0);
  }
  const auto& calls = choice.tool_calls;
  if (calls.empty()) return 0;
  int64_t last = static_cast<int64_t>(calls.size()) - 1;
  // Both ids must be there and differ to start a call: after one call "a", a fragment with "b"
  // gets index 1, while "a" again or no id gets 0. A last call still without an id takes the new
  // one instead.
  bool new_id = id != nullptr && !id->empty() && !calls.back().id.empty() && *id != calls.back().id;
  return new_id ? last + 1 : last;
}

}  // namespace

bool ChatCompletionAccumulator::SameCompletion(const std::string* id) {
  // A chunk without an id belongs to the completion at hand.
  if (id == nullptr || id->empty()) return true;
  // The first non-empty id is adopted, so chunks that come before it are accepted without one.
  if (id_.empty()) id_ = *id;
  return *id == id_;
}

ChatCompletionChoice* ChatCompletionAccumulator::Choice(int64_t index) {
  index = std::max<int64_t>(index, 0);
  if (index >= kMaxChoices) {
    problem_ = "choice index out of range";
    return nullptr;
  }
  // Growing fills gaps: index 2 on an empty list also makes empty choices 0 and 1. It may move the
  // choices, so a pointer returned earlier must not be used after another call.
  if (static_cast<size_t>(index) >= choices_.size()) choices_.resize(index + 1);
  return &choices_[index];
}

ChatCompletionAccumulator::Result ChatCompletionAccumulator::AddContent(
    const std::string& id, std::optional<int64_t> index, const std::string& content,
    const std::string& finish_reason) {
  if (!SameCompletion(&id)) return Result::kOtherCompletion;
  // The chunk named no choice; its id has been checked and perhaps adopted, but there is nothing
  // to append.
  if (!index) return Result::kFolded;
  ChatCompletionChoice* choice = Choice(*index);
  if (choice == nullptr) return Result::kInvalid;
  choice->content += content;
  if (!finish_reason.empty()) choice->finish_reason = finish_reason;
  return Result::kFolded;
}

ChatCompletionAccumulator::Result ChatCompletionAccumulator::Add(const json& chunk) {
  if (!chunk.is_object()) {
    problem_ = "chunk is not an object";
    return Result::kInvalid;
  }
  if (!SameCompletion(Str(chunk, "id"))) return Result::kOtherCompletion;

  if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
    for (const auto& c : *choices) {
      if (!c.is_object()) continue;
      ChatCompletionChoice* choice_ptr = Choice(Int(c, "index"));
      if (choice_ptr == nullptr) return Result::kInvalid;
      ChatCompletionChoice& choice = *choice_ptr;
      if (const std::string* reason = Str(c, "finish_reason"); reason && !reason->empty()) {
        choice.finish_reason = *reason;
      }
      const json* delta = Obj(c, "delta");
      if (delta == nullptr) continue;
      if (const std::string* content = Str(*delta, "content")) choice.content += *content;
      auto calls = delta->find("tool_calls");
      if (calls == delta->end() || !calls->is_array()) continue;
      for (const auto& tc : *calls) {
        if (!tc.is_object()) continue;
        const std::string* id = Str(tc, "id");
        int64_t ti = ToolCallIndex(choice, tc, id);
        if (ti >= kMaxToolCalls) {
          problem_ = "tool call index out of range";
          return Result::kInvalid;
        }
        // Resize before taking the reference below, because growth can move the calls.
        if (static_cast<size_t>(ti) >= choice.tool_calls.size()) choice.tool_calls.resize(ti + 1);
        ChatCompletionToolCall& call = choice.tool_calls[ti];
        if (id != nullptr && !id->empty()) call.id = *id;
        if (const std::string* v = Str(tc, "type"); v != nullptr && !v->empty()) call.type = *v;
        if (const json* fn = Obj(tc, "function")) {
          // Name and arguments come in pieces and are joined, "get_" and "time" to "get_time",
          // whereas id and type are replaced whole.
          if (const std::string* v = Str(*fn, "name")) call.name += *v;
          if (const std::string* v = Str(*fn, "arguments")) call.arguments += *v;
        }
      }
    }
  }

  // Usage is a running total where servers repeat it: the last one given stands.
  if (const json* usage = Obj(chunk, "usage")) {
    // Built from zeros and stored whole, so a field absent from a later report becomes 0 and does
    // not keep its earlier value.
    ChatCompletionUsage u;
    u.prompt_tokens = Int(*usage, "prompt_tokens");
    u.completion_tokens = Int(*usage, "completion_tokens");
    u.total_tokens = Int(*usage, "total_tokens");
    if (const json* d = Obj(*usage, "prompt_tokens_details"))
      u.cached_tokens = Int(*d, "cached_tokens");
    if (const json* d = Obj(*usage, "completion_tokens_details")) {
      u.reasoning_tokens = Int(*d, "reasoning_tokens");
    }
    usage_ = u;
  }
  return Result::kFolded;
}

}  // namespace mivo::ai

#include "ai/chat_completion_stream.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "ai/openai_client.h"
#include "net/json_scan.h"

namespace mivo::ai {

using net::JsonScalar;

namespace {

// Where servers put reasoning deltas: "reasoning_content" (vLLM, llama.cpp, LM Studio, DeepSeek)
// or "reasoning" (OpenRouter, newer vLLM).
bool IsReasoningKey(std::string_view key) {
  return key == "reasoning_content" || key == "reasoning";
}

// How much of each of the first choice's tool calls has arrived: name and arguments, in bytes.
std::vector<size_t> CallSizes(const ChatCompletionAccumulator& acc) {
  std::vector<size_t> sizes;
  if (acc.choices().empty()) return sizes;
  for (const ChatCompletionToolCall& call : acc.choices().front().tool_calls) {
    sizes.push_back(call.name.size() + call.arguments.size());
  }
  return sizes;
}

// The first choice's tool call that grew since `before` was taken (the last one, when several
// did); null when none did.
const ChatCompletionToolCall* GrownCall(const ChatCompletionAccumulator& acc,
                                        const std::vector<size_t>& before) {
  std::vector<size_t> after = CallSizes(acc);
  for (size_t i = after.size(); i-- > 0;) {
    if (i >= before.size() || after[i] > before[i]) return &acc.choices().front().tool_calls[i];
  }
  return nullptr;
}

}  // namespace

// The fast path for the common chunk: one choice with a content delta and nothing else of note.
// Tool calls, usage, errors and anything unexpected go to the full decoder.
class ChatCompletionStreamReader::ChunkScan : public net::JsonScan<ChunkScan> {
 public:
  std::string id;
  int choices = 0;
  std::optional<int64_t> index;
  std::string content;
  std::string finish_reason;
  std::string reasoning;

  void Clear() {
    id.clear();
    choices = 0;
    index.reset();
    content.clear();
    finish_reason.clear();
    reasoning.clear();
  }

  bool OnContainer(bool is_array) {
    int d = Depth();
    if (d == 0) return !is_array;
    if (d == 1) {
      const std::string& k = Key(1);
      if (k == "choices") return is_array;
      return !(k == "id" || k == "usage" || k == "error" || k == "timings");
    }
    if (Key(1) != "choices") return true;
    if (d == 2) {
      if (is_array || ++choices > 1) return false;
      index = 0;
      return true;
    }
    if (d == 3) {
      const std::string& k = Key(3);
      if (k == "delta") return !is_array;
      return k != "index";
    }
    if (d == 4 && Key(3) == "delta") {
      const std::string& k = Key(4);
      return !(k == "content" || k == "tool_calls");
    }
    return true;
  }

  bool OnScalar(const JsonScalar& v) {
    int d = Depth();
    if (d == 0) return false;
    bool null = v.kind == JsonScalar::Kind::kNull;
    if (d == 1) {
      const std::string& k = Key(1);
      if (k == "id") {
        if (v.kind == JsonScalar::Kind::kString) id = *v.s;
        return null || v.kind == JsonScalar::Kind::kString;
      }
      if (k == "choices" || k == "usage" || k == "error") return null;
      return true;
    }
    if (Key(1) != "choices") return true;
    if (d == 2) return false;
    if (d == 3) {
      const std::string& k = Key(3);
      if (k == "index") {
        if (v.kind == JsonScalar::Kind::kInt) index = v.i;
        return null || v.kind == JsonScalar::Kind::kInt;
      }
      if (k == "delta") return null;
      if (k == "finish_reason") {
        if (v.kind == JsonScalar::Kind::kString) finish_reason = *v.s;
        return null || v.kind == JsonScalar::Kind::kString;
      }
      return true;
    }
    if (d == 4 && Key(3) == "delta") {
      const std::string& k = Key(4);
      if (k == "content") {
        if (v.kind == JsonScalar::Kind::kString) content = *v.s;
        return null || v.kind == JsonScalar::Kind::kString;
      }
      if (k == "tool_calls") return null;
      // Servers in transition send both keys with the same text: the first one counts.
      if (IsReasoningKey(k) && v.kind == JsonScalar::Kind::kString && reasoning.empty()) {
        reasoning = *v.s;
      }
    }
    return true;
  }
};

// The callback is held by reference, so the caller's object must outlive the reader.
ChatCompletionStreamReader::ChatCompletionStreamReader(const OnDelta& on_delta)
    : on_delta_(on_delta), scan_(std::make_unique<ChunkScan>()) {}

// Defined here because unique_ptr needs the complete ChunkScan to delete it, and the header only
// declares that class.
ChatCompletionStreamReader::~ChatCompletionStreamReader() = default;

ChatCompletionAccumulator::Result ChatCompletionStreamReader::FastEvent(std::string_view data) {
  scan_->Clear();
  if (!scan_->Scan(data)) return ChatCompletionAccumulator::Result::kInvalid;
  // Out of range: the full decoder reports it, and the text must not be reported twice.
  if (scan_->index && *scan_->index >= ChatCompletionAccumulator::kMaxChoices) {
    return ChatCompletionAccumulator::Result::kInvalid;
  }
  if (on_delta_ && !scan_->reasoning.empty()) on_delta_("thinking", scan_->reasoning);
  if (on_delta_ && !scan_->content.empty()) on_delta_("assistant", scan_->content);
  return acc_.AddContent(scan_->id, scan_->index, scan_->content, scan_->finish_reason);
}

bool ChatCompletionStreamReader::Event(std::string_view data, std::string_view event) {
  bool error_event = event == "error";
  if (!error_event) {
    switch (FastEvent(data)) {
      case ChatCompletionAccumulator::Result::kFolded:
        return true;
      case ChatCompletionAccumulator::Result::kOtherCompletion:
        ended_by_other_ = true;
        return false;
      case ChatCompletionAccumulator::Result::kInvalid:
        break;  // the full decoder decides
    }
  }
  nlohmann::json chunk;
  try {
    chunk = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    err_ = Errorf("decode stream event: {}", Error::New(e.what()));
    return false;
  }
  if (!chunk.is_object()) {
    err_ = Error::New("decode stream event: chunk is not an object");
    return false;
  }
  // A server that fails after the reply began says so in a chunk of its own (llama.cpp: a chunk
  // with only an "error" object, or an event named "error").
  auto error = chunk.find("error");
  if (error_event || (error != chunk.end() && !error->is_null())) {
    std::string message = ServerErrorMessage(chunk);
    if (message.empty()) message = error != chunk.end() ? error->dump() : std::string(data);
    err_ = Errorf("received error while streaming: {}", message);
    return false;
  }
  if (on_delta_) {
    auto choices = chunk.find("choices");
    if (choices != chunk.end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto delta = first.find("delta");
        if (delta != first.end() && delta->is_object()) {
          for (const auto& [key, value] : delta->items()) {
            if (IsReasoningKey(key) && value.is_string() &&
                !value.get_ref<const std::string&>().empty()) {
              on_delta_("thinking", value.get_ref<const std::string&>());
              break;
            }
          }
          auto content = delta->find("content");
          if (content != delta->end() && content->is_string() &&
              !content->get_ref<const std::string&>().empty()) {
            on_delta_("assistant", content->get_ref<const std::string&>());
          }
        }
      }
    }
  }
  // llama.cpp says how fast it went: {"timings": {"prompt_n", "prompt_ms", "predicted_n",
  // "predicted_ms", ...}}.
  if (auto t = chunk.find("timings"); t != chunk.end() && t->is_object()) {
    auto number = [&](const char* key) {
      auto v = t->find(key);
      return v != t->end() && v->is_number() ? v->get<double>() : 0.0;
    };
    timings_ = {static_cast<int64_t>(number("prompt_n")),
                static_cast<int64_t>(number("prompt_ms") * 1e6),
                static_cast<int64_t>(number("predicted_n")),
                static_cast<int64_t>(number("predicted_ms") * 1e6)};
  }
  // Tool calls never take the fast path: a fragment of one is reported once it is folded, under
  // the name the call has by then.
  std::vector<size_t> before;
  if (on_delta_) before = CallSizes(acc_);
  switch (acc_.Add(chunk)) {
    case ChatCompletionAccumulator::Result::kFolded:
      if (on_delta_) {
        if (const ChatCompletionToolCall* grown = GrownCall(acc_, before)) {
          on_delta_("tool_call", grown->name);
        }
      }
      return true;
    case ChatCompletionAccumulator::Result::kOtherCompletion:
      ended_by_other_ = true;
      return false;
    case ChatCompletionAccumulator::Result::kInvalid:
      err_ = Errorf("decode stream event: {}", acc_.problem());
      return false;
  }
  return false;
}

}  // namespace mivo::ai

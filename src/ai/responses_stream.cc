/*
 * Turns the events of one streamed reply into callback fragments and keeps how it ended. Event
 * tries DeltaScan first, which pulls out three fields without building a JSON tree; what the scan
 * refuses or does not recognise as a delta is parsed in full and sorted by kind. Names learned
 * when a function call is added label its later argument deltas, and the end states are left for
 * the caller to read once reading stops.
 */
#include "ai/responses_stream.h"

#include "ai/openai_client.h"
#include "net/json_scan.h"

namespace mivo::ai {

using net::JsonScalar;

// The fast path for the events that make up nearly all of a stream, the text and argument deltas:
// reads only "type", "delta" and "item_id". Every other event goes to the full decoder.
class ResponsesStreamReader::DeltaScan : public net::JsonScan<DeltaScan> {
 public:
  std::string type;
  std::string delta;
  std::string item_id;

  // Refusing sends the event to the full parser: here a top-level list, or an object or list where
  // one of the three strings is expected. Containers under other keys are accepted and their
  // contents ignored.
  bool OnContainer(bool is_array) {
    if (Depth() == 0) return !is_array;
    return !(Depth() == 1 && (Key(1) == "type" || Key(1) == "delta" || Key(1) == "item_id"));
  }

  bool OnScalar(const JsonScalar& v) {
    if (Depth() == 0) return false;
    if (Depth() != 1) return true;
    bool is_string = v.kind == JsonScalar::Kind::kString;
    if (Key(1) == "type") {
      if (is_string) type = *v.s;
      return is_string;
    }
    if (Key(1) == "delta") {
      if (is_string) delta = *v.s;
      // Null counts as absent and leaves the field empty.
      return is_string || v.kind == JsonScalar::Kind::kNull;
    }
    if (Key(1) == "item_id") {
      if (is_string) item_id = *v.s;
      return is_string || v.kind == JsonScalar::Kind::kNull;
    }
    return true;
  }
};

// Keeps a reference to `on_delta`, which must outlive the reader.
ResponsesStreamReader::ResponsesStreamReader(const OnDelta& on_delta)
    : on_delta_(on_delta), scan_(std::make_unique<DeltaScan>()) {}

// Defined here because unique_ptr needs the complete DeltaScan to destroy it, and the header only
// declares the class.
ResponsesStreamReader::~ResponsesStreamReader() = default;

namespace {

// Reasoning shows as thinking: an open model's own text, or the summary a hosted one writes.
constexpr std::string_view kArgumentsDelta = "response.function_call_arguments.delta";

bool IsReasoningDelta(std::string_view type) {
  return type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta";
}

// The pointer refers into `j` and is valid only while that value is neither changed nor moved.
const std::string* StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void ResponsesStreamReader::ArgumentsDelta(const std::string& item_id) {
  if (!on_delta_) return;
  auto it = call_names_.find(item_id);
  on_delta_("tool_call", it != call_names_.end() ? it->second : last_call_name_);
}

bool ResponsesStreamReader::Event(const net::SSEEvent& event) {
  // The scanner is reused, and an event without one of these fields would otherwise show the
  // previous event's value.
  scan_->type.clear();
  scan_->delta.clear();
  scan_->item_id.clear();
  if (scan_->Scan(event.data)) {
    const std::string& t = scan_->type;
    bool answer = t == "response.output_text.delta";
    if (answer || IsReasoningDelta(t)) {
      if (!scan_->delta.empty() && on_delta_) {
        on_delta_(answer ? "assistant" : "thinking", scan_->delta);
      }
      return true;
    }
    if (t == kArgumentsDelta) {
      ArgumentsDelta(scan_->item_id);
      return true;
    }
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(event.data);
  } catch (const nlohmann::json::exception& e) {
    err_ = Errorf("decode stream event: {}", Error::New(e.what()));
    return false;
  }
  if (!j.is_object()) {
    err_ = Error::New("decode stream event: event is not an object");
    return false;
  }
  const std::string* type = StringField(j, "type");
  // The type in the JSON goes before the SSE event name, which serves only when there is none.
  // That is why deltas are handled again below: an event typed only by its name leaves the scan
  // with an empty type.
  std::string_view kind = type != nullptr ? std::string_view(*type) : event.event;
  // llama.cpp reports a failure as a chunk with only an "error" object.
  if (kind.empty() && j.contains("error") && !j["error"].is_null()) kind = "error";

  if (kind == "response.output_text.delta" || IsReasoningDelta(kind)) {
    const std::string* delta = StringField(j, "delta");
    if (delta != nullptr && !delta->empty() && on_delta_) {
      on_delta_(kind == "response.output_text.delta" ? "assistant" : "thinking", *delta);
    }
  } else if (kind == kArgumentsDelta) {
    const std::string* item_id = StringField(j, "item_id");
    ArgumentsDelta(item_id != nullptr ? *item_id : "");
  } else if (kind == "response.output_item.added") {
    // A function call begins: its arguments stream under its item id.
    auto item = j.find("item");
    if (item != j.end() && item->is_object()) {
      const std::string* item_type = StringField(*item, "type");
      const std::string* name = StringField(*item, "name");
      if (item_type != nullptr && *item_type == "function_call" && name != nullptr) {
        // Names go by item id, so that fragments of several calls stay apart; last_call_name_
        // covers an item without one.
        if (const std::string* id = StringField(*item, "id")) call_names_[*id] = *name;
        last_call_name_ = *name;
        if (on_delta_) on_delta_("tool_call", *name);
      }
    }
  } else if (kind == "response.completed") {
    auto it = j.find("response");
    if (it != j.end() && it->is_object()) completed_ = std::move(*it);
  } else if (kind == "response.failed" || kind == "response.incomplete") {
    // Runs before the move below, which empties the response it reads. Reading goes on after
    // either event.
    failure_ = FailureReason(kind, j);
    // Stopped at the output limit: an answer, cut short.
    auto it = j.find("response");
    // The text must match what FailureReason builds, prefix included.
    if (failure_ == "response incomplete: max_output_tokens" && it != j.end() && it->is_object()) {
      cut_at_limit_ = std::move(*it);
    }
  } else if (kind == "error") {
    std::string message = ServerErrorMessage(j);
    if (message.empty()) message = event.data;
    if (on_delta_) on_delta_("error", message);
    err_ = Errorf("openai responses: {}", message);
    reported_ = true;
    return false;
  }
  return true;
}

// Falls back to fixed words, so failure() is not empty after such an event: a failed response
// without a message gives "response failed", an incomplete one without a reason "response
// incomplete".
std::string ResponsesStreamReader::FailureReason(std::string_view kind, const nlohmann::json& j) {
  const nlohmann::json* response = nullptr;
  if (auto it = j.find("response"); it != j.end() && it->is_object()) response = &*it;
  if (kind == "response.failed") {
    std::string message = response != nullptr ? ServerErrorMessage(*response) : "";
    return message.empty() ? "response failed" : message;
  }
  const std::string* reason = nullptr;
  if (response != nullptr) {
    if (auto d = response->find("incomplete_details"); d != response->end() && d->is_object()) {
      reason = StringField(*d, "reason");
    }
  }
  return reason != nullptr ? "response incomplete: " + *reason : "response incomplete";
}

}  // namespace mivo::ai

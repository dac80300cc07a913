#include "ai/responses_stream.h"

namespace mivo::ai {

namespace {

const std::string* StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool ResponsesStreamReader::Event(const SSEEvent& event) {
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
  std::string_view kind = type != nullptr ? std::string_view(*type) : event.event;

  if (kind == "response.output_text.delta" || kind == "response.reasoning_text.delta") {
    const std::string* delta = StringField(j, "delta");
    if (delta != nullptr && !delta->empty() && on_delta_) {
      on_delta_(kind == "response.output_text.delta" ? "assistant" : "thinking", *delta);
    }
  } else if (kind == "response.completed") {
    auto it = j.find("response");
    if (it != j.end() && it->is_object()) completed_ = std::move(*it);
  } else if (kind == "error") {
    std::string message;
    if (const std::string* m = StringField(j, "message")) {
      message = *m;
    } else if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      if (const std::string* m = StringField(*e, "message")) message = *m;
    }
    if (on_delta_) on_delta_("error", message);
    err_ = Errorf("openai responses: {}", message);
    reported_ = true;
    return false;
  }
  return true;
}

}  // namespace mivo::ai

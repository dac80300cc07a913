#include "ai/chat_completion_stream.h"

#include <nlohmann/json.hpp>

namespace mivo::ai {

bool ChatCompletionStreamReader::Event(std::string_view data) {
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
  // A server that fails after the reply began says so in a chunk of its own.
  if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null()) {
    std::string message = e->is_string() ? e->get<std::string>() : "";
    if (e->is_object()) {
      auto m = e->find("message");
      message = m != e->end() && m->is_string() ? m->get<std::string>() : e->dump();
    }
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
          auto content = delta->find("content");
          if (content != delta->end() && content->is_string() &&
              !content->get_ref<const std::string&>().empty()) {
            on_delta_("assistant", content->get_ref<const std::string&>());
          }
        }
      }
    }
  }
  switch (acc_.Add(chunk)) {
    case ChatCompletionAccumulator::Result::kFolded:
      return true;
    case ChatCompletionAccumulator::Result::kOtherCompletion:
      return false;
    case ChatCompletionAccumulator::Result::kInvalid:
      err_ = Errorf("decode stream event: {}", acc_.problem());
      return false;
  }
  return false;
}

}  // namespace mivo::ai

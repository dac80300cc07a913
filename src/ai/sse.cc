/*
 * Collects the fields of a server-sent event line by line and hands the event over when a blank
 * line, or Finish at the stream's end, reaches Dispatch.
 */
#include "ai/sse.h"

namespace mivo::ai {

bool SSEDecoder::Dispatch() {
  // An event name without data is dropped here: nothing is reported and event_ keeps its earlier
  // content.
  bool complete = has_data_;
  if (complete) {
    event_.event = std::move(type_);
    event_.data = std::move(data_);
  }
  type_.clear();
  data_.clear();
  has_data_ = false;
  return complete;
}

bool SSEDecoder::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return false;  // comment, often a keep-alive
  std::string_view name = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    type_.assign(value);
  }
  return false;
}

bool SSEDecoder::Finish() { return Dispatch(); }

}  // namespace mivo::ai

#include "net/sse.h"

#include <charconv>

#include "core/utf8.h"

namespace mivo::net {

bool SSEDecoder::Dispatch() {
  bool complete = has_data_;
  if (complete) {
    // A server may cut a character in two or send stray bytes; that must not fail the reply.
    event_.event = IsValidUtf8(type_) ? std::move(type_) : SanitizeUtf8(type_);
    event_.data = IsValidUtf8(data_) ? std::move(data_) : SanitizeUtf8(data_);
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
  if (name == "data" || name == "error") {
    // llama.cpp's server has sent a failure as an "error:" field of its own.
    if (name == "error") type_ = "error";
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    type_.assign(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (name == "retry") {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty() && ms >= 0) {
      retry_ms_ = ms;
    }
  }
  return false;
}

bool SSEDecoder::Finish() { return Dispatch(); }

bool SSEStream::OnLine(std::string_view line) {
  if (!decoder_.Line(line)) return true;
  return Deliver();
}

bool SSEStream::Deliver() {
  const std::string& data = decoder_.event().data;
  // Blank data carries nothing; some servers send it to keep the connection open.
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  if (data.starts_with("[DONE]")) {
    saw_done_ = true;
    ended_ = true;
  } else {
    saw_event_ = true;
    if (!on_event_(decoder_.event())) ended_ = true;
  }
  return !ended_;
}

bool SSEStream::Feed(std::string_view piece) {
  if (ended_) return false;
  auto status = lines_.Feed(piece, [this](std::string_view line) { return OnLine(line); });
  too_long_ = status == LineSplitter::Status::kTooLong;
  return status == LineSplitter::Status::kContinue;
}

void SSEStream::Finish() {
  if (ended_ || too_long_) return;
  lines_.Finish([this](std::string_view line) { return OnLine(line); });
  if (!ended_ && decoder_.Finish()) Deliver();
  ended_ = true;
}

}  // namespace mivo::net

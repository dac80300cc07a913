// Server-sent events: turns the lines of an event stream into events. Handles "event:" and
// "data:" fields (several data lines join with "\n"), "id:" and "retry:" (kept for a reconnection:
// the last event id seen, even on an event without data, and the reconnection delay), comment
// lines (":") and other fields, which are ignored; a blank line ends an event. An "error:" field,
// which llama.cpp's server has used for failures, counts as data of an event named "error". Invalid
// UTF-8 in an event is replaced with U+FFFD. Not thread-safe: one decoder per stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/line_splitter.h"

namespace mivo::net {

struct SSEEvent {
  std::string event;  // the "event:" field; empty when the server sent none
  std::string data;
};

class SSEDecoder {
 public:
  // Handles one line without its terminator; true when the line completes an event with data,
  // which event() then holds until the next call.
  bool Line(std::string_view line);
  // At the end of the stream: true when an event without its closing blank line was pending.
  bool Finish();
  const SSEEvent& event() const { return event_; }
  // The last "id:" seen so far ("" when none), and the last valid "retry:" in milliseconds.
  const std::string& last_event_id() const { return last_event_id_; }
  std::optional<int64_t> retry_ms() const { return retry_ms_; }

 private:
  bool Dispatch();

  SSEEvent event_;
  std::string last_event_id_;
  std::optional<int64_t> retry_ms_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
};

// Reads an event stream piece by piece as it arrives: lines, then events. "data: [DONE]" ends
// the stream. Not thread-safe: one reader per stream.
class SSEStream {
 public:
  // Returns false to stop reading.
  using OnEvent = std::function<bool(const SSEEvent&)>;

  explicit SSEStream(OnEvent on_event) : on_event_(std::move(on_event)) {}

  // False when reading ends: at "[DONE]", when the callback stopped, or at a line longer than
  // LineSplitter::kMaxLine (then too_long()).
  bool Feed(std::string_view piece);
  // At the end of the body: delivers an event cut short by the end.
  void Finish();
  bool too_long() const { return too_long_; }
  const SSEDecoder& decoder() const { return decoder_; }
  // True once "data: [DONE]" arrived: the server said the stream is complete.
  bool saw_done() const { return saw_done_; }
  // True once any event with data was delivered.
  bool saw_event() const { return saw_event_; }

 private:
  bool OnLine(std::string_view line);
  bool Deliver();

  OnEvent on_event_;
  LineSplitter lines_;
  SSEDecoder decoder_;
  bool ended_ = false;
  bool too_long_ = false;
  bool saw_done_ = false;
  bool saw_event_ = false;
};

}  // namespace mivo::net

// Server-sent events: turns the lines of an event stream into events. Handles "event:" and
// "data:" fields (several data lines join with "\n"), comment lines (":") and other fields, which
// are ignored; a blank line ends an event. Not thread-safe: one decoder per stream.
#pragma once

#include <string>
#include <string_view>

namespace mivo::ai {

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

 private:
  bool Dispatch();

  SSEEvent event_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace mivo::ai

// InputDecoder: turns the bytes a terminal sends into key, mouse and paste messages.
//
// Understands UTF-8 text, control keys, CSI and SS3 cursor and editing keys (with modifiers),
// SGR mouse reports (the wheel becomes MouseMsg wheel actions), and bracketed paste. A sequence
// cut between two reads is kept until the rest arrives; a lone ESC is a key of its own once
// Flush is called (the runtime does so when no more bytes follow shortly). Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/messages.h"

namespace mivo::tui {

class InputDecoder {
 public:
  // The messages completed by `bytes`.
  std::vector<Msg> Feed(std::string_view bytes);
  // True while an incomplete escape sequence waits for more bytes.
  bool Pending() const { return !buf_.empty() && !in_paste_; }
  // Gives up waiting: what is pending is taken as typed (a lone ESC is the esc key).
  std::vector<Msg> Flush();

 private:
  // Decodes one message at the start of buf_; returns bytes used, or 0 when more are needed.
  size_t DecodeOne(std::string_view s, std::vector<Msg>& out, bool final);
  void FlushText(std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
  std::u32string text_;  // typed characters gathered into one message
};

}  // namespace mivo::tui

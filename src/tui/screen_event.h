// The events the screen itself sends into the transcript: notes, errors, the user's lines.
#pragma once

#include <string>

#include "core/output.h"

namespace mivo::tui {

inline OutputEvent ScreenEvent(OutputKind kind, std::string text) {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  return ev;
}

}  // namespace mivo::tui

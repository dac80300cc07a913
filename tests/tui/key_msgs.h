// Key messages as the input decoder makes them, for the screen's tests.
#pragma once

#include <string>

#include "tui/messages.h"

namespace mivo::tui::testing {

// A named key ("enter", "down", "ctrl+c"), with alt held or not.
inline KeyMsg Key(std::string name, bool alt = false) {
  KeyMsg k{std::move(name)};
  k.alt = alt;
  return k;
}

// Typed text, or pasted text when `paste`.
inline KeyMsg Text(const std::u32string& s, bool paste = false) {
  KeyMsg k;
  k.runes = s;
  k.paste = paste;
  return k;
}

// Typed text with alt held.
inline KeyMsg AltText(const std::u32string& s) {
  KeyMsg k = Text(s);
  k.alt = true;
  return k;
}

}  // namespace mivo::tui::testing

/*
 * Turns a key message into UTF-8 text.
 */
#include "tui/messages.h"

#include "core/utf8.h"

namespace mivo::tui {

// A non-empty name wins; runes are then ignored.
std::string KeyMsg::String() const {
  std::string s = alt ? "alt+" : "";
  if (!name.empty()) return s + name;
  for (char32_t r : runes) AppendUtf8(s, r);
  return s;
}

}  // namespace mivo::tui

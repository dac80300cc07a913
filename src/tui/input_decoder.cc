/*
 * Turns raw terminal input into key, text, paste, mouse and background colour messages, whatever
 * way the bytes were split between reads. Feed appends to buf_ and lets DecodeOne take one item at
 * a time from the front; an incomplete sequence stays in buf_ for the next call. Flush is for when
 * no more bytes are expected: it settles what Feed left open. Printable characters gather in text_
 * and go out as one message. While in_paste_ is set, bytes go to paste_ undecoded until the end
 * marker arrives.
 */
#include "tui/input_decoder.h"

#include <charconv>
#include <optional>
#include <vector>

#include "core/utf8.h"

namespace mivo::tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Splits CSI parameters at semicolons: "1;5" gives {1, 5}. An empty or unreadable field counts as
// 0, so even an empty string yields one element.
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t semi = p.find(';', i);
    std::string_view field = p.substr(i, semi == std::string_view::npos ? semi : semi - i);
    int v = 0;
    std::from_chars(field.data(), field.data() + field.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return out;
}

// Applies the xterm modifier parameter (1 + shift 1, alt 2, ctrl 4) to a key name.
KeyMsg Modified(std::string name, int mod) {
  KeyMsg k;
  // The parameter is one more than the bit set: 6 gives bits 5, so "up" becomes "ctrl+shift+up".
  // Alt goes into its own flag and not into the name.
  int bits = mod > 0 ? mod - 1 : 0;
  std::string prefix;
  if (bits & 4) prefix += "ctrl+";
  if (bits & 1) prefix += "shift+";
  k.name = prefix + name;
  k.alt = (bits & 2) != 0;
  return k;
}

std::string ControlName(unsigned char b) {
  switch (b) {
    case 0x00:
      return "ctrl+@";
    case 0x08:
      return "ctrl+h";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      // Control codes map onto letters by offset: 0x01 is "ctrl+a" and 0x1a is "ctrl+z". Callers
      // pass only bytes below 0x20 or 0x7f.
      return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// Judges by the lead byte alone. A stray continuation byte or invalid lead counts as 1, so the
// decoder does not wait for bytes that will not come.
size_t ExpectedUtf8Length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  return 1;
}

// One colour channel of an X11 colour value: 1 to 4 hex digits, scaled to 0..255.
std::optional<int> ColourChannel(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // The whole field must be hex; "1g" is refused although its first digit parses.
  if (ec != std::errc() || p != hex.data() + hex.size()) return std::nullopt;
  unsigned max = (1u << (4 * hex.size())) - 1;
  // Adding max / 2 rounds to the nearest value: "8" has max 15 and gives (2040 + 7) / 15 = 136,
  // and "ffff" gives 255.
  return static_cast<int>((v * 255 + max / 2) / max);
}

// The colour in an OSC 11 answer ("11;rgb:RRRR/GGGG/BBBB", also "rgba:" and "#RRGGBB").
std::optional<BackgroundColorMsg> ParseBackgroundAnswer(std::string_view body) {
  if (!body.starts_with("11;")) return std::nullopt;
  std::string_view value = body.substr(3);
  std::vector<std::string_view> parts;
  if (value.starts_with("rgb:") || value.starts_with("rgba:")) {
    value.remove_prefix(value.find(':') + 1);
    while (true) {
      size_t slash = value.find('/');
      parts.push_back(value.substr(0, slash));
      if (slash == std::string_view::npos) break;
      value.remove_prefix(slash + 1);
    }
  } else if (value.starts_with("#") && value.size() == 7) {
    parts = {value.substr(1, 2), value.substr(3, 2), value.substr(5, 2)};
  }
  // A body in neither format has no parts and fails here; a fourth part, the alpha of "rgba:", is
  // ignored.
  if (parts.size() < 3) return std::nullopt;
  auto r = ColourChannel(parts[0]), g = ColourChannel(parts[1]), b = ColourChannel(parts[2]);
  if (!r || !g || !b) return std::nullopt;
  return BackgroundColorMsg{*r, *g, *b};
}

// An operating system command that never ends is not waited for beyond this.
constexpr size_t kMaxOscLength = 1024;

}  // namespace

void InputDecoder::FlushText(std::vector<Msg>& out) {
  if (text_.empty()) return;
  KeyMsg k;
  k.runes = std::move(text_);
  // A moved-from string has no guaranteed content, so it is emptied before text gathers again.
  text_.clear();
  out.emplace_back(std::move(k));
}

std::vector<Msg> InputDecoder::Feed(std::string_view bytes) {
  std::vector<Msg> out;
  buf_.append(bytes);
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (in_paste_) {
      size_t end = buf_.find(kPasteEnd, pos);
      if (end == std::string::npos) {
        // Keep a possibly cut terminator for the next read.
        size_t keep = std::min(buf_.size() - pos, kPasteEnd.size() - 1);
        // The marker has 6 bytes, so up to 5 are held back: of 20 bytes without a marker, 15 are
        // stored now and 5 are searched again with the next read.
        paste_.append(buf_, pos, buf_.size() - pos - keep);
        pos = buf_.size() - keep;
        break;
      }
      paste_.append(buf_, pos, end - pos);
      KeyMsg k;
      // Decoding waits for the complete paste, since a read may end in the middle of a character.
      k.runes = DecodeCodePoints(paste_);
      k.paste = true;
      paste_.clear();
      in_paste_ = false;
      out.emplace_back(std::move(k));
      pos = end + kPasteEnd.size();
      continue;
    }
    size_t used = DecodeOne(std::string_view(buf_).substr(pos), out, false);
    // Zero means that the sequence is incomplete; its bytes stay in buf_.
    if (used == 0) break;
    pos += used;
  }
  buf_.erase(0, pos);
  // Text goes out at the end of each read, so typed characters do not wait for a later key.
  FlushText(out);
  return out;
}

std::vector<Msg> InputDecoder::Flush() {
  std::vector<Msg> out;
  size_t pos = 0;
  // An open paste is left alone, as its remaining bytes are still to come. With final set,
  // DecodeOne consumes at least one byte, which ends the loop.
  while (!in_paste_ && pos < buf_.size()) {
    pos += DecodeOne(std::string_view(buf_).substr(pos), out, true);
  }
  buf_.erase(0, pos);
  FlushText(out);
  return out;
}

// Decodes the item at the front of s, which must not be empty, and returns the bytes used. Zero
// asks for more input and is returned only while final is false; with final set, an unfinished
// escape sequence is broken up into keys.
size_t InputDecoder::DecodeOne(std::string_view s, std::vector<Msg>& out, bool final) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  auto emit = [&](Msg m) {
    // Text gathered so far goes out first, which keeps the messages in the order of typing.
    FlushText(out);
    out.push_back(std::move(m));
  };
  if (b == 0x1b) {
    if (s.size() == 1) {
      // A lone ESC may be the Escape key or the start of a sequence; only a flush settles it.
      if (!final) return 0;
      emit(KeyMsg{"esc"});
      return 1;
    }
    if (s[1] == '[') {
      size_t i = 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      if (i == s.size()) {
        if (!final) return 0;
        // Only the ESC is consumed, so the "[" and what follows are decoded again as text.
        emit(KeyMsg{"esc"});
        return 1;
      }
      std::string_view params = s.substr(2, i - 2);
      char fin = s[i];
      size_t len = i + 1;
      if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
        std::vector<int> p = Params(params.substr(1));
        MouseMsg m;
        if (p.size() >= 3) {
          int button = p[0];
          // The terminal counts cells from 1, the message from 0.
          m.x = p[1] - 1;
          m.y = p[2] - 1;
          // Bit 64 marks the wheel and bit 32 motion: "<64;10;5M" is wheel up at x 9, y 4. Other
          // mouse reports go out without a wheel action being set.
          if ((button & 64) && !(button & 32) && fin == 'M') {
            if ((button & 3) == 0) m.action = MouseMsg::Action::kWheelUp;
            if ((button & 3) == 1) m.action = MouseMsg::Action::kWheelDown;
          }
        }
        emit(m);
        return len;
      }
      if (params == "200" && fin == '~') {
        // Text typed before the paste must go out ahead of it.
        FlushText(out);
        in_paste_ = true;
        paste_.clear();
        return len;
      }
      std::vector<int> p = Params(params);
      // The modifier is the second parameter, and 1 means none: "1;5A" is ctrl+up, "3;5~" is
      // ctrl+delete.
      int mod = p.size() >= 2 ? p[1] : 1;
      const char* name = nullptr;
      switch (fin) {
        case 'A':
          name = "up";
          break;
        case 'B':
          name = "down";
          break;
        case 'C':
          name = "right";
          break;
        case 'D':
          name = "left";
          break;
        case 'H':
          name = "home";
          break;
        case 'F':
          name = "end";
          break;
        case 'Z':
          name = "shift+tab";
          break;
        case '~':
          // Terminals differ in their numbers for home and end, so both pairs are accepted.
          switch (p.empty() ? 0 : p[0]) {
            case 1:
            case 7:
              name = "home";
              break;
            case 2:
              name = "insert";
              break;
            case 3:
              name = "delete";
              break;
            case 4:
            case 8:
              name = "end";
              break;
            case 5:
              name = "pgup";
              break;
            case 6:
              name = "pgdown";
              break;
            default:
              break;
          }
          break;
        default:
          break;
      }
      // The name for 'Z' already includes shift, so the modifier is not applied to it again.
      if (name) emit(fin == 'Z' ? Msg(KeyMsg{name}) : Msg(Modified(name, mod)));
      return len;  // unknown sequences (focus reports, function keys) are dropped
    }
    if (s[1] == ']') {
      // An operating system command: the terminal's answers (the background colour); dropped
      // unless understood. It ends with BEL or ESC backslash.
      size_t end = 2;
      while (end < s.size() && s[end] != '\a' && !(s[end] == '\x1b' && end + 1 < s.size())) ++end;
      if (end >= s.size()) {
        // Once 1024 bytes are pending without an end, the first two become alt+] and the rest is
        // decoded as ordinary input.
        if (!final && s.size() < kMaxOscLength) return 0;
        KeyMsg k;  // nothing follows: alt+]
        k.runes = U"]";
        k.alt = true;
        emit(k);
        return 2;
      }
      if (auto color = ParseBackgroundAnswer(s.substr(2, end - 2))) emit(*color);
      if (s[end] == '\a') return end + 1;
      return s[end + 1] == '\\' ? end + 2 : end;  // ESC \ ends it; another ESC cuts it short
    }
    // The other form of cursor keys, ESC O and one letter; an unknown letter is dropped with its
    // prefix.
    if (s[1] == 'O') {
      if (s.size() < 3) {
        if (!final) return 0;
        emit(KeyMsg{"esc"});
        return 1;
      }
      const char* name = nullptr;
      switch (s[2]) {
        case 'A':
          name = "up";
          break;
        case 'B':
          name = "down";
          break;
        case 'C':
          name = "right";
          break;
        case 'D':
          name = "left";
          break;
        case 'H':
          name = "home";
          break;
        case 'F':
          name = "end";
          break;
        default:
          break;
      }
      if (name) emit(KeyMsg{name});
      return 3;
    }
    if (s[1] == 0x1b) {
      emit(KeyMsg{"esc"});
      // The second ESC is left for the next round, as it may start a sequence: ESC ESC [ A gives
      // "esc", then "up".
      return 1;
    }
    // ESC before a key is that key with alt.
    unsigned char c = static_cast<unsigned char>(s[1]);
    // ESC followed by 0x7f is alt with "backspace".
    if (c < 0x20 || c == 0x7f) {
      KeyMsg k{ControlName(c)};
      k.alt = true;
      emit(k);
      return 2;
    }
    size_t n = ExpectedUtf8Length(c);
    // The character after ESC may be cut: alt with a two-byte letter needs 3 bytes in all.
    if (s.size() < 1 + n) {
      if (!final) return 0;
      emit(KeyMsg{"esc"});
      return 1;
    }
    KeyMsg k;
    k.runes = DecodeCodePoints(s.substr(1, n));
    k.alt = true;
    emit(k);
    return 1 + n;
  }
  // Must come before the control test below, which would name it "ctrl+j"; a line feed is
  // delivered as a newline character, unlike 0x0d, which is "enter".
  if (b == 0x0a) {
    KeyMsg k;
    k.runes = U"\n";
    emit(k);
    return 1;
  }
  if (b < 0x20 || b == 0x7f) {
    emit(KeyMsg{ControlName(b)});
    return 1;
  }
  size_t n = ExpectedUtf8Length(b);
  // A character split between reads waits: 0xC3 alone returns 0, and with 0xA9 after it gives é.
  if (s.size() < n && !final) return 0;
  n = std::min(n, s.size());
  size_t valid = Utf8SequenceLength(s.substr(0, n));
  if (valid == 0) {
    // One bad byte becomes one replacement character, and decoding resumes at the next byte.
    text_.push_back(U'\uFFFD');
    return 1;
  }
  text_.push_back(DecodeUtf8(s.substr(0, valid)));
  return valid;
}

}  // namespace mivo::tui

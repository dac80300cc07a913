/*
 * Splits styled text into pieces and builds measuring, cutting, wrapping and cleaning on that one
 * walk. ForEachPiece hands out views into its input, so a piece is valid only while that text
 * lives; control characters come flagged as escapes with no cells. WrapLine walks the line once to
 * measure its indent and again to feed RowBuilder, which tracks the styles in force across row
 * breaks. No state outlives a call.
 */
#include "tui/text_width.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/terminal_controls.h"
#include "core/utf8.h"

namespace mivo::tui {
namespace {

// Only a bare reset counts. A combined sequence such as ESC[0;1m leaves bold on, so callers treat
// it as a style still in force.
bool IsReset(std::string_view esc) { return esc == "\x1b[0m" || esc == "\x1b[m"; }

}  // namespace

int RuneWidth(char32_t c) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return std::clamp(w, 0, 2);
}

void ForEachPiece(std::string_view s, const std::function<void(const TextPiece&)>& fn) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {
      size_t n = TerminalEscapeLength(s.substr(i));
      fn({s.substr(i, n), 0, true});
      // The walk advances by this length, so it has to be at least 1 for the loop to end.
      i += n;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      fn({s.substr(i, 1), 0, true});
      ++i;
      continue;
    }
    size_t start = i;
    int width = 0;
    utf8proc_int32_t prev = -1;
    // Carried through the whole cluster, since some breaks, such as those between flag letters,
    // depend on more than the two neighbouring code points.
    utf8proc_int32_t state = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b || c < 0x20 || c == 0x7f) break;
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        // An invalid byte stands alone as one cell.
        if (prev != -1) break;
        i += 1;
        width = 1;
        break;
      }
      if (prev != -1 && utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
      width += RuneWidth(static_cast<char32_t>(cp));
      prev = cp;
      i += static_cast<size_t>(n);
    }
    // The sum can exceed what a cluster takes on screen: two wide emoji joined by a zero-width
    // joiner add up to 4 and are reported as 2.
    fn({s.substr(start, i - start), std::min(width, 2), false});
  }
}

int StringWidth(std::string_view s) {
  int w = 0;
  ForEachPiece(s, [&](const TextPiece& p) { w += p.width; });
  return w;
}

std::string Truncate(std::string_view s, int width) {
  std::string out;
  int used = 0;
  bool styled = false;
  bool full = false;
  ForEachPiece(s, [&](const TextPiece& p) {
    if (p.escape) {
      if (!full) {
        out.append(p.bytes);
        if (IsSgrSequence(p.bytes)) styled = !IsReset(p.bytes);
      }
      return;
    }
    // Once a piece is refused, nothing later gets in, even if it would fit: at width 2, "a世b"
    // gives "a", not "ab".
    if (full || used + p.width > width) {
      full = true;
      return;
    }
    out.append(p.bytes);
    used += p.width;
  });
  if (full && styled) out.append("\x1b[0m");
  return out;
}

namespace {

// Builds the rows of WrapLine piece by piece.
class RowBuilder {
 public:
  RowBuilder(int width, int hang) : width_(width), hang_(hang) {}

  int Used() const { return used_; }
  bool HasText() const { return has_text_; }

  // Places one piece, starting a new row first when a visible piece does not fit.
  void Put(const TextPiece& p) {
    // The second test keeps a piece wider than a fresh row from breaking again and leaving an
    // empty row behind.
    if (!p.escape && used_ + p.width > width_ && used_ > row_start_) Break();
    rows_.back().append(p.bytes);
    if (p.escape) {
      if (IsSgrSequence(p.bytes)) {
        if (IsReset(p.bytes))
          active_.clear();
        else
          active_.append(p.bytes);
      }
      return;
    }
    used_ += p.width;
    if (p.bytes != " ") has_text_ = true;
  }

  void Break() {
    if (!active_.empty()) rows_.back().append("\x1b[0m");
    // The indent comes before the reopened styles, so a background or underline does not colour
    // it.
    rows_.emplace_back(std::string(static_cast<size_t>(hang_), ' ') + active_);
    used_ = row_start_ = hang_;
    has_text_ = false;
  }

  std::vector<std::string> Take() { return std::move(rows_); }

 private:
  int width_;
  int hang_;
  // Starts with one empty row, so back() is valid and an empty line still yields a row.
  std::vector<std::string> rows_{std::string()};
  std::string active_;  // SGR sequences in force since the last reset
  int used_ = 0;
  int row_start_ = 0;
  bool has_text_ = false;
};

}  // namespace

std::vector<std::string> WrapLine(std::string_view s, int width, WrapAt at) {
  width = std::max(width, 1);
  int lead = 0;
  bool in_lead = true;
  ForEachPiece(s, [&](const TextPiece& p) {
    if (!in_lead || p.escape) return;
    if (p.bytes == " ")
      ++lead;
    else
      in_lead = false;
  });
  // Half the width at most leaves room for text on each row: 8 leading blanks at width 10 give an
  // indent of 5.
  RowBuilder rows(width, std::min(lead, width / 2));
  if (at == WrapAt::kCells) {
    ForEachPiece(s, [&](const TextPiece& p) { rows.Put(p); });
    return rows.Take();
  }
  // Blanks and the word after them are placed together, so a row breaks only between words.
  std::vector<TextPiece> blanks, word;
  int blanks_w = 0, word_w = 0;
  auto place_word = [&] {
    // At width 10, "hello world foo" has 5 cells used when " world" needs 6 more, so the row
    // breaks and the blank is dropped; " foo" then ends at 9 and stays, giving "hello" and "world
    // foo".
    bool fits = rows.Used() + blanks_w + word_w <= width;
    bool wrap = !fits && rows.HasText() && !word.empty();
    if (wrap) rows.Break();
    // Blanks go where the row breaks and where they would run past the end of a row; an
    // indent before the line's first word stays.
    bool keep_blanks = !wrap && (fits || !rows.HasText());
    for (const TextPiece& p : blanks) {
      // Sequences among dropped blanks are still placed, or a style change there would be lost.
      if (p.escape || keep_blanks) rows.Put(p);
    }
    for (const TextPiece& p : word) rows.Put(p);
    blanks.clear();
    word.clear();
    blanks_w = word_w = 0;
  };
  ForEachPiece(s, [&](const TextPiece& p) {
    if (p.escape) {
      (word.empty() ? blanks : word).push_back(p);
    } else if (p.bytes == " ") {
      if (!word.empty()) place_word();
      blanks.push_back(p);
      ++blanks_w;
    } else {
      word.push_back(p);
      word_w += p.width;
    }
  });
  // The last word has no blank after it to trigger its placement.
  place_word();
  return rows.Take();
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = StringWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string SanitizeLine(std::string_view s) {
  std::string valid = IsValidUtf8(s) ? std::string(s) : SanitizeUtf8(s);
  std::string out;
  out.reserve(valid.size());
  int col = 0;
  ForEachPiece(valid, [&](const TextPiece& p) {
    if (!p.escape) {
      out.append(p.bytes);
      col += p.width;
      return;
    }
    if (p.bytes == "\t") {
      // At column 3 a tab becomes one blank, at column 4 it becomes four.
      int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      return;
    }
    if (IsSgrSequence(p.bytes)) out.append(p.bytes);
  });
  return out;
}

}  // namespace mivo::tui

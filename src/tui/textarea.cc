/*
 * Edits text held as lines of code points and draws it as a window of wrapped rows with a blinking
 * cursor. Update turns keys into edits and moves at row_ and col_; View has Layout cut the lines
 * into visual rows, finds the cursor's row, scrolls to it and writes the text. The edits rely on
 * lines_ holding at least one line and on col_ lying between 0 and the length of its line, both
 * included. Keys and ticks are ignored until Focus is called, and the command it returns has to be
 * run for blinking to start.
 */
#include "tui/textarea.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;

constexpr auto kBlinkInterval = 530ms;
constexpr int kLineNumberWidth = 4;

// Encodes the code points from `from` up to but not including `to`. A negative `to` means the end
// of the line, while 0 is a real bound and gives an empty string.
std::string Utf8(const std::u32string& s, int from = 0, int to = -1) {
  std::string out;
  if (to < 0) to = static_cast<int>(s.size());
  for (int i = from; i < to; ++i) AppendUtf8(out, s[i]);
  return out;
}

// Punctuation counts as part of a word, so "foo-bar" is crossed or deleted whole.
bool IsWordChar(char32_t c) { return c != U' ' && c != U'\t'; }

}  // namespace

TextArea::TextArea() = default;

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += Utf8(lines_[i]);
  }
  return out;
}

// Clears first because Insert writes at the cursor and leaves it after the last character.
// Insert's conversions apply too: "a\tb" is read back by Value with four blanks in place of the
// tab.
void TextArea::SetValue(const std::string& text) {
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  scroll_ = 0;
  Insert(DecodeCodePoints(text));
}

void TextArea::CursorEnd() { col_ = static_cast<int>(lines_[row_].size()); }

Cmds TextArea::Focus() {
  focused_ = true;
  return RestartBlink();
}

// Raising blink_tag_ makes a tick still pending from the earlier chain stale, so Update drops it.
// Without that, each handled key would add another chain and the cursor would blink irregularly.
Cmds TextArea::RestartBlink() {
  cursor_on_ = true;
  if (!focused_) return {};
  int tag = ++blink_tag_;
  return {Cmd::Tick(kBlinkInterval, [tag] { return Msg(BlinkMsg{tag}); })};
}

void TextArea::Insert(const std::u32string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\r') {
      // In a "\r\n" pair only the "\n" splits the line, so the pair gives one break; a lone "\r"
      // becomes a break itself.
      if (i + 1 < text.size() && text[i + 1] == U'\n') continue;
      c = U'\n';
    }
    if (c == U'\n') {
      std::u32string rest = lines_[row_].substr(col_);
      lines_[row_].erase(col_);
      lines_.insert(lines_.begin() + row_ + 1, rest);
      ++row_;
      col_ = 0;
      continue;
    }
    if (c == U'\t') {
      lines_[row_].insert(col_, U"    ");
      col_ += 4;
      continue;
    }
    // View writes the stored text as it is, so an ESC or other control character kept here would
    // reach the terminal.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) continue;
    lines_[row_].insert(lines_[row_].begin() + col_, c);
    ++col_;
  }
}

void TextArea::Backspace() {
  if (col_ > 0) {
    lines_[row_].erase(--col_, 1);
  } else if (row_ > 0) {
    // Taken before the lines are joined, so the cursor lands at the seam and not at the end of the
    // joined line.
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::Delete() {
  if (col_ < static_cast<int>(lines_[row_].size())) {
    lines_[row_].erase(col_, 1);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

// With "foo bar  " and the cursor at 9, skipping blanks moves start to 7 and skipping the word
// moves it to 4, so "foo " remains. At column 0 the line is joined to the one above instead.
void TextArea::DeleteWordBackward() {
  if (col_ == 0) {
    Backspace();
    return;
  }
  int start = col_;
  const auto& line = lines_[row_];
  while (start > 0 && !IsWordChar(line[start - 1])) --start;
  while (start > 0 && IsWordChar(line[start - 1])) --start;
  lines_[row_].erase(start, col_ - start);
  col_ = start;
}

void TextArea::MoveWord(int dir) {
  const auto& line = lines_[row_];
  int n = static_cast<int>(line.size());
  if (dir < 0) {
    while (col_ > 0 && !IsWordChar(line[col_ - 1])) --col_;
    while (col_ > 0 && IsWordChar(line[col_ - 1])) --col_;
  } else {
    while (col_ < n && !IsWordChar(line[col_])) ++col_;
    while (col_ < n && IsWordChar(line[col_])) ++col_;
  }
}

Cmds TextArea::Update(const Msg& msg) {
  if (const auto* blink = std::get_if<BlinkMsg>(&msg)) {
    if (!focused_ || blink->tag != blink_tag_) return {};
    cursor_on_ = !cursor_on_;
    int tag = blink_tag_;
    return {Cmd::Tick(kBlinkInterval, [tag] { return Msg(BlinkMsg{tag}); })};
  }
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key || !focused_) return {};
  int last_row = static_cast<int>(lines_.size()) - 1;
  const std::string& k = key->name;
  // Tested before the plain insert, or alt+b and alt+f would type their letters.
  if (k.empty() && key->alt && (key->runes == U"b" || key->runes == U"f")) {
    MoveWord(key->runes == U"b" ? -1 : 1);
  } else if (k.empty()) {
    Insert(key->runes);
  } else if (k == "enter" && key->alt) {
    // Enter without alt matches no branch and so leaves the text alone.
    Insert(U"\n");
  } else if (k == "backspace" || k == "ctrl+h") {
    if (key->alt)
      DeleteWordBackward();
    else
      Backspace();
  } else if (k == "ctrl+w") {
    DeleteWordBackward();
  } else if (k == "delete" || k == "ctrl+d") {
    Delete();
  } else if (((k == "left" || k == "ctrl+b") && key->alt) || k == "ctrl+left") {
    MoveWord(-1);
  } else if (((k == "right" || k == "ctrl+f") && key->alt) || k == "ctrl+right") {
    MoveWord(1);
  } else if (k == "left" || k == "ctrl+b") {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      CursorEnd();
    }
  } else if (k == "right" || k == "ctrl+f") {
    if (col_ < static_cast<int>(lines_[row_].size())) {
      ++col_;
    } else if (row_ < last_row) {
      ++row_;
      col_ = 0;
    }
  } else if (k == "up" || k == "ctrl+p") {
    if (row_ > 0) {
      --row_;
      // The earlier column is not remembered: going from column 10 through a line of 3 leaves the
      // cursor at 3 on longer lines beyond it.
      col_ = std::min(col_, static_cast<int>(lines_[row_].size()));
    }
  } else if (k == "down" || k == "ctrl+n") {
    if (row_ < last_row) {
      ++row_;
      col_ = std::min(col_, static_cast<int>(lines_[row_].size()));
    }
  } else if (k == "home" || k == "ctrl+a") {
    col_ = 0;
  } else if (k == "ctrl+home") {
    row_ = col_ = 0;
  } else if (k == "ctrl+end") {
    row_ = last_row;
    CursorEnd();
  } else if (k == "end" || k == "ctrl+e") {
    CursorEnd();
  } else if (k == "ctrl+k") {
    lines_[row_].erase(col_);
  } else if (k == "ctrl+u") {
    lines_[row_].erase(0, col_);
    col_ = 0;
  } else {
    return {};
  }
  return RestartBlink();
}

int TextArea::ContentWidth() const {
  // The final 1 leaves a cell for the cursor after the last character of a full row. Width 80 with
  // the prompt "> " and line numbers gives 80 - 2 - 4 - 1 = 73.
  int w = width_ - StringWidth(prompt_) - (line_numbers_ ? kLineNumberWidth : 0) - 1;
  return std::max(w, 1);
}

std::vector<TextArea::VisualRow> TextArea::Layout() const {
  int cw = ContentWidth();
  std::vector<VisualRow> rows;
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    const auto& line = lines_[li];
    int start = 0, used = 0;
    for (int i = 0; i < static_cast<int>(line.size()); ++i) {
      int w = RuneWidth(line[i]);
      // At five cells "abcdefg" becomes the rows 0-5 and 5-7. Requiring i > start puts at least
      // one code point in a row, even a two-cell one when only one cell is available.
      if (used + w > cw && i > start) {
        rows.push_back({li, start, i});
        start = i;
        used = 0;
      }
      used += w;
    }
    // Also gives an empty line its own row, so the cursor has somewhere to be drawn.
    rows.push_back({li, start, static_cast<int>(line.size())});
  }
  return rows;
}

std::string TextArea::View() const {
  std::vector<VisualRow> rows = Layout();
  int cursor_vrow = 0;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const VisualRow& r = rows[i];
    bool last_of_line = i + 1 == static_cast<int>(rows.size()) || rows[i + 1].line != r.line;
    // A column on a wrap boundary belongs to the row that starts there: with rows 0-5 and 5-7,
    // column 5 is on the second. Only a line's last row accepts its end column.
    if (r.line == row_ && col_ >= r.start && (col_ < r.end || (col_ == r.end && last_of_line))) {
      cursor_vrow = i;
      break;
    }
  }
  if (cursor_vrow < scroll_) scroll_ = cursor_vrow;
  if (cursor_vrow >= scroll_ + height_) scroll_ = cursor_vrow - height_ + 1;
  // After deletions the old offset may lie too far down; this pulls it back so the window is
  // filled while there are enough rows.
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(rows.size()) - height_));

  bool show_cursor = focused_ && cursor_on_;
  auto cursor_cell = [&](const std::string& text) {
    return show_cursor ? std::string(kReverse) + text + std::string(kReset) : text;
  };
  bool empty = lines_.size() == 1 && lines_[0].empty();
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i > 0) out.push_back('\n');
    int vi = scroll_ + i;
    out += prompt_;
    if (vi >= static_cast<int>(rows.size())) continue;
    const VisualRow& r = rows[vi];
    if (line_numbers_) {
      bool first = r.start == 0;
      out += std::string(kFaint) + (first ? fmt::format("{:>3} ", r.line + 1) : "    ") +
             std::string(kReset);
    }
    if (empty && !placeholder_.empty()) {
      std::string_view s = placeholder_;
      // The cursor covers the placeholder's first character, so that is cut off as a whole UTF-8
      // sequence, or as one byte if the length comes back as 0.
      std::string first(s.substr(0, std::max<size_t>(Utf8SequenceLength(s), 1)));
      std::string rest(s.substr(first.size()));
      out += show_cursor ? std::string(kReverse) + first + std::string(kReset) +
                               std::string(kFaint) + rest + std::string(kReset)
                         : std::string(kFaint) + first + rest + std::string(kReset);
      continue;
    }
    const auto& line = lines_[r.line];
    if (vi == cursor_vrow) {
      out += Utf8(line, r.start, col_);
      if (col_ < r.end) {
        out += cursor_cell(Utf8(line, col_, col_ + 1));
        out += Utf8(line, col_ + 1, r.end);
      } else if (show_cursor) {
        out += cursor_cell(" ");
      }
    } else {
      out += Utf8(line, r.start, r.end);
    }
  }
  return out;
}

}  // namespace mivo::tui

// TextArea: the multi-line input widget: a prompt on every row, line numbers, a placeholder when
// empty, soft wrapping at the widget's width, a blinking cursor, and a window of at most `height`
// rows that follows the cursor. Not thread-safe; lives on the screen's thread.
#pragma once

#include <string>
#include <vector>

#include "tui/messages.h"

namespace mivo::tui {

class TextArea {
 public:
  TextArea();

  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  const std::string& Prompt() const { return prompt_; }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  void SetWidth(int width) { width_ = width < 1 ? 1 : width; }
  void SetHeight(int height) { height_ = height < 1 ? 1 : height; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetShowLineNumbers(bool on) { line_numbers_ = on; }

  // The text, lines joined with "\n".
  std::string Value() const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(const std::string& text);
  void Reset() { SetValue(""); }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Rows the text takes at the current width, wrapped lines counted whole.
  int VisualRowCount() const { return static_cast<int>(Layout().size()); }
  // Moves the cursor to the end of its line.
  void CursorEnd();
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }

  // Starts the cursor blinking.
  Cmds Focus();
  // Handles editing keys, typed and pasted text, and the blink ticks.
  Cmds Update(const Msg& msg);
  // Exactly Height() rows joined with "\n".
  std::string View() const;

 private:
  struct VisualRow {
    int line;
    int start;  // first code point of the row in its line
    int end;    // one past the last
  };
  std::vector<VisualRow> Layout() const;
  int ContentWidth() const;
  void Insert(const std::u32string& text);
  void Backspace();
  void Delete();
  void DeleteWordBackward();
  void MoveWord(int dir);
  Cmds RestartBlink();

  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0;
  int col_ = 0;
  std::string prompt_ = "> ";
  std::string placeholder_;
  int width_ = 80;
  int height_ = 1;
  bool line_numbers_ = true;
  mutable int scroll_ = 0;  // first visual row shown; follows the cursor
  bool focused_ = false;
  bool cursor_on_ = true;
  int blink_tag_ = 0;
};

}  // namespace mivo::tui

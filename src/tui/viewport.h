// Viewport: a scrollable window of `height` rows onto a text. Lines longer than the width are
// wrapped; every line is made safe to print (see SanitizeLine). Setting a content that extends
// the previous one re-wraps only the lines from the first difference on, so a long transcript
// with a growing tail stays cheap. Not thread-safe; lives on the screen's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/messages.h"

namespace mivo::tui {

class Viewport {
 public:
  Viewport(int width, int height);

  void SetWidth(int width);
  void SetHeight(int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  void SetContent(std::string_view content);
  std::string_view Content() const { return content_; }
  int TotalLines() const { return static_cast<int>(rows_.size()); }

  int YOffset() const { return offset_; }
  void SetYOffset(int offset);
  int MaxYOffset() const;
  bool AtBottom() const { return offset_ >= MaxYOffset(); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }

  // Scrolls on up, down, pgup, pgdown and the mouse wheel (three rows a notch).
  Cmds Update(const Msg& msg);
  // Exactly Height() rows joined with "\n".
  std::string View() const;

 private:
  void Rewrap(size_t from_line);

  int width_;
  int height_;
  int offset_ = 0;
  std::string content_;
  std::vector<size_t> line_starts_;  // byte offset of each logical line in content_
  std::vector<size_t> first_row_;    // index in rows_ of each logical line's first row
  std::vector<std::string> rows_;    // wrapped, sanitized rows
};

}  // namespace mivo::tui

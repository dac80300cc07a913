/*
 * Keeps a text as wrapped rows and shows a window of them. SetContent finds the first changed byte
 * and the line holding it, Rewrap rebuilds the rows from that line on, and SetYOffset brings the
 * offset back into range. line_starts_ and first_row_ have one entry per logical line and must
 * change together with rows_.
 */
#include "tui/viewport.h"

#include <algorithm>
#include <cstring>

#include "tui/text_width.h"

namespace mivo::tui {
namespace {

constexpr int kWheelRows = 3;

}  // namespace

Viewport::Viewport(int width, int height)
    : width_(std::max(width, 1)), height_(std::max(height, 1)) {
  // Even empty content yields one line with one row.
  Rewrap(0);
}

void Viewport::SetWidth(int width) {
  width = std::max(width, 1);
  if (width == width_) return;
  // Read before the rewrap, which changes the row count that AtBottom depends on.
  bool follow = AtBottom();
  width_ = width;
  Rewrap(0);
  follow ? GotoBottom() : SetYOffset(offset_);
}

void Viewport::SetHeight(int height) {
  // A reader at the bottom stays there when the window changes size.
  bool follow = AtBottom();
  height_ = std::max(height, 1);
  follow ? GotoBottom() : SetYOffset(offset_);
}

void Viewport::SetContent(std::string_view content) {
  size_t n = std::min(content.size(), content_.size());
  size_t same = 0;
  while (same < n) {
    // Compare in blocks first; the common prefix is usually almost everything.
    size_t block = std::min<size_t>(4096, n - same);
    // A block that differs contains a mismatch, so the byte loop below stops inside it.
    if (std::memcmp(content.data() + same, content_.data() + same, block) == 0) {
      same += block;
      continue;
    }
    while (content[same] == content_[same]) ++same;
    break;
  }
  if (same == content.size() && same == content_.size()) return;
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), same);
  size_t line = it == line_starts_.begin() ? 0 : static_cast<size_t>(it - line_starts_.begin()) - 1;
  content_.assign(content);
  Rewrap(line);
  // Only clamps: growing content does not move the window, so a caller following the tail has to
  // call GotoBottom.
  SetYOffset(offset_);
}

void Viewport::Rewrap(size_t from_line) {
  if (from_line >= line_starts_.size()) from_line = 0;
  size_t pos = line_starts_.empty() ? 0 : line_starts_[from_line];
  if (line_starts_.empty()) from_line = 0;
  // Uses first_row_ before it is shortened below.
  rows_.resize(from_line < first_row_.size() ? first_row_[from_line] : 0);
  line_starts_.resize(from_line);
  first_row_.resize(from_line);
  std::string_view c = content_;
  while (true) {
    size_t nl = c.find('\n', pos);
    std::string_view line = c.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    line_starts_.push_back(pos);
    first_row_.push_back(rows_.size());
    // Sanitizing comes first so that wrapping measures expanded tabs.
    for (std::string& row : WrapLine(SanitizeLine(line), width_)) rows_.push_back(std::move(row));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

int Viewport::MaxYOffset() const { return std::max(0, TotalLines() - height_); }

void Viewport::SetYOffset(int offset) { offset_ = std::clamp(offset, 0, MaxYOffset()); }

Cmds Viewport::Update(const Msg& msg) {
  if (const auto* key = std::get_if<KeyMsg>(&msg)) {
    const std::string& k = key->name;
    if (k == "up") SetYOffset(offset_ - 1);
    if (k == "down") SetYOffset(offset_ + 1);
    if (k == "pgup") SetYOffset(offset_ - height_);
    if (k == "pgdown") SetYOffset(offset_ + height_);
  } else if (const auto* mouse = std::get_if<MouseMsg>(&msg)) {
    if (mouse->action == MouseMsg::Action::kWheelUp) SetYOffset(offset_ - kWheelRows);
    if (mouse->action == MouseMsg::Action::kWheelDown) SetYOffset(offset_ + kWheelRows);
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i > 0) out.push_back('\n');
    size_t r = static_cast<size_t>(offset_ + i);
    // Rows past the end of the text stay empty, which keeps the height constant.
    if (r < rows_.size()) out += rows_[r];
  }
  return out;
}

}  // namespace mivo::tui

/*
 * Turns a text frame into the terminal bytes that repaint only what differs from the rows drawn
 * before. Render splits the frame at newlines, fits it to the screen, compares each row with
 * lines_ and then stores the new rows there for the next call. While full_ is set, it clears the
 * screen and sends every row instead. Finish relies on the rows that the last Render stored.
 */
#include "tui/frame_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "tui/text_width.h"

namespace mivo::tui {
namespace {

constexpr std::string_view kBeginSynchronizedUpdate = "\x1b[?2026h";
constexpr std::string_view kEndSynchronizedUpdate = "\x1b[?2026l";

}  // namespace

std::string FrameWriter::Render(std::string_view frame, int width, int height) {
  if (!full_ && width == last_width_ && height == last_height_ && frame == last_frame_) return "";
  last_frame_.assign(frame);
  last_width_ = width;
  last_height_ = height;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = frame.find('\n', start);
    lines.emplace_back(frame.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Rows are dropped from the top: 30 lines at height 24 lose the first 6. A height of 0 keeps
  // them all.
  if (height > 0 && static_cast<int>(lines.size()) > height) {
    lines.erase(lines.begin(), lines.end() - height);
  }
  for (std::string& line : lines) line = Truncate(line, std::max(width, 1));

  // The frame is one synchronized update: terminals that know the mode show it whole, never
  // half drawn; the others ignore the two sequences.
  std::string out(kBeginSynchronizedUpdate);
  if (full_) out += "\x1b[H\x1b[2J";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!full_ && i < lines_.size() && lines_[i] == lines[i]) continue;
    out += fmt::format("\x1b[{};1H", i + 1);
    out += lines[i];
    // Resets the style before the erase below, which may otherwise fill with the row's background.
    if (lines[i].find('\x1b') != std::string::npos) out += "\x1b[0m";
    if (!full_) out += "\x1b[K";
  }
  if (!full_) {
    for (size_t i = lines.size(); i < lines_.size(); ++i)
      out += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
  }
  full_ = false;
  lines_ = std::move(lines);
  // No row differed, for example when the change was in rows cut off above.
  if (out.size() == kBeginSynchronizedUpdate.size()) return "";
  out += kEndSynchronizedUpdate;
  return out;
}

std::string FrameWriter::Finish(int height) const {
  int rows = static_cast<int>(lines_.size());
  if (height > 0) rows = std::min(rows, height);
  return fmt::format("\x1b[{};1H\r\n", std::max(rows, 1));
}

}  // namespace mivo::tui

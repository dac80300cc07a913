/*
 * Shows a scrolling list and records which entry the user takes. Update turns keys into moves of
 * marked_ or ends the run through Cmd::Quit, and View scrolls top_ just far enough to keep the
 * marked row visible. PickFromList runs the model in a Program and reads the choice afterwards.
 */
#include "tui/list_picker.h"

#include <algorithm>

#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

// Rows taken by the title and the key hint.
constexpr int kChromeRows = 3;
constexpr const char* kHint = "↑/↓ move · Enter choose · Esc cancel";

}  // namespace

ListPicker::ListPicker(std::string title, std::vector<std::string> items)
    : title_(std::move(title)), items_(std::move(items)) {}

void ListPicker::Move(long delta) {
  // Without entries `last` would be -1, and std::clamp needs its lower bound not to exceed the
  // upper.
  if (items_.empty()) return;
  long last = static_cast<long>(items_.size()) - 1;
  marked_ = static_cast<size_t>(std::clamp(static_cast<long>(marked_) + delta, 0L, last));
}

Cmds ListPicker::Update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    width_ = std::max(size->width, 20);
    // Leaves room for at least one entry beside the title and hint.
    height_ = std::max(size->height, kChromeRows + 1);
    return {};
  }
  const auto* key = std::get_if<KeyMsg>(&msg);
  // Once done, further keys cannot alter the result.
  if (key == nullptr || done_) return {};
  const long page = std::max(1, height_ - kChromeRows);
  const std::string k = key->String();
  if (k == "up" || k == "k" || k == "ctrl+p") {
    Move(-1);
  } else if (k == "down" || k == "j" || k == "ctrl+n") {
    Move(1);
  } else if (k == "pgup") {
    Move(-page);
  } else if (k == "pgdown") {
    Move(page);
  } else if (k == "home") {
    // A step as long as the list reaches the first entry from anywhere, since Move clamps it.
    Move(-static_cast<long>(items_.size()));
  } else if (k == "end") {
    Move(static_cast<long>(items_.size()));
  } else if (k == "enter" && !items_.empty()) {
    chosen_ = marked_;
    done_ = true;
    return {Cmd::Quit()};
  } else if (k == "esc" || k == "q" || k == "ctrl+c" || k == "ctrl+q") {
    // chosen_ stays unset, which is how callers recognise a cancel.
    done_ = true;
    return {Cmd::Quit()};
  }
  return {};
}

std::string ListPicker::View() {
  if (done_) return "";
  const size_t rows = static_cast<size_t>(std::max(1, height_ - kChromeRows));
  if (marked_ < top_) top_ = marked_;
  // With 21 rows and top_ 0, marking entry 21 moves top_ to 1.
  if (marked_ >= top_ + rows) top_ = marked_ + 1 - rows;
  std::string view = std::string(kBold) + SanitizeLine(title_) + std::string(kReset) + "\n\n";
  for (size_t i = top_; i < items_.size() && i < top_ + rows; ++i) {
    std::string line = Truncate((i == marked_ ? "> " : "  ") + SanitizeLine(items_[i]), width_);
    // Styled after the cut, so truncation cannot remove the reset.
    if (i == marked_) line = std::string(kReverse) + line + std::string(kReset);
    view += line + "\n";
  }
  view += std::string(kFaint) + kHint + std::string(kReset);
  return view;
}

std::expected<std::optional<size_t>, Error> PickFromList(std::string title,
                                                         std::vector<std::string> items,
                                                         ProgramOptions options) {
  ListPicker picker(std::move(title), std::move(items));
  Program program(picker, options);
  if (Error err = program.Run()) return std::unexpected(err);
  return picker.Chosen();
}

}  // namespace mivo::tui

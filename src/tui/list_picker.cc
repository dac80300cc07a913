/*
 * Lets the user narrow a list by typing and pick one entry. Update turns keys into changes of the
 * filter, the mark or the final answer, and View draws the part of the list around the mark. Both
 * work on shown_, which Refilter rebuilds from items_ after each change of the filter.
 * PickFromList runs the model in a Program and reads the answer once Run has returned.
 */
#include "tui/list_picker.h"

#include <algorithm>

#include "core/strings.h"
#include "core/utf8.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

// Rows taken by the title, the filter line and the key hint.
constexpr int kChromeRows = 3;
constexpr const char* kHint = "type to filter · ↑/↓ move · Enter choose · Esc new session · q quit";

// Whether `item` holds every blank-separated word of `filter`, ASCII case folded.
bool Matches(const std::string& item, const std::string& filter) {
  // Words match anywhere and in any order: "foo ba" finds "Bar Foo". An empty filter matches every
  // item.
  const std::string folded = AsciiLower(item);
  std::string_view rest = filter;
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    std::string word = AsciiLower(rest.substr(0, blank));
    // Repeated blanks give empty words, which are skipped.
    if (!word.empty() && folded.find(word) == std::string::npos) return false;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return true;
}

}  // namespace

ListPicker::ListPicker(std::string title, std::vector<std::string> items)
    : title_(std::move(title)), items_(std::move(items)) {
  Refilter();
}

std::optional<size_t> ListPicker::Marked() const {
  // Also covers an empty shown_, where marked_ is 0.
  if (marked_ >= shown_.size()) return std::nullopt;
  return shown_[marked_];
}

void ListPicker::Refilter() {
  shown_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    if (Matches(items_[i], filter_)) shown_.push_back(i);
  }
  // The old mark was a position in the previous shown_ and means nothing in the new one.
  marked_ = 0;
  top_ = 0;
}

void ListPicker::Move(long delta) {
  if (shown_.empty()) return;
  long last = static_cast<long>(shown_.size()) - 1;
  // Signed arithmetic lets a move past the top stop at 0 instead of wrapping; with 5 entries, 3
  // plus 10 gives 4.
  marked_ = static_cast<size_t>(std::clamp(static_cast<long>(marked_) + delta, 0L, last));
}

Cmds ListPicker::Update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    width_ = std::max(size->width, 20);
    // Leaves at least one row for entries.
    height_ = std::max(size->height, kChromeRows + 1);
    return {};
  }
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (key == nullptr || done_) return {};
  const long page = std::max(1, height_ - kChromeRows);
  const std::string k = key->String();
  const bool text = key->name.empty() && !key->runes.empty() && !key->alt;
  // q leaves only while the filter is empty; after that it is a letter like others.
  if (k == "ctrl+c" || k == "ctrl+q" || (text && k == "q" && filter_.empty())) {
    leave_ = true;
    done_ = true;
    return {Cmd::Quit()};
  }
  if (text) {
    // A paste may bring line breaks and controls: a filter is one line of words.
    for (char32_t r : key->runes) AppendUtf8(filter_, r < 0x20 || r == 0x7f ? U' ' : r);
    Refilter();
  } else if (k == "backspace") {
    if (!filter_.empty()) {
      // Steps back over UTF-8 continuation bytes to remove a whole character: for "é" (C3 A9) both
      // bytes go.
      size_t end = filter_.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(filter_[end]) & 0xC0) == 0x80) --end;
      filter_.resize(end);
      Refilter();
    }
  } else if (k == "up" || k == "ctrl+p") {
    Move(-1);
  } else if (k == "down" || k == "ctrl+n") {
    Move(1);
  } else if (k == "pgup") {
    Move(-page);
  } else if (k == "pgdown") {
    Move(page);
  } else if (k == "home") {
    // Overshoots on purpose; Move clamps to the first entry.
    Move(-static_cast<long>(shown_.size()));
  } else if (k == "end") {
    Move(static_cast<long>(shown_.size()));
  } else if (k == "enter" && Marked()) {
    // Stores the position in items_, not in shown_, so it holds whatever the filter was.
    chosen_ = Marked();
    done_ = true;
    return {Cmd::Quit()};
  } else if (k == "esc") {
    if (!filter_.empty()) {
      filter_.clear();
      Refilter();
      return {};
    }
    // Ends with chosen_ empty and leave_ false, which tells a cancel from a request to leave.
    done_ = true;
    return {Cmd::Quit()};
  }
  return {};
}

std::string ListPicker::View() {
  if (done_) return "";
  const size_t rows = static_cast<size_t>(std::max(1, height_ - kChromeRows));
  // Scrolls just enough to show the mark: with 21 rows and top_ 0, marking entry 21 moves top_ to
  // 1.
  if (marked_ < top_) top_ = marked_;
  if (marked_ >= top_ + rows) top_ = marked_ + 1 - rows;
  std::string view = std::string(kBold) + SanitizeLine(title_) + std::string(kReset) + "\n";
  // The line is written even without a filter, to keep the row count at kChromeRows.
  view += filter_.empty() ? "\n" : Truncate("filter: " + SanitizeLine(filter_), width_) + "\n";
  if (shown_.empty() && !items_.empty()) view += "  (nothing matches)\n";
  for (size_t i = top_; i < shown_.size() && i < top_ + rows; ++i) {
    std::string line =
        Truncate((i == marked_ ? "> " : "  ") + SanitizeLine(items_[shown_[i]]), width_);
    // Styled after the cut, so Truncate cannot remove the reset.
    if (i == marked_) line = std::string(kReverse) + line + std::string(kReset);
    view += line + "\n";
  }
  view += std::string(kFaint) + kHint + std::string(kReset);
  return view;
}

std::expected<PickResult, Error> PickFromList(std::string title, std::vector<std::string> items,
                                              ProgramOptions options) {
  ListPicker picker(std::move(title), std::move(items));
  Program program(picker, options);
  if (Error err = program.Run()) return std::unexpected(err);
  return PickResult{.chosen = picker.Chosen(), .leave = picker.LeaveAsked()};
}

}  // namespace mivo::tui

/*
 * Walks through earlier input lines with the up and down keys and saves them when a history file
 * is set. New lines go at the back of history_; history_pos_ is the recalled entry, or
 * history_.size() when it is past the newest.
 */
#include "core/log.h"
#include "tui/input_history.h"
#include "tui/model.h"

namespace mivo::tui {

// Returns whether the key was used up. With three entries, up on an empty input recalls index 2,
// then 1, then 0, where a further up returns false.
bool Model::RecallHistory(const KeyMsg& key) {
  if (InQuestionMode || key.alt || history_.empty()) return false;
  std::string value = Input.Value();
  // Browsing goes on while the input still holds the recalled line, unedited.
  bool browsing = history_pos_ < history_.size() && value == history_[history_pos_];
  if (key.name == "up") {
    if (value.empty()) {
      history_pos_ = history_.size() - 1;
    } else if (browsing && Input.CursorRow() == 0 && history_pos_ > 0) {
      --history_pos_;
    } else {
      return false;
    }
    Input.SetValue(history_[history_pos_]);
    return true;
  }
  // Inside a recalled text of several lines, down is left to the input until the cursor is on the
  // last row. Stepping past the newest entry clears the input.
  if (key.name == "down" && browsing && Input.CursorRow() == Input.LineCount() - 1) {
    ++history_pos_;
    if (history_pos_ < history_.size()) {
      Input.SetValue(history_[history_pos_]);
    } else {
      Input.Reset();
    }
    return true;
  }
  return false;
}

void Model::SetHistoryFile(std::string path) {
  history_file_ = std::move(path);
  history_ = LoadHistory(history_file_);
  history_pos_ = history_.size();
}

void Model::RememberLine(const std::string& line) {
  // Repeating the newest line neither stores nor saves it again, but still ends browsing below.
  if (history_.empty() || history_.back() != line) {
    history_.push_back(line);
    if (history_.size() > kMaxHistoryEntries) history_.erase(history_.begin());
    if (!history_file_.empty()) {
      if (Error err = SaveHistory(history_file_, history_)) LogLine(err.Text());
    }
  }
  history_pos_ = history_.size();
}

}  // namespace mivo::tui

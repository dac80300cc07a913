// ListPicker: a short list on the terminal to choose one entry from, with the arrow keys (also
// k/j, Home/End, PgUp/PgDn), Enter to take the marked entry and Esc, q or ctrl+c to choose none.
// Used before the screen starts, e.g. to pick a saved session.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tui/messages.h"
#include "tui/program.h"

namespace mivo::tui {

// The model of the list; testable without a terminal.
class ListPicker : public Application {
 public:
  ListPicker(std::string title, std::vector<std::string> items);

  Cmds Init() override { return {}; }
  Cmds Update(const Msg& msg) override;
  std::string View() override;

  // The entry taken with Enter; none while choosing and after a cancel.
  std::optional<size_t> Chosen() const { return chosen_; }
  size_t Marked() const { return marked_; }

 private:
  void Move(long delta);

  std::string title_;
  std::vector<std::string> items_;
  size_t marked_ = 0;
  size_t top_ = 0;  // first entry shown
  int width_ = 80;
  int height_ = 24;
  bool done_ = false;
  std::optional<size_t> chosen_;
};

// Runs a ListPicker on the process's terminal. None when the user cancelled; an error when the
// terminal could not be used.
[[nodiscard]] std::expected<std::optional<size_t>, Error> PickFromList(
    std::string title, std::vector<std::string> items, ProgramOptions options = {});

}  // namespace mivo::tui

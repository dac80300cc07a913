// ListPicker: a short list on the terminal to choose one entry from. Typing filters the list
// (the entries that hold every typed word, whatever their case; backspace takes back); the arrow
// keys (also ctrl+p/ctrl+n, Home/End, PgUp/PgDn) move the mark, Enter takes the marked entry, Esc
// clears the filter or else chooses none, and q (with nothing typed), ctrl+c or ctrl+q ask to
// leave altogether. Used before the screen starts, e.g. to pick a saved session.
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

  // The entry taken with Enter, as a position in the full list; none while choosing and after
  // a cancel.
  std::optional<size_t> Chosen() const { return chosen_; }
  // The entry under the mark, as a position in the full list; none when the filter hides all.
  std::optional<size_t> Marked() const;
  // The user asked to leave the program rather than to choose.
  bool LeaveAsked() const { return leave_; }
  const std::string& Filter() const { return filter_; }

 private:
  void Move(long delta);
  void Refilter();

  std::string title_;
  std::vector<std::string> items_;
  std::string filter_;
  std::vector<size_t> shown_;  // positions in items_ of the entries the filter lets through
  size_t marked_ = 0;          // position in shown_
  size_t top_ = 0;             // first entry shown, a position in shown_
  int width_ = 80;
  int height_ = 24;
  bool done_ = false;
  bool leave_ = false;
  std::optional<size_t> chosen_;
};

struct PickResult {
  std::optional<size_t> chosen;  // none: the user chose none (Esc)
  bool leave = false;            // the user asked to leave the program (q, ctrl+c, ctrl+q)
};

// Runs a ListPicker on the process's terminal; an error when the terminal could not be used.
[[nodiscard]] std::expected<PickResult, Error> PickFromList(std::string title,
                                                            std::vector<std::string> items,
                                                            ProgramOptions options = {});

}  // namespace mivo::tui

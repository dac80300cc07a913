// Program: the model/update/view runtime. It puts the terminal into the screen's modes, feeds
// the Application keys, mouse events, window sizes and the messages of its commands, and draws
// its View after every batch of messages, rewriting only changed lines.
//
// One loop on the calling thread waits in poll() on the terminal's input and a self-pipe that
// SIGWINCH and background tasks write to, with the next timer's deadline as time-out, so an idle
// screen sleeps. Tasks run on threads of their own; see Run for what happens to tasks still
// running when the loop ends.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "tui/messages.h"
#include "tui/timer_queue.h"

namespace mivo::tui {

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  const Clock* clock = nullptr;  // the steady clock when null
  // Ask the terminal for its background colour (OSC 11) at the start; an answer that comes
  // within a second reaches the Application as a BackgroundColorMsg.
  bool query_background = false;
  // Mouse reporting (the wheel scrolls); off leaves selection to the terminal.
  bool mouse = true;
  // Called once on the loop's thread right after the first frame is on the terminal: for work
  // that must not delay the start (it should only hand that work to other threads).
  std::function<void()> after_first_frame;
};

class Program {
 public:
  explicit Program(Application& app, ProgramOptions options = {});
  ~Program();

  // Runs until the Application asks to quit. Tasks still running then are left to finish on
  // their own threads (their messages are dropped); RunningTasks tells how many there were.
  Error Run();
  int RunningTasks() const;
  // A function that hands a message to the loop from any thread, waking it at once. Messages
  // that arrive when the loop is not running are dropped.
  std::function<void(Msg)> Poster() const;

 private:
  struct Shared;
  Application& app_;
  ProgramOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mivo::tui

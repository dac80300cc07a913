// Messages and commands of the screen's model/update/view runtime.
//
// Update takes one Msg and returns Cmds: a tick (a message produced on the screen's thread after
// a delay), a task (a function run on a background thread whose message comes back), a redraw of
// the whole terminal, or quit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace mivo::tui {

// A key press, or a run of typed or pasted text. `name` is the key ("enter", "tab", "ctrl+c",
// "up", "pgdown", "backspace", ...) and empty for text, which is in `runes`.
struct KeyMsg {
  std::string name;
  std::u32string runes;
  bool alt = false;
  bool paste = false;  // text that arrived as one bracketed paste

  // "ctrl+c", "alt+x", "a", "hello"...
  std::string String() const;
};

struct MouseMsg {
  enum class Action { kWheelUp, kWheelDown, kOther };
  Action action = Action::kOther;
  int x = 0;
  int y = 0;
};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// The screen's own messages.
struct RefreshTickMsg {
  bool notified = false;
};
struct ForceRefreshMsg {};
// The output channel changed: sent by its consumer the moment that happens.
struct OutputReadyMsg {};
// A frame held back to keep frames apart is due.
struct FrameDueMsg {};
struct QueueDispatchMsg {};
struct WorkflowDoneMsg {
  Error err;
  int job = 0;  // the request that ended; 0 for a slash command
};
struct BlinkMsg {
  int tag = 0;
};
// The terminal's answer to the question for its background colour (OSC 11), 0 to 255 a channel.
struct BackgroundColorMsg {
  int r = 0;
  int g = 0;
  int b = 0;
  // True when text on this background should be dark: its luminance is above the middle.
  bool Light() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b > 127.5; }
};

using Msg =
    std::variant<KeyMsg, MouseMsg, WindowSizeMsg, RefreshTickMsg, ForceRefreshMsg, OutputReadyMsg,
                 FrameDueMsg, QueueDispatchMsg, WorkflowDoneMsg, BlinkMsg, BackgroundColorMsg>;

struct Cmd {
  enum class Kind { kQuit, kTick, kTask, kRedraw, kWrite };
  Kind kind = Kind::kQuit;
  std::chrono::milliseconds delay{0};  // kTick
  std::function<Msg()> fn;             // kTick: runs when due, on the screen's thread; kTask: runs
                                       // on a background thread
  std::string bytes;                   // kWrite

  static Cmd Quit() { return Cmd{}; }
  static Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> fn) {
    return Cmd{Kind::kTick, delay, std::move(fn)};
  }
  static Cmd Task(std::function<Msg()> fn) { return Cmd{Kind::kTask, {}, std::move(fn)}; }
  // Clears the terminal and draws the next frame whole.
  static Cmd Redraw() { return Cmd{Kind::kRedraw, {}, {}}; }
  // Writes `bytes` to the terminal before the next frame: a sequence for the terminal itself,
  // such as one that sets the clipboard.
  static Cmd Write(std::string bytes) { return Cmd{Kind::kWrite, {}, {}, std::move(bytes)}; }
};

using Cmds = std::vector<Cmd>;

inline void Append(Cmds& to, Cmds more) {
  for (auto& c : more) to.push_back(std::move(c));
}

// What the runtime drives: Update and View are called on the screen's thread only.
class Application {
 public:
  virtual ~Application() = default;
  virtual Cmds Init() = 0;
  virtual Cmds Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

}  // namespace mivo::tui

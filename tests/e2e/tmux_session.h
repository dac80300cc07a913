// TmuxSession: a private tmux server with one window of a fixed size running a plain shell, for
// driving terminal programs the way a user does.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mivo::e2e {

class TmuxSession {
 public:
  // True when a tmux binary can be run.
  static bool Available();

  // A detached session of `cols` x `rows` running sh with the prompt "$ ".
  TmuxSession(int cols, int rows);
  // Kills the private server.
  ~TmuxSession();

  // tmux key names ("Enter", "C-q", "PPage").
  void SendKeys(const std::string& keys);
  // Text typed as is.
  void SendText(const std::string& text);
  // Raw bytes written to the program (escape sequences such as mouse reports).
  void SendBytes(const std::string& bytes);
  void Resize(int cols, int rows);
  // Pastes `text` as a terminal paste (bracketed when the program asked for it).
  void Paste(const std::string& text);
  // The visible screen as plain text, one line per row.
  std::string Capture() const;
  // A tmux format evaluated for the pane ("#{cursor_flag}").
  std::string Display(const std::string& format) const;

  // Captures until `pred` holds; false (with the last capture in `last`) after `timeout`.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string* last = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForText(const std::string& text, std::string* last = nullptr) const;
  // The newest paste buffer: what a program put on the clipboard (needs set-clipboard on).
  std::string PasteBuffer() const;
  void SetOption(const std::string& name, const std::string& value);

 private:
  std::string Tmux(const std::string& args) const;
  std::string socket_;
};

// `s` quoted for sh.
std::string ShellQuote(const std::string& s);

}  // namespace mivo::e2e

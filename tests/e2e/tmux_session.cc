/*
 * Drives a terminal through the tmux command line: every action is one tmux command run by popen,
 * and its printed output is the result. The socket name set in the constructor ties all calls to
 * one private server, which the destructor kills. Input goes to the session "main"; tests then
 * poll the screen with WaitFor, since sending keys does not wait for the program to react.
 */
#include "tmux_session.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace mivo::e2e {
namespace {

std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool TmuxSession::Available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

TmuxSession::TmuxSession(int cols, int rows) {
  // A fresh server name each time: a server just killed may still be going away.
  static std::atomic<int> sessions{0};
  socket_ = fmt::format("mivo-e2e-{}-{}", getpid(), sessions++);
  const char* path = std::getenv("PATH");
  // The bare environment keeps the user's settings out of the session. PATH is quoted for the
  // shell tmux starts, and the whole command again below for the one popen starts.
  std::string shell = fmt::format("env -i PATH={} HOME=/tmp TERM=screen PS1='$ ' sh",
                                  ShellQuote(path ? path : "/usr/bin:/bin"));
  Tmux(fmt::format("new-session -d -x {} -y {} -s main {}", cols, rows, ShellQuote(shell)));
}

TmuxSession::~TmuxSession() { Tmux("kill-server"); }

std::string TmuxSession::Tmux(const std::string& args) const {
  // The empty configuration file keeps the user's key bindings and options out. Error messages
  // come back as output too.
  return RunCapture(fmt::format("tmux -L {} -f /dev/null {} 2>&1", socket_, args));
}

std::string TmuxSession::PasteBuffer() const { return Tmux("show-buffer"); }

void TmuxSession::SetOption(const std::string& name, const std::string& value) {
  Tmux("set-option -s " + name + " " + ShellQuote(value));
}

// Left unquoted so that one call can send several keys, such as "Up Enter".
void TmuxSession::SendKeys(const std::string& keys) { Tmux("send-keys -t main " + keys); }

void TmuxSession::SendText(const std::string& text) {
  Tmux("send-keys -t main -l " + ShellQuote(text));
}

void TmuxSession::SendBytes(const std::string& bytes) {
  std::string hex;
  // Unsigned, so that a byte such as 0xff gives "ff" and not a negative number.
  for (unsigned char c : bytes) hex += fmt::format(" {:02x}", c);
  Tmux("send-keys -t main -H" + hex);
}

void TmuxSession::Resize(int cols, int rows) {
  Tmux(fmt::format("resize-window -t main -x {} -y {}", cols, rows));
}

void TmuxSession::Paste(const std::string& text) {
  Tmux("set-buffer -b e2e " + ShellQuote(text));
  // -d drops the buffer once pasted, so PasteBuffer does not find it later.
  Tmux("paste-buffer -p -d -b e2e -t main");
}

std::string TmuxSession::Capture() const { return Tmux("capture-pane -p -t main"); }

std::string TmuxSession::Display(const std::string& format) const {
  std::string out = Tmux("display-message -p -t main " + ShellQuote(format));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxSession::WaitFor(const std::function<bool(const std::string&)>& pred, std::string* last,
                          std::chrono::milliseconds timeout) const {
  // The screen gives no signal a test could wait on, so look at it every few milliseconds.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string screen;
  while (true) {
    screen = Capture();
    if (pred(screen)) break;
    // Checked after the look, so the predicate runs at least once and a late match still counts.
    if (std::chrono::steady_clock::now() > deadline) {
      if (last) *last = screen;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (last) *last = screen;
  return true;
}

// Rows are split by newlines, so text wrapped over two rows is not found; the echo of typed text
// does match.
bool TmuxSession::WaitForText(const std::string& text, std::string* last) const {
  return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, last);
}

}  // namespace mivo::e2e

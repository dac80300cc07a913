// Theme: how each transcript entry looks: a heading naming the entry, its text, a colour per
// kind, Markdown rendering of the assistant's answers, and the two display switches.
//
// Format runs inside the output channel's Render, on the screen's thread; the switches are
// changed only by that thread. Not otherwise thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/output.h"
#include "tui/markdown.h"

namespace mivo::tui {

struct Theme {
  // Colours: palette numbers as text ("0" to "255"); empty means not set.
  std::string Background = "0";  // declared only; not used by the formatting
  std::string None = "7";
  std::string UserInput = "5";
  std::string AssistantOutput = "7";
  std::string ToolCall = "4";
  std::string ToolResult = "2";
  std::string Error = "1";
  std::string Debug = "8";
  std::string Question = "3";
  std::string Thinking = "8";
  std::string SubOutput = "8";

  bool Markdown = true;
  bool DebugEnabled = false;
  bool ThinkingEnabled = true;
  std::string MarkdownStyle = "dark";  // "dark", "light", "notty" or "auto"; empty means "dark"
  // Markdown is wrapped at this many cells: 80, or the screen's width when that is narrower.
  int WrapWidth = 80;
  // Code blocks in answers are cut at this many cells: the screen's width.
  int CodeWidth = 80;

  // The colour of a kind; "7" when the kind's colour is empty or the kind is unknown.
  std::string ColorFor(int kind) const;
  // The Markdown renderer, created on first use; null when Markdown is off or the style is
  // unknown (creation is tried once only).
  const MarkdownRenderer* GetMarkdownRenderer();
  // What the terminal says its background is, "dark" or "light". With the style "auto" it
  // chooses the Markdown style (and the renderer is made again); without an answer "auto"
  // follows COLORFGBG, else dark. False when nothing changed.
  bool SetTerminalBackground(const std::string& background);
  // The styled text of one transcript entry.
  std::string Format(const OutputEvent& ev);

 private:
  std::unique_ptr<MarkdownRenderer> md_renderer_;
  bool md_renderer_tried_ = false;
  std::string terminal_background_;
};

std::shared_ptr<Theme> GetDefaultTheme();

}  // namespace mivo::tui

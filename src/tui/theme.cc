/*
 * Turns one output event into the coloured text of a transcript entry. Format takes the event's
 * text, passes assistant answers through the Markdown renderer, chooses heading and layout by
 * kind, and colours the finished block last. The renderer is made lazily and cached with a flag
 * that records the attempt; SetTerminalBackground clears both when the "auto" style has to be
 * resolved again.
 */
#include "tui/theme.h"

#include <fmt/format.h>

#include <vector>

#include "core/text_format.h"
#include "tui/command_output_view.h"
#include "tui/question_view.h"
#include "tui/streaming_table.h"
#include "tui/style.h"

namespace mivo::tui {
namespace {

constexpr size_t kSubOutputLines = 6;

// The last `n` lines of `text`.
std::string LastLines(const std::string& text, size_t n) {
  // Steps back one newline per wanted line, then returns what follows the last one found. For
  // "a\nb\nc" and n = 2, pos goes 5, 3, 1 and the result is "b\nc". n has to be at least 1, since
  // pos + 1 would otherwise lie past the end.
  size_t pos = text.size();
  for (size_t found = 0; found < n; ++found) {
    // At pos 0 there is nothing left to search, and pos - 1 would wrap around and search the whole
    // text again.
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos + 1);
}

}  // namespace

std::string Theme::ColorFor(int kind) const {
  const std::string* color = nullptr;
  switch (kind) {
    case KindNone:
      color = &None;
      break;
    case KindUserInput:
      color = &UserInput;
      break;
    case KindAssistantOutput:
      color = &AssistantOutput;
      break;
    case KindToolCall:
      color = &ToolCall;
      break;
    case KindToolResult:
      color = &ToolResult;
      break;
    case KindError:
      color = &Error;
      break;
    case KindDebug:
      color = &Debug;
      break;
    case KindQuestion:
      color = &Question;
      break;
    case KindThinking:
      color = &Thinking;
      break;
    case KindSubOutput:
      color = &SubOutput;
      break;
    default:
      break;
  }
  return color && !color->empty() ? *color : "7";
}

const MarkdownRenderer* Theme::GetMarkdownRenderer() {
  if (!Markdown) return nullptr;
  if (!md_renderer_tried_) {
    // Set before the attempt, so a style that fails is not tried again for each entry. A later
    // change of MarkdownStyle alone does not replace a renderer already made.
    md_renderer_tried_ = true;
    std::string style = MarkdownStyle.empty() ? "dark" : MarkdownStyle;
    if (style == "auto" && !terminal_background_.empty()) style = terminal_background_;
    auto r = MarkdownRenderer::New(style);
    if (r) md_renderer_ = std::move(*r);
  }
  return md_renderer_.get();
}

bool Theme::SetTerminalBackground(const std::string& background) {
  if (background == terminal_background_) return false;
  terminal_background_ = background;
  if (MarkdownStyle != "auto") return false;
  // Pointers obtained from GetMarkdownRenderer earlier dangle after this. The flag is cleared too,
  // or no new renderer would be made.
  md_renderer_.reset();
  md_renderer_tried_ = false;
  return true;
}

std::string Theme::Format(const OutputEvent& ev) {
  // The raw text stays in use when there is no renderer or rendering fails.
  std::string body = ev.Text;
  if (ev.Kind == KindAssistantOutput) {
    if (const MarkdownRenderer* md = GetMarkdownRenderer()) {
      // A table shows as one while it streams, before its delimiter row has come.
      if (auto rendered = md->Render(CompleteStreamingTable(ev.Text), WrapWidth, CodeWidth))
        body = std::move(*rendered);
    }
  }
  auto block = [](std::string_view heading, std::string_view text) {
    return fmt::format("\n{}:\n{}\n", heading, text);
  };
  std::string content;
  switch (ev.Kind) {
    case KindToolCall:
      content = fmt::format("\n{}:{}\n", ev.Name, body);
      break;
    case KindDebug:
      // With the switch off, content stays empty, so the entry adds no heading either; thinking
      // works the same way.
      if (DebugEnabled) content = block("Debug", body);
      break;
    case KindQuestion:
      if (ev.Approval && ev.Answered) {
        content = "\n" + FormatQuestionBody(ev, WrapWidth) + "\n";  // one short line
      } else {
        content = block(ev.Approval ? "Permission" : "Question", FormatQuestionBody(ev, WrapWidth));
      }
      break;
    case KindThinking:
      if (ThinkingEnabled) content = block("Thinking", body);
      break;
    case KindSubOutput:
      content = block(ev.Name, LastLines(body, kSubOutputLines));
      break;
    case KindNone:
      content = "\n" + body + "\n";  // a note of the screen's own: no heading
      break;
    case KindToolResult:
      // A command's output goes under its call, folded to its last lines.
      if (ev.Call && ev.Call->tool == "run_command") {
        content = FoldCommandOutput(body) + "\n";  // right under the call's line
      } else {
        content = block(KindName(ev.Kind), body);
      }
      break;
    default:
      content = block(KindName(ev.Kind), body);
      break;
  }
  // Colouring comes after the layout so that the heading gets the kind's colour too, and text
  // after an inline reset in the body returns to it.
  return StyleLines(content, Foreground(ColorFor(ev.Kind)));
}

// Each call makes a separate Theme, so switches set on one do not affect another.
std::shared_ptr<Theme> GetDefaultTheme() { return std::make_shared<Theme>(); }

}  // namespace mivo::tui

// MarkdownRenderer: Markdown (CommonMark with the GitHub extensions: tables, strikethrough,
// autolinks and task lists) rendered as styled terminal text, wrapped at a fixed width.
//
// Parsing is done by cmark-gfm; the layout over its tree is ours. Creating a renderer picks a
// style; Render is const and may be called from several threads at once.
//
// A streamed answer is rendered again each time it grows. The renderer keeps the laid-out blocks
// of the last few documents that no further text can change, so only the growing tail is parsed
// and laid out again; the result is the same as a render from scratch.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace mivo::tui {

// The colours and attributes of one style; each field is an SGR sequence ("" = plain).
struct MarkdownStyle {
  std::string heading1;
  std::string heading;
  std::string emphasis;
  std::string strong;
  std::string strike;
  std::string code;
  std::string code_block;
  std::string link_text;
  std::string link;
  std::string quote;
  std::string rule;
  std::string table;
  std::string html;
};

class MarkdownRenderer {
 public:
  // A renderer for the standard style `style`: "dark", "light", "notty" (no escapes), or "auto"
  // (dark or light, as the terminal says, see AutoStyleName). Unknown names are an error.
  [[nodiscard]] static std::expected<std::unique_ptr<MarkdownRenderer>, Error> New(
      std::string_view style, int width = 80);

  MarkdownRenderer(MarkdownStyle style, int width);

  // The rendered text: blocks separated by one blank line, every line indented by two cells,
  // lines wrapped to the renderer's width, no trailing line break.
  [[nodiscard]] std::expected<std::string, Error> Render(std::string_view markdown) const;
  // The same, wrapped to `width` cells instead: prose between words, code lines at the edge with
  // their indent kept, tables with their columns narrowed and their cells wrapped.
  [[nodiscard]] std::expected<std::string, Error> Render(std::string_view markdown,
                                                         int width) const;
  // The same with code blocks cut at `code_width` cells (at least `width`): at the screen's edge,
  // while prose keeps a width that is easy to read.
  [[nodiscard]] std::expected<std::string, Error> Render(std::string_view markdown, int width,
                                                         int code_width) const;

 private:
  struct SettledBlocks;

  std::shared_ptr<const SettledBlocks> FindSettled(std::string_view text, int width,
                                                   int code_width) const;
  void KeepSettled(std::shared_ptr<const SettledBlocks> prior,
                   std::shared_ptr<const SettledBlocks> settled) const;

  MarkdownStyle style_;
  int width_;
  mutable Mutex settled_mu_;
  // Most recently used first.
  mutable std::vector<std::shared_ptr<const SettledBlocks>> settled_ GUARDED_BY(settled_mu_);
};

// "light" when the COLORFGBG value a terminal exports names a light background, else "dark".
std::string AutoStyleName(const char* colorfgbg);

}  // namespace mivo::tui

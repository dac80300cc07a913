/*
 * Runs the screen's slash commands and completes them on Tab. A table ties each command name to a
 * Model method; a line that equals no name goes to the workflow, or becomes an error entry when
 * there is none. Handlers report by sending entries to Output and return Cmds for effects outside
 * the model, such as quitting or writing to the terminal. Dispatch, help and completion all read
 * the same table, so a new row reaches all three. Tab keeps its matches in candidates_, which a
 * first press fills and later presses cycle through.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "tui/candidate_grid.h"
#include "tui/clipboard.h"
#include "tui/model.h"
#include "tui/screen_event.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

// The screen's own commands, in the order completion tries them. Every other line that begins
// with "/" goes to the workflow.
struct ScreenCommand {
  std::string_view name;
  std::string_view description;
  // The handler gets the row's name, so one method can serve two rows: Copy and ToggleView branch
  // on it.
  Cmds (Model::*run)(std::string_view name);
};

const ScreenCommand kScreenCommands[] = {
    {"/quit", "quit (also ctrl+q, or ctrl+c twice)", &Model::Quit},
    {"/exit", "quit, as /quit does", &Model::Quit},
    {"/help", "list the commands", &Model::ShowHelp},
    {"/debug", "show or hide diagnostic entries", &Model::ToggleView},
    {"/think", "show or hide the model's reasoning", &Model::ToggleView},
    {"/copy", "put the last answer on the clipboard", &Model::Copy},
    {"/copy code", "put the last answer's last code block on the clipboard", &Model::Copy},
};

std::vector<std::string> ScreenCommandNames() {
  std::vector<std::string> names;
  for (const ScreenCommand& c : kScreenCommands) names.emplace_back(c.name);
  return names;
}

}  // namespace

const std::vector<std::string> builtInCommands = ScreenCommandNames();

Cmds Model::HandleSlashCommand(const std::string& line) {
  for (const ScreenCommand& c : kScreenCommands) {
    // The whole line has to match, which is why "/copy code" has its own row; "/copy x" falls
    // through to the workflow.
    if (line == c.name) return (this->*c.run)(c.name);
  }
  if (workflow) return {RunWorkflowCommand(line, nullptr)};
  if (Output) Output->Send(ScreenEvent(KindError, "unknown command (no workflow configured)"));
  return {};
}

Cmds Model::Quit(std::string_view) { return {Cmd::Quit()}; }

Cmds Model::ShowHelp(std::string_view) {
  if (!Output) return {};
  // A fenced block keeps the columns; the transcript renders answers as Markdown.
  std::string help = "Commands:\n```\n";
  for (const ScreenCommand& c : kScreenCommands) {
    help += fmt::format("{:<24} {}\n", c.name, c.description);
  }
  if (workflow) help += workflow->CommandHelp();
  help += "```\nTab completes a command; Esc or ctrl+c stops a request.";
  Output->Send(ScreenEvent(KindAssistantOutput, help));
  RefreshViewport(true);
  return {};
}

Cmds Model::Copy(std::string_view name) {
  if (!Output) return {};
  std::optional<std::string> text = LastAnswer(Output->History());
  if (text && name == "/copy code") text = LastCodeBlock(*text);
  std::string note;
  Cmds cmds;
  if (!text) {
    note = name == "/copy code" ? "no code block in the last answer" : "no answer to copy yet";
  } else {
    cmds.push_back(Cmd::Write(ClipboardSequence(*text, InsideTmux)));
    // Counts a last line without a newline too: "a\nb" and "a\nb\n" both give 2.
    size_t lines = static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) +
                   (text->ends_with('\n') ? 0 : 1);
    note = fmt::format("copied {} line{} to the clipboard", lines, lines == 1 ? "" : "s");
  }
  Output->Send(ScreenEvent(KindNone, note));
  RefreshViewport(true);
  return cmds;
}

Cmds Model::ToggleView(std::string_view name) {
  std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
  if (theme) {
    bool debug = name == "/debug";
    bool& flag = debug ? theme->DebugEnabled : theme->ThinkingEnabled;
    flag = !flag;
    Output->Send(ScreenEvent(KindNone, fmt::format("{} {}", debug ? "diagnostics" : "thinking",
                                                   flag ? "shown" : "hidden")));
    // The cached prefix was formatted under the old flag, and Render would go on reusing it.
    Output->InvalidateRenderCache();
    RefreshViewport(true);
  }
  return {};
}

// With "/co" typed, the first Tab puts "/copy" in the input and keeps "/copy" and "/copy code" as
// candidates; the next Tab shows "/copy code", and one more wraps round to "/copy".
void Model::HandleTab() {
  if (!candidates_.empty()) {
    // A second Tab goes through the candidates, from the first after the one in the input.
    auto at = std::find(candidates_.begin(), candidates_.end(), TrimSpace(Input.Value()));
    size_t next = at == candidates_.end() ? 0 : (at - candidates_.begin() + 1) % candidates_.size();
    Input.SetValue(candidates_[next]);
    Input.CursorEnd();
    return;
  }
  // Read before HandleAutocomplete replaces the input, so that candidates are matched against what
  // was typed and not against the first completion.
  std::string typed = Input.Value();
  std::string text(TrimSpace(typed));
  // A lone "/" lists every command rather than picking the first.
  if (text != "/") HandleAutocomplete();
  if (!typed.starts_with("/") || text.empty()) return;
  std::vector<std::string> found;
  for (const std::string& c : builtInCommands) {
    if (c.starts_with(text)) found.push_back(c);
  }
  if (workflow) {
    for (const std::string& c : workflow->CompletionCandidates(Ctx, text)) {
      // A repeated name would trap the cycling: the search above stops at the first copy, so
      // entries after the second copy would never be reached.
      if (std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
    }
  }
  // A single match is not kept, so the next Tab completes afresh.
  if (found.size() > 1) candidates_ = std::move(found);
}

// RecomputeLayout takes these rows off the transcript's height and View draws them, so both need
// the same candidates, input and screen size for the frame to fit.
std::vector<std::string> Model::CandidateRows() const {
  if (candidates_.empty()) return {};
  // A third of the screen at most, so that the transcript stays in sight.
  return CandidateGrid(candidates_, TrimSpace(Input.Value()), Width, Height / 3);
}

void Model::HandleAutocomplete() {
  std::string value = Input.Value();
  std::string text(TrimSpace(value));
  if (!value.starts_with("/") || text.empty()) return;
  auto match = std::find_if(builtInCommands.begin(), builtInCommands.end(),
                            [&](const std::string& c) { return c.starts_with(text); });
  // The workflow is asked only when no screen command matches; an absent or blank completion
  // leaves the input as it was.
  if (match != builtInCommands.end()) {
    Input.SetValue(*match);
  } else if (workflow) {
    auto completion = workflow->AutoComplete(Ctx, text, "");
    if (completion && !TrimSpace(*completion).empty()) Input.SetValue(*completion);
  }
}

}  // namespace mivo::tui

/*
 * Turns a question event into the text of its transcript entry, and an approval with its reply
 * into a one-line verdict. An open approval becomes a prompt, then the command, diff or arguments,
 * then the key hint; another question keeps its text and gains the hint or the answer. Diffs and
 * commands are split into lines, then escaped, then cut or wrapped to the width, with colour added
 * last. Nothing is kept between calls.
 */
#include "tui/question_view.h"

#include <fmt/format.h>

#include <vector>

#include "core/strings.h"
#include "core/text_format.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {
namespace {

// A diff longer than this many lines shows its first and last hunks only.
constexpr int kMaxDiffLines = 40;
// A hunk longer than this shows its first lines only.
constexpr int kMaxHunkLines = 30;
constexpr std::string_view kAdded = "\x1b[32m";
constexpr std::string_view kRemoved = "\x1b[31m";
constexpr std::string_view kHunkHeader = "\x1b[36m";

// The lines of `text`, without a last empty one after a final line break.
std::vector<std::string> QuestionLines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\n\nb\n" gives "a", "" and "b"; an empty text gives no lines at all.
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The diff's hunks, each a list of lines beginning with its "@@" header.
std::vector<std::vector<std::string>> Hunks(std::string_view diff) {
  std::vector<std::vector<std::string>> hunks;
  for (std::string& line : QuestionLines(diff)) {
    // Lines before the first "@@" form a group of their own, so back() has a target from the first
    // line on, and that group counts as a hunk when the diff is folded.
    if (line.starts_with("@@") || hunks.empty()) hunks.emplace_back();
    hunks.back().push_back(std::move(line));
  }
  return hunks;
}

std::string StyledDiffLine(const std::string& line, int width) {
  // The colour goes round the text after the cut, so truncation neither counts the escape
  // sequences as width nor loses the reset.
  std::string text = Truncate(EscapeControls(line), width);
  std::string_view color = line.starts_with("@@")  ? kHunkHeader
                           : line.starts_with("+") ? kAdded
                           : line.starts_with("-") ? kRemoved
                                                   : std::string_view();
  if (color.empty()) return text;
  return std::string(color) + text + std::string(kReset);
}

void AppendHunk(std::string& out, const std::vector<std::string>& hunk, int width) {
  // The note takes one of the rows, so a cut hunk never hides just a single line: 30 lines print
  // whole, 31 print as 29 and "2 more lines".
  int shown = static_cast<int>(hunk.size()) > kMaxHunkLines ? kMaxHunkLines - 1
                                                            : static_cast<int>(hunk.size());
  for (int i = 0; i < shown; ++i) out += StyledDiffLine(hunk[i], width) + "\n";
  if (shown < static_cast<int>(hunk.size()))
    out += fmt::format("{}… {} more lines{}\n", kFaint, hunk.size() - shown, kReset);
}

// A long diff keeps its first and last hunks; the ones between are counted.
std::string FoldedDiff(std::string_view diff, int width) {
  std::vector<std::vector<std::string>> hunks = Hunks(diff);
  size_t lines = 0;
  for (const auto& h : hunks) lines += h.size();
  std::string out;
  // The total includes the "@@" lines. With two hunks or fewer none lies between the first and the
  // last, so both are printed and only AppendHunk's own limit shortens them.
  if (lines <= kMaxDiffLines || hunks.size() <= 2) {
    for (const auto& h : hunks) AppendHunk(out, h, width);
    return out;
  }
  AppendHunk(out, hunks.front(), width);
  out += fmt::format("{}… {} more hunks{}\n", kFaint, hunks.size() - 2, kReset);
  AppendHunk(out, hunks.back(), width);
  return out;
}

// `text` wrapped at `width`, its first row after `lead` and the rest indented as far.
std::string WrappedBlock(std::string_view text, int width, std::string_view lead = "") {
  std::string out;
  std::string indent(lead.size(), ' ');
  // The lead is measured in bytes, so it must be ASCII to match cells. The floor keeps the room
  // positive on a narrow screen: width 12 less a lead of 4 still gives 10.
  int room = std::max(width - static_cast<int>(lead.size()), 10);
  bool first = true;
  for (const std::string& line : QuestionLines(text)) {
    for (const std::string& row : WrapLine(EscapeControls(line), room, WrapAt::kCells)) {
      // `first` spans both loops, so the second line of a command gets blanks and not another "$".
      out += (first ? std::string(lead) : indent) + row + "\n";
      first = false;
    }
  }
  return out;
}

std::string LineCounts(const ToolApproval& a) {
  if (a.diff.empty()) return "";
  return fmt::format(" (+{} −{})", a.added, a.removed);
}

// Each choice must have at least one answer, as the first is shown as its key. Esc is offered only
// where some choice takes "n".
std::string ChoicesHint(const std::vector<QuestionChoice>& choices) {
  std::string hint;
  for (const QuestionChoice& c : choices) {
    if (!hint.empty()) hint += " · ";
    hint += fmt::format("{}{}{} {}", kBold, c.answers.front(), kReset, c.label);
  }
  if (FindChoice(choices, "n")) hint += fmt::format(" · {}Esc{} no", kBold, kReset);
  return hint;
}

std::string ApprovalBody(const OutputEvent& q, const ToolApproval& a, int width) {
  std::string out;
  if (a.tool == "run_command") {
    out += fmt::format("Run this command in {}?\n", EscapeControls(a.work_dir));
    out += WrappedBlock(a.target, width, "  $ ");
  } else if (!a.target.empty()) {
    out += fmt::format("Allow {} {}{}?\n", a.tool, EscapeControls(a.target), LineCounts(a));
    if (!a.diff.empty()) out += FoldedDiff(a.diff, width);
    if (!a.note.empty()) out += fmt::format("{}({}){}\n", kFaint, EscapeControls(a.note), kReset);
  } else {
    out += fmt::format("Allow {} with these arguments?\n", a.tool);
    for (const std::string& line : QuestionLines(a.arguments))
      out += WrappedBlock(line, width, "  ");
  }
  return out + ChoicesHint(q.Choices);
}

std::string ChoiceLabel(const std::vector<QuestionChoice>& choices, const std::string& reply) {
  if (const QuestionChoice* c = FindChoice(choices, reply)) return c->label;
  return reply;
}

}  // namespace

std::string ApprovalSummary(const ToolApproval& approval, const std::string& reply) {
  // " Always " becomes "always": allowed, with the session suffix. A reply outside the six words
  // below, an empty one included, is shown as denied.
  std::string lowered = AsciiLower(TrimSpace(reply));
  const bool for_session = lowered == "a" || lowered == "always";
  const bool for_project = lowered == "p" || lowered == "project";
  const bool allowed = lowered == "y" || lowered == "yes" || for_session || for_project;
  std::string target = SanitizeLine(EscapeControls(approval.target));
  std::string line = fmt::format("{} {} {}", allowed ? "✓ allowed" : "✗ denied", approval.tool,
                                 Truncate(target, 60));
  if (!target.empty()) line += LineCounts(approval);
  if (for_session) line += ", not asking again this session";
  if (for_project) line += ", always allowed in this project";
  return line;
}

std::string FormatQuestionBody(const OutputEvent& q, int width) {
  // An approval goes first, and its entry never shows q.Text.
  if (q.Approval) {
    if (q.Answered) return ApprovalSummary(*q.Approval, q.Reply);
    return ApprovalBody(q, *q.Approval, width);
  }
  std::string body = EscapeControls(q.Text);
  if (!q.Answered) return q.Choices.empty() ? body : body + "\n" + ChoicesHint(q.Choices);
  if (q.Choices.empty()) return body;
  return body + "\n→ " + ChoiceLabel(q.Choices, q.Reply);
}

}  // namespace mivo::tui

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/strings.h"
#include "tui/model.h"
#include "tui/request_progress.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxInputRows = 5;
// Answers are wrapped at this width, or at the screen's when that is narrower.
constexpr int kMarkdownWidth = 80;

// "7s", "1m05s", "2h03m".
std::string FormatElapsed(std::chrono::seconds elapsed) {
  long long total = std::max<long long>(elapsed.count(), 0);
  if (total < 60) return std::to_string(total) + "s";
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  return fmt::format("{}h{:02}m", total / 3600, total % 3600 / 60);
}

// "340", "12.3k".
std::string FormatCount(int64_t n) {
  if (n < 10000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

// "1 token", "340 tokens", "12.3k tokens".
std::string FormatTokens(int64_t n) { return n == 1 ? "1 token" : FormatCount(n) + " tokens"; }

}  // namespace

void Model::RefreshViewport(bool force_bottom) {
  std::string content;
  if (Output) {
    content = welcome_ + Output->Render();
  } else {
    for (size_t i = 0; i < Messages.size(); ++i) {
      if (i > 0) content += "\n";
      content += Messages[i];
    }
  }
  bool follow = force_bottom || viewport.AtBottom();
  // The last line of a rendered transcript is its render time; only what is above it is output.
  auto body = [](std::string_view text) { return text.substr(0, text.rfind('\n') + 1); };
  bool changed = body(viewport.Content()) != body(content);
  viewport.SetContent(content);
  if (follow) {
    viewport.GotoBottom();
  } else if (changed) {
    new_output_below_ = true;
  }
}

void Model::FitMarkdownToWidth() {
  std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
  if (!theme || Width <= 0) return;
  int wrap = std::min(kMarkdownWidth, Width);
  if (theme->WrapWidth == wrap && theme->CodeWidth == Width) return;
  theme->WrapWidth = wrap;
  theme->CodeWidth = Width;
  Output->InvalidateRenderCache();
  RefreshViewport(false);
}

void Model::RenderQueue() {
  // A question keeps the rows for itself, but for the requests typed while it waits.
  if (InQuestionMode && InputQueue.empty()) {
    InputQueueView.SetContent("");
    return;
  }
  if (InputQueue.empty()) {
    InputQueueView.SetContent("Queued: -");
    return;
  }
  std::string text = "Queued:";
  for (const std::string& line : InputQueue) text += "\n- " + line;
  InputQueueView.SetContent(text);
}

void Model::RecomputeLayout() {
  if (viewport.AtBottom()) new_output_below_ = false;
  if (Width > 0) Input.SetWidth(Width);
  // A text of several lines shows up to five rows; one long line shows all its wrapped rows, up
  // to a third of the screen.
  int max_rows = Input.LineCount() > 1 ? kMaxInputRows : std::max(kMaxInputRows, Height / 3);
  int input_rows = std::min(Input.VisualRowCount(), max_rows);
  Input.SetHeight(input_rows);
  int queued = static_cast<int>(InputQueue.size());
  int queue_rows = InQuestionMode ? (queued > 0 ? queued + 1 : 0) : std::max(queued + 1, 2);
  if (queue_rows > 0) {
    if (Width > 0) InputQueueView.SetWidth(Width);
    InputQueueView.SetHeight(queue_rows);
  } else {
    // One blank row keeps the frame inside the terminal, whatever the queue's last size.
    InputQueueView.SetHeight(1);
  }
  int view_rows = Height - input_rows - queue_rows - 3 + (workflow ? 0 : 1);
  if (new_output_below_) --view_rows;
  view_rows -= static_cast<int>(CandidateRows().size());
  if (Width > 0) viewport.SetWidth(Width);
  viewport.SetHeight(std::max(view_rows, 1));
}

std::string Model::View() {
  std::string out = viewport.View() + "\n";
  if (new_output_below_)
    out += std::string(kReverse) + " ↓ new output " + std::string(kReset) + "\n";
  out += InputQueueView.View() + "\n" + Input.View();
  for (const std::string& row : CandidateRows()) out += "\n" + row;
  if (workflow) {
    std::string model = SanitizeLine(workflow->CurrentModel());
    std::string progress = ProgressText(model);
    if (progress.empty()) progress = model;  // idle: the model the next request goes to
    std::string status = SanitizeLine(workflow->GetStatus());
    if (!progress.empty()) {
      // The progress stays whole at the end; the workflow's status gives way.
      int room = std::max(Width - StringWidth(progress) - 2, 0);
      status = PadRight(Truncate(status, room), room) + "  " + progress;
    }
    out +=
        "\n" + std::string(kFaint) + PadRight(Truncate(status, Width), Width) + std::string(kReset);
  }
  return out;
}

std::string Model::ProgressText(const std::string& model) const {
  if (requests_.empty()) return "";
  const RunningRequest& r = requests_.front();
  static constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::string text(kSpinner[spinner_frame_ % std::size(kSpinner)]);
  if (r.interrupted) return text + " stopping…";
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - r.started);
  text += " " + FormatElapsed(elapsed) + " · " + FormatTokens(r.progress->Tokens());
  if (!model.empty()) text += " · " + model;
  // The context the request's agent uses, against what it may use before compaction.
  // Asked each time: the workflow learns the window from the server at the first request.
  int64_t window = workflow ? workflow->ContextWindow() : 0;
  if (int64_t used = r.progress->ContextTokens(); used > 0 && window > 0) {
    text += fmt::format(" · context {}/{}", FormatCount(used), FormatCount(window));
  }
  if (std::string tool = r.progress->Tool(); !tool.empty()) {
    text += " · " + SanitizeLine(tool);
  } else if (r.progress->ProcessingPrompt()) {
    text += " · processing prompt";
  }
  if (std::string wait = r.progress->Wait(); !wait.empty()) text += " · " + SanitizeLine(wait);
  return text;
}

}  // namespace mivo::tui

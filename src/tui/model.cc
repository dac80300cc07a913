#include "tui/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include "core/find_first_match.h"
#include "core/log.h"
#include "core/shown_error.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "tui/request_progress.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

// The screen's own commands, in the order completion tries them. Every other line that begins
// with "/" goes to the workflow.
struct ScreenCommand {
  std::string_view name;
  std::string_view description;
  Cmds (Model::*run)(std::string_view name);
};

const ScreenCommand kScreenCommands[] = {
    {"/quit", "quit (also ctrl+c, ctrl+q)", &Model::Quit},
    {"/help", "list the commands (a diagnostic entry, shown with /debug)", &Model::ShowHelp},
    {"/debug", "show or hide diagnostic entries", &Model::ToggleView},
    {"/think", "show or hide the model's reasoning", &Model::ToggleView},
};

std::vector<std::string> ScreenCommandNames() {
  std::vector<std::string> names;
  for (const ScreenCommand& c : kScreenCommands) names.emplace_back(c.name);
  return names;
}

}  // namespace

const std::vector<std::string> builtInCommands = ScreenCommandNames();

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kForcedRefreshInterval = 1s;
// Frames drawn for output are at least this far apart, so a fast stream costs no more CPU than
// about sixty frames a second.
constexpr auto kFrameInterval = 16ms;
constexpr int kMaxInputRows = 5;
// Answers are wrapped at this width, or at the screen's when that is narrower.
constexpr int kMarkdownWidth = 80;

OutputEvent Event(OutputKind kind, std::string text) {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  return ev;
}

Cmd ForcedRefreshTick() {
  return Cmd::Tick(kForcedRefreshInterval, [] { return Msg(ForceRefreshMsg{}); });
}

// Keys that scroll the transcript and queue views; typing never scrolls.
bool PassesViewportKeyFilter(const Msg& msg) {
  const auto* key = std::get_if<KeyMsg>(&msg);
  if (!key) return true;
  static const char* kScrollKeys[] = {"up", "down", "left", "right", "pgup", "pgdown"};
  if (key->alt) return false;
  return std::any_of(std::begin(kScrollKeys), std::end(kScrollKeys),
                     [&](const char* k) { return key->name == k; });
}

// "7s", "1m05s", "2h03m".
std::string FormatElapsed(std::chrono::seconds elapsed) {
  long long total = std::max<long long>(elapsed.count(), 0);
  if (total < 60) return std::to_string(total) + "s";
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  return fmt::format("{}h{:02}m", total / 3600, total % 3600 / 60);
}

// "1 token", "340 tokens", "12.3k tokens".
std::string FormatTokens(int64_t n) {
  if (n == 1) return "1 token";
  if (n < 10000) return std::to_string(n) + " tokens";
  return fmt::format("{:.1f}k tokens", static_cast<double>(n) / 1000);
}

// End, and ctrl+End inside the input, also bring the transcript to its end.
bool IsJumpToBottom(const KeyMsg& key) {
  return !key.alt && (key.name == "end" || key.name == "ctrl+end");
}

}  // namespace

bool IsSubmitEnter(const KeyMsg& key) {
  if (key.name == "enter" && !key.alt) return true;
  return key.name.empty() && !key.alt && key.runes.size() == 1 &&
         (key.runes[0] == U'\n' || key.runes[0] == U'\r');
}

Model::Model(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
             std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf)
    : Messages{"Type a message and press Enter. Use /help for commands."},
      Output(std::move(out)),
      workflow(std::move(wf)),
      Ctx(std::move(ctx)) {
  SetClock(nullptr);
  Input.SetPrompt("> ");
  Input.SetPlaceholder("Ask Mivo...");
  Input.SetWidth(80);
  Input.SetHeight(1);
  Input.SetValue(std::string(TrimSpace(initial_input)));
  (void)Input.Focus();
  InputQueueView.SetContent("Queued: -");
  RenderQueue();
  RefreshViewport(true);
  RecomputeLayout();
}

Cmds Model::Init() {
  Cmds cmds = Input.Focus();
  if (Output) {
    cmds.push_back(PollRefreshTick());
    cmds.push_back(ForcedRefreshTick());
  }
  return cmds;
}

Cmd Model::PollRefreshTick() {
  return Cmd::Tick(kPollInterval, [out = Output] {
    bool notified = false;
    if (out) {
      while (out->Notify().TryReceive()) notified = true;
    }
    return Msg(RefreshTickMsg{notified});
  });
}

Cmds Model::Update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    Width = size->width;
    Height = size->height;
    RecomputeLayout();
    FitMarkdownToWidth();
    return {};
  }
  if (const auto* key = std::get_if<KeyMsg>(&msg)) {
    if (key->name == "tab" && !key->alt) {
      HandleTab();
      RecomputeLayout();
      return {};
    }
    if (!candidates_.empty()) {
      candidates_.clear();  // shown until the next key
      RecomputeLayout();
    }
    if (key->name == "ctrl+c" || key->name == "ctrl+q") return {Cmd::Quit()};
    if (key->name == "esc" && !key->alt) {
      Interrupt();
      return {};
    }
    if (key->name == "ctrl+l") return {Cmd::Redraw()};
    if (RecallHistory(*key)) {
      // The arrows still reach the transcript, as they do while editing.
      Cmds cmds = viewport.Update(msg);
      RecomputeLayout();
      return cmds;
    }
    if (IsSubmitEnter(*key)) {
      Cmds cmds = HandleEnter();
      RecomputeLayout();
      return cmds;
    }
  }
  if (std::holds_alternative<ForceRefreshMsg>(msg)) {
    RefreshViewport(false);
    UpdateQuestionModeFromOutput();
    RecomputeLayout();
    return {ForcedRefreshTick()};
  }
  if (std::holds_alternative<OutputReadyMsg>(msg)) return OnOutputReady();
  if (std::holds_alternative<FrameDueMsg>(msg)) {
    frame_held_back_ = false;
    ShowOutput();
    return {};
  }
  if (const auto* tick = std::get_if<RefreshTickMsg>(&msg)) {
    // The root context ends on SIGTERM or a SIGINT sent from outside: leave the way a user
    // quits, so the terminal is restored.
    if (Ctx && Ctx->GetContext().Done()) return {Cmd::Quit()};
    if (!requests_.empty()) ++spinner_frame_;
    if (tick->notified) ShowOutput();
    return {PollRefreshTick()};
  }
  if (const auto* done = std::get_if<WorkflowDoneMsg>(&msg)) return OnWorkflowDone(*done);
  if (const auto* bg = std::get_if<BackgroundColorMsg>(&msg)) {
    std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
    if (theme && theme->SetTerminalBackground(bg->Light() ? "light" : "dark")) {
      Output->InvalidateRenderCache();
      RefreshViewport(false);
    }
    return {};
  }
  if (std::holds_alternative<QueueDispatchMsg>(msg)) return OnQueueDispatch();

  Cmds cmds = Input.Update(msg);
  if (const auto* key = std::get_if<KeyMsg>(&msg); key && IsJumpToBottom(*key)) {
    viewport.GotoBottom();
  }
  if (PassesViewportKeyFilter(msg)) {
    Append(cmds, viewport.Update(msg));
    Append(cmds, InputQueueView.Update(msg));
  }
  RecomputeLayout();
  return cmds;
}

Cmds Model::HandleEnter() {
  std::string text(TrimSpace(Input.Value()));
  EnsureQuestionModeForPending();
  if (InQuestionMode) {
    Input.Reset();
    viewport.GotoBottom();
    AnswerFirstQuestion(text);
    return {};
  }
  Input.Reset();
  if (text.empty()) return {};
  // Whatever the arrows scrolled while the line was edited, its outcome must come into view.
  viewport.GotoBottom();
  if (history_.empty() || history_.back() != text) history_.push_back(text);
  history_pos_ = history_.size();
  if (text[0] == '/') return HandleSlashCommand(text);
  if (workflow && Output) {
    InputQueue.push_back(text);
    RenderQueue();
    if (!WorkflowRunning) return OnQueueDispatch();
    return {};
  }
  Messages.push_back("You: " + text);
  RefreshViewport(true);
  return {};
}

Cmds Model::HandleSlashCommand(const std::string& line) {
  for (const ScreenCommand& c : kScreenCommands) {
    if (line == c.name) return (this->*c.run)(c.name);
  }
  if (workflow) return {RunWorkflowCommand(line, nullptr)};
  if (Output) Output->Send(Event(KindError, "unknown command (no workflow configured)"));
  return {};
}

Cmds Model::Quit(std::string_view) { return {Cmd::Quit()}; }

Cmds Model::ShowHelp(std::string_view) {
  if (!Output) return {};
  Output->Send(Event(KindDebug, fmt::format("Commands: {}", fmt::join(builtInCommands, ", "))));
  std::string help;
  for (const ScreenCommand& c : kScreenCommands) {
    help += fmt::format("{:<24} {}\n", c.name, c.description);
  }
  if (workflow) help += workflow->CommandHelp();
  Output->Send(Event(KindDebug, help));
  RefreshViewport(false);
  return {};
}

Cmds Model::ToggleView(std::string_view name) {
  std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
  if (theme) {
    bool& flag = name == "/debug" ? theme->DebugEnabled : theme->ThinkingEnabled;
    flag = !flag;
    Output->InvalidateRenderCache();
    RefreshViewport(false);
  }
  return {};
}

Cmd Model::RunWorkflowCommand(const std::string& line, const RunningRequest* request) {
  std::optional<CancelCtx> cancel;
  std::shared_ptr<RequestProgress> progress;
  int job = 0;
  if (request) {
    cancel = request->cancel;
    progress = request->progress;
    job = request->job;
  }
  return Cmd::Task([wf = workflow, out = Output, ctx = Ctx, line, cancel, progress, job]() -> Msg {
    if (!wf) return WorkflowDoneMsg{{}, job};
    // A background job reports everything through its result; nothing escapes it.
    try {
      if (out) out->Send(Event(KindUserInput, line));
      std::shared_ptr<mivo::OutputChannel> target = out;
      if (!target) target = NoopOutputChannel();
      if (TrimSpace(line).starts_with("/")) {
        auto reply = wf->Command(ctx, line, *target);
        return WorkflowDoneMsg{reply ? mivo::Error() : reply.error(), job};
      }
      ProgressChannel channel(target, progress ? progress : std::make_shared<RequestProgress>());
      std::shared_ptr<Context> request_ctx = ctx;
      if (ctx && cancel) {
        // The request's own cancellation, so that Esc stops it and nothing else. Permissions
        // fall back to the root context; the filesystem and base path are the root's of now.
        request_ctx = std::make_shared<Context>(*cancel, ctx->GetBasePath(), ctx,
                                                std::map<std::string, ContextCallback>{}, ctx->FS(),
                                                ctx->SessionID());
      }
      return WorkflowDoneMsg{wf->Run(request_ctx, line, channel).err, job};
    } catch (const std::exception& e) {
      LogLine(std::string("workflow job failed: ") + e.what());
      return WorkflowDoneMsg{mivo::Errorf("internal error: {}", e.what()), job};
    } catch (...) {
      LogLine("workflow job failed");
      return WorkflowDoneMsg{mivo::Error::New("internal error"), job};
    }
  });
}

Cmds Model::OnWorkflowDone(const WorkflowDoneMsg& msg) {
  WorkflowRunning = false;
  bool interrupted = false;
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const RunningRequest& r) { return r.job == msg.job; });
  if (it != requests_.end()) {
    interrupted = it->interrupted;
    requests_.erase(it);
  }
  if (Output) {
    // Whatever error the stop caused, the user asked for it.
    if (interrupted) {
      Output->Send(Event(KindError, "Interrupted."));
    } else if (msg.err && !Is(msg.err, ErrShown)) {
      // An error the agent already showed (a failed model call) is not repeated.
      Output->Send(Event(KindError, msg.err.Text()));
    }
  }
  RenderQueue();
  RecomputeLayout();
  return OnQueueDispatch();  // the next waiting request, if any, starts at once
}

Cmds Model::OnOutputReady() {
  if (frame_held_back_) return {};  // the frame held back shows this too
  auto since = clock_->Now() - last_output_frame_;
  if (since >= kFrameInterval) {
    ShowOutput();
    return {};
  }
  frame_held_back_ = true;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(kFrameInterval - since);
  return {Cmd::Tick(wait, [] { return Msg(FrameDueMsg{}); })};
}

void Model::ShowOutput() {
  if (Output) {
    while (Output->Notify().TryReceive()) {
    }
  }
  last_output_frame_ = clock_->Now();
  RefreshViewport(false);
  UpdateQuestionModeFromOutput();
  RecomputeLayout();
}

Cmds Model::OnQueueDispatch() {
  if (WorkflowRunning || InputQueue.empty() || !workflow) return {};
  std::string line = InputQueue.front();
  InputQueue.erase(InputQueue.begin());
  WorkflowRunning = true;
  RunningRequest request;
  request.job = ++last_job_;
  request.cancel = (Ctx ? Ctx->GetContext() : CancelCtx()).WithCancel();
  request.started = clock_->Now();
  request.progress = std::make_shared<RequestProgress>();
  requests_.push_back(request);
  RenderQueue();
  RecomputeLayout();
  return {RunWorkflowCommand(line, &requests_.back())};
}

void Model::Interrupt() {
  for (RunningRequest& r : requests_) {
    if (r.interrupted) continue;
    r.interrupted = true;
    r.cancel.Cancel();
  }
}

void Model::HandleTab() {
  if (!candidates_.empty()) {
    // A second Tab goes through the candidates, from the first after the one in the input.
    auto at = std::find(candidates_.begin(), candidates_.end(), TrimSpace(Input.Value()));
    size_t next = at == candidates_.end() ? 0 : (at - candidates_.begin() + 1) % candidates_.size();
    Input.SetValue(candidates_[next]);
    Input.CursorEnd();
    return;
  }
  std::string typed = Input.Value();
  std::string text(TrimSpace(typed));
  HandleAutocomplete();
  if (!typed.starts_with("/") || text.empty()) return;
  std::vector<std::string> found;
  for (const std::string& c : builtInCommands) {
    if (c.starts_with(text)) found.push_back(c);
  }
  if (workflow) {
    for (const std::string& c : workflow->CompletionCandidates(Ctx, text)) {
      if (std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
    }
  }
  if (found.size() > 1) candidates_ = std::move(found);
}

std::string Model::CandidatesLine() const {
  std::string current(TrimSpace(Input.Value()));
  std::string line;
  for (const std::string& c : candidates_) {
    if (!line.empty()) line += "  ";
    line += c == current ? std::string(kReverse) + c + std::string(kReset) : c;
  }
  return Truncate(SanitizeLine(line), Width);
}

void Model::HandleAutocomplete() {
  std::string value = Input.Value();
  std::string text(TrimSpace(value));
  if (!value.starts_with("/") || text.empty()) return;
  if (auto match = FindFirstMatch(text, builtInCommands)) {
    Input.SetValue(*match);
  } else if (workflow) {
    auto completion = workflow->AutoComplete(Ctx, text, "");
    if (completion && !TrimSpace(*completion).empty()) Input.SetValue(*completion);
  }
}

void Model::EnterQuestionMode() {
  InQuestionMode = true;
  viewport.GotoBottom();  // the question is at the end of the transcript
  SavedInput = Input.Value();
  SavedCursorCol = static_cast<int>(CountCodePoints(SavedInput));
  Input.SetPrompt("? ");
  Input.Reset();
  RenderQueue();
  RecomputeLayout();
}

void Model::LeaveQuestionMode() {
  InQuestionMode = false;
  Input.SetPrompt("> ");
  Input.SetValue(SavedInput);
  Input.CursorEnd();
  SavedInput.clear();
  SavedCursorCol = 0;
  RenderQueue();
  RecomputeLayout();
}

void Model::UpdateQuestionModeFromOutput() {
  if (!Output) return;
  bool pending = !Output->PendingQuestions().empty();
  if (pending && !InQuestionMode) EnterQuestionMode();
  if (!pending && InQuestionMode) LeaveQuestionMode();
}

void Model::EnsureQuestionModeForPending() {
  if (Output && !InQuestionMode && !Output->PendingQuestions().empty()) EnterQuestionMode();
}

void Model::AnswerFirstQuestion(const std::string& answer) {
  if (!Output) return;
  auto pending = Output->PendingQuestions();
  if (pending.empty()) {
    if (InQuestionMode) LeaveQuestionMode();
    return;
  }
  Output->AnswerQuestion(pending.front(), answer);
  if (pending.size() > 1) {
    Input.Reset();
  } else {
    LeaveQuestionMode();
  }
  RefreshViewport(false);
  UpdateQuestionModeFromOutput();
}

void Model::RefreshViewport(bool force_bottom) {
  std::string content;
  if (Output) {
    content = Output->Render();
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

bool Model::RecallHistory(const KeyMsg& key) {
  if (InQuestionMode || key.alt || history_.empty()) return false;
  std::string value = Input.Value();
  // Browsing goes on while the input still holds the recalled line, unedited.
  bool browsing = history_pos_ < history_.size() && value == history_[history_pos_];
  if (key.name == "up") {
    if (value.empty()) {
      history_pos_ = history_.size() - 1;
    } else if (browsing && Input.CursorRow() == 0 && history_pos_ > 0) {
      --history_pos_;
    } else {
      return false;
    }
    Input.SetValue(history_[history_pos_]);
    return true;
  }
  if (key.name == "down" && browsing && Input.CursorRow() == Input.LineCount() - 1) {
    ++history_pos_;
    if (history_pos_ < history_.size()) {
      Input.SetValue(history_[history_pos_]);
    } else {
      Input.Reset();
    }
    return true;
  }
  return false;
}

void Model::FitMarkdownToWidth() {
  std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
  if (!theme || Width <= 0) return;
  int wrap = std::min(kMarkdownWidth, Width);
  if (theme->WrapWidth == wrap) return;
  theme->WrapWidth = wrap;
  Output->InvalidateRenderCache();
  RefreshViewport(false);
}

void Model::RenderQueue() {
  if (InQuestionMode) {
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
  int queue_rows = InQuestionMode ? 0 : std::max(static_cast<int>(InputQueue.size()) + 1, 2);
  if (queue_rows > 0) {
    if (Width > 0) InputQueueView.SetWidth(Width);
    InputQueueView.SetHeight(queue_rows);
  } else {
    // One blank row keeps the frame inside the terminal, whatever the queue's last size.
    InputQueueView.SetHeight(1);
  }
  int view_rows = Height - input_rows - queue_rows - 3 + (workflow ? 0 : 1);
  if (new_output_below_) --view_rows;
  if (!candidates_.empty()) --view_rows;
  if (Width > 0) viewport.SetWidth(Width);
  viewport.SetHeight(std::max(view_rows, 1));
}

std::string Model::View() {
  std::string out = viewport.View() + "\n";
  if (new_output_below_)
    out += std::string(kReverse) + " ↓ new output " + std::string(kReset) + "\n";
  out += InputQueueView.View() + "\n" + Input.View();
  if (!candidates_.empty()) out += "\n" + CandidatesLine();
  if (workflow) {
    std::string progress = ProgressText();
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

std::string Model::ProgressText() const {
  if (requests_.empty()) return "";
  const RunningRequest& r = requests_.front();
  static constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::string text(kSpinner[spinner_frame_ % std::size(kSpinner)]);
  if (r.interrupted) return text + " stopping…";
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - r.started);
  text += " " + FormatElapsed(elapsed) + " · " + FormatTokens(r.progress->Tokens());
  if (std::string tool = r.progress->Tool(); !tool.empty()) {
    text += " · " + SanitizeLine(tool);
  } else if (r.progress->ProcessingPrompt()) {
    text += " · processing prompt";
  }
  return text;
}

void Model::SetClock(const Clock* clock) {
  static const SteadyClock steady;
  clock_ = clock ? clock : &steady;
}

}  // namespace mivo::tui

#include "tui/model.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include "core/log.h"
#include "core/shown_error.h"
#include "core/strings.h"
#include "tui/request_progress.h"
#include "tui/screen_event.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kForcedRefreshInterval = 1s;
// Frames drawn for output are at least this far apart, so a fast stream costs no more CPU than
// about sixty frames a second.
constexpr auto kFrameInterval = 16ms;
// A second ctrl+c this soon after the first quits, whatever the first did.
constexpr auto kCtrlCAgain = 1s;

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
  if (workflow) {
    std::string names = SanitizeLine(workflow->Welcome());
    welcome_ = std::string(kFaint) + "Mivo · " + (names.empty() ? "" : names + " · ") +
               "/help for commands" + std::string(kReset) + "\n";
  }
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
    if (key->name == "ctrl+q") return {Cmd::Quit()};
    if (key->name == "ctrl+c") return HandleCtrlC();
    if (key->name == "esc" && !key->alt) {
      if (!(InQuestionMode && DeclineQuestion())) Interrupt();
      RecomputeLayout();
      return {};
    }
    if (key->name == "ctrl+l") return {Cmd::Redraw()};
    if (RecallHistory(*key)) {
      RecomputeLayout();  // the arrows recalled a line; the transcript stays where it is
      return {};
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
  bool was_asking = InQuestionMode;
  EnsureQuestionModeForPending();
  if (InQuestionMode) {
    Input.Reset();
    // A question with choices ignores a blank line rather than taking it for "no".
    if (text.empty() && !Output->PendingQuestions().empty() &&
        !Output->PendingQuestions().front().Choices().empty())
      return {};
    if (TakeAnswer(text)) {
      viewport.GotoBottom();
      return {};
    }
    // Not an answer: a request typed while the question waits. Had question mode only begun with
    // this Enter, the line was saved to come back after the answer; it is handled now instead.
    if (!was_asking && InQuestionMode) {
      SavedInput.clear();
      SavedCursorCol = 0;
    }
  }
  Input.Reset();
  if (text.empty()) return {};
  // Whatever the arrows scrolled while the line was edited, its outcome must come into view.
  viewport.GotoBottom();
  RememberLine(text);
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
      if (out) out->Send(ScreenEvent(KindUserInput, line));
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
      Output->Send(ScreenEvent(KindNone, "Interrupted."));
    } else if (msg.err && !Is(msg.err, ErrShown)) {
      // An error the agent already showed (a failed model call) is not repeated.
      Output->Send(ScreenEvent(KindError, msg.err.Text()));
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

Cmds Model::HandleCtrlC() {
  Clock::TimePoint now = clock_->Now();
  bool again = last_ctrl_c_ && now - *last_ctrl_c_ < kCtrlCAgain;
  last_ctrl_c_ = now;
  if (again) return {Cmd::Quit()};
  if (!requests_.empty()) {
    Interrupt();  // the input and the queued requests stay
  } else if (!Input.Value().empty()) {
    Input.Reset();
    RecomputeLayout();
  } else {
    return {Cmd::Quit()};
  }
  return {};
}

void Model::Interrupt() {
  for (RunningRequest& r : requests_) {
    if (r.interrupted) continue;
    r.interrupted = true;
    r.cancel.Cancel();
  }
}

void Model::SetClock(const Clock* clock) {
  static const SteadyClock steady;
  clock_ = clock ? clock : &steady;
}

}  // namespace mivo::tui

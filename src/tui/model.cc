#include "tui/model.h"

#include <algorithm>
#include <exception>

#include "core/find_first_match.h"
#include "core/log.h"
#include "core/utf8.h"
#include "tui/style.h"
#include "tui/text_width.h"

namespace mivo::tui {

const std::vector<std::string> builtInCommands = {"/quit", "/help", "/debug", "/think"};

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kForcedRefreshInterval = 1s;
constexpr auto kDispatchDelay = 200ms;
constexpr int kMaxInputRows = 5;
// Answers are wrapped at this width, or at the screen's when that is narrower.
constexpr int kMarkdownWidth = 80;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

OutputEvent Event(OutputKind kind, std::string text) {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  return ev;
}

Cmd ForcedRefreshTick() {
  return Cmd::Tick(kForcedRefreshInterval, [] { return Msg(ForceRefreshMsg{}); });
}

Cmd DelayedQueueDispatch() {
  return Cmd::Tick(kDispatchDelay, [] { return Msg(QueueDispatchMsg{}); });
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
  Input.SetPrompt("> ");
  Input.SetPlaceholder("Ask Mivo...");
  Input.SetWidth(80);
  Input.SetHeight(1);
  Input.SetValue(Trim(initial_input));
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
      HandleAutocomplete();
      RecomputeLayout();
      return {};
    }
    if (key->name == "ctrl+c" || key->name == "ctrl+q") return {Cmd::Quit()};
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
  if (const auto* tick = std::get_if<RefreshTickMsg>(&msg)) {
    // The root context ends on SIGTERM or a SIGINT sent from outside: leave the way a user
    // quits, so the terminal is restored.
    if (Ctx && Ctx->GetContext().Done()) return {Cmd::Quit()};
    if (tick->notified) {
      RefreshViewport(false);
      UpdateQuestionModeFromOutput();
      RecomputeLayout();
    }
    return {PollRefreshTick()};
  }
  if (const auto* done = std::get_if<WorkflowDoneMsg>(&msg)) return OnWorkflowDone(*done);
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
  std::string text = Trim(Input.Value());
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
  if (text[0] == '/') return HandleSlashCommand(text);
  if (workflow && Output) {
    InputQueue.push_back(text);
    RenderQueue();
    if (!WorkflowRunning) return {DelayedQueueDispatch()};
    return {};
  }
  Messages.push_back("You: " + text);
  RefreshViewport(true);
  return {};
}

Cmds Model::HandleSlashCommand(const std::string& line) {
  if (line == "/quit") return {Cmd::Quit()};
  if (line == "/help") {
    if (Output) {
      Output->Send(Event(KindDebug, "Commands: /quit, /help, /debug, /think"));
      RefreshViewport(false);
    }
    return {};
  }
  if (line == "/debug" || line == "/think") {
    std::shared_ptr<Theme> theme = Output ? Output->GetTheme() : nullptr;
    if (theme) {
      bool& flag = line == "/debug" ? theme->DebugEnabled : theme->ThinkingEnabled;
      flag = !flag;
      Output->InvalidateRenderCache();
      RefreshViewport(false);
    }
    return {};
  }
  if (workflow) return {RunWorkflowCommand(line)};
  if (Output) Output->Send(Event(KindError, "unknown command (no workflow configured)"));
  return {};
}

Cmd Model::RunWorkflowCommand(const std::string& line) {
  return Cmd::Task([wf = workflow, out = Output, ctx = Ctx, line]() -> Msg {
    if (!wf) return WorkflowDoneMsg{};
    // A background job reports everything through its result; nothing escapes it.
    try {
      if (out) out->Send(Event(KindUserInput, line));
      mivo::OutputChannel& channel = out ? static_cast<mivo::OutputChannel&>(*out)
                                         : static_cast<mivo::OutputChannel&>(*NoopOutputChannel());
      if (Trim(line).starts_with("/")) {
        auto reply = wf->Command(ctx, line, channel);
        return WorkflowDoneMsg{reply ? mivo::Error() : reply.error()};
      }
      return WorkflowDoneMsg{wf->Run(ctx, line, channel).err};
    } catch (const std::exception& e) {
      LogLine(std::string("workflow job failed: ") + e.what());
      return WorkflowDoneMsg{mivo::Errorf("internal error: {}", e.what())};
    } catch (...) {
      LogLine("workflow job failed");
      return WorkflowDoneMsg{mivo::Error::New("internal error")};
    }
  });
}

Cmds Model::OnWorkflowDone(const WorkflowDoneMsg& msg) {
  WorkflowRunning = false;
  if (msg.err && Output) Output->Send(Event(KindError, msg.err.Text()));
  RenderQueue();
  RecomputeLayout();
  if (!InputQueue.empty()) return {DelayedQueueDispatch()};
  return {};
}

Cmds Model::OnQueueDispatch() {
  if (WorkflowRunning || InputQueue.empty() || !workflow) return {};
  std::string line = InputQueue.front();
  InputQueue.erase(InputQueue.begin());
  WorkflowRunning = true;
  RenderQueue();
  RecomputeLayout();
  return {RunWorkflowCommand(line)};
}

void Model::HandleAutocomplete() {
  std::string value = Input.Value();
  std::string text = Trim(value);
  if (!value.starts_with("/") || text.empty()) return;
  if (auto match = FindFirstMatch(text, builtInCommands)) {
    Input.SetValue(*match);
  } else if (workflow) {
    auto completion = workflow->AutoComplete(Ctx, text, "");
    if (completion && !Trim(*completion).empty()) Input.SetValue(*completion);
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
  int input_rows = std::min(Input.LineCount(), kMaxInputRows);
  if (Width > 0) Input.SetWidth(Width);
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
  if (Width > 0) viewport.SetWidth(Width);
  viewport.SetHeight(std::max(view_rows, 1));
}

std::string Model::View() {
  std::string out = viewport.View() + "\n";
  if (new_output_below_)
    out += std::string(kReverse) + " ↓ new output " + std::string(kReset) + "\n";
  out += InputQueueView.View() + "\n" + Input.View();
  if (workflow) {
    out += "\n" + std::string(kFaint) +
           PadRight(Truncate(SanitizeLine(workflow->GetStatus()), Width), Width) +
           std::string(kReset);
  }
  return out;
}

}  // namespace mivo::tui

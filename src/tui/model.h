// Model: the interactive screen: the transcript, the queue of waiting requests, the input line and
// the workflow's status line. It decides what each entered line is (a screen command, a workflow
// command, the answer to a pending question, or a request to queue) and runs requests one at a
// time on background tasks. Its parts are split by role: model.cc (messages and requests),
// model_commands.cc (the screen's commands and completion), model_question.cc (question mode),
// model_history.cc (the lines entered before), model_layout.cc (layout and view). Update and View
// run on the screen's thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/workflow.h"
#include "tui/messages.h"
#include "tui/output_channel.h"
#include "tui/textarea.h"
#include "tui/timer_queue.h"
#include "tui/viewport.h"

namespace mivo::tui {

class RequestProgress;

// The screen's own commands, in completion order.
extern const std::vector<std::string> builtInCommands;

class Model : public Application {
 public:
  Model(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
        std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf);

  // Keeps the lines entered in `path` (see input_history.h) and recalls those kept before.
  void SetHistoryFile(std::string path);

  // The clock a running request's elapsed time is read from; null for the steady clock.
  void SetClock(const Clock* clock);

  Cmds Init() override;
  Cmds Update(const Msg& msg) override;
  std::string View() override;

  // The screen's own commands; `name` is the command's.
  Cmds Quit(std::string_view name);
  Cmds ShowHelp(std::string_view name);    // /help
  Cmds ToggleView(std::string_view name);  // /debug and /think
  Cmds Copy(std::string_view name);        // /copy and /copy code

  // State, public for the tests' sake; the screen's thread is their only user.
  std::vector<std::string> Messages;
  TextArea Input;
  Viewport viewport{80, 19};
  Viewport InputQueueView{80, 2};
  int Width = 0;
  int Height = 0;
  std::shared_ptr<OutputChannel> Output;
  std::shared_ptr<Workflow> workflow;
  std::shared_ptr<Context> Ctx;
  std::vector<std::string> InputQueue;
  bool WorkflowRunning = false;
  bool InQuestionMode = false;
  bool InsideTmux = false;  // the clipboard sequence is wrapped for tmux to pass on
  std::string SavedInput;
  int SavedCursorCol = 0;

 private:
  Cmds HandleEnter();
  Cmds HandleSlashCommand(const std::string& line);
  // Tab: completes the input; when that is ambiguous, lists the candidates under the input, and
  // the next Tab puts them in the input in turn.
  void HandleTab();
  void HandleAutocomplete();
  // The candidates of the last Tab as rows under the input; none when there are none.
  std::vector<std::string> CandidateRows() const;
  // A started request: Esc cancels it; the status line shows its progress.
  struct RunningRequest {
    int job = 0;
    CancelCtx cancel;
    Clock::TimePoint started;
    std::shared_ptr<RequestProgress> progress;
    bool interrupted = false;
  };

  // The background job for a slash command (`request` null) or a started request.
  Cmd RunWorkflowCommand(const std::string& line, const RunningRequest* request);
  // Cancels the running requests (Esc); queued ones stay.
  void Interrupt();
  // ctrl+c: stops the running request, else empties the input, else quits; a second ctrl+c
  // within a second quits in any case.
  Cmds HandleCtrlC();
  // Spinner, elapsed time, tokens, `model`, context used and tool of the running request; empty
  // when idle.
  std::string ProgressText(const std::string& model) const;
  Cmds OnWorkflowDone(const WorkflowDoneMsg& msg);
  Cmds OnQueueDispatch();
  // New output: shown at once, or held back until kFrameInterval after the last frame.
  Cmds OnOutputReady();
  void ShowOutput();
  void EnterQuestionMode();
  void LeaveQuestionMode();
  void UpdateQuestionModeFromOutput();
  void EnsureQuestionModeForPending();
  void AnswerFirstQuestion(const std::string& answer);
  // A line entered while a question waits: answers it when the question takes any line or the
  // line is one of its choices; false when the line is not for the question, which keeps waiting
  // (or when no question waits any more).
  bool TakeAnswer(const std::string& text);
  // Esc on a question with a "no" among its choices: answers no; false for other questions.
  bool DeclineQuestion();
  void RefreshViewport(bool force_bottom);
  // Up on an empty input, and Up and Down while it holds a recalled line, walk through the lines
  // entered before; true when the key did so.
  bool RecallHistory(const KeyMsg& key);
  // A line entered (not an answer): the newest of the history, saved when there is a file.
  void RememberLine(const std::string& line);
  // Wraps the answers' Markdown at the screen's width (at most 80 cells) and renders again.
  void FitMarkdownToWidth();
  void RenderQueue();
  void RecomputeLayout();
  Cmd PollRefreshTick();

  // The transcript's first line with a workflow: "Mivo · <server> · <model> · /help for commands".
  std::string welcome_;
  // Output arrived while the user was scrolled up; cleared when the transcript is at its end.
  bool new_output_below_ = false;
  std::vector<std::string> candidates_;   // of the last Tab, while no other key came
  std::vector<std::string> history_;      // lines entered, oldest first, answers excluded
  size_t history_pos_ = 0;                // the recalled line; history_.size() when none
  std::string history_file_;              // where history_ is kept; empty for nowhere
  std::vector<RunningRequest> requests_;  // oldest first; one but for a rare overlap
  int last_job_ = 0;
  int spinner_frame_ = 0;  // advanced by the 100 ms poll while a request runs
  const Clock* clock_ = nullptr;
  Clock::TimePoint last_output_frame_{};  // when output was last shown
  bool frame_held_back_ = false;          // a FrameDueMsg is on its way
  std::optional<Clock::TimePoint> last_ctrl_c_;
};

// The screen as it starts: `initial_input` (trimmed) in the input line, shown but not submitted.
inline Model InitialModel(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
                          std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf) {
  return Model(initial_input, std::move(out), std::move(ctx), std::move(wf));
}

// True for the keys that submit the input line.
bool IsSubmitEnter(const KeyMsg& key);

}  // namespace mivo::tui

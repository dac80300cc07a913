// Model: the interactive screen: the transcript, the queue of waiting requests, the input line and
// the workflow's status line. It decides what each entered line is (a screen command, a workflow
// command, the answer to a pending question, or a request to queue) and runs requests one at a
// time on background tasks. Update and View run on the screen's thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/workflow.h"
#include "tui/messages.h"
#include "tui/output_channel.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace mivo::tui {

// The screen's own commands, in completion order.
extern const std::vector<std::string> builtInCommands;

class Model : public Application {
 public:
  Model(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
        std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf);

  Cmds Init() override;
  Cmds Update(const Msg& msg) override;
  std::string View() override;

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
  std::string SavedInput;
  int SavedCursorCol = 0;

 private:
  Cmds HandleEnter();
  Cmds HandleSlashCommand(const std::string& line);
  void HandleAutocomplete();
  Cmd RunWorkflowCommand(const std::string& line);
  Cmds OnWorkflowDone(const WorkflowDoneMsg& msg);
  Cmds OnQueueDispatch();
  void EnterQuestionMode();
  void LeaveQuestionMode();
  void UpdateQuestionModeFromOutput();
  void EnsureQuestionModeForPending();
  void AnswerFirstQuestion(const std::string& answer);
  void RefreshViewport(bool force_bottom);
  // Wraps the answers' Markdown at the screen's width (at most 80 cells) and renders again.
  void FitMarkdownToWidth();
  void RenderQueue();
  void RecomputeLayout();
  Cmd PollRefreshTick();

  // Output arrived while the user was scrolled up; cleared when the transcript is at its end.
  bool new_output_below_ = false;
};

// The screen as it starts: `initial_input` (trimmed) in the input line, shown but not submitted.
inline Model InitialModel(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
                          std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf) {
  return Model(initial_input, std::move(out), std::move(ctx), std::move(wf));
}

// True for the keys that submit the input line.
bool IsSubmitEnter(const KeyMsg& key);

}  // namespace mivo::tui

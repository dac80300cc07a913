/*
 * Switches the input between ordinary typing and answering questions that wait in Output. Entering
 * the mode sets the half-typed text aside and leaving it puts the text back. Answers go to the
 * first pending question, and Output's pending list decides whether the mode goes on.
 */
#include "core/utf8.h"
#include "tui/model.h"

namespace mivo::tui {

void Model::EnterQuestionMode() {
  InQuestionMode = true;
  viewport.GotoBottom();  // the question is at the end of the transcript
  // Has to come before Input.Reset below, or the half-typed text would be lost.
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
  // The list was taken before the answer went out, so a size above 1 means another question
  // follows: the mode stays and just the input is cleared.
  if (pending.size() > 1) {
    Input.Reset();
  } else {
    LeaveQuestionMode();
  }
  RefreshViewport(false);
  // Looks at Output again, since questions may have arrived or lapsed after the list was taken.
  UpdateQuestionModeFromOutput();
}

bool Model::TakeAnswer(const std::string& text) {
  if (!Output) return false;
  auto pending = Output->PendingQuestions();
  if (pending.empty()) {
    if (InQuestionMode) LeaveQuestionMode();
    return false;
  }
  const std::vector<QuestionChoice>& choices = pending.front().Choices();
  if (choices.empty()) {
    AnswerFirstQuestion(text);
    return true;
  }
  const QuestionChoice* choice = FindChoice(choices, text);
  // Text that fits no choice leaves the question pending.
  if (!choice) return false;
  // The asker gets the choice's first answer, whichever accepted form was typed.
  AnswerFirstQuestion(choice->answers.front());
  return true;
}

bool Model::DeclineQuestion() {
  if (!Output) return false;
  auto pending = Output->PendingQuestions();
  if (pending.empty()) return false;
  const QuestionChoice* no = FindChoice(pending.front().Choices(), "n");
  if (!no) return false;
  AnswerFirstQuestion(no->answers.front());
  return true;
}

}  // namespace mivo::tui

/*
 * Drives the terminal screen's model by hand and checks its state, the commands it returns and the
 * frame it draws. Tests feed keys, sizes and ticks through Update, then run a returned task
 * themselves: inline when it may finish at once, or on another thread when the request has to stay
 * in progress. Output takes a second path, through a shared channel that folds it in its own time,
 * so a test waits for the channel before it looks at the screen. Where time matters, a FakeClock
 * is put into the model and moved forward by the test.
 */
#include "tui/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <tuple>

#include "core/cancel.h"
#include "core/context.h"
#include "core/sentinels.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "tui/clipboard.h"
#include "tui/fake_clock.h"
#include "tui/fake_workflow.h"
#include "tui/key_msgs.h"
#include "tui/style.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Text;

// Keeps the timers in the order the model returned them and drops commands of other kinds, so a
// test can state the exact timers whatever else an update asks for.
std::vector<std::chrono::milliseconds> TickDelays(const Cmds& cmds) {
  std::vector<std::chrono::milliseconds> out;
  for (const Cmd& c : cmds)
    if (c.kind == Cmd::Kind::kTick) out.push_back(c.delay);
  return out;
}

// Gives the first command of the kind, or nullptr. The pointer leads into `cmds`, so the list has
// to outlive it: tests that use the command later keep the list in a local, and those that pass a
// temporary use the result within the same statement.
const Cmd* Find(const Cmds& cmds, Cmd::Kind kind) {
  for (const Cmd& c : cmds)
    if (c.kind == kind) return &c;
  return nullptr;
}

class ScreenTest : public ::testing::Test {
 protected:
  // The channel, workflow and context are declared before the model, so they exist when it is
  // built from them and are still there when it is destroyed. The theme and a first size are given
  // here because the row counts and widths in the tests assume a laid-out 80 by 24 screen.
  ScreenTest()
      : out(NewTUIOutputChannel()),
        wf(std::make_shared<FakeWorkflow>()),
        ctx(NewContext(CancelCtx().WithCancel(), "/")),
        m("", out, ctx, wf) {
    out->SetTheme(GetDefaultTheme());
    m.Update(WindowSizeMsg{80, 24});
  }

  // The whole text arrives as one key message with paste off, as if typed, however many characters
  // it has.
  Cmds Type(const std::u32string& text) { return m.Update(Text(text)); }
  Cmds Enter() { return m.Update(Key("enter")); }

  // Feeds the message a command produces back into the model, as the runtime does.
  Cmds Run(const Cmd& c) { return m.Update(c.fn()); }

  // Waits for the output channel's consumer to fold what was sent, then polls like the 100 ms
  // tick would.
  void Poll(size_t history_size) {
    // A signal says only that something changed, not how much, so the size is read again after
    // each one. The 20 s limit covers the whole wait and turns a missing entry into a failure
    // instead of a hang.
    CancelCtx limit = CancelCtx().WithTimeout(20s);
    while (out->History().size() < history_size)
      ASSERT_TRUE(out->Notify().Receive(limit).has_value());
    // The loop above may have taken the signals a real poll would have found, so the tick is told
    // outright that the channel changed.
    m.Update(RefreshTickMsg{true});
  }

  // Holds the rows in view only, with their styles. Text scrolled away is absent, and a phrase
  // broken up by styling has to be looked for after StripEscapes.
  std::string Transcript() { return m.viewport.View(); }

  std::shared_ptr<OutputChannel> out;
  std::shared_ptr<FakeWorkflow> wf;
  std::shared_ptr<Context> ctx;
  Model m;
};

// Takes what follows the last line feed, which is the status line as long as that is the bottom
// row. With no line feed at all, npos + 1 wraps to 0 and the whole view is returned.
std::string StatusLine(Model& m) {
  std::string view = m.View();
  return mivo::testing::StripEscapes(view.substr(view.rfind('\n') + 1));
}

TEST_F(ScreenTest, InitStartsBlinkPollAndForcedRefresh) {
  Cmds cmds = m.Init();
  EXPECT_THAT(TickDelays(cmds), ::testing::UnorderedElementsAre(530ms, 100ms, 1000ms));
}

TEST_F(ScreenTest, PollTickReportsWhetherTheChannelChanged) {
  Cmds cmds = m.Init();
  const Cmd* poll = nullptr;
  for (const Cmd& c : cmds)
    if (c.delay == 100ms) poll = &c;
  // The poll is recognised by its 100 ms delay alone. Its function looks at the channel when it is
  // called, not when it was made, so the same command can be run twice below with different
  // results.
  ASSERT_NE(poll, nullptr);
  (void)out->Notify().TryReceive();
  EXPECT_FALSE(std::get<RefreshTickMsg>(poll->fn()).notified);
  ASSERT_TRUE(out->Notify().TrySend({}));
  EXPECT_TRUE(std::get<RefreshTickMsg>(poll->fn()).notified);
  EXPECT_FALSE(out->Notify().TryReceive().has_value());  // drained
  // Each tick re-arms itself.
  EXPECT_THAT(TickDelays(m.Update(RefreshTickMsg{false})), ::testing::ElementsAre(100ms));
  EXPECT_THAT(TickDelays(m.Update(ForceRefreshMsg{})), ::testing::ElementsAre(1000ms));
}

TEST_F(ScreenTest, OutputShowsAtOnceWithFramesKeptApart) {
  FakeClock clock;
  // Moving an hour ahead puts the first output past the frame interval, whatever time the model
  // noted before it was given this clock.
  clock.now += 1h;  // long after any frame
  m.SetClock(&clock);
  // Waits until the channel holds `n` entries; what the consumer says meanwhile is dropped.
  auto arrive = [&](size_t n) {
    // Signals are taken here without an Update, so the screen can change only through the
    // OutputReadyMsg that each step sends itself.
    CancelCtx limit = CancelCtx().WithTimeout(20s);
    while (out->History().size() < n) ASSERT_TRUE(out->Notify().Receive(limit).has_value());
  };
  out->Send(OutputEvent{KindToolResult, "first"});
  arrive(1);
  EXPECT_TRUE(m.Update(OutputReadyMsg{}).empty());  // shown in this very update
  EXPECT_THAT(Transcript(), HasSubstr("first"));

  // 5 ms later more comes: it waits for the rest of the 16 ms, once however much arrives.
  clock.now += 5ms;
  out->Send(OutputEvent{KindToolResult, "second"});
  arrive(2);
  Cmds held = m.Update(OutputReadyMsg{});
  // The last frame was 5 ms ago, so 16 - 5 = 11 ms remain. The text is held until that timer's
  // message comes back, and a further OutputReadyMsg finds the timer already pending.
  ASSERT_THAT(TickDelays(held), ::testing::ElementsAre(11ms));
  EXPECT_THAT(Transcript(), Not(HasSubstr("second")));
  EXPECT_TRUE(m.Update(OutputReadyMsg{}).empty());  // no second timer
  clock.now += 11ms;
  EXPECT_TRUE(Run(held[0]).empty());
  EXPECT_THAT(Transcript(), HasSubstr("second"));

  // Past the interval, the next output shows at once again.
  clock.now += 16ms;
  out->Send(OutputEvent{KindToolResult, "third"});
  arrive(3);
  EXPECT_TRUE(m.Update(OutputReadyMsg{}).empty());
  EXPECT_THAT(Transcript(), HasSubstr("third"));
}

TEST_F(ScreenTest, BlankEnterDoesNothing) {
  Type(U"   ");
  EXPECT_TRUE(Enter().empty());
  EXPECT_TRUE(m.InputQueue.empty());
  // A blank line is not just refused: the input is emptied as well.
  EXPECT_EQ(m.Input.Value(), "");
}

TEST_F(ScreenTest, RequestsStartAtOnceAndRunOneAfterAnother) {
  Type(U"first");
  Cmds started = Enter();  // no request runs: it starts at once, with no timer first
  const Cmd* task = Find(started, Cmd::Kind::kTask);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(TickDelays(started).empty());
  EXPECT_TRUE(m.WorkflowRunning);
  Type(U"second");
  EXPECT_TRUE(Enter().empty());  // waits for the running one
  // The queue holds waiting requests only; the running one has already been taken out of it.
  EXPECT_EQ(m.InputQueue, (std::vector<std::string>{"second"}));
  EXPECT_EQ(m.InputQueueView.View(), "Queued:\n- second");

  // Run calls the task in this thread, so the first request is over when its message reaches the
  // model, and that same Update returns the task of the second.
  Cmds second = Run(*task);  // the first ends: the second starts in the same update
  ASSERT_NE(Find(second, Cmd::Kind::kTask), nullptr);
  EXPECT_TRUE(m.WorkflowRunning);
  Run(*Find(second, Cmd::Kind::kTask));
  EXPECT_FALSE(m.WorkflowRunning);
  EXPECT_EQ(wf->runs, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(m.InputQueueView.View(), "Queued: -\n");

  // Two requests leave four entries: for each, the line the user entered and the answer to it.
  Poll(4);
  EXPECT_THAT(Transcript(), HasSubstr("answer to second"));
  auto h = out->History();
  EXPECT_EQ(h[0].Kind, KindUserInput);
  EXPECT_EQ(h[0].Text, "first");
}

TEST_F(ScreenTest, WorkflowErrorsBecomeErrorEntries) {
  for (const char* input : {"fail", "shown", "explode"}) {
    // Filling the queue and sending QueueDispatchMsg starts a request without going through the
    // input, so neither typing nor line history plays a part.
    m.InputQueue = {input};
    Cmds started = m.Update(QueueDispatchMsg{});
    ASSERT_NE(Find(started, Cmd::Kind::kTask), nullptr);
    Run(*Find(started, Cmd::Kind::kTask));
  }
  (void)out->Close();
  // The history is read after Close and without a wait by count: the test relies on Close having
  // folded everything that was sent. Three inputs leave two error entries, so not every one of
  // them adds its own.
  std::vector<std::string> errors;
  for (const auto& e : out->History())
    if (e.Kind == KindError) errors.push_back(e.Text);
  EXPECT_EQ(errors, (std::vector<std::string>{"model unreachable", "internal error: boom"}));
}

TEST_F(ScreenTest, WorkflowSlashCommandRunsBesideARunningRequest) {
  // The task for "long" is returned but not run here. WorkflowRunning depends on the dispatch
  // alone, which is enough to have the slash command meet a busy screen.
  m.InputQueue = {"long"};
  Cmds started = m.Update(QueueDispatchMsg{});
  ASSERT_TRUE(m.WorkflowRunning);
  Type(U"/unknown");
  Cmds cmds = Enter();
  const Cmd* task = Find(cmds, Cmd::Kind::kTask);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(m.InputQueue.empty());
  Run(*task);
  EXPECT_FALSE(m.WorkflowRunning);  // any finished job clears the running state
  // Slash commands are recorded apart from requests: this one reaches `commands`, and it did not
  // wait in the queue behind "long".
  EXPECT_EQ(wf->commands, std::vector<std::string>{"/unknown"});
  (void)out->Close();
  EXPECT_EQ(out->History().back().Text, "unknown command");
}

TEST_F(ScreenTest, QuitKeysAndCommand) {
  for (const char* k : {"ctrl+c", "ctrl+q"}) {
    // Nothing runs and the input is empty, so ctrl+c has nothing to stop or clear first and quits
    // at the first press.
    Cmds cmds = m.Update(Key(k));
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, Cmd::Kind::kQuit);
  }
  Type(U"/quit");
  Cmds cmds = Enter();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, Cmd::Kind::kQuit);
}

TEST_F(ScreenTest, TabCompletion) {
  struct {
    std::u32string typed;
    std::string want;
  } cases[] = {{U"/", "/"},     {U"/th", "/think"}, {U"/d", "/debug"},   {U"/mo", "/model "},
               {U"/bl", "/bl"}, {U"/zz", "/zz"},    {U"hello", "hello"}, {U" /q", " /q"}};
  // Only a unique or preferred match is filled in. A lone slash fits too many commands, "/bl" and
  // "/zz" fit none, and plain text or a blank before the slash is not a command, so these stay as
  // typed.
  for (const auto& c : cases) {
    m.Input.Reset();
    Type(c.typed);
    m.Update(Key("tab"));
    EXPECT_EQ(m.Input.Value(), c.want);
    // The cursor has to follow the completed text to its end, or further typing would land inside
    // the command. Comparing a column with a byte count works because the values are plain ASCII.
    EXPECT_EQ(m.Input.CursorCol(), static_cast<int>(m.Input.Value().size()));
  }
}

// The rows between the input and the status line, without styles; none when there are none.
std::vector<std::string> CandidateRows(Model& m) {
  std::string view = mivo::testing::StripEscapes(m.View());
  std::vector<std::string> lines;
  // The bound is <= so that an empty last row is kept too; the walk below counts on the last
  // element being the status line.
  for (size_t start = 0; start <= view.size();) {
    size_t end = view.find('\n', start);
    if (end == std::string::npos) end = view.size();
    lines.push_back(view.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> rows;
  // The condition lowers i before the row is read, so the status line is skipped. For "> /p",
  // "/plan  /push", status, it reads the candidate row, then meets the ">" and stops. Rows are
  // inserted at the front because the walk goes upwards.
  for (size_t i = lines.size() - 1; i-- > 0 && !lines[i].starts_with(">");) {
    rows.insert(rows.begin(), lines[i]);
  }
  return rows;
}

TEST_F(ScreenTest, AmbiguousTabListsCandidatesAndTheNextTabCyclesThem) {
  struct {
    std::u32string typed;
    std::vector<std::string> values;  // after each Tab
    std::vector<std::string> rows;
  } cases[] = {
      {U"/p", {"/p", "/plan", "/push", "/plan"}, {"/plan  /push"}},
      {U"/mo", {"/model ", "/mode-x", "/model"}, {"/model   /mode-x"}},
      // Regression: Tab on "/" filled in "/quit"; it lists every command, in columns filled
      // down first, in as many rows as they need (once cut in one row at the screen's width).
      {U"/",
       {"/", "/quit", "/exit"},
       {"/quit       /help       /think      /copy code  /mode-x     /push",
        "/exit       /debug      /copy       /model      /plan"}},
  };
  // Height of the transcript with no list open. Each candidate row is taken from it and given back
  // when the list is cleared, which keeps the frame at one height.
  int rows = m.viewport.Height();
  for (const auto& c : cases) {
    m.Input.Reset();
    Type(c.typed);
    // The first Tab opens the list and the later ones step through it, wrapping at the end:
    // "/plan", "/push", "/plan". For "/" the longest name, "/copy code", has 10 cells, with two
    // blanks 12; six such columns fit in 80, so eleven commands take two rows.
    for (const std::string& want : c.values) {
      m.Update(Key("tab"));
      EXPECT_EQ(m.Input.Value(), want);
      EXPECT_EQ(CandidateRows(m), c.rows);
      EXPECT_EQ(m.viewport.Height(), rows - static_cast<int>(c.rows.size()));
    }
    Type(U" ");  // any other key clears the list
    EXPECT_TRUE(CandidateRows(m).empty());
    EXPECT_EQ(m.viewport.Height(), rows);
  }
}

TEST_F(ScreenTest, UnambiguousTabListsNothing) {
  Type(U"/th");
  m.Update(Key("tab"));
  EXPECT_EQ(m.Input.Value(), "/think");
  EXPECT_TRUE(CandidateRows(m).empty());
  // With a single match there is no list to step through, so a second Tab leaves the value alone.
  m.Update(Key("tab"));
  EXPECT_EQ(m.Input.Value(), "/think");
}

TEST_F(ScreenTest, QuestionSavesAndRestoresTheTypedInput) {
  Type(U"half a line");
  OutputEvent q = NewQuestion("Allow BASH?");
  // The answer queue is shared with the event, so this copy still shows what was delivered after
  // the event has gone through the channel.
  auto answer = q.Answer;
  out->Send(q);
  Poll(1);
  EXPECT_TRUE(m.InQuestionMode);
  EXPECT_EQ(m.Input.Prompt(), "? ");
  EXPECT_EQ(m.Input.Value(), "");
  EXPECT_EQ(m.SavedInput, "half a line");
  // "half a line" has 11 characters, so the cursor stood at its end; the column is saved apart
  // from the text so both can be put back after the answer.
  EXPECT_EQ(m.SavedCursorCol, 11);
  EXPECT_EQ(m.InputQueueView.View(), "");
  EXPECT_THAT(Transcript(), HasSubstr("Allow BASH?"));

  Type(U" yes ");
  EXPECT_TRUE(Enter().empty());
  // The blanks around " yes " are trimmed before delivery, and the draft returns in the same
  // update that delivers the answer.
  EXPECT_EQ(answer->TryReceive(), std::optional<std::string>("yes"));
  EXPECT_FALSE(m.InQuestionMode);
  EXPECT_EQ(m.Input.Prompt(), "> ");
  EXPECT_EQ(m.Input.Value(), "half a line");
  EXPECT_EQ(m.Input.CursorCol(), 11);
}

TEST_F(ScreenTest, QuestionHidTextBehindTerminalSequences) {
  // Built by hand, as no code of the program does, so that the screen's own escaping shows.
  OutputEvent q;
  q.Kind = KindQuestion;
  q.Text = "Allow 'ls\x1b[8m; touch pwned\x1b[0m'\rsafe \x1b]0;title\x07 \x1b]52;c;aGk=\x1b\\?";
  q.Answer = std::make_shared<AnswerQueue>(1);
  out->Send(q);
  Poll(1);
  ASSERT_TRUE(m.InQuestionMode);
  std::string shown = Transcript();
  // Each control byte is turned into visible characters: ESC into the four of \x1b, the carriage
  // return into \r. Left raw, ESC [8m would hide the text after it on terminals that support it,
  // and the carriage return would let "safe" overwrite the start of the row.
  EXPECT_THAT(shown, HasSubstr("'ls\\x1b[8m; touch pwned\\x1b[0m'\\rsafe"));
  EXPECT_THAT(shown, HasSubstr("\\x1b]0;title\\x07"));
  EXPECT_THAT(shown, HasSubstr("\\x1b]52;c;aGk=\\x1b\\?"));
  EXPECT_THAT(shown, Not(HasSubstr("\x1b[8m")));
}

TEST_F(ScreenTest, EnterBeforeTheQuestionWasNoticedAnswersIt) {
  Type(U"typed");
  OutputEvent q = NewQuestion("Continue?");
  auto answer = q.Answer;
  out->Send(q);
  // The wait is for the pending question itself and sends the model nothing, so Enter is the first
  // moment at which the model can find it.
  CancelCtx limit = CancelCtx().WithTimeout(20s);
  while (out->PendingQuestions().empty()) ASSERT_TRUE(out->Notify().Receive(limit));
  EXPECT_TRUE(Enter().empty());
  EXPECT_EQ(answer->TryReceive(), std::optional<std::string>("typed"));
  // The line was delivered and is in the input again: entering question mode saved it as a draft,
  // and leaving that mode restored it.
  EXPECT_EQ(m.Input.Value(), "typed");
  EXPECT_FALSE(m.InQuestionMode);
  EXPECT_TRUE(m.InputQueue.empty());
}

TEST_F(ScreenTest, ForcedRefreshEntersAndLeavesQuestionMode) {
  Type(U"draft");
  OutputEvent asked = NewQuestion("Allow?");
  out->Send(asked);
  CancelCtx limit = CancelCtx().WithTimeout(20s);
  while (out->PendingQuestions().empty()) ASSERT_TRUE(out->Notify().Receive(limit));
  m.Update(ForceRefreshMsg{});  // a missed change signal costs at most the 1 s tick
  EXPECT_TRUE(m.InQuestionMode);
  // The question is answered past the screen. The model learns of it at the next refresh, when
  // nothing is pending any more, and then gives the draft back.
  out->AnswerQuestion(out->PendingQuestions().at(0), "from elsewhere");
  m.Update(ForceRefreshMsg{});
  EXPECT_FALSE(m.InQuestionMode);
  EXPECT_EQ(m.Input.Value(), "draft");
}

TEST_F(ScreenTest, SeveralQuestionsAreAnsweredOldestFirst) {
  OutputEvent q1 = NewQuestion("one?");
  OutputEvent q2 = NewQuestion("two?");
  out->Send(q1);
  out->Send(q2);
  Poll(2);
  Type(U"a");
  Enter();
  // The second question takes over as soon as the first is answered, with an empty input, so "b"
  // cannot be mixed with what was typed for the first.
  EXPECT_TRUE(m.InQuestionMode);
  EXPECT_EQ(m.Input.Value(), "");
  Type(U"b");
  Enter();
  EXPECT_FALSE(m.InQuestionMode);
  EXPECT_EQ(q1.Answer->TryReceive(), std::optional<std::string>("a"));
  EXPECT_EQ(q2.Answer->TryReceive(), std::optional<std::string>("b"));
}

// Regression: /help showed nothing until /debug.
TEST_F(ScreenTest, HelpShowsTheCommandTableWhateverDebugSays) {
  Type(U"/help");
  EXPECT_TRUE(Enter().empty());
  Poll(1);
  std::string shown = mivo::testing::StripEscapes(Transcript());
  // Every command with what it does: the screen's own, and the workflow's.
  EXPECT_THAT(shown, HasSubstr("/exit"));
  EXPECT_THAT(shown, HasSubstr("show or hide the model's reasoning"));
  EXPECT_THAT(shown, HasSubstr("/model <model>  choose the model"));
}

TEST_F(ScreenTest, ThinkAndDebugSayWhatTheyDid) {
  for (const auto& [command, first, second] :
       {std::tuple{U"/think", "thinking hidden", "thinking shown"},
        std::tuple{U"/debug", "diagnostics shown", "diagnostics hidden"}}) {
    // Every command here adds one entry, so the waits count from the size at the start of the
    // pass. The first texts also show the starting state: reasoning visible, diagnostics hidden.
    size_t before = out->History().size();
    Type(command);
    Enter();
    Poll(before + 1);
    EXPECT_EQ(out->History().back().Text, first);
    Type(command);
    Enter();
    Poll(before + 2);
    EXPECT_EQ(out->History().back().Text, second);
  }
}

TEST_F(ScreenTest, ExitQuitsAsQuitDoes) {
  Type(U"/exit");
  EXPECT_NE(Find(Enter(), Cmd::Kind::kQuit), nullptr);
}

// Regression: the first screen was blank.
TEST_F(ScreenTest, TranscriptStartsWithTheWelcomeLine) {
  wf->welcome = "Ollama at http://h:11434 · qwen3";
  // A new model is needed because the fixture's own was built before the welcome text was set.
  Model fresh("", out, ctx, wf);
  fresh.Update(WindowSizeMsg{80, 24});
  std::string first = mivo::testing::StripEscapes(fresh.viewport.View());
  EXPECT_TRUE(first.starts_with("Mivo · Ollama at http://h:11434 · qwen3 · /help for commands\n"))
      << first;
}

TEST_F(ScreenTest, ThinkHidesEarlierReasoning) {
  OutputEvent ev;
  ev.Kind = KindThinking;
  ev.Text = "pondering";
  out->Send(ev);
  out->Send(OutputEvent{KindUserInput, "x"});
  Poll(2);
  EXPECT_THAT(Transcript(), HasSubstr("pondering"));
  Type(U"/think");
  Enter();
  // There is no Poll after Enter: entries already shown have to be drawn again in the update that
  // handles the command.
  EXPECT_THAT(Transcript(), Not(HasSubstr("pondering")));
}

TEST_F(ScreenTest, ScrolledUpUserStaysWhileBottomFollows) {
  // Sixty lines are far more than the 18 rows of the transcript, so there is something to scroll.
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  ASSERT_TRUE(m.viewport.AtBottom());
  m.Update(Key("pgup"));
  int offset = m.viewport.YOffset();
  ASSERT_FALSE(m.viewport.AtBottom());
  out->Send(OutputEvent{KindToolResult, "more"});
  Poll(61);
  EXPECT_EQ(m.viewport.YOffset(), offset);
  m.Update(MouseMsg{MouseMsg::Action::kWheelDown});
  // One wheel step is three rows. That leaves the view above the bottom, and the hundred downs are
  // simply more than enough to reach it; the surplus ones change nothing.
  EXPECT_EQ(m.viewport.YOffset(), offset + 3);
  for (int i = 0; i < 100; ++i) m.Update(Key("down"));
  ASSERT_TRUE(m.viewport.AtBottom());
  out->Send(OutputEvent{KindToolResult, "tail"});
  Poll(62);
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_THAT(Transcript(), HasSubstr("tail"));
}

TEST_F(ScreenTest, ResizeRendersAnswersAgainAtTheNewWidth) {
  out->Send(OutputEvent{KindAssistantOutput,
                        "A paragraph long enough to be wrapped differently at each width."});
  Poll(1);
  // The prose width follows the screen up to 80 columns and stops there: 30 gives 30, while 120
  // still gives 80.
  EXPECT_EQ(out->GetTheme()->WrapWidth, 80);
  m.Update(WindowSizeMsg{30, 24});
  EXPECT_EQ(out->GetTheme()->WrapWidth, 30);
  // Wrapped once, by the Markdown renderer, between words and inside its two-cell margin.
  EXPECT_THAT(mivo::testing::StripEscapes(Transcript()),
              HasSubstr("  A paragraph long enough to\n  be wrapped differently at\n"));
  m.Update(WindowSizeMsg{120, 24});
  EXPECT_EQ(out->GetTheme()->WrapWidth, 80);
  EXPECT_THAT(mivo::testing::StripEscapes(Transcript()),
              HasSubstr("  A paragraph long enough to be wrapped differently at each"));
}

// Regression: on a 200-column terminal a code line of 150 columns was cut at 80 and went on in
// the next row; only the prose keeps the narrower width.
TEST_F(ScreenTest, RegressionWideScreenCutCodeLinesAtEightyColumns) {
  // The line is 8 + 142 + 1 = 151 characters, with the four-cell margin 155: it fits in 200
  // columns but not in 100. There the first row takes 100 - 4 = 96 characters and the other 55
  // follow the mark.
  const std::string code_line = "int x = " + std::string(142, '1') + ";";
  out->Send(OutputEvent{KindAssistantOutput, "```\n" + code_line + "\n```"});
  Poll(1);
  m.Update(WindowSizeMsg{200, 40});
  EXPECT_EQ(out->GetTheme()->WrapWidth, 80);
  EXPECT_EQ(out->GetTheme()->CodeWidth, 200);
  std::string shown = mivo::testing::StripEscapes(Transcript());
  EXPECT_THAT(shown, HasSubstr("    " + code_line + "\n"));
  EXPECT_THAT(shown, Not(HasSubstr("↪")));
  m.Update(WindowSizeMsg{100, 40});  // narrower than the line: cut at the edge, marked
  shown = mivo::testing::StripEscapes(Transcript());
  EXPECT_THAT(shown, HasSubstr("    " + code_line.substr(0, 96) + "\n  ↪ " + code_line.substr(96)));
}

// Regression: the arrows that moved the cursor through a pasted request also scrolled the
// transcript up, and the answer to that request never came into view.
TEST_F(ScreenTest, AnswerStayedOffScreenAfterEditingWithTheArrows) {
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  m.Update(Text(U"1\n2\n3\n4\n5\n6\n7", true));
  for (int i = 0; i < 6; ++i) m.Update(Key("up"));
  // Six ups from the last of seven pasted lines reach the first, so the text goes in after the
  // "1". The answer repeats the request, and Markdown shows its line breaks as blanks, hence "1one
  // 2 3".
  Type(U"one");
  ASSERT_FALSE(m.viewport.AtBottom());
  Cmds started = Enter();
  // Submitting brings the transcript to the bottom before any answer exists. From there it follows
  // new output, which is why the answer is in view after the Poll for 62 entries: 60 lines, the
  // request and its answer.
  EXPECT_TRUE(m.viewport.AtBottom());
  ASSERT_NE(Find(started, Cmd::Kind::kTask), nullptr);
  Run(*Find(started, Cmd::Kind::kTask));
  Poll(62);
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_THAT(Transcript(), HasSubstr("answer to 1one 2 3"));
}

// Regression: a question that arrived while the user was scrolled up stayed out of view.
TEST_F(ScreenTest, QuestionWhileScrolledUpWasInvisible) {
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  m.Update(Key("pgup"));
  OutputEvent q = NewQuestion("Allow BASH?");
  out->Send(q);
  Poll(61);
  EXPECT_TRUE(m.InQuestionMode);
  // Ordinary output leaves a scrolled-up view where it is; a question moves it to the bottom,
  // since the screen now waits for the user.
  EXPECT_TRUE(m.viewport.AtBottom());
  EXPECT_THAT(Transcript(), HasSubstr("Allow BASH?"));
}

TEST_F(ScreenTest, EndKeysJumpToTheBottom) {
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  for (const char* key : {"end", "ctrl+end"}) {
    // Two lines are needed to tell the keys apart. From the first row, end goes to the end of
    // "two", row 0 column 3, and ctrl+end to the end of the whole text, row 1 column 5.
    m.Input.SetValue("two\nlines");
    m.Update(Key("pgup"));
    m.Update(Key("home"));
    m.Update(Key("up"));
    ASSERT_FALSE(m.viewport.AtBottom()) << key;
    m.Update(Key(key));
    EXPECT_TRUE(m.viewport.AtBottom()) << key;
    EXPECT_EQ(m.Input.CursorRow(), std::string(key) == "end" ? 0 : 1) << key;
    EXPECT_EQ(m.Input.CursorCol(), std::string(key) == "end" ? 3 : 5) << key;
  }
}

TEST_F(ScreenTest, NewOutputMarkerWhileScrolledUp) {
  const std::string marker = "↓ new output";
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  m.Update(Key("pgup"));
  int rows = m.viewport.Height();
  m.Update(ForceRefreshMsg{});  // a refresh with nothing new (only the render time changes)
  EXPECT_THAT(m.View(), Not(HasSubstr(marker)));
  out->Send(OutputEvent{KindToolResult, "more"});
  Poll(61);
  EXPECT_THAT(m.View(), HasSubstr(marker));
  EXPECT_EQ(m.viewport.Height(), rows - 1);
  // Rows are one more than line feeds, so the count starts at 1. Without the marker the frame is
  // 18 transcript rows, 1 of input, 2 of queue and 1 of status, 22 in all; with it the transcript
  // has 17 and the sum stays the same.
  int frame_rows = 1;
  for (char ch : m.View()) frame_rows += ch == '\n';
  EXPECT_EQ(frame_rows, 22);  // the marker takes a transcript row; the frame keeps its height
  for (int i = 0; i < 100; ++i) m.Update(Key("down"));
  EXPECT_THAT(m.View(), Not(HasSubstr(marker)));
  EXPECT_EQ(m.viewport.Height(), rows);
  EXPECT_TRUE(m.viewport.AtBottom());
}

TEST_F(ScreenTest, EscStopsTheRunningRequestAndTheQueueGoesOn) {
  m.InputQueue = {"wait", "next"};
  Cmds started = m.Update(QueueDispatchMsg{});
  const Cmd* task = Find(started, Cmd::Kind::kTask);
  ASSERT_NE(task, nullptr);
  // This request blocks until it is stopped, so its function runs on another thread while this one
  // goes on updating the model. std::async copies the function, so it does not depend on the list
  // the pointer leads into.
  std::future<Msg> waiting = std::async(std::launch::async, task->fn);
  Poll(3);  // the request, its streamed answer and its tool call
  m.Update(Key("esc"));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  // Esc only asks the request to stop. The model treats it as over when the task's message is fed
  // in, and that update also starts the next request.
  Cmds after = m.Update(waiting.get());
  EXPECT_TRUE(m.WorkflowRunning);          // the next one started at once
  EXPECT_FALSE(ctx->GetContext().Done());  // only the request was stopped
  EXPECT_TRUE(m.InputQueue.empty());
  Poll(4);
  EXPECT_EQ(out->History().back().Text, "Interrupted.");
  EXPECT_EQ(out->History().back().Kind, KindNone) << "a note: the user asked for it";

  ASSERT_NE(Find(after, Cmd::Kind::kTask), nullptr);
  Run(*Find(after, Cmd::Kind::kTask));
  EXPECT_EQ(wf->runs, (std::vector<std::string>{"wait", "next"}));
  // Six entries: the four so far, then the next request and its answer.
  Poll(6);
  EXPECT_THAT(Transcript(), HasSubstr("answer to next"));
}

TEST_F(ScreenTest, EscWithNothingRunningDoesNothing) {
  Type(U"draft");
  EXPECT_TRUE(m.Update(Key("esc")).empty());
  EXPECT_EQ(m.Input.Value(), "draft");
  EXPECT_FALSE(ctx->GetContext().Done());
}

TEST_F(ScreenTest, StatusLineShowsProgressOnlyWhileARequestRuns) {
  FakeClock clock;
  m.SetClock(&clock);
  // "model: fake" has 11 cells, and 69 blanks fill the row to 80.
  EXPECT_EQ(StatusLine(m), "model: fake" + std::string(69, ' '));
  m.InputQueue = {"wait"};
  Cmds started = m.Update(QueueDispatchMsg{});
  std::future<Msg> waiting = std::async(std::launch::async, Find(started, Cmd::Kind::kTask)->fn);
  Poll(3);
  clock.now += 75s;
  // The tick makes the model read the clock again, 75 s being 1m15s. It also turns the spinner,
  // which the tick inside Poll had moved once already.
  m.Update(RefreshTickMsg{false});
  std::string status = StatusLine(m);
  EXPECT_TRUE(status.starts_with("model: fake")) << status;
  EXPECT_TRUE(status.ends_with("⠹ 1m15s · 2 tokens · BASH")) << status;
  m.Update(RefreshTickMsg{false});  // each 100 ms poll turns the spinner
  EXPECT_TRUE(StatusLine(m).ends_with("⠸ 1m15s · 2 tokens · BASH"));
  m.Update(Key("esc"));
  // A key press does not turn the spinner, so the sign is the same as before. This text stays
  // until the task's message arrives, even if the request has ended on its thread by then.
  EXPECT_TRUE(StatusLine(m).ends_with("⠸ stopping…"));
  m.Update(waiting.get());
  EXPECT_EQ(StatusLine(m), "model: fake" + std::string(69, ' '));
  // Idle, the ticks change nothing.
  std::string idle = m.View();
  m.Update(RefreshTickMsg{false});
  EXPECT_EQ(m.View(), idle);
}

TEST_F(ScreenTest, ProgressKeepsItsPlaceOnANarrowStatusLine) {
  FakeClock clock;
  m.SetClock(&clock);
  wf->status = "plan: off  allow-edits: off  allow-shell: off  session-id: 0123456789";
  m.Update(WindowSizeMsg{40, 24});
  m.InputQueue = {"wait"};
  Cmds started = m.Update(QueueDispatchMsg{});
  std::future<Msg> waiting = std::async(std::launch::async, Find(started, Cmd::Kind::kTask)->fn);
  Poll(3);
  // The progress text is 22 cells wide and two blanks stand before it, which leaves 40 - 22 - 2 =
  // 16 for the status: "plan: off  allow". The status is cut, the progress is not.
  EXPECT_EQ(StatusLine(m), "plan: off  allow  ⠙ 0s · 2 tokens · BASH");
  // The request has to be stopped before the test ends: the future of a std::async call waits in
  // its destructor until the function returns.
  m.Update(Key("esc"));
  m.Update(waiting.get());
}

TEST_F(ScreenTest, TypingNeverScrolls) {
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  m.Update(Key("pgup"));
  int offset = m.viewport.YOffset();
  // Letters, backspace and home belong to the input, even while the transcript is scrolled up.
  Type(U"jk");
  m.Update(Key("backspace"));
  m.Update(Key("home"));
  EXPECT_EQ(m.viewport.YOffset(), offset);
}

TEST_F(ScreenTest, LayoutRows) {
  struct {
    const char* name;
    std::u32string input;
    std::vector<std::string> queue;
    bool question;
    // Idle, 1 + 2 + 18 rows and the status line make 22. Each queued request has a row under the
    // heading, so three take 4. A line of 150 cells at 73 a row needs 3 rows. One of 1000 would
    // need 14 and is held at 24 / 3 = 8, while several lines together get at most 5.
    int input_rows, queue_rows, view_rows;
  } cases[] = {
      {"idle", U"", {}, false, 1, 2, 18},
      {"three queued", U"", {"a", "b", "c"}, false, 1, 4, 16},
      {"seven lines", U"1\n2\n3\n4\n5\n6\n7", {}, false, 5, 2, 14},
      {"question", U"", {}, true, 1, 1, 20},
      // What was typed while the question waits stays in view.
      {"question with queued requests", U"", {"a", "b", "c"}, true, 1, 4, 16},
      // 73 cells a row beside the prompt and the line number.
      {"a long line shows its rows", std::u32string(150, U'x'), {}, false, 3, 2, 16},
      {"up to a third of the screen", std::u32string(1000, U'x'), {}, false, 8, 2, 11},
      {"several long lines",
       std::u32string(300, U'x') + U"\n" + std::u32string(300, U'y'),
       {},
       false,
       5,
       2,
       14},
  };
  for (const auto& c : cases) {
    m.Input.Reset();
    // The paste flag keeps the line feeds in the input as text.
    m.Update(Text(c.input, true));
    m.InputQueue = c.queue;
    m.InQuestionMode = c.question;
    // The queue and the question mode are set behind the model's back, so a size message, though
    // with the same size, is sent to have the rows shared out again.
    m.Update(WindowSizeMsg{80, 24});
    EXPECT_EQ(m.Input.Height(), c.input_rows) << c.name;
    EXPECT_EQ(m.InputQueueView.Height(), c.queue_rows) << c.name;
    EXPECT_EQ(m.viewport.Height(), c.view_rows) << c.name;
    int frame_rows = 1;
    for (char ch : m.View()) frame_rows += ch == '\n';
    EXPECT_LE(frame_rows, 24) << c.name;
  }
}

TEST_F(ScreenTest, UpOnAnEmptyInputRecallsEarlierLines) {
  for (const char* line : {"first", "/debug", "second", "second"}) {
    // Widening each char to a char32_t is right only because these lines are plain ASCII.
    Type(std::u32string(line, line + std::strlen(line)));
    Enter();
  }
  struct {
    const char* key;
    const char* want;
  } steps[] = {{"up", "second"},   {"up", "/debug"},   {"up", "first"}, {"up", "first"},
               {"down", "/debug"}, {"down", "second"}, {"down", ""},    {"down", ""}};
  // The repeated "second" is one step, and slash commands are recalled like requests. Up stops at
  // the oldest line; down past the newest one gives an empty input and stays there.
  for (const auto& step : steps) {
    m.Update(Key(step.key));
    EXPECT_EQ(m.Input.Value(), step.want) << step.key << " to " << step.want;
  }
  // An edited line is the user's own: the arrows move in it instead.
  m.Update(Key("up"));
  // The edit ends the recall, so the next up must not replace "second!" with an older line.
  Type(U"!");
  m.Update(Key("up"));
  EXPECT_EQ(m.Input.Value(), "second!");
}

TEST_F(ScreenTest, HistoryWalksOverAMultiLineLineRowByRow) {
  m.Update(Text(U"a\nb", true));
  Enter();
  Type(U"c");
  Enter();
  m.Update(Key("up"));
  m.Update(Key("up"));
  EXPECT_EQ(m.Input.Value(), "a\nb");
  // A recalled line puts the cursor on its last row. The arrows first move through the rows, and
  // only at the edge do they go on to the next line of the history.
  EXPECT_EQ(m.Input.CursorRow(), 1);
  m.Update(Key("up"));  // the cursor goes to the first row first
  EXPECT_EQ(m.Input.Value(), "a\nb");
  EXPECT_EQ(m.Input.CursorRow(), 0);
  m.Update(Key("down"));
  EXPECT_EQ(m.Input.CursorRow(), 1);
  m.Update(Key("down"));
  EXPECT_EQ(m.Input.Value(), "c");
}

TEST_F(ScreenTest, AnswersAreNotRecalled) {
  OutputEvent q = NewQuestion("Allow?");
  out->Send(q);
  Poll(1);
  Type(U"yes");
  Enter();
  ASSERT_FALSE(m.InQuestionMode);
  m.Update(Key("up"));
  // No other line was entered, so anything recalled here could only be the answer.
  EXPECT_EQ(m.Input.Value(), "");
}

TEST_F(ScreenTest, CtrlLRedrawsTheTerminal) {
  Cmds cmds = m.Update(Key("ctrl+l"));
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, Cmd::Kind::kRedraw);
}

TEST_F(ScreenTest, PastedLinesStayInTheInput) {
  Cmds cmds = m.Update(Text(U"line one\r\nline two", true));
  // The pair of carriage return and line feed becomes one line feed, not two.
  EXPECT_EQ(m.Input.Value(), "line one\nline two");
  EXPECT_EQ(Find(cmds, Cmd::Kind::kTask), nullptr);
  EXPECT_TRUE(m.InputQueue.empty());
  // A single line feed, typed or pasted, submits: the request starts at once.
  EXPECT_NE(Find(m.Update(Text(U"\n")), Cmd::Kind::kTask), nullptr);
  EXPECT_TRUE(m.WorkflowRunning);
  EXPECT_EQ(m.Input.Value(), "");
}

TEST(ScreenSubmitKeys, WhichKeysSubmit) {
  EXPECT_TRUE(IsSubmitEnter(Key("enter")));
  // Enter may also arrive as text, a lone carriage return or line feed. With alt held, or with
  // line breaks inside a longer paste, it does not submit.
  EXPECT_TRUE(IsSubmitEnter(Text(U"\r")));
  EXPECT_TRUE(IsSubmitEnter(Text(U"\n")));
  KeyMsg alt_enter = Key("enter");
  alt_enter.alt = true;
  EXPECT_FALSE(IsSubmitEnter(alt_enter));
  EXPECT_FALSE(IsSubmitEnter(Text(U"a\nb", true)));
  EXPECT_FALSE(IsSubmitEnter(Key("tab")));
}

TEST(ScreenWithoutWorkflow, LinesGoToMessagesAndCommandsAreRefused) {
  auto out = NewTUIOutputChannel();
  // Context and workflow may both be null. The row the status line would take goes to the
  // transcript, 19 rows instead of 18, and a slash command is answered with an error text.
  Model m("", out, nullptr, nullptr);
  m.Update(WindowSizeMsg{80, 24});
  EXPECT_EQ(m.viewport.Height(), 19);  // no status line
  m.Update(Text(U"/model"));
  EXPECT_TRUE(m.Update(Key("enter")).empty());
  (void)out->Close();
  ASSERT_EQ(out->History().size(), 1u);
  EXPECT_EQ(out->History()[0].Text, "unknown command (no workflow configured)");
}

// Regression: a request typed while a permission question waited was taken for its answer: the
// tool was denied and the request was lost.
TEST_F(ScreenTest, RequestTypedDuringAYesNoQuestionIsQueuedAndTheQuestionStays) {
  m.InputQueue = {"wait"};
  std::future<Msg> waiting =
      std::async(std::launch::async, Find(m.Update(QueueDispatchMsg{}), Cmd::Kind::kTask)->fn);
  Poll(3);
  OutputEvent q = NewYesNoQuestion("Allow tool 'run_command'?");
  out->Send(q);
  Poll(4);
  ASSERT_TRUE(m.InQuestionMode);
  Type(U"also update the README");
  Enter();
  // A yes/no question takes only a yes or a no, so any other line joins the queue and the question
  // stays open.
  EXPECT_FALSE(q.Answer->TryReceive().has_value()) << "the request is no answer";
  EXPECT_TRUE(m.InQuestionMode);
  EXPECT_EQ(m.InputQueue, std::vector<std::string>{"also update the README"});
  EXPECT_THAT(mivo::testing::StripEscapes(m.View()), HasSubstr("- also update the README"));
  Enter();  // a blank line is no "no" either
  EXPECT_FALSE(q.Answer->TryReceive().has_value());
  Type(U"Y");
  Enter();
  // The answer is delivered in its short lower-case form, whatever was typed, and the request
  // queued meanwhile is left where it was.
  EXPECT_EQ(q.Answer->TryReceive(), std::optional<std::string>("y"));
  EXPECT_FALSE(m.InQuestionMode);
  EXPECT_EQ(m.InputQueue, std::vector<std::string>{"also update the README"});
  // With the question gone, esc stops the request again; while it was open, esc would have
  // answered "n".
  m.Update(Key("esc"));
  Cmds after = m.Update(waiting.get());
  ASSERT_NE(Find(after, Cmd::Kind::kTask), nullptr) << "the queued request starts next";
  Run(*Find(after, Cmd::Kind::kTask));
  EXPECT_EQ(wf->runs, (std::vector<std::string>{"wait", "also update the README"}));
}

TEST_F(ScreenTest, YesNoQuestionAnswers) {
  struct {
    std::u32string typed;
    // Empty means that the line was not taken as an answer. The whole line has to match after
    // trimming and ignoring case, so "no way" does not pass for "no".
    std::optional<std::string> delivered;
  } cases[] = {{U"y", "y"},     {U"yes", "y"},   {U" NO ", "n"}, {U"n", "n"},
               {U"no way", {}}, {U"/debug", {}}, {U"maybe", {}}};
  for (const auto& c : cases) {
    OutputEvent q = NewYesNoQuestion("Proceed?");
    out->Send(q);
    CancelCtx limit = CancelCtx().WithTimeout(20s);
    while (out->PendingQuestions().empty()) ASSERT_TRUE(out->Notify().Receive(limit));
    Type(c.typed);
    // The model has been sent nothing since the question went out, so this Enter has to find the
    // question and judge the line in one update.
    Enter();
    EXPECT_EQ(q.Answer->TryReceive(), c.delivered) << mivo::testing::StripEscapes(m.View());
    // A line that was no answer leaves the question pending. It is closed here, and the refresh
    // then ends question mode, so the next pass does not meet the old question first.
    if (!c.delivered) out->AnswerQuestion(out->PendingQuestions().at(0), "n");
    m.Update(ForceRefreshMsg{});
    m.InputQueue.clear();
    m.Input.Reset();  // an Enter before the question showed puts the typed line back
  }
}

TEST_F(ScreenTest, EscAnswersNoToAQuestionWithChoices) {
  OutputEvent q = NewYesNoQuestion("Proceed?");
  out->Send(q);
  Poll(1);
  m.Update(Key("esc"));
  // Esc stands for "n" here, the same text that typing "no" delivers.
  EXPECT_EQ(q.Answer->TryReceive(), std::optional<std::string>("n"));
  EXPECT_FALSE(m.InQuestionMode);
}

TEST_F(ScreenTest, AnyLineAnswersAnOpenQuestion) {
  OutputEvent q = NewQuestion("Which database?");
  out->Send(q);
  Poll(1);
  Type(U"sqlite, please");
  Enter();
  // An open question has no fixed answers, so the line goes out as typed and nothing is queued.
  EXPECT_EQ(q.Answer->TryReceive(), std::optional<std::string>("sqlite, please"));
  EXPECT_TRUE(m.InputQueue.empty());
}

// Regression: ctrl+c quit at once, losing a long input and the queued requests.
TEST_F(ScreenTest, CtrlCStopsTheRequestThenClearsTheInputThenQuits) {
  FakeClock clock;
  m.SetClock(&clock);
  m.InputQueue = {"wait", "next"};
  std::future<Msg> waiting =
      std::async(std::launch::async, Find(m.Update(QueueDispatchMsg{}), Cmd::Kind::kTask)->fn);
  Poll(3);
  Type(U"a long draft");
  // While a request runs, ctrl+c stops it and nothing more: the draft and the queue stay as they
  // were.
  EXPECT_EQ(Find(m.Update(Key("ctrl+c")), Cmd::Kind::kQuit), nullptr);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "ctrl+c stops the request";
  EXPECT_EQ(m.Input.Value(), "a long draft");
  EXPECT_EQ(m.InputQueue, std::vector<std::string>{"next"});
  // Without this, the end of the first request would start "next", and the following ctrl+c would
  // stop that instead of meeting an idle screen.
  m.InputQueue.clear();
  m.Update(waiting.get());

  // Two seconds lie beyond the one-second span in which a second ctrl+c quits, so each press is
  // judged by the state of the screen alone.
  clock.now += 2s;
  EXPECT_EQ(Find(m.Update(Key("ctrl+c")), Cmd::Kind::kQuit), nullptr);
  EXPECT_EQ(m.Input.Value(), "") << "an idle ctrl+c empties the input";
  clock.now += 2s;
  EXPECT_NE(Find(m.Update(Key("ctrl+c")), Cmd::Kind::kQuit), nullptr)
      << "on an empty idle screen ctrl+c quits";
}

TEST_F(ScreenTest, SecondCtrlCWithinASecondQuits) {
  FakeClock clock;
  m.SetClock(&clock);
  Type(U"draft");
  EXPECT_EQ(Find(m.Update(Key("ctrl+c")), Cmd::Kind::kQuit), nullptr);
  // The input is filled again so that only the 900 ms since the first press can explain the quit;
  // a later press would just clear this text.
  Type(U"again");
  clock.now += 900ms;
  EXPECT_NE(Find(m.Update(Key("ctrl+c")), Cmd::Kind::kQuit), nullptr);
}

// Regression: Up recalled the last line and scrolled the transcript as well.
TEST_F(ScreenTest, UpThatRecallsALineLeavesTheTranscriptWhereItIs) {
  for (int i = 0; i < 60; ++i) out->Send(OutputEvent{KindToolResult, "line " + std::to_string(i)});
  Poll(60);
  Type(U"/debug");
  Enter();
  ASSERT_TRUE(m.viewport.AtBottom());
  m.Update(Key("up"));
  EXPECT_EQ(m.Input.Value(), "/debug");
  EXPECT_TRUE(m.viewport.AtBottom());
}

// Regression: the lines entered were lost between runs.
TEST_F(ScreenTest, HistoryIsKeptBetweenRuns) {
  mivo::testing::TempDir dir;
  std::string file = dir.path() + "/history";
  m.SetHistoryFile(file);
  for (const char* line : {"/debug", "/think"}) {
    Type(std::u32string(line, line + std::strlen(line)));
    Enter();
  }
  // A second model given the same file stands for the next run. It recalls the newest line first,
  // so the order in which lines were entered is kept as well.
  Model next("", out, ctx, wf);
  next.SetHistoryFile(file);
  next.Update(Key("up"));
  EXPECT_EQ(next.Input.Value(), "/think");
  next.Update(Key("up"));
  EXPECT_EQ(next.Input.Value(), "/debug");
}

TEST_F(ScreenTest, CopyPutsTheLastAnswerOrItsCodeOnTheClipboard) {
  Type(U"/copy");
  Cmds none = Enter();
  EXPECT_EQ(Find(none, Cmd::Kind::kWrite), nullptr) << "nothing to copy yet";
  out->Send(OutputEvent{KindAssistantOutput, "Run:\n```\nmake\n```\n"});
  // Two entries: the note that there was nothing to copy, and the answer.
  Poll(2);
  Type(U"/copy code");
  Cmds code = Enter();
  ASSERT_NE(Find(code, Cmd::Kind::kWrite), nullptr);
  // The code comes without its fences but with its line feed. The expected bytes are made by the
  // same function the program has for them, so this compares the text copied, not how it is
  // encoded.
  EXPECT_EQ(Find(code, Cmd::Kind::kWrite)->bytes, ClipboardSequence("make\n", false));
  Type(U"/copy");
  Cmds all = Enter();
  ASSERT_NE(Find(all, Cmd::Kind::kWrite), nullptr);
  EXPECT_EQ(Find(all, Cmd::Kind::kWrite)->bytes,
            ClipboardSequence("Run:\n```\nmake\n```\n", false));
  Poll(4);
  // "Run:", the two fences and "make" are four lines; the line feed at the end does not start a
  // fifth.
  EXPECT_EQ(out->History().back().Text, "copied 4 lines to the clipboard");
}

// Regression: the status line told nothing of the context a request used, nor of the model it
// went to; then it showed the window of the settings, not the one learned from the server.
TEST_F(ScreenTest, StatusLineShowsTheModelAndTheContextUsedAgainstTheWindow) {
  // The model name is set before the screen is built, the window only afterwards, so the screen
  // has to ask for the window again when it draws.
  wf->model = "qwen3-coder";
  Model fresh("", out, ctx, wf);
  fresh.Update(WindowSizeMsg{100, 24});
  // Learned from the server after the screen started (the first request asks it).
  wf->window = 160000;
  EXPECT_THAT(StatusLine(fresh), ::testing::EndsWith("qwen3-coder")) << "idle";
  fresh.InputQueue = {"wait"};
  std::future<Msg> waiting =
      std::async(std::launch::async, Find(fresh.Update(QueueDispatchMsg{}), Cmd::Kind::kTask)->fn);
  CancelCtx limit = CancelCtx().WithTimeout(20s);
  while (out->History().size() < 3) ASSERT_TRUE(out->Notify().Receive(limit).has_value());
  std::string status;
  // The usage may come after the third entry, so the status line is drawn again after each signal
  // until it shows. Both waits share the one 20 s limit.
  while ((status = StatusLine(fresh)).find("context") == std::string::npos) {
    ASSERT_TRUE(out->Notify().Receive(limit).has_value()) << status;
  }
  // The window of 160000 is shown in thousands with one decimal, 160.0k.
  EXPECT_THAT(status, HasSubstr(" · qwen3-coder · context 12.3k/160.0k")) << status;
  fresh.Update(Key("esc"));
  fresh.Update(waiting.get());
}

}  // namespace
}  // namespace mivo::tui

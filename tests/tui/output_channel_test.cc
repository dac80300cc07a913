/*
 * Drives an output channel from the producer and the screen side and checks three things: the
 * history it builds, the signals it raises and the text it renders. Events go in through Send,
 * directly or through a sub-channel whose output gathers in one history entry of the parent. Sent
 * events need not show in the history at once, so a test either polls with WaitUntil or calls
 * Close first, then reads. Render tests count formatter calls to tell cached text from fresh text.
 * The last test runs producers, sub-channels and readers together.
 */
#include "tui/output_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "core/cancel.h"

namespace mivo::tui {
namespace {

using namespace std::chrono_literals;

// Sets just kind, text and name; Call, Answer and the other fields keep their defaults, so tests
// that need them fill them in afterwards.
OutputEvent Ev(OutputKind kind, std::string text, std::string name = "") {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  ev.Name = std::move(name);
  return ev;
}

// Waits on the channel's change signal until `pred` holds (or fails after a generous limit).
template <typename Pred>
void WaitUntil(OutputChannel& ch, Pred pred) {
  // Built once outside the loop, so all rounds share one 20 second limit.
  CancelCtx limit = CancelCtx().WithTimeout(20s);
  // The condition is tested before waiting, so a change that has already landed costs no wait.
  // Each Receive takes a token from the channel, which matters to tests that look at tokens
  // themselves. A failed assertion leaves just this helper, and the calling test carries on.
  while (!pred()) {
    ASSERT_TRUE(ch.Notify().Receive(limit).has_value()) << "no change arrived";
  }
}

// Reduces the history to kind and text, so whole transcripts compare in one matcher; names and
// answers need a look at History itself.
std::vector<std::pair<OutputKind, std::string>> Entries(const OutputChannel& ch) {
  std::vector<std::pair<OutputKind, std::string>> out;
  for (const auto& e : ch.History()) out.emplace_back(e.Kind, e.Text);
  return out;
}

using Entry = std::pair<OutputKind, std::string>;

// Adjacent assistant fragments join, as do adjacent thinking fragments, and a change of kind ends
// the run: "Hel" and "lo" give "Hello", but "!" after the thinking text starts a new entry. Tool
// results stay apart even when adjacent, since each is a complete result.
TEST(OutputChannel, MergesStreamedFragmentsOfTheSameKind) {
  OutputChannel ch;
  ch.Send(Ev(KindAssistantOutput, "Hel"));
  ch.Send(Ev(KindAssistantOutput, "lo"));
  ch.Send(Ev(KindThinking, "a"));
  ch.Send(Ev(KindThinking, "b"));
  ch.Send(Ev(KindAssistantOutput, "!"));
  ch.Send(Ev(KindToolResult, "r1"));
  ch.Send(Ev(KindToolResult, "r2"));
  (void)ch.Close();
  EXPECT_THAT(Entries(ch),
              ::testing::ElementsAre(Entry{KindAssistantOutput, "Hello"}, Entry{KindThinking, "ab"},
                                     Entry{KindAssistantOutput, "!"}, Entry{KindToolResult, "r1"},
                                     Entry{KindToolResult, "r2"}));
}

TEST(OutputChannel, DropsTheQuestionToolAnnouncement) {
  OutputChannel ch;
  // The name "Question" is what differs here from an ordinary tool call such as "BASH", whose
  // announcement is kept.
  ch.Send(Ev(KindToolCall, "asking", "Question"));
  ch.Send(Ev(KindToolCall, "Executing ls", "BASH"));
  (void)ch.Close();
  auto h = ch.History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Name, "BASH");
}

// A tool call's closing record carries only its status: the transcript, top level or in a
// sub-agent's block, has nothing to show for it.
TEST(OutputChannel, LeavesToolCallClosingRecordsOut) {
  // Both records carry id "0"; this one has a status and empty text, the other has text and no
  // status set.
  OutputEvent end = Ev(KindToolResult, "", "BASH");
  end.Call = ToolCallRef{.id = "0", .tool = "run_command", .status = ToolStatus::kOk};
  OutputEvent shown = Ev(KindToolResult, "a.txt");
  shown.Call = ToolCallRef{.id = "0", .tool = "run_command"};
  OutputChannel ch;
  ch.Send(end);
  ch.Send(shown);
  // The top-level result must be in the history before the sub-channel opens, or the order of the
  // two entries would not be fixed.
  WaitUntil(ch, [&] { return ch.History().size() == 1; });
  auto sub = ch.GetSubOutputChannel("explorer: q");
  // Sent in the opposite order from the top level, so the closing record is tried both before and
  // after the visible result.
  sub->Send(shown);
  sub->Send(end);
  (void)sub->Close();
  (void)ch.Close();
  // In a sub-agent's block a command's output is folded under its call, as at the top level.
  EXPECT_THAT(Entries(ch), ::testing::ElementsAre(Entry{KindToolResult, "a.txt"},
                                                  Entry{KindSubOutput, "\n  │ a.txt"}));
}

TEST(OutputChannel, SendAfterCloseIsDroppedAndCloseIsIdempotent) {
  OutputChannel ch;
  ch.Send(Ev(KindUserInput, "a"));
  // A false result is the success case, and the second Close must give it too.
  EXPECT_FALSE(ch.Close());
  ch.Send(Ev(KindUserInput, "b"));
  EXPECT_FALSE(ch.Close());
  EXPECT_THAT(Entries(ch), ::testing::ElementsAre(Entry{KindUserInput, "a"}));
}

TEST(OutputChannel, CloseKeepsEverythingSentBeforeEvenBeyondTheQueueSize) {
  OutputChannel ch;
  // Nothing reads while these are sent. Close has to deliver what is still waiting, and the index
  // check below also proves that order is kept.
  for (int i = 0; i < 500; ++i) ch.Send(Ev(KindToolResult, std::to_string(i)));
  (void)ch.Close();
  auto h = ch.History();
  ASSERT_EQ(h.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(h[i].Text, std::to_string(i));
}

TEST(OutputChannel, NotifyTokenAfterEachChangeCoalesces) {
  OutputChannel ch;
  ch.Send(Ev(KindUserInput, "a"));
  ch.Send(Ev(KindUserInput, "b"));
  WaitUntil(ch, [&] { return ch.History().size() == 2; });
  (void)ch.Notify().TryReceive();
  // Two events leave at most one token: once that is taken there is no second. The result of the
  // take before it is ignored because WaitUntil may already have consumed the token.
  EXPECT_FALSE(ch.Notify().TryReceive().has_value());
  EXPECT_EQ(ch.Notify().Capacity(), 1u);
}

// A fragment of a tool call the model is still writing is news for the status line only: it
// wakes the screen, from the top level and from a sub-agent alike, and adds nothing.
TEST(OutputChannel, DraftsOfToolCallsWakeTheScreenAndAddNothing) {
  OutputChannel ch;
  auto sub = ch.GetSubOutputChannel("general-Agent");
  CancelCtx limit = CancelCtx().WithTimeout(20s);
  // Only the drafting field is set, so there is no text that could become an entry.
  ch.Send({.DraftingTool = "agent"});
  ASSERT_TRUE(ch.Notify().Receive(limit).has_value()) << "no wake-up";
  sub->Send({.DraftingTool = "write_file"});
  ASSERT_TRUE(ch.Notify().Receive(limit).has_value()) << "no wake-up";
  EXPECT_FALSE(sub->Close());
  EXPECT_FALSE(ch.Close());
  // The single empty entry comes from opening the sub-channel, not from either draft.
  EXPECT_EQ(Entries(ch), (std::vector<std::pair<OutputKind, std::string>>{{KindSubOutput, ""}}));
}

TEST(OutputChannel, WakesTheScreenOncePerTokenTaken) {
  OutputChannel ch;
  // Atomic because the callback may run on a thread other than the one polling the count.
  std::atomic<int> wakes = 0;
  ch.SetWakeUp([&] { ++wakes; });
  // Waits without taking the channel's token, which is what decides on a wake-up.
  auto until = [](auto pred) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Tested once more after the loop, so a condition met right at the deadline still counts.
    return pred();
  };
  ch.Send(Ev(KindUserInput, "a"));
  ASSERT_TRUE(until([&] { return wakes == 1; }));
  // The token was not taken: more output needs no second wake-up.
  ch.Send(Ev(KindUserInput, "b"));
  ASSERT_TRUE(until([&] { return ch.History().size() == 2; }));
  EXPECT_EQ(wakes, 1);
  (void)ch.Notify().TryReceive();
  ch.Send(Ev(KindUserInput, "c"));
  ASSERT_TRUE(until([&] { return wakes == 2; }));
  // The callback refers to `wakes`, which is declared after the channel and so destroyed before
  // it; it has to be detached while both still exist.
  ch.SetWakeUp(nullptr);
  EXPECT_FALSE(ch.Close());
}

TEST(SubChannel, FoldsItsOutputIntoOneEntryWithLineBreaks) {
  OutputChannel ch;
  ch.Send(Ev(KindUserInput, "go"));
  // Keeps "go" at index 0 and the sub-channel's entry at index 1.
  WaitUntil(ch, [&] { return ch.History().size() == 1; });
  auto sub = ch.GetSubOutputChannel("explorer: q");
  sub->Send(Ev(KindToolCall, "Reading a", "Read"));
  sub->Send(Ev(KindToolResult, "ok", "Read"));
  sub->Send(Ev(KindAssistantOutput, "Fo"));
  sub->Send(Ev(KindAssistantOutput, "und"));
  sub->Send(Ev(KindDebug, "stats"));
  sub->Send(Ev(KindToolResult, "x"));
  sub->Send(Ev(KindToolResult, "y"));
  EXPECT_FALSE(sub->Close());
  EXPECT_FALSE(sub->Close());
  sub->Send(Ev(KindToolResult, "late"));
  (void)ch.Close();
  auto h = ch.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Kind, KindSubOutput);
  EXPECT_EQ(h[1].Name, "explorer: q");
  // Each folded piece starts with a line break, including the first. "Fo" and "und" join without
  // one, the debug event is left out, and "late" came after Close.
  EXPECT_EQ(h[1].Text, "\nReading a\nok\nFound\nx\ny");
}

TEST(SubChannel, ForwardsQuestionsToTheTop) {
  OutputChannel ch;
  auto sub = ch.GetSubOutputChannel("agent");
  OutputEvent q = NewQuestion("Proceed?");
  // A second handle to the same answer queue, through which the test later reads what the asker
  // would receive.
  auto answer_queue = q.Answer;
  sub->Send(q);
  WaitUntil(ch, [&] { return !ch.PendingQuestions().empty(); });
  auto pending = ch.PendingQuestions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Text(), "Proceed?");
  auto h = ch.History();
  // Opening the sub-channel made entry 0, and the question became entry 1 of its own at the top
  // level, so the sub-channel's text stays empty.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].Kind, KindQuestion);
  EXPECT_EQ(h[0].Text, "");

  // The first answer wins. The second is refused, and the queue yields "yes".
  EXPECT_TRUE(ch.AnswerQuestion(pending[0], "yes"));
  EXPECT_FALSE(ch.AnswerQuestion(pending[0], "again"));
  EXPECT_EQ(answer_queue->TryReceive(), std::optional<std::string>("yes"));
  EXPECT_TRUE(ch.PendingQuestions().empty());
  EXPECT_TRUE(ch.History()[1].Answered);
  // Once answered, the history entry no longer holds the queue; the Answered flag is what marks it
  // as done.
  EXPECT_EQ(ch.History()[1].Answer, nullptr);
  (void)sub->Close();
}

TEST(SubChannel, NestedChannelsDiscardEverything) {
  OutputChannel ch;
  auto sub = ch.GetSubOutputChannel("a");
  auto nested = sub->GetSubOutputChannel("b");
  // A sub-channel of a sub-channel is the shared no-op object, so nesting goes one level deep and
  // the history keeps just the entry for "a".
  EXPECT_EQ(nested, NoopOutputChannel());
  nested->Send(Ev(KindToolResult, "lost"));
  EXPECT_FALSE(nested->Close());
  (void)sub->Close();
  (void)ch.Close();
  ASSERT_EQ(ch.History().size(), 1u);
  EXPECT_EQ(ch.History()[0].Text, "");
}

TEST(SubChannel, ParentCloseEndsOpenSubChannels) {
  OutputChannel ch;
  auto sub = ch.GetSubOutputChannel("a");
  (void)ch.Close();
  // The handle outlives the parent's Close, so sending and closing through it must still return
  // normally.
  sub->Send(Ev(KindToolResult, "after"));
  EXPECT_FALSE(sub->Close());
}

TEST(OutputChannel, AnsweringAQuestionWhoseAskerLeftNeverBlocks) {
  OutputChannel ch;
  OutputEvent asked = NewQuestion("one?");
  ch.Send(asked);
  (void)ch.Close();
  // Taken before the asker drops its handle, because a question without an asker is no longer
  // listed.
  auto pending = ch.PendingQuestions();
  ASSERT_EQ(pending.size(), 1u);
  asked.Answer.reset();                             // the asker leaves after the screen looked
  EXPECT_TRUE(ch.AnswerQuestion(pending[0], "a"));  // nobody receives; room for one
}

// A request stopped while its question waited must not leave the question behind for the
// user's next line to answer.
TEST(OutputChannel, QuestionWhoseAskerStoppedWaitingIsNotPending) {
  OutputChannel ch;
  OutputEvent first = NewQuestion("one?");
  OutputEvent second = NewQuestion("two?");
  ch.Send(first);
  ch.Send(second);
  (void)ch.Close();
  ASSERT_EQ(ch.PendingQuestions().size(), 2u);
  // Dropping the asker's handle is the only signal given: no event is sent and the channel is
  // already closed. `second` still holds its queue, so "two?" stays pending.
  first.Answer.reset();
  auto pending = ch.PendingQuestions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Text(), "two?");
}

TEST(Render, EmptyHistoryGivesOnlyTheTimingLine) {
  OutputChannel ch;
  // The timing line is appended even to an empty transcript, so tests that compare exact text cut
  // the result at "\n (rendering".
  EXPECT_THAT(ch.Render(), ::testing::MatchesRegex("\n \\(rendering took [0-9.]+(ns|µs|ms|s)\\)"));
}

TEST(Render, DefaultFormatWithoutTheme) {
  OutputChannel ch;
  ch.Send(Ev(KindUserInput, "hi"));
  ch.Send(Ev(KindError, "bad"));
  (void)ch.Close();
  std::string r = ch.Render();
  EXPECT_EQ(r.substr(0, r.find("\n (rendering")), "User: hi\n\nError: bad\n\n");
}

TEST(Render, UsesTheThemeAndReflectsSwitchesAfterInvalidation) {
  OutputChannel ch;
  auto theme = GetDefaultTheme();
  ch.SetTheme(theme);
  // Two more entries follow this one, because the last entry may be formatted again on a render
  // and would not show that caching took place.
  ch.Send(Ev(KindDebug, "stats"));
  ch.Send(Ev(KindUserInput, "hi"));
  ch.Send(Ev(KindUserInput, "there"));
  (void)ch.Close();
  EXPECT_THAT(ch.Render(), ::testing::Not(::testing::HasSubstr("stats")));
  // Changes the theme object the channel already uses, without telling the channel; the cached
  // text stays until InvalidateRenderCache is called.
  theme->DebugEnabled = true;
  EXPECT_THAT(ch.Render(), ::testing::Not(::testing::HasSubstr("stats")));  // still cached
  ch.InvalidateRenderCache();
  EXPECT_THAT(ch.Render(), ::testing::HasSubstr("stats"));
}

TEST(Render, CachesTheStablePrefixBeforeTheFirstOpenSubChannel) {
  OutputChannel ch;
  std::map<std::string, int> formatted;
  ch.SetFormat([&](const OutputEvent& ev) {
    // Counts a sub-channel's entry by name, since its text changes as it streams.
    ++formatted[ev.Kind == KindSubOutput ? ev.Name : ev.Text];
    return ev.Text;
  });
  ch.Send(Ev(KindUserInput, "e0"));
  ch.Send(Ev(KindUserInput, "e1"));
  // Fixes the layout: e0 and e1 at 0 and 1, the sub-channel at 2, then e3 to e9, ten entries in
  // all.
  WaitUntil(ch, [&] { return ch.History().size() == 2; });
  auto sub = ch.GetSubOutputChannel("sub");
  for (int i = 3; i < 10; ++i) ch.Send(Ev(KindUserInput, "e" + std::to_string(i)));
  WaitUntil(ch, [&] { return ch.History().size() == 10; });

  ch.Render();
  ch.Render();
  // After two renders, entries before the open sub-channel were formatted once. The sub-channel
  // and everything after it were formatted both times, because its text can still change.
  EXPECT_EQ(formatted["e0"], 1);
  EXPECT_EQ(formatted["e1"], 1);
  EXPECT_EQ(formatted["sub"], 2);
  EXPECT_EQ(formatted["e5"], 2);

  // What the sub-agent streams shows at once, and formats nothing before it again.
  sub->Send(Ev(KindAssistantOutput, "piece"));
  WaitUntil(ch, [&] { return ch.History().at(2).Text.find("piece") != std::string::npos; });
  EXPECT_THAT(ch.Render(), ::testing::HasSubstr("piece"));
  EXPECT_EQ(formatted["e0"], 1);
  EXPECT_EQ(formatted["sub"], 3);

  (void)sub->Close();
  // Counting restarts here. That e0 reaches 1 again shows that closing the sub-channel makes the
  // prefix get rebuilt once; it now extends past the sub-channel up to e8.
  formatted.clear();
  ch.Render();
  ch.Render();
  EXPECT_EQ(formatted["e0"], 1);
  EXPECT_EQ(formatted["sub"], 1);
  EXPECT_EQ(formatted["e8"], 1);
  EXPECT_EQ(formatted["e9"], 2);  // the last entry may still grow
  (void)ch.Close();
}

// A transcript that grows request by request formats each finished entry once, and renders just
// as a channel that formats everything afresh.
TEST(Render, AGrowingTranscriptFormatsEachFinishedEntryOnce) {
  OutputChannel ch;
  std::map<std::string, int> formatted;
  ch.SetFormat([&](const OutputEvent& ev) {
    ++formatted[ev.Text];
    return "[" + ev.Text + "]";
  });
  std::string want;
  for (int request = 0; request < 5; ++request) {
    const std::string question = "q" + std::to_string(request);
    const std::string answer = "a" + std::to_string(request);
    // Alternating kinds keep neighbours from merging, so each request adds exactly two entries.
    ch.Send(Ev(KindUserInput, question));
    ch.Send(Ev(KindAssistantOutput, answer));
    WaitUntil(ch, [&] { return ch.History().size() == 2u * request + 2; });
    ch.Render();
    want += "[" + question + "][" + answer + "]";
  }
  (void)ch.Close();
  std::string r = ch.Render();
  EXPECT_EQ(r.substr(0, r.find("\n (rendering")), want);
  // Stops before request 4, whose answer has no later question to make it final. For a1, the
  // render of request 1 formats it as the last entry and that of request 2 as a finished one;
  // later renders reuse it.
  for (int request = 0; request < 4; ++request) {
    EXPECT_EQ(formatted["q" + std::to_string(request)], 1) << request;
    // Once as the growing last entry, once when the next question made it final.
    EXPECT_EQ(formatted["a" + std::to_string(request)], 2) << request;
  }
  ch.InvalidateRenderCache();
  r = ch.Render();
  EXPECT_EQ(r.substr(0, r.find("\n (rendering")), want);
  EXPECT_EQ(formatted["q0"], 2);  // formatted afresh after the cache was dropped
}

// Regression: an answered question vanished from the transcript.
TEST(Render, AnsweredQuestionStaysWithItsAnswerInTheCachedPrefix) {
  OutputChannel ch;
  ch.SetTheme(GetDefaultTheme());
  OutputEvent asked = NewYesNoQuestion("Proceed?");
  ch.Send(asked);
  // The results that follow put the question ahead of the last entry, where rendered text may come
  // from the cache, so answering it has to refresh that text.
  ch.Send(Ev(KindToolResult, "a"));
  ch.Send(Ev(KindToolResult, "b"));
  (void)ch.Close();
  EXPECT_THAT(ch.Render(), ::testing::HasSubstr("Proceed?"));
  EXPECT_THAT(ch.Render(), ::testing::Not(::testing::HasSubstr("→ yes")));
  // The short answer "y" to a yes/no question is shown as "yes".
  ch.AnswerQuestion(ch.PendingQuestions().at(0), "y");
  std::string shown = ch.Render();
  EXPECT_THAT(shown, ::testing::HasSubstr("Proceed?"));
  EXPECT_THAT(shown, ::testing::HasSubstr("→ yes"));
}

// Many producers, sub-channels opening and closing, and a screen reading all the while. Run
// under ThreadSanitizer to check the locking.
TEST(OutputChannelConcurrency, ConcurrentProducersKeepEveryEventInOrder) {
  constexpr int kProducers = 6;
  constexpr int kEvents = 300;
  auto ch = NewTUIOutputChannel();
  ch->SetTheme(GetDefaultTheme());
  std::atomic<bool> stop{false};
  std::jthread screen([&] {
    // These loops watch only `stop`, not the thread's own stop token, so the flag must be set
    // before the jthreads are destroyed or joining them would never finish.
    while (!stop) {
      ch->Render();
      // Producers block until their questions are answered; without this loop they would run into
      // their 20 second limit.
      for (const auto& q : ch->PendingQuestions()) ch->AnswerQuestion(q, "y");
      (void)ch->Notify().TryReceive();
    }
  });
  std::jthread reader([&] {
    while (!stop) (void)ch->History();
  });
  {
    // Leaving this scope joins the producers, so the channel closes only after their last send,
    // while the screen and reader are still running.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        auto sub = ch->GetSubOutputChannel("sub" + std::to_string(p));
        for (int i = 0; i < kEvents; ++i) {
          ch->Send(Ev(KindToolResult, std::to_string(p) + ":" + std::to_string(i)));
          sub->Send(Ev(KindAssistantOutput, "x"));
          // True for i = 0, 100 and 200, so each producer asks three questions in the middle of
          // its stream.
          if (i % 100 == 0) {
            OutputEvent q = NewQuestion("q");
            // Copied before the event is moved away; it also keeps the asker's side alive, so the
            // question stays pending.
            auto answer = q.Answer;
            sub->Send(std::move(q));
            EXPECT_TRUE(answer->Receive(CancelCtx().WithTimeout(20s)).has_value());
          }
        }
        (void)sub->Close();
      });
    }
  }
  (void)ch->Close();
  stop = true;
  // The next index expected from each producer, starting at 0. Producers may interleave freely,
  // but "2:1" must come after "2:0".
  std::map<int, int> next;
  int subs = 0;
  for (const auto& e : ch->History()) {
    if (e.Kind == KindSubOutput) {
      ++subs;
      // All 300 fragments form one run after a single line break: the questions went to the top
      // level and did not split it.
      EXPECT_EQ(e.Text, "\n" + std::string(kEvents, 'x'));
      continue;
    }
    if (e.Kind != KindToolResult) continue;
    int p = std::stoi(e.Text.substr(0, e.Text.find(':')));
    EXPECT_EQ(e.Text, std::to_string(p) + ":" + std::to_string(next[p]));
    ++next[p];
  }
  EXPECT_EQ(subs, kProducers);
  // The order check alone would miss events lost at the end of a stream; the final counts catch
  // those.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEvents);
}

}  // namespace
}  // namespace mivo::tui

// The list picker's model: moving the mark, choosing, cancelling, and a list longer than the
// screen scrolling with the mark.
#include "tui/list_picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/key_msgs.h"

namespace mivo::tui {
namespace {

using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Text;

// Holds only for exactly one command of kind kQuit; a quit that comes with another command does
// not count.
bool Quits(const Cmds& cmds) { return cmds.size() == 1 && cmds[0].kind == Cmd::Kind::kQuit; }

TEST(ListPickerTest, KeysMoveTheMarkWithinTheList) {
  struct Case {
    std::vector<std::string> keys;
    size_t marked;
  };
  // Four entries have the indexes 0 to 3. Four downs stop at 3 and an up at 0 stays there, so the
  // mark does not wrap; down, down, up goes 1, 2, 1.
  for (const Case& c : std::vector<Case>{{{"down"}, 1},
                                         {{"down", "down", "down", "down"}, 3},
                                         {{"up"}, 0},
                                         {{"down", "down", "up"}, 1},
                                         {{"end"}, 3},
                                         {{"end", "home"}, 0},
                                         {{"pgdown"}, 3}}) {
    ListPicker p("Sessions", {"a", "b", "c", "d"});
    p.Update(WindowSizeMsg{40, 10});
    for (const std::string& k : c.keys) EXPECT_FALSE(Quits(p.Update(Key(k))));
    EXPECT_EQ(p.Marked(), c.marked) << ::testing::PrintToString(c.keys);
    EXPECT_FALSE(p.Chosen().has_value());
  }
}

TEST(ListPickerTest, EnterChoosesTheMarkedEntryAndEscChoosesNone) {
  ListPicker chooser("Sessions", {"a", "b"});
  chooser.Update(Key("down"));
  EXPECT_TRUE(Quits(chooser.Update(Key("enter"))));
  EXPECT_EQ(chooser.Chosen(), 1u);
  EXPECT_FALSE(chooser.LeaveAsked());

  // Enter and esc both end in kQuit, so the caller tells them apart by Chosen: after esc it is
  // empty, although the mark had moved to 1.
  ListPicker p("Sessions", {"a", "b"});
  p.Update(Key("down"));
  EXPECT_TRUE(Quits(p.Update(Key("esc"))));
  EXPECT_FALSE(p.Chosen().has_value());
  EXPECT_FALSE(p.LeaveAsked());
}

// ctrl+c in the session picker started a new session instead of leaving.
TEST(ListPickerTest, RegressionQuitKeysStartedANewSession) {
  // The q is a quit key here because no filter text has been typed. LeaveAsked separates these
  // keys from esc, which quits without setting it.
  for (const KeyMsg& quit : {Key("ctrl+c"), Key("ctrl+q"), Text(U"q")}) {
    ListPicker p("Sessions", {"a", "b"});
    p.Update(Key("down"));
    EXPECT_TRUE(Quits(p.Update(quit))) << quit.String();
    EXPECT_FALSE(p.Chosen().has_value()) << quit.String();
    EXPECT_TRUE(p.LeaveAsked()) << quit.String();
  }
}

TEST(ListPickerTest, TypingFiltersTheListAndEnterTakesTheEntryOfTheFullList) {
  ListPicker p("Sessions", {"fix the login test", "add a README", "Fix the build", "other"});
  p.Update(WindowSizeMsg{60, 10});
  p.Update(Text(U"fix"));
  EXPECT_EQ(p.Filter(), "fix");
  std::string view = p.View();
  EXPECT_THAT(view, HasSubstr("filter: fix"));
  EXPECT_THAT(view, HasSubstr("> fix the login test"));
  EXPECT_THAT(view, HasSubstr("Fix the build"));  // case does not matter
  EXPECT_THAT(view, Not(HasSubstr("README")));
  // Every word must match, in any order.
  p.Update(Text(U" build"));
  // Marked and Chosen count in the full list, not in the rows shown: "fix build" leaves a single
  // row, and both still give 2.
  EXPECT_EQ(p.Marked(), 2u);
  EXPECT_TRUE(Quits(p.Update(Key("enter"))));
  EXPECT_EQ(p.Chosen(), 2u);
}

TEST(ListPickerTest, QAndLettersThatMoveAreFilterTextOnceTypingStarted) {
  ListPicker p("Sessions", {"quick fix", "jk", "other"});
  // On an empty filter j is already text. With k the filter is "jk", which only entry 1 contains,
  // so the mark lands there.
  p.Update(Text(U"j"));
  EXPECT_FALSE(Quits(p.Update(Text(U"k"))));
  EXPECT_EQ(p.Marked(), 1u);
  p.Update(Key("backspace"));
  p.Update(Key("backspace"));
  EXPECT_FALSE(Quits(p.Update(Key("backspace"))));  // nothing left to take back
  EXPECT_EQ(p.Filter(), "");
  // The u goes first because a q on an empty filter would quit.
  p.Update(Text(U"u"));
  EXPECT_FALSE(Quits(p.Update(Text(U"q"))));
  EXPECT_EQ(p.Filter(), "uq");
}

TEST(ListPickerTest, EscClearsTheFilterFirstAndNothingMatchingCannotBeChosen) {
  ListPicker p("Sessions", {"a", "b"});
  p.Update(Text(U"zzz"));
  EXPECT_THAT(p.View(), HasSubstr("nothing matches"));
  // Without a match there is no mark, so enter has nothing to choose and the picker stays open.
  // The first esc empties the filter and puts the mark back on 0; the second one quits.
  EXPECT_FALSE(p.Marked().has_value());
  EXPECT_FALSE(Quits(p.Update(Key("enter"))));
  EXPECT_FALSE(Quits(p.Update(Key("esc"))));
  EXPECT_EQ(p.Filter(), "");
  EXPECT_EQ(p.Marked(), 0u);
  EXPECT_TRUE(Quits(p.Update(Key("esc"))));
  EXPECT_FALSE(p.Chosen().has_value());
}

TEST(ListPickerTest, PastedControlsBecomeBlanksInTheFilter) {
  ListPicker p("Sessions", {"login test"});
  p.Update(Text(U"login\ntest", true));
  EXPECT_EQ(p.Filter(), "login test");
  EXPECT_EQ(p.Marked(), 0u);
}

TEST(ListPickerTest, AnEmptyListCannotBeChosenFrom) {
  ListPicker p("Sessions", {});
  EXPECT_FALSE(Quits(p.Update(Key("enter"))));
  EXPECT_TRUE(Quits(p.Update(Key("esc"))));
  EXPECT_FALSE(p.Chosen().has_value());
}

TEST(ListPickerTest, ALongListScrollsSoTheMarkStaysInView) {
  std::vector<std::string> items;
  for (int i = 0; i < 30; ++i) items.push_back("entry " + std::to_string(i));
  ListPicker p("Sessions", items);
  p.Update(WindowSizeMsg{40, 8});  // room for five entries
  EXPECT_THAT(p.View(), HasSubstr("> entry 0"));
  EXPECT_THAT(p.View(), Not(HasSubstr("entry 5")));
  for (int i = 0; i < 12; ++i) p.Update(Key("down"));
  std::string view = p.View();
  EXPECT_THAT(view, HasSubstr("> entry 12"));
  // The five rows end at the mark and show entries 8 to 12, so 7 has just gone off the top.
  EXPECT_THAT(view, Not(HasSubstr("entry 7\n")));
  EXPECT_THAT(view, HasSubstr("entry 8"));
}

TEST(ListPickerTest, ControlCharactersInEntriesNeverReachTheTerminal) {
  // ESC ]0; opens the terminal sequence that sets the window title, and \x07 ends it. The blank
  // after \x07 is needed: a hex escape takes in every hex digit that follows, and the e of "entry"
  // is one.
  ListPicker p("Sessions", {"evil \x1b]0;title\x07 entry"});
  EXPECT_THAT(p.View(), Not(HasSubstr("\x1b]0;")));
}

}  // namespace
}  // namespace mivo::tui

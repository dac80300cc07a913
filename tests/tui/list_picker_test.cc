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

bool Quits(const Cmds& cmds) { return cmds.size() == 1 && cmds[0].kind == Cmd::Kind::kQuit; }

TEST(ListPickerTest, KeysMoveTheMarkWithinTheList) {
  struct Case {
    std::vector<std::string> keys;
    size_t marked;
  };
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

  for (const char* cancel : {"esc", "ctrl+c"}) {
    ListPicker p("Sessions", {"a", "b"});
    p.Update(Key("down"));
    EXPECT_TRUE(Quits(p.Update(Key(cancel))));
    EXPECT_FALSE(p.Chosen().has_value()) << cancel;
  }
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
  EXPECT_THAT(view, Not(HasSubstr("entry 7\n")));
  EXPECT_THAT(view, HasSubstr("entry 8"));
}

TEST(ListPickerTest, ControlCharactersInEntriesNeverReachTheTerminal) {
  ListPicker p("Sessions", {"evil \x1b]0;title\x07 entry"});
  EXPECT_THAT(p.View(), Not(HasSubstr("\x1b]0;")));
}

}  // namespace
}  // namespace mivo::tui

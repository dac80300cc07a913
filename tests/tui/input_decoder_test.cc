/*
 * Feeds raw terminal bytes to a decoder and compares the resulting messages in a compact text
 * form. Feed returns the messages it can complete and keeps an unfinished sequence for the next
 * call; Pending tells whether such a sequence waits, and Flush turns it into keys when nothing
 * follows. Each case takes a fresh decoder, since leftover bytes would change the next result.
 * Input cut in two at any byte must decode as if it had come whole, except that typed text may be
 * split.
 */
#include "tui/input_decoder.h"

#include <gtest/gtest.h>

namespace mivo::tui {
namespace {

// A compact description of decoded messages: keys by their string form, text in quotes, paste
// marked, wheel events by direction.
std::string Describe(const std::vector<Msg>& msgs) {
  std::string out;
  for (const Msg& m : msgs) {
    if (!out.empty()) out += " ";
    if (const auto* k = std::get_if<KeyMsg>(&m)) {
      if (k->paste)
        out += "paste[" + k->String() + "]";
      else if (k->name.empty() && !k->alt)
        out += "'" + k->String() + "'";
      else
        out += k->String();
    } else if (const auto* mo = std::get_if<MouseMsg>(&m)) {
      out += mo->action == MouseMsg::Action::kWheelUp     ? "wheelup"
             : mo->action == MouseMsg::Action::kWheelDown ? "wheeldown"
                                                          : "mouse";
      // Positions count from zero while the terminal's count from one: "10;5" on the wire becomes
      // "9,4".
      out += "@" + std::to_string(mo->x) + "," + std::to_string(mo->y);
    } else if (const auto* bg = std::get_if<BackgroundColorMsg>(&m)) {
      out += "bg(" + std::to_string(bg->r) + "," + std::to_string(bg->g) + "," +
             std::to_string(bg->b) + (bg->Light() ? ",light)" : ",dark)");
    }
  }
  return out;
}

TEST(InputDecoder, DecodesWholeReads) {
  struct {
    // Literals are split where a hex digit follows a \x escape, because C++ would read that digit
    // as part of the escape: "\x1bb" is not ESC and "b".
    const char* bytes;
    const char* want;
  } cases[] = {
      {"hello\r", "'hello' enter"},
      {"a\tb", "'a' tab 'b'"},
      {"\x03\x11\x7f\x08", "ctrl+c ctrl+q backspace ctrl+h"},
      {"\n", "'\n'"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
      {"\x1bOA\x1bOH", "up home"},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[H\x1b[F\x1b[1~\x1b[4~", "pgup pgdown delete home end home end"},
      {"\x1b[1;5C\x1b[1;3D\x1b[1;2A", "ctrl+right alt+left shift+up"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b"
       "b\x1b\r\x1b\x7f",
       "alt+b alt+enter alt+backspace"},
      {"\x1b[<64;10;5M\x1b[<65;1;1M\x1b[<0;3;4M\x1b[<0;3;4m",
       "wheelup@9,4 wheeldown@0,0 mouse@2,3 mouse@2,3"},
      {"\x1b[200~line 1\r\nline 2\x1b[201~x", "paste[line 1\r\nline 2] 'x'"},
      {"\x1b[I\x1b[O\x1b[15~z", "'z'"},
      {"héllo 你好", "'héllo 你好'"},
      {"a\xff"
       "b",
       "'a\xef\xbf\xbd"
       "b'"},
  };
  for (const auto& c : cases) {
    InputDecoder d;
    EXPECT_EQ(Describe(d.Feed(c.bytes)), c.want) << c.bytes;
    // A complete input must leave nothing that waits for more bytes or for Flush.
    EXPECT_FALSE(d.Pending()) << c.bytes;
  }
}

// Components of one, two or four hex digits are scaled to 0..255: "8" becomes 136 (8 * 17), "1e"
// becomes 30 and "fdf6" becomes 253. An answer may end in BEL or in ESC and a backslash.
TEST(InputDecoder, BackgroundColourAnswers) {
  struct {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", "bg(255,255,255,light)"},
      {"\x1b]11;rgb:0000/0000/0000\x07", "bg(0,0,0,dark)"},
      {"\x1b]11;rgb:1e/1e/2e\x07"
       "x",
       "bg(30,30,46,dark) 'x'"},
      {"\x1b]11;rgba:fdf6/e3e3/0000/ffff\x1b\\", "bg(253,227,0,light)"},
      {"\x1b]11;#eeeeec\x07", "bg(238,238,236,light)"},
      {"\x1b]11;rgb:f/8/0\x07", "bg(255,136,0,light)"},
      // Answers not understood, and other commands, are dropped whole.
      {"\x1b]11;rgb:zz/00/00\x07"
       "a",
       "'a'"},
      {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\b", "'b'"},
      {"\x1b]0;title\x07"
       "c",
       "'c'"},
      {"\x1b]11;rgb:0/0/0\x1b[Ad", "bg(0,0,0,dark) up 'd'"},  // cut short by the next one
  };
  for (const auto& c : cases) {
    InputDecoder d;
    EXPECT_EQ(Describe(d.Feed(c.bytes)), c.want) << c.bytes;
    EXPECT_FALSE(d.Pending()) << c.bytes;
  }
}

TEST(InputDecoder, BackgroundAnswerCutBetweenReadsIsJoined) {
  std::string all = "\x1b]11;rgb:ffff/ffff/ffff\x1b\\z";
  for (size_t cut = 1; cut < all.size(); ++cut) {
    InputDecoder d;
    std::vector<Msg> msgs = d.Feed(all.substr(0, cut));
    for (Msg& m : d.Feed(all.substr(cut))) msgs.push_back(std::move(m));
    EXPECT_EQ(Describe(msgs), "bg(255,255,255,light) 'z'") << "cut at " << cut;
  }
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b]").empty());
  // Unlike the "esc '['" that a flushed "\x1b[" gives, this comes out as one key.
  EXPECT_EQ(Describe(d.Flush()), "alt+]");  // nothing followed: the user typed alt+]
}

TEST(InputDecoder, SequencesCutBetweenReadsAreJoined) {
  std::string all = "ab\x1b[1;5C你\x1b[<65;2;3M\x1b[200~p\x1b[201~\r";
  for (size_t cut = 1; cut < all.size(); ++cut) {
    InputDecoder d;
    std::vector<Msg> msgs = d.Feed(all.substr(0, cut));
    for (Msg& m : d.Feed(all.substr(cut))) msgs.push_back(std::move(m));
    std::string got = Describe(msgs);
    // Typed text may arrive in two messages when the read is cut inside it.
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
      // A closing quote, a space and an opening quote mark the seam between two text messages.
      // Skipping all three (two here, one by the loop) turns "'a' 'b'" into "'ab'".
      if (got.compare(i, 3, "' '") == 0) {
        i += 2;
        continue;
      }
      joined += got[i];
    }
    EXPECT_EQ(joined, "'ab' ctrl+right '你' wheeldown@1,2 paste[p] enter") << "cut at " << cut;
  }
}

TEST(InputDecoder, LoneEscapeWaitsThenIsAKey) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Flush()), "esc");
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(Describe(d.Feed("\x1b[")), "");
  EXPECT_EQ(Describe(d.Flush()), "esc '['");
}

TEST(InputDecoder, PasteSpanningReadsIsOneMessage) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~first\n").empty());
  // An open paste gives no message yet and does not count as pending, unlike a cut escape
  // sequence.
  EXPECT_FALSE(d.Pending());
  // The end marker is cut after "\x1b[20"; these bytes must be held back and not become pasted
  // text.
  EXPECT_TRUE(d.Feed("second\x1b[20").empty());
  EXPECT_EQ(Describe(d.Feed("1~")), "paste[first\nsecond]");
}

}  // namespace
}  // namespace mivo::tui

/*
 * Drives the file tools (read, write, edit, list and, in one case, grep) against a real temporary
 * project directory and compares the texts, errors and events they give back with exact wording. A
 * test puts files on disk through `project`, runs a tool body with `Call`, then looks at the
 * returned ToolResult, the files left behind and the events recorded in `out`. Results come by two
 * ways: bad arguments and binary content set `err`, while failures of the path or the file come as
 * text that begins with "error: " and leave `err` unset. Because `out` gathers events over a whole
 * test, counts of them depend on the order of the calls before. Edits that must meet a change or a
 * limit swap the context's filesystem for one that acts after a read.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/forwarding_fs.h"
#include "core/local_os.h"
#include "core/output_budget.h"
#include "tools/line_reader.h"
#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using nlohmann::json;

std::string NumberedLines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + (i < to ? "\n" : "");
  return s;
}

class ReadFileTest : public ToolTest {};

TEST_F(ReadFileTest, PagesThroughFiveHundredLinesAtATime) {
  project.Write("big.txt", NumberedLines(1, 600) + "\n");
  struct Case {
    json offset;
    std::string want;
  } cases[] = {
      {nullptr, NumberedLines(1, 500)},
      {0, NumberedLines(1, 500)},
      {1, NumberedLines(1, 500)},
      {501, NumberedLines(501, 600)},
      {601, ""},
      {2.9, NumberedLines(2, 501)},
      {"5", NumberedLines(1, 500)},
      {-3, NumberedLines(1, 500)},
  };
  for (const Case& c : cases) {
    json args = {{"path", "big.txt"}};
    // A null in the table stands for an argument that is not sent at all, not for a JSON null.
    if (!c.offset.is_null()) args["offset"] = c.offset;
    ToolResult r = Call(RunReadFile, args);
    EXPECT_FALSE(r.err) << c.offset;
    EXPECT_EQ(r.text, c.want) << c.offset;
  }
}

// The offset is part of the shown line only when the call gave one. Offset 7 lies past the end of
// this one-line file and is announced all the same.
TEST_F(ReadFileTest, AnnouncesItselfWithTheOffset) {
  project.Write("a.txt", "x\n");
  Call(RunReadFile, {{"path", "a.txt"}});
  Call(RunReadFile, {{"path", "a.txt"}, {"offset", 7}});
  auto events = out.Events(KindToolCall);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Text, "Reading file a.txt");
  EXPECT_EQ(events[0].Name, "Read");
  EXPECT_EQ(events[1].Text, "Reading file a.txt:7");
}

// The end of the last line is dropped and the others become "\n". A carriage return goes only
// where it ends a line, even the unfinished last one ("a\r" gives "a"), and stays inside a line
// ("a\rb"). Two empty lines, "\n\n", come back as the single "\n" that joins them.
TEST_F(ReadFileTest, LineEnds) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\r", "a"},
      {"", ""},
      {"\n\n", "\n"},
      {"a\rb\n", "a\rb"},
      {"x\xff\xfey\n", "x\xff\xfey"},  // invalid UTF-8 is text, returned as it is
  };
  for (const Case& c : cases) {
    project.Write("f.txt", c.content);
    ToolResult r = Call(RunReadFile, {{"path", "f.txt"}});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, c.want) << ::testing::PrintToString(c.content);
  }
}

// One zero byte among the first 1024 bytes makes a file binary; the one at index 1024 is just past
// the part that is looked at. Without a zero, the share of control bytes decides: 3 of 10 is still
// text, 4 of 10 is not. Tab, line ends, 0x7f and bytes from 0x80 up do not count as control bytes.
TEST_F(ReadFileTest, BinaryTest) {
  // The zero is added as a char, since in a string literal it would end the text and never reach
  // the file.
  std::string text_after_zero = std::string(100, 'a') + '\0' + std::string(5000, 'b');
  std::string zero_after_probe = std::string(1024, 'a') + '\0';
  // The literals with \x01 are split in two because a hex escape takes in every hex digit after
  // it: "\x01c" would be one character, not two.
  struct Case {
    std::string content;
    bool binary;
  } cases[] = {
      {text_after_zero, true},
      {zero_after_probe, false},
      {"ab\x01\x01\x01"
       "cdefg",
       false},  // 3 of 10 control bytes: exactly 0.3
      {"ab\x01\x01\x01\x01"
       "defg",
       true},
      {"\t\r\n\x7f\x80\xff", false},
  };
  for (const Case& c : cases) {
    std::string path = project.Write("f.bin", c.content);
    ToolResult r = Call(RunReadFile, {{"path", "f.bin"}});
    if (c.binary) {
      // Binary content is reported in `err`, with the full path that Write returned and not the
      // relative one in the call.
      EXPECT_EQ(r.err.Text(), "read_file: file " + path + " is binary");
    } else {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_FALSE(r.text.starts_with("error: "));
    }
  }
}

// A line of kMaxLineBytes - 1 bytes is the longest that can be read; tail.txt below shows that
// kMaxLineBytes is already too many, even with no line end after it.
TEST_F(ReadFileTest, LinesOverSixtyFourKiBAreAReadFailure) {
  std::string longest(kMaxLineBytes - 1, 'x');
  project.Write("ok.txt", "a\n" + longest + "\nb");
  // Each line fits; together they are over one read's budget, so they come page by page.
  EXPECT_EQ(Call(RunReadFile, {{"path", "ok.txt"}, {"offset", 2}}).text,
            longest +
                "\n[read_file: output cut at 65536 bytes after line 2; call read_file with "
                "offset 3 to read on]");
  EXPECT_EQ(Call(RunReadFile, {{"path", "ok.txt"}, {"offset", 3}}).text, "b");

  project.Write("long.txt", "a\n" + std::string(70000, 'x') + "\nb\n");
  // The short first line is not handed out: one overlong line inside the page turns the whole
  // answer into the failure text.
  ToolResult r = Call(RunReadFile, {{"path", "long.txt"}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "error: " + ErrLineTooLong.Text());
  // Also while skipping to the offset.
  EXPECT_EQ(Call(RunReadFile, {{"path", "long.txt"}, {"offset", 3}}).text,
            "error: " + ErrLineTooLong.Text());
  // A file that ends in one long line without a line end.
  project.Write("tail.txt", std::string(kMaxLineBytes, 'y'));
  EXPECT_EQ(Call(RunReadFile, {{"path", "tail.txt"}}).text, "error: " + ErrLineTooLong.Text());
}

// A 5 MB file of long lines once came back whole from one call.
TEST_F(ReadFileTest, AFileOfLongLinesComesInPagesWithinTheBudget) {
  std::string file;
  // Each line is 50006 bytes, 6 of them a number of its own, so a line that is lost, repeated or
  // out of place shows up in the comparison at the end. Two lines come to more than 100000 bytes
  // and cannot share a page of 65536.
  for (int i = 0; i < 100; ++i) file += fmt::format("{:05} ", i) + std::string(50000, 'a') + "\n";
  project.Write("wide.txt", file);
  std::string seen;
  // Passed on from page to page, as a model would do by following the note at the end of each
  // answer.
  int64_t offset = 1;
  int calls = 0;
  while (true) {
    ToolResult r = Call(RunReadFile, {{"path", "wide.txt"}, {"offset", offset}});
    ASSERT_FALSE(r.err);
    // The 200 bytes on top leave room for the note that tells where to read on.
    ASSERT_LE(r.text.size(), kReadFileBudget + 200);
    ++calls;
    size_t note = r.text.find("\n[read_file: output cut at ");
    // Only a page that was cut carries the note, so its absence marks the last one.
    if (note == std::string::npos) {
      seen += r.text + "\n";
      break;
    }
    // The note's own leading newline is where the page's text stops, so the line end between two
    // pages has to be put back for `seen` to equal the file.
    seen += r.text.substr(0, note) + "\n";
    size_t at = r.text.find("offset ", note);
    ASSERT_NE(at, std::string::npos);
    // "offset " is 7 characters long, and stoll stops at the first character after the digits, so
    // the words that follow the number do no harm.
    int64_t next = std::stoll(r.text.substr(at + 7));
    // Without progress from page to page the loop would never end, so a repeated offset stops the
    // test here.
    ASSERT_GT(next, offset);
    offset = next;
  }
  EXPECT_EQ(seen, file);  // every line once, in order
  EXPECT_EQ(calls, 100);  // one 50 KB line per page
}

// The wording tells where it failed: a missing or locked file fails at "open", a directory only at
// "read". A refused path names what protects it, either the jail or the ignore file with the very
// rule that matched.
TEST_F(ReadFileTest, FailuresOfThePathAndTheFile) {
  std::string missing = project.Join("missing.txt");
  ToolResult r = Call(RunReadFile, {{"path", missing}});
  EXPECT_EQ(r.text, "error: open " + missing + ": no such file or directory");

  std::filesystem::create_directory(project.Join("dir"));
  EXPECT_EQ(Call(RunReadFile, {{"path", "dir"}}).text,
            "error: read " + project.Join("dir") + ": is a directory");

  // A second temporary directory, outside the project, so the file exists and could be read but
  // for the jail.
  mivo::testing::TempDir outside;
  std::string secret = outside.Write("s.txt", "s");
  EXPECT_EQ(Call(RunReadFile, {{"path", secret}}).text,
            "error: file '" + secret + "' is protected by jail");

  project.Write(".cursorignore", "secret.txt\n");
  project.Write("secret.txt", "s");
  EXPECT_EQ(
      Call(RunReadFile, {{"path", "secret.txt"}}).text,
      "error: file '" + project.Join("secret.txt") + "' is protected by .cursorignore:secret.txt");

  if (::geteuid() != 0) {  // root reads anything
    std::string locked = project.Write("locked.txt", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(Call(RunReadFile, {{"path", "locked.txt"}}).text,
              "error: open " + locked + ": permission denied");
  }
}

// A path of the wrong type, here the number 3, counts as missing. With no path to show, the tool
// gives up before it announces anything.
TEST_F(ReadFileTest, MissingPathIsAnErrorWithoutEvent) {
  for (json args : {json::object(), json{{"path", 3}}}) {
    EXPECT_EQ(Call(RunReadFile, args).err.Text(), "read_file: missing path");
  }
  EXPECT_TRUE(out.Events().empty());
}

class WriteFileTest : public ToolTest {};

// An empty string is content like any other and empties the file; only leaving the argument out is
// an error, as MissingArguments shows.
TEST_F(WriteFileTest, CreatesAndOverwrites) {
  EXPECT_EQ(Call(RunWriteFile, {{"path", "new.txt"}, {"content", "one"}}).text, "ok");
  EXPECT_EQ(project.Read("new.txt"), "one");
  EXPECT_EQ(Call(RunWriteFile, {{"path", "new.txt"}, {"content", ""}}).text, "ok");
  EXPECT_EQ(project.Read("new.txt"), "");
  auto events = out.Events(KindToolCall);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Text, "Writing file new.txt ");
  EXPECT_EQ(events[0].Name, "Write");
}

// The order of the checks is visible from outside: path first, then the announcement, then
// content. So the two calls together leave one event, and it comes from the second.
TEST_F(WriteFileTest, MissingArguments) {
  EXPECT_EQ(Call(RunWriteFile, {{"content", "x"}}).err.Text(), "write_file: missing path");
  EXPECT_TRUE(out.Events().empty());
  EXPECT_EQ(Call(RunWriteFile, {{"path", "a.txt"}}).err.Text(), "write_file: missing content");
  EXPECT_EQ(out.Events(KindToolCall).size(), 1u) << "announced once the path was known";
  EXPECT_FALSE(std::filesystem::exists(project.Join("a.txt")));
}

// The failure goes out twice: to the caller with "error: " in front, and as a debug event without
// it.
TEST_F(WriteFileTest, MissingDirectoryIsAFailureTextWithDebugEvent) {
  ToolResult r = Call(RunWriteFile, {{"path", "no/such/dir/a.txt"}, {"content", "x"}});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.starts_with("error: open " + project.Join("no/such/dir/a.txt"))) << r.text;
  auto debug = out.Events(KindDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ("error: " + debug[0].Text, r.text);
  // Not even the first of the missing parent directories may be made.
  EXPECT_FALSE(std::filesystem::exists(project.Join("no")));
}

TEST_F(WriteFileTest, RefusedPathsAreNotWritten) {
  mivo::testing::TempDir outside;
  std::string target = outside.Join("x.txt");
  EXPECT_EQ(Call(RunWriteFile, {{"path", target}, {"content", "x"}}).text,
            "error: path '" + target + "' is protected by jail");
  EXPECT_FALSE(std::filesystem::exists(target));
  // The ".." is resolved against the project before the path is judged, so the message shows the
  // parent directory's x.txt and not the text of the argument.
  EXPECT_EQ(Call(RunWriteFile, {{"path", "../x.txt"}, {"content", "x"}}).text,
            "error: path '" + std::filesystem::path(project.path()).parent_path().string() +
                "/x.txt' is protected by jail");
}

TEST_F(WriteFileTest, ADirectoryIsNotReplaced) {
  std::filesystem::create_directory(project.Join("d"));
  ToolResult r = Call(RunWriteFile, {{"path", "d"}, {"content", "x"}});
  EXPECT_TRUE(r.text.starts_with("error: ")) << r.text;
  EXPECT_TRUE(std::filesystem::is_directory(project.Join("d")));
}

// A named pipe with no writer and a socket with no peer: opening or reading either the usual way
// waits forever, and nothing ends such a wait, not even a cancellation.
class SpecialFilesTest : public ToolTest {
 protected:
  // An ASSERT that fails here ends SetUp and the test body does not run, so the tests can count on
  // both files being there.
  void SetUp() override {
    ASSERT_EQ(::mkfifo(project.Join("fifo").c_str(), 0644), 0);
    socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = project.Join("sock");
    // The strcpy below has no bound of its own. A path strictly shorter than sun_path leaves room
    // for the closing zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    // Binding is what creates the socket file. Nothing listens on it.
    ASSERT_EQ(::bind(socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { ::close(socket_fd_); }

  // Stays -1 if SetUp stops before the socket is made; closing -1 then only fails and touches no
  // other descriptor.
  int socket_fd_ = -1;
};

// read_file and edit_file both fail at their reading step and say "read"; write_file says "open".
TEST_F(SpecialFilesTest, ReadWriteAndEditRefuseThemNamingThePath) {
  struct Case {
    std::string name, kind;
  } files[] = {{"fifo", "named pipe"}, {"sock", "socket"}};
  for (const Case& f : files) {
    std::string path = project.Join(f.name);
    EXPECT_EQ(Call(RunReadFile, {{"path", f.name}}).text,
              "error: read " + path + ": not a regular file (" + f.kind + ")");
    EXPECT_EQ(Call(RunEditFile, {{"path", f.name}, {"oldString", "a"}, {"newString", "b"}}).text,
              "error: read " + path + ": not a regular file (" + f.kind + ")");
    EXPECT_EQ(Call(RunWriteFile, {{"path", f.name}, {"content", "x"}}).text,
              "error: open " + path + ": not a regular file (" + f.kind + ")");
    // A write that puts a new file in place by renaming would not wait on the pipe, but would
    // leave a regular file where it was. lstat looks at the entry itself.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << f.name << " was replaced by a regular file";
  }
}

// The link is an entry of its own kind that leads to the pipe, so grep has to mind the target too
// or it would wait there. The answer holds the path and the line number of the one match.
TEST_F(SpecialFilesTest, GrepWalksPastThem) {
  project.Write("a.txt", "needle\n");
  std::filesystem::create_symlink(project.Join("fifo"), project.Join("fifo-link"));
  EXPECT_EQ(Call(RunGrep, {{"pattern", "needle"}}).text, project.Join("a.txt") + ": 1");
}

class EditFileTest : public ToolTest {
 protected:
  // `replace_all` is any JSON value, so a test can send the string "true" as well as the boolean;
  // null leaves the argument out. The file is f.txt in each call.
  ToolResult Edit(const std::string& old_string, const std::string& new_string,
                  json replace_all = nullptr) {
    json args = {{"path", "f.txt"}, {"oldString", old_string}, {"newString", new_string}};
    if (!replace_all.is_null()) args["replaceAll"] = replace_all;
    return Call(RunEditFile, args);
  }
};

constexpr const char* kMultiple =
    "error: Found multiple matches for oldString. Provide more surrounding lines in oldString to "
    "identify the correct match. Either provide a larger string with more surrounding context to "
    "make it unique or use replaceAll to change every instance of oldString.";

// Matching is by bytes, so "\xff" can be replaced though it is not valid UTF-8. In "aaa" the match
// at 0 uses up two letters and one is left, giving "ba". An empty oldString matches an empty file
// just once, which fills it, but matches "ab" and "é" in several places and is refused.
TEST_F(EditFileTest, Replacements) {
  struct Case {
    std::string content, old_string, new_string;
    json replace_all;
    std::string want_text, want_content;
  } cases[] = {
      {"a foo b", "foo", "bar", nullptr, "ok", "a bar b"},
      {"a foo b", "nope", "bar", nullptr, "error: oldString not found in content", "a foo b"},
      {"foo foo", "foo", "bar", nullptr, kMultiple, "foo foo"},
      {"foo foo", "foo", "bar", "true", kMultiple, "foo foo"},  // only a JSON true counts
      {"foo foo", "foo", "bar", true, "ok", "bar bar"},
      {"aaa", "aa", "b", true, "ok", "ba"},  // non-overlapping, left to right
      {"", "", "new", nullptr, "ok", "new"},
      {"", "", "new", true, "ok", "new"},
      {"ab", "", "x", nullptr, kMultiple, "ab"},
      {"é", "", "x", nullptr, kMultiple, "é"},
      {"x\xff", "\xff", "y", nullptr, "ok", "xy"},
  };
  for (const Case& c : cases) {
    project.Write("f.txt", c.content);
    ToolResult r = Edit(c.old_string, c.new_string, c.replace_all);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, c.want_text) << c.content << " / " << c.old_string;
    // Checked for the refused cases too: an edit that answers with an error leaves the file as it
    // was.
    EXPECT_EQ(project.Read("f.txt"), c.want_content) << c.content << " / " << c.old_string;
  }
}

// Taken literally, this would ask for an insertion at each place where an empty string matches.
// The answer differs from kMultiple, whose advice to use replaceAll would lead nowhere here.
TEST_F(EditFileTest, EmptyOldStringWithReplaceAllIsRefusedOnANonEmptyFile) {
  project.Write("f.txt", "keep me\n");
  ToolResult r = Edit("", "X", true);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.text.starts_with("error: oldString is empty")) << r.text;
  EXPECT_EQ(project.Read("f.txt"), "keep me\n");
}

TEST_F(EditFileTest, MissingArgumentsAndFailures) {
  EXPECT_EQ(Call(RunEditFile, {{"oldString", "a"}, {"newString", "b"}}).err.Text(),
            "edit_file: missing path");
  EXPECT_EQ(Call(RunEditFile, {{"path", "f.txt"}, {"newString", "b"}}).err.Text(),
            "edit_file: missing oldString");
  EXPECT_EQ(Call(RunEditFile, {{"path", "f.txt"}, {"oldString", "a"}}).err.Text(),
            "edit_file: missing newString");
  // Three calls but two events, because the one without a path had nothing to announce.
  EXPECT_EQ(out.Events(KindToolCall).size(), 2u);
  EXPECT_EQ(out.Events(KindToolCall)[0].Text, "Updating file f.txt ");
  EXPECT_EQ(out.Events(KindToolCall)[0].Name, "Edit");

  // f.txt was never written in this test, so the edit fails at opening it.
  ToolResult r = Edit("a", "b");
  EXPECT_EQ(r.text, "error: open " + project.Join("f.txt") + ": no such file or directory");
  // A count of one also shows that the three calls with missing arguments sent no debug event.
  ASSERT_EQ(out.Events(KindDebug).size(), 1u);
  EXPECT_EQ("error: " + out.Events(KindDebug)[0].Text, r.text);
}

// An edit reads the whole file and writes the whole file back. If two overlapped, the later write
// would undo the earlier one, so edits of one file must take turns, and the turn must go by the
// file and not by the spelling of its path.
TEST_F(EditFileTest, ConcurrentEditsOfOneFileAllSurvive) {
  constexpr int kEdits = 24;
  std::string content;
  // The newline belongs to the text that is searched for: plain "key1" would also be found in
  // "key10" to "key19" and be refused as ambiguous.
  for (int i = 0; i < kEdits; ++i) content += "key" + std::to_string(i) + "\n";
  project.Write("f.txt", content);
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves.
  std::vector<ToolResult> results(kEdits);
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all edits
    // before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEdits; ++i) {
      // `i` is captured by value since the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        // Half of them name the file by another spelling of the same path.
        std::string path = i % 2 ? "f.txt" : "./sub/../f.txt";
        // "./sub/../f.txt" can only be opened if sub exists. The call is no error when another
        // thread has made the directory already.
        std::filesystem::create_directories(project.Join("sub"));
        results[i] = Call(RunEditFile, {{"path", path},
                                        {"oldString", "key" + std::to_string(i) + "\n"},
                                        {"newString", "val" + std::to_string(i) + "\n"}});
      });
    }
  }
  std::string want;
  for (int i = 0; i < kEdits; ++i) {
    EXPECT_EQ(results[i].text, "ok") << i;
    want += "val" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(project.Read("f.txt"), want);
}

// The local filesystem, but someone changes the file the moment edit_file has read it.
class ChangedAfterReadFS : public ForwardingFS {
 public:
  explicit ChangedAfterReadFS(std::function<void(const std::string&)> change)
      : ForwardingFS(NewLocalOS()), change_(std::move(change)) {}
  // The order matters: the content is taken first and the change made after, so the caller holds a
  // text that is already out of date.
  std::expected<std::string, Error> ReadFile(const std::string& path) override {
    auto content = ForwardingFS::ReadFile(path);
    change_(path);
    return content;
  }

 private:
  // Runs after each read through this filesystem, whichever file it was, and gets that file's
  // path.
  std::function<void(const std::string&)> change_;
};

// The user saved the file between edit_file's read and its write, and the write undid that.
TEST_F(EditFileTest, ChangeSavedBetweenReadAndWriteIsNotLost) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string want_content;
  } cases[] = {
      {"appended",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "the user's line\n"; },
       "a foo b\nthe user's line\n"},
      {"same size, new time",
       [](const std::string& path) {
         std::ofstream(path, std::ios::trunc) << "a fox b\n";
         // The time is set by hand to one far in the past, because two writes in quick succession
         // may carry the same timestamp.
         const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                    {.tv_sec = 1000000000, .tv_nsec = 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "a fox b\n"},
  };
  for (const Case& c : cases) {
    project.Write("f.txt", "a foo b\n");
    ctx->SetFS(std::make_shared<ChangedAfterReadFS>(c.change));
    // "a " occurs once in both the old and the changed text, so the edit can only be refused
    // because the file changed, not because nothing matched.
    ToolResult r = Edit("a ", "an ");
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(
        r.text.starts_with("error: " + project.Join("f.txt") + " changed since it was read"))
        << c.name << ": " << r.text;
    EXPECT_EQ(project.Read("f.txt"), c.want_content) << c.name;
  }
}

// edit_file of a 1 GB file held three times its size in memory.
TEST_F(EditFileTest, FileOverTheSizeLimitIsRefusedUnread) {
  int reads = 0;
  const std::string path = project.Join("f.txt");
  // Here the hook changes nothing and only counts, and it leaves out reads of other files.
  ctx->SetFS(std::make_shared<ChangedAfterReadFS>([&](const std::string& read) {
    if (read == path) ++reads;
  }));
  // The limit itself is still allowed: that file is read once and searched, while one byte more is
  // refused by its size, before any read.
  for (int64_t size : {kMaxEditFileSize, kMaxEditFileSize + 1}) {
    project.Write("f.txt", "");
    // The grown part reads as zero bytes, so "needle" cannot be found in it.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));  // sparse: no real bytes
    reads = 0;
    ToolResult r = Edit("needle", "pin");
    EXPECT_FALSE(r.err);
    if (size == kMaxEditFileSize) {
      EXPECT_EQ(r.text, "error: oldString not found in content");
      EXPECT_EQ(reads, 1);
    } else {
      EXPECT_EQ(r.text, "error: " + path + " is " + std::to_string(size) +
                            " bytes, more than edit_file changes (16 MiB); edit it another way, "
                            "such as with a shell command");
      EXPECT_EQ(reads, 0);
    }
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));
  }
}

class ListDirTest : public ToolTest {};

// Entries are sorted by name. A directory gets a slash, a link to a directory does not, and a name
// that an ignore rule matches is left out, so hidden.log is missing while .cursorignore itself is
// listed.
TEST_F(ListDirTest, ListsTheBasePathByDefault) {
  project.Write("b.txt", "");
  project.Write("a/x.txt", "");
  project.Write("hidden.log", "");
  project.Write(".cursorignore", "*.log\n");
  std::filesystem::create_directory_symlink(project.Join("a"), project.Join("link"));
  // No path, an empty path and "." all mean the project directory.
  for (json args : {json::object(), json{{"path", ""}}, json{{"path", "."}}}) {
    ToolResult r = Call(RunListDir, args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.text, ".cursorignore\na/\nb.txt\nlink");
  }
  // The first call had no path, and its line shows "." in that place.
  EXPECT_EQ(out.Events(KindToolCall)[0].Text, "Listing Directory .");
  EXPECT_EQ(out.Events(KindToolCall)[0].Name, "List Dir");
}

// An empty directory is an empty text and no error. The rule "secret/" covers the directory itself
// and not just what is in it.
TEST_F(ListDirTest, EmptyMissingAndRefusedDirectories) {
  std::filesystem::create_directory(project.Join("empty"));
  EXPECT_EQ(Call(RunListDir, {{"path", "empty"}}).text, "");
  EXPECT_EQ(Call(RunListDir, {{"path", "nope"}}).text,
            "error: open " + project.Join("nope") + ": no such file or directory");
  EXPECT_EQ(Call(RunListDir, {{"path", "/"}}).text, "error: path '/' is protected by jail");
  project.Write(".cursorignore", "secret/\n");
  project.Write("secret/k", "");
  EXPECT_EQ(Call(RunListDir, {{"path", "secret"}}).text,
            "error: path '" + project.Join("secret") + "' is protected by .cursorignore:secret/");
}

}  // namespace
}  // namespace mivo::tools

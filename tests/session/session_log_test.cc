// Saved sessions: what the log writes as a conversation grows, what reading it back gives,
// damaged files, and the listing of a project's sessions.
#include "session/session_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "session/saved_sessions.h"
#include "session/session_lock.h"
#include "support/scripted_reply.h"
#include "support/settings_from_env.h"
#include "support/temp_dir.h"

namespace mivo::session {
namespace {

using mivo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// One full exchange: request, call, result, answer. Tests pass growing prefixes of it, the way a
// conversation grows.
const Message kAsk{.Role = "user", .Content = "fix the login test"};
const Message kCall{.Role = "assistant",
                    .Content = "looking",
                    .ToolCalls = {mivo::testing::Call("read_file", {{"path", "a.go"}})}};
const Message kResult{.Role = "tool", .Content = "package a", .ToolName = "read_file"};
const Message kAnswer{.Role = "assistant", .Content = "done"};

// The id must match the one given to PathOf, since the log names its file after it.
SessionHeader Header(const std::string& id, const std::string& project) {
  return {.session_id = id,
          .project = project,
          .model = "m",
          .backend = "ollama",
          .started = "2026-12-16T19:00:00Z"};
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // getline also returns a last line that lacks its newline, so a torn line would be counted too.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TypeOf(const std::string& line) {
  // Throws on a line that is not JSON or has no "type", so it suits files that the log itself
  // wrote in full.
  return nlohmann::json::parse(line).at("type").get<std::string>();
}

class SessionLogTest : public ::testing::Test {
 protected:
  // Several levels below the temporary directory and not created here: the log has to make the
  // missing directories itself.
  std::string Dir() const { return dir.Join("state/mivo/sessions"); }
  std::string PathOf(const std::string& id) const { return Dir() + "/" + id + ".jsonl"; }

  TempDir dir;
};

TEST_F(SessionLogTest, RoundTripKeepsEveryMessageOneLineEach) {
  SessionLog log(Dir(), Header("s1", "/p"));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the write
  // succeeded. Each call is given the whole history, not just what is new.
  EXPECT_FALSE(log.Record({kAsk}));
  EXPECT_FALSE(log.Record({kAsk, kCall, kResult}));
  EXPECT_FALSE(log.Sync({kAsk, kCall, kResult, kAnswer}));

  std::vector<std::string> lines = Lines(PathOf("s1"));
  // One header and four messages make five lines. The three calls passed 1, 3 and 4 messages, 8
  // together, so just the new tail of each history was appended.
  ASSERT_THAT(lines, SizeIs(5));
  EXPECT_EQ(TypeOf(lines[0]), "session");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(TypeOf(lines[i]), "message");

  auto saved = ReadSession(PathOf("s1"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, (std::vector<Message>{kAsk, kCall, kResult, kAnswer}));
  EXPECT_EQ(saved->header.session_id, "s1");
  EXPECT_EQ(saved->header.project, "/p");
  EXPECT_EQ(saved->header.backend, "ollama");
  EXPECT_TRUE(saved->warnings.empty());
}

TEST_F(SessionLogTest, FileIsPrivateAndOnlyMadeWithTheFirstMessage) {
  SessionLog log(Dir(), Header("s1", "/p"));
  // An empty history is no reason to create a file, even for Sync.
  EXPECT_FALSE(log.Sync({}));
  struct stat st {};
  EXPECT_NE(::stat(PathOf("s1").c_str(), &st), 0);  // nothing to save yet

  EXPECT_FALSE(log.Record({kAsk}));
  ASSERT_EQ(::stat(PathOf("s1").c_str(), &st), 0);
  // The mask keeps the permission bits: reading and writing for the owner alone on the file, and
  // in the directory check below also the search bit that entering it needs.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SessionLogTest, CompactionIsSavedAsAReplaceRecordThatReadingFollows) {
  SessionLog log(Dir(), Header("s1", "/p"));
  ASSERT_FALSE(log.Record({kAsk, kCall, kResult}));
  // The new history is not an extension of the recorded one: its first message differs and it is
  // shorter, so appending a tail could not express it.
  const std::vector<Message> compacted = {
      {.Role = "user", .Content = "Prior conversation (summarized):\nread a.go"}, kResult};
  ASSERT_FALSE(log.Record(compacted));
  std::vector<Message> after = compacted;
  after.push_back(kAnswer);
  ASSERT_FALSE(log.Record(after));

  std::vector<std::string> lines = Lines(PathOf("s1"));
  // Header, three messages, the replace record and one more message make six, with the replace at
  // index 4. The answer after it is a plain message again, so growth is measured from the replaced
  // history.
  ASSERT_THAT(lines, SizeIs(6));
  EXPECT_EQ(TypeOf(lines[4]), "replace");
  EXPECT_EQ(TypeOf(lines[5]), "message");
  auto saved = ReadSession(PathOf("s1"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, after);
}

TEST_F(SessionLogTest, TornLastLineIsSkippedWithAWarningAndTheNextRecordStartsAFreshLine) {
  {
    // The block closes the log before the test appends to the same file by hand.
    SessionLog log(Dir(), Header("s1", "/p"));
    ASSERT_FALSE(log.Record({kAsk, kCall}));
  }
  // Power went while the tool result was written.
  std::ofstream(PathOf("s1"), std::ios::app) << R"({"type":"message","message":{"role":"to)";

  auto saved = ReadSession(PathOf("s1"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, (std::vector<Message>{kAsk, kCall}));
  ASSERT_THAT(saved->warnings, SizeIs(1));
  EXPECT_THAT(saved->warnings[0], HasSubstr("last line (line 4) was cut off"));

  auto log = SessionLog::Continue(PathOf("s1"), saved->history);
  // The log was told what the file already holds, so just kResult is new. It has to begin on a
  // fresh line, or it would be glued to the fragment and lost with it.
  ASSERT_FALSE(log->Sync({kAsk, kCall, kResult}));
  auto again = ReadSession(PathOf("s1"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->history, (std::vector<Message>{kAsk, kCall, kResult}));
  ASSERT_THAT(again->warnings, SizeIs(1));  // the torn line, now in the middle
  // The same fragment is now followed by a good line, so the warning changes from cut off to
  // damaged, while the message after it is read.
  EXPECT_THAT(again->warnings[0], HasSubstr("line 4 is damaged"));
}

TEST_F(SessionLogTest, BadLineInTheMiddleIsSkippedAndTheRestKept) {
  const std::string head = R"({"type":"session","session_id":"s"})"
                           "\n"
                           R"({"type":"message","message":{"role":"user","content":"a"}})"
                           "\n";
  const std::string tail = R"({"type":"message","message":{"role":"assistant","content":"b"}})"
                           "\n";
  // Five ways to be damaged: no JSON, no type, a message record without its message, a message of
  // the wrong type, and a replace record with a bad entry. The last must not wipe the history read
  // so far.
  for (const char* bad :
       {"not json at all", R"({"no":"type"})", R"({"type":"message"})",
        R"({"type":"message","message":"x"})", R"({"type":"replace","messages":[1]})"}) {
    TempDir d;
    auto saved = ReadSession(d.Write("s.jsonl", head + bad + "\n" + tail));
    ASSERT_TRUE(saved) << bad << ": " << saved.error().Text();
    EXPECT_THAT(saved->history, ElementsAre(Message{.Role = "user", .Content = "a"},
                                            Message{.Role = "assistant", .Content = "b"}))
        << bad;
    ASSERT_THAT(saved->warnings, SizeIs(1)) << bad;
    EXPECT_THAT(saved->warnings[0], HasSubstr("line 3 is damaged")) << bad;
  }
}

TEST_F(SessionLogTest, UnreadableOrForeignFilesAreErrors) {
  struct Case {
    std::string name;
    std::string content;  // none: the file is missing
    bool write;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "", false}, {"empty", "", true}, {"other json", "{\"a\":1}\n", true}}) {
    TempDir d;
    std::string path = c.write ? d.Write("s.jsonl", c.content) : d.Join("s.jsonl");
    // A file that cannot be opened, one without a line, and one whose first line is valid JSON but
    // no session header are refused outright, not read as an empty session with warnings.
    EXPECT_FALSE(ReadSession(path).has_value()) << c.name;
  }
}

TEST_F(SessionLogTest, AFullDiskWarnsOnceAndTheLogCatchesUpLater) {
  // On Linux a write to /dev/full fails as if the disk had no space left, so the log fails without
  // a disk being filled.
  auto full = SessionLog::Continue("/dev/full", {});
  Error first = full->Record({kAsk});
  EXPECT_THAT(first.Text(), HasSubstr("could not be saved"));
  EXPECT_FALSE(full->Record({kAsk, kAnswer}));  // still failing: no second warning
  // Sync does not repeat the warning either, although the device still takes no data.
  EXPECT_THAT(full->Sync({kAsk, kAnswer}).Text(), ::testing::IsEmpty());
}

TEST_F(SessionLogTest, AfterAFailedWriteTheWholeHistoryIsSavedAgain) {
  // The directory cannot be made while a file stands in its place; then the file goes away.
  std::string blocker = dir.Write("state", "not a directory");
  SessionLog log(Dir(), Header("s1", "/p"));
  // The first failure is returned and the second, on the next line, is not, so a run without a
  // writable directory is not flooded with warnings.
  EXPECT_TRUE(log.Record({kAsk}));
  EXPECT_FALSE(log.Record({kAsk, kCall}));
  // Removes the obstacle, and the next Sync can then create the directories and the file.
  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  ASSERT_FALSE(log.Sync({kAsk, kCall, kResult}));

  std::vector<std::string> lines = Lines(PathOf("s1"));
  // Two lines, not four: after a failure the log writes the full history as one replace record
  // behind the header, so messages from the failed calls are included without relying on what
  // reached the file.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(TypeOf(lines[0]), "session");
  EXPECT_EQ(TypeOf(lines[1]), "replace");
  auto saved = ReadSession(PathOf("s1"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->history, (std::vector<Message>{kAsk, kCall, kResult}));
}

TEST_F(SessionLogTest, ListingShowsThisProjectsSessionsLatestFirst) {
  for (auto [id, project, ask] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"aaa", "/p", "first\nrequest"},
           {"bbb", "/other", "elsewhere"},
           {"ccc", "/p", "second"}}) {
    // A new log in each pass, closed at the end of that pass. The second session belongs to
    // another project and must be missing from the list.
    SessionLog log(Dir(), Header(id, project));
    ASSERT_FALSE(log.Sync({{.Role = "user", .Content = ask}, kAnswer}));
    // The list is ordered by modification time, so the pause comes after each write to give the
    // next file a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct modification times
  }
  std::vector<SessionSummary> list = ListSessions(Dir(), "/p");
  ASSERT_THAT(list, SizeIs(2));
  // The files were written as aaa, bbb, ccc; without bbb and with the latest first, the order is
  // ccc, aaa.
  EXPECT_EQ(list[0].id, "ccc");
  EXPECT_EQ(list[1].id, "aaa");
  EXPECT_EQ(list[1].first_request, "first request");
  EXPECT_GT(list[1].size, 0);
  // At width 80 the request fits, at width 30 the line is shortened and marked with dots. The
  // newline in the request was already turned into a space, so a summary stays on one line.
  EXPECT_THAT(FormatSessionSummary(list[1], 80), HasSubstr("first request"));
  EXPECT_THAT(FormatSessionSummary(list[1], 30), HasSubstr("..."));
  EXPECT_TRUE(ListSessions(dir.Join("nowhere"), "/p").empty());
}

TEST_F(SessionLogTest, FindSessionRefusesIdsThatAreNotSessionNames) {
  SessionLog log(Dir(), Header("s1", "/p"));
  ASSERT_FALSE(log.Sync({kAsk}));
  // Joined to the sessions directory, the id "../secret" would lead to this file. It exists, so a
  // refusal has to come from checking the id and not from a missing file.
  dir.Write("state/mivo/secret.jsonl", "{\"type\":\"session\"}\n");
  EXPECT_TRUE(FindSession(Dir(), "s1").has_value());
  // An unknown id, a path out of the directory, an empty id and a roundabout path to the existing
  // s1 get the same answer, so the message does not tell them apart.
  for (const char* id : {"s2", "../secret", "", "s1/../s1"}) {
    auto found = FindSession(Dir(), id);
    ASSERT_FALSE(found.has_value()) << id;
    EXPECT_THAT(found.error().Text(), HasSubstr("no saved session with id")) << id;
  }
}

TEST(SessionsDirTest, FollowsXdgStateHomeElseHome) {
  using mivo::testing::SettingsFromEnv;
  auto dir = [](settings::Environment env) {
    // The environment is passed by value, so HOME can be added here without touching the caller's
    // map.
    env["HOME"] = "/home/u";
    return SessionsDir(SettingsFromEnv(env).paths);
  };
  EXPECT_EQ(dir({{"XDG_STATE_HOME", "/state"}}), "/state/mivo/sessions");
  // A relative XDG_STATE_HOME counts as unset and the default below HOME is used; otherwise the
  // place would depend on the working directory.
  EXPECT_EQ(dir({{"XDG_STATE_HOME", "relative"}}), "/home/u/.local/state/mivo/sessions");
  EXPECT_EQ(dir({}), "/home/u/.local/state/mivo/sessions");
}

}  // namespace
}  // namespace mivo::session

namespace mivo::session {
namespace {

// Two instances resumed one session and their messages interleaved in its file.
TEST_F(SessionLogTest, RegressionTwoInstancesWroteOneSessionFile) {
  // Held by pointer so that the test can end this instance at a chosen moment; the log keeps its
  // file locked for as long as it lives.
  auto first = std::make_unique<SessionLog>(Dir(), Header("s1", "/p"));
  ASSERT_FALSE(first->Record({kAsk}));

  auto second = FindAndLockSession(Dir(), "s1");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("is in use by another mivo"));

  first.reset();  // the first instance ended
  // Succeeds because the first log is gone. The result carries the history and the lock together,
  // so there is no gap between reading the file and holding it.
  auto resumed = FindAndLockSession(Dir(), "s1");
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->history, std::vector<Message>{kAsk});
  // Moving the lock into the log hands over its ownership, so it lasts as long as the log. Without
  // this, another instance could take the session while this one writes to it.
  auto log = SessionLog::Continue(resumed->path, resumed->history, std::move(resumed->held));
  // While the resumed log holds it, nobody else gets it.
  EXPECT_FALSE(FindAndLockSession(Dir(), "s1"));
  ASSERT_FALSE(log->Sync({kAsk, kAnswer}));
  EXPECT_EQ(ReadSession(PathOf("s1"))->history, (std::vector<Message>{kAsk, kAnswer}));
}

TEST_F(SessionLogTest, NewLogWhoseFileIsHeldElsewhereWarnsAndWritesNothing) {
  {
    // Creates the file and, at the end of the block, gives up its lock so that LockSessionFile can
    // take it below.
    SessionLog log(Dir(), Header("s1", "/p"));
    ASSERT_FALSE(log.Record({kAsk}));
  }
  auto held = LockSessionFile(PathOf("s1"));
  ASSERT_TRUE(held) << held.error().Text();
  // Constructing the log reports nothing; the conflict shows up as the warning from the first
  // Record.
  SessionLog other(Dir(), Header("s1", "/p"));
  Error warning = other.Record({kAnswer});
  EXPECT_THAT(warning.Text(), HasSubstr("is in use by another mivo"));
  // The history still holds just kAsk, which proves that the refused log did not append kAnswer.
  EXPECT_EQ(ReadSession(PathOf("s1"))->history, std::vector<Message>{kAsk});
}

TEST_F(SessionLogTest, LockRefusesALinkPlantedUnderTheSessionsName) {
  TempDir outside;
  std::string target = outside.Write("x.jsonl", "");
  // No log has run in this test, so the directory must be made before the link can be placed in
  // it.
  std::filesystem::create_directories(Dir());
  std::filesystem::create_symlink(target, PathOf("s2"));
  // The target exists and could be opened through the link, so the refusal is due to the link
  // itself.
  auto held = LockSessionFile(PathOf("s2"));
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Text(), HasSubstr("symbolic link"));
}

}  // namespace
}  // namespace mivo::session

namespace mivo::session {
namespace {

TEST_F(SessionLogTest, StateRecordsRestorePlanModeAndThePlan) {
  {
    // The block ends the log before the file is read, as if the session had been closed.
    SessionLog log(Dir(), Header("s1", "/p"));
    // Before the first message there is no file; the state waits for it.
    ASSERT_FALSE(log.RecordState({.plan_mode = true}));
    EXPECT_FALSE(std::filesystem::exists(PathOf("s1")));
    // The first message creates the file, and the waiting state is written before it: header,
    // state, message.
    ASSERT_FALSE(log.Record({kAsk}));
    ASSERT_FALSE(log.RecordState({.plan_mode = true}));  // unchanged: no line
    // Differs from the last state by its plan, so a second state line is added. The three state
    // calls thus leave two records.
    ASSERT_FALSE(log.RecordState({.plan_mode = true, .plan = "# Plan\n1. read\n"}));
  }
  std::vector<std::string> types;
  for (const std::string& line : Lines(PathOf("s1"))) types.push_back(TypeOf(line));
  EXPECT_EQ(types, (std::vector<std::string>{"session", "state", "message", "state"}));
  auto saved = ReadSession(PathOf("s1"));
  ASSERT_TRUE(saved) << saved.error().Text();
  // The later record wins, and state lines do not show up as messages in the history.
  EXPECT_EQ(saved->state, (SessionState{.plan_mode = true, .plan = "# Plan\n1. read\n"}));
  EXPECT_EQ(saved->history, std::vector<Message>{kAsk});
}

TEST_F(SessionLogTest, SessionWithoutStateRecordsHasPlanModeOff) {
  {
    SessionLog log(Dir(), Header("s1", "/p"));
    ASSERT_FALSE(log.Record({kAsk}));
  }
  // A file without state records reads as a default SessionState, so reading such a session does
  // not fail.
  EXPECT_EQ(ReadSession(PathOf("s1"))->state, SessionState{});
}

}  // namespace
}  // namespace mivo::session

// Headless runs read what they report from the events' typed fields: the JSON stream's keys and
// the result's statistics, never the display text of an event.
#include "cli/headless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/cancel.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/run_failure.h"
#include "core/sentinels.h"
#include "core/workflow.h"
#include "tui/file_text.h"

namespace mivo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tui::testing::FileText;

// Sends its events to the run's channel, and those of `nested` to a sub-agent's channel.
class ScriptedEventsWorkflow : public Workflow {
 public:
  std::vector<OutputEvent> events;
  std::vector<OutputEvent> nested;
  Error err;  // what the request fails with

  // Sends the main events first and the nested ones after them, so the order of the output is
  // fixed. The sub-agent's channel is closed before the run returns. An error, when set, takes the
  // place of the answer.
  RunOutcome Run(const std::shared_ptr<Context>&, const std::string&, OutputChannel& out,
                 const std::vector<Message>&) override {
    for (const OutputEvent& ev : events) out.Send(ev);
    auto sub = out.GetSubOutputChannel("explorer");
    for (const OutputEvent& ev : nested) sub->Send(ev);
    (void)sub->Close();
    if (err) return {.err = err};
    return {.answer = "the answer"};
  }
  std::expected<std::string, Error> Command(const std::shared_ptr<Context>&, const std::string&,
                                            OutputChannel&) override {
    return std::unexpected(ErrUnknownCommand);
  }
  std::expected<std::string, Error> AutoComplete(const std::shared_ptr<Context>&,
                                                 const std::string&, const std::string&) override {
    return std::unexpected(ErrUnknownCommand);
  }
  std::string GetStatus() override { return ""; }
};

// A file's whole content, from its start.
OutputEvent UsageLine(std::string text, TurnUsage usage) {
  // Text and usage come in separately so that a test can make them disagree.
  return {.Kind = KindDebug, .Text = std::move(text), .Usage = usage};
}

OutputEvent ToolCallEvent() {
  return {.Kind = KindToolCall,
          .Text = "Executing ls",
          .Name = "BASH",
          .Call = ToolCallRef{.id = "0", .tool = "run_command", .arguments = {{"command", "ls"}}}};
}

// The status marks the end of a call. A KindToolResult event without one stands for output of the
// tool in these tests. The id and tool match those of ToolCallEvent, so the two read as one call.
// No text is set; a test that needs some adds it.
OutputEvent ClosingRecord(ToolStatus status) {
  return {.Kind = KindToolResult,
          .Name = "BASH",
          .Call = ToolCallRef{.id = "0", .tool = "run_command", .status = status}};
}

class HeadlessTest : public ::testing::Test {
 protected:
  // Closes the files the members hold at the end. A test that replaces one closes the old file
  // first, so each is closed exactly once.
  ~HeadlessTest() override {
    std::fclose(out_);
    std::fclose(err_);
  }

  // Runs the workflow headless; the lines of standard output.
  std::vector<std::string> Run(HeadlessFormat format) {
    // Set on each run, since a test may have put a new file in out_ or err_. Nothing here clears
    // the files between runs, so a test that runs several times opens a new one for the stream it
    // checks.
    options_.format = format;
    options_.out = out_;
    options_.err = err_;
    status_ = RunHeadless("request", NewContext(CancelCtx(), "/p"), workflow_, options_);
    std::istringstream in(FileText(out_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The JSON objects of a run, its first ("Start") left out.
  std::vector<nlohmann::json> RunJSON() {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Run(HeadlessFormat::kJSON)) {
      // With exceptions off, a line that is not JSON gives a discarded value, and the test fails
      // with the line shown.
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      objects.push_back(j);
    }
    EXPECT_FALSE(objects.empty());
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned;
    // front() on an empty vector would be undefined.
    if (objects.empty()) return objects;
    EXPECT_EQ(objects.front()["kind"], "Start");
    // With Start gone, index 0 is the first event's line and the last element is the Result.
    objects.erase(objects.begin());
    return objects;
  }

  HeadlessOptions options_;
  std::shared_ptr<ScriptedEventsWorkflow> workflow_ = std::make_shared<ScriptedEventsWorkflow>();
  FILE* out_ = std::tmpfile();
  FILE* err_ = std::tmpfile();
  int status_ = -1;
};

TEST_F(HeadlessTest, MisleadingStatisticsTextDoesNotChangeTheStats) {
  workflow_->events = {
      // Reads like a statistics line but carries no usage: it counts for nothing.
      {.Kind = KindDebug, .Text = "ai stats: prompt=999 tok, completion=999 tok, total=999 tok"},
      // The text says one thing, the usage another: the usage counts.
      UsageLine(
          "ai stats: prompt=1 tok, completion=1 tok",
          {.prompt_tokens = 100, .completion_tokens = 7, .total_tokens = 107, .model_turn = 1}),
  };
  // The total of 60 is not 50 + 3, so the sum shows that totals are added up as reported.
  // model_turn is 1 both here and in the main agent's line, yet both count, which gives 2 turns.
  workflow_->nested = {UsageLine(
      "nothing to read here",
      {.prompt_tokens = 50, .completion_tokens = 3, .total_tokens = 60, .model_turn = 1})};
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(status_, kExitSuccess);
  ASSERT_FALSE(lines.empty());
  const nlohmann::json& result = lines.back();
  ASSERT_EQ(result["kind"], "Result");
  EXPECT_EQ(result["stats"], (nlohmann::json{{"prompt_tokens", 150},
                                             {"completion_tokens", 10},
                                             {"total_tokens", 107 + 60},
                                             {"model_turns", 2}}));
}

// Rates are total tokens over total time, not a mean of the rates per turn. Prefill runs at 2000
// and then about 667 tokens a second, whose mean would be 1333, while 2000 tokens over 0.5 + 1.5 s
// give 1000. Generation has 50 + 30 tokens over 2 + 1 s, which is 26.666... and is rounded to two
// decimals.
TEST_F(HeadlessTest, TheResultShowsThroughputWhereTheServerReportedIt) {
  workflow_->events = {
      UsageLine("ai stats: two turns", {.prompt_tokens = 1000,
                                        .completion_tokens = 50,
                                        .total_tokens = 1050,
                                        .model_turn = 1,
                                        .prefill_tokens = 1000,
                                        .prefill_ns = 500'000'000,
                                        .generation_tokens = 50,
                                        .generation_ns = 2'000'000'000,
                                        .load_ns = 3'250'000'000}),
      UsageLine("ai stats", {.prompt_tokens = 1000,
                             .completion_tokens = 30,
                             .total_tokens = 1030,
                             .model_turn = 2,
                             .prefill_tokens = 1000,
                             .prefill_ns = 1'500'000'000,
                             .generation_tokens = 30,
                             .generation_ns = 1'000'000'000}),
  };
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(status_, kExitSuccess);
  const nlohmann::json& stats = lines.back()["stats"];
  EXPECT_EQ(stats["prefill_tokens_per_second"], 1000.0);    // 2000 tokens in 2 s
  EXPECT_EQ(stats["generation_tokens_per_second"], 26.67);  // 80 tokens in 3 s
  // The first turn's 3250000000 ns in milliseconds; the second turn sets no load time.
  EXPECT_EQ(stats["load_duration_ms"], 3250);
}

TEST_F(HeadlessTest, JSONLinesCarryTheTypedFieldsBesideTheirKeys) {
  workflow_->events = {
      ToolCallEvent(),
      {.Kind = KindToolResult,
       .Text = "a.txt",
       .Call = ToolCallRef{.id = "0", .tool = "run_command"}},
      ClosingRecord(ToolStatus::kDenied),
      UsageLine("ai stats: ...", {.prompt_tokens = 12,
                                  .completion_tokens = 3,
                                  .cached_prompt_tokens = 4,
                                  .model_turn = 2}),
  };
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(lines.size(), 5u);
  for (nlohmann::json& j : lines) {
    EXPECT_TRUE(j.contains("time")) << j;
    // The time differs from run to run, so it is checked for presence and removed before whole
    // objects are compared.
    j.erase("time");
  }
  EXPECT_EQ(lines[0], (nlohmann::json{{"kind", "ToolCall"},
                                      {"text", "Executing ls"},
                                      {"tool", "BASH"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"},
                                      {"arguments", {{"command", "ls"}}}}));
  // The event has no Name, arguments or status, and the keys for them are absent rather than
  // empty.
  EXPECT_EQ(lines[1], (nlohmann::json{{"kind", "ToolResult"},
                                      {"text", "a.txt"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"}}));
  // A closing record is written with its status and is_error, and with text and arguments even
  // when they are empty. The call with id "0" was announced above, so the denial adds no ToolCall
  // line of its own.
  EXPECT_EQ(lines[2], (nlohmann::json{{"kind", "ToolResult"},
                                      {"text", ""},
                                      {"tool", "BASH"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"},
                                      {"arguments", nlohmann::json::object()},
                                      {"status", "denied"},
                                      {"is_error", true}}));
  // total_tokens was left unset and comes out as 0; it is not worked out as 12 + 3.
  EXPECT_EQ(lines[3], (nlohmann::json{{"kind", "Debug"},
                                      {"text", "ai stats: ..."},
                                      {"usage",
                                       {{"prompt_tokens", 12},
                                        {"completion_tokens", 3},
                                        {"total_tokens", 0},
                                        {"cached_prompt_tokens", 4},
                                        {"model_turn", 2}}}}));
  EXPECT_EQ(lines[4]["kind"], "Result");
}

// A tool call the model is still writing is news for a status line only: the JSON stream shows
// the call once, when it is complete.
TEST_F(HeadlessTest, DraftsOfToolCallsAreNotWritten) {
  // Drafts set only DraftingTool. Neither the main agent's two nor the sub-agent's one may leave a
  // line, so the finished call and the Result are all that remains.
  workflow_->events = {{.DraftingTool = "run_command"}, {.DraftingTool = ""}, ToolCallEvent()};
  workflow_->nested = {{.DraftingTool = "write_file"}};
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "ToolCall");
  EXPECT_EQ(lines[1]["kind"], "Result");
}

TEST_F(HeadlessTest, StatusOfEveryEndingIsNamed) {
  workflow_->events = {ToolCallEvent(), ClosingRecord(ToolStatus::kOk),
                       ToolCallEvent(), ClosingRecord(ToolStatus::kError),
                       ToolCallEvent(), ClosingRecord(ToolStatus::kDenied)};
  std::vector<nlohmann::json> lines = RunJSON();
  // Three calls, three closing records and the Result. The records sit at the odd indexes 1, 3 and
  // 5.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1]["status"], "ok");
  // is_error is false for ok alone; a denied call counts as an error too.
  EXPECT_EQ(lines[1]["is_error"], false);
  EXPECT_EQ(lines[3]["status"], "error");
  EXPECT_EQ(lines[3]["is_error"], true);
  EXPECT_EQ(lines[5]["status"], "denied");
  EXPECT_EQ(lines[5]["is_error"], true);
}

TEST_F(HeadlessTest, FirstEventNamesTheSessionModelBackendAndServers) {
  options_.start = {
      .session_id = "s-1",
      .model = "qwen",
      .backend = "ollama",
      .mcp_servers = {{.name = "docs", .state = "ready"}, {.name = "broken", .state = "failed"}}};
  // Uses Run and not RunJSON, which drops the Start object this test is about.
  std::vector<std::string> lines = Run(HeadlessFormat::kJSON);
  ASSERT_FALSE(lines.empty());
  nlohmann::json first = nlohmann::json::parse(lines[0]);
  first.erase("time");
  EXPECT_EQ(first, (nlohmann::json{{"kind", "Start"},
                                   {"session_id", "s-1"},
                                   {"model", "qwen"},
                                   {"backend", "ollama"},
                                   {"mcp_servers",
                                    {{{"name", "docs"}, {"state", "ready"}},
                                     {{"name", "broken"}, {"state", "failed"}}}}}));
}

// A call the permission gate refused never announced itself, so a program following the stream
// saw a result for a call it had never been told of.
TEST_F(HeadlessTest, RegressionRefusedCallHadNoToolCallEvent) {
  OutputEvent refused = ClosingRecord(ToolStatus::kDenied);
  refused.Text = "error: tool 'run_command' execution denied by user";
  refused.Call->arguments = {{"command", "rm -rf build"}};
  // One event goes in and three lines come out: a ToolCall made from the refused record, its
  // ToolResult and the Result. The arguments put into the record are the source for both the
  // ToolCall line and permission_denials.
  workflow_->events = {refused};
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kind"], "ToolCall");
  EXPECT_EQ(lines[0]["tool_call_id"], "0");
  EXPECT_EQ(lines[0]["tool_name"], "run_command");
  EXPECT_EQ(lines[0]["arguments"], nlohmann::json({{"command", "rm -rf build"}}));
  // The status belongs to the result line; on the call it would read as if the call had ended
  // before it began.
  EXPECT_FALSE(lines[0].contains("status"));
  EXPECT_EQ(lines[1]["kind"], "ToolResult");
  EXPECT_EQ(lines[1]["is_error"], true);
  EXPECT_EQ(lines[1]["text"], "error: tool 'run_command' execution denied by user");
  EXPECT_EQ(lines[2]["permission_denials"],
            nlohmann::json::array(
                {{{"tool_name", "run_command"}, {"arguments", {{"command", "rm -rf build"}}}}}));
}

// Failures of the model server are told apart by their text: the same wrapper gives
// context_overflow for "exceeds the context window" or "context_length_exceeded", and model_server
// for "model overloaded". The permission case carries ErrPermission inside a longer message and is
// still recognised. An error that fits no other category ends up as "error".
TEST_F(HeadlessTest, ResultNamesWhyTheRunFailed) {
  struct Case {
    Error err;
    std::string category;
  } cases[] = {
      {MarkFailure(Error::New("the coordinator stopped after 1 passes"), ErrMaxPasses),
       "max_passes"},
      {ModelServerFailure(Error::New("ollama API: 400: input exceeds the context window")),
       "context_overflow"},
      {ModelServerFailure(Error::New("openai: 400 context_length_exceeded")), "context_overflow"},
      {ModelServerFailure(Error::New("ollama API: 500: model overloaded")), "model_server"},
      {Errorf("open notes.txt: {}", ErrPermission), "permission"},
      {Error::New("something else"), "error"},
  };
  for (const Case& c : cases) {
    workflow_->err = c.err;
    // A new file for each case, so that the lines read back belong to this run alone.
    std::fclose(out_);
    out_ = std::tmpfile();
    std::vector<nlohmann::json> lines = RunJSON();
    ASSERT_FALSE(lines.empty()) << c.category;
    EXPECT_EQ(status_, kExitFailed);
    EXPECT_EQ(lines.back()["error_category"], c.category) << c.err.Text();
    EXPECT_EQ(lines.back()["error"], c.err.Text());
  }
}

TEST_F(HeadlessTest, TextModeWritesDebugLinesOnlyWhenAsked) {
  for (bool debug : {false, true}) {
    std::fclose(err_);
    err_ = std::tmpfile();
    options_.debug = debug;
    options_.notes = {"standard input sent nothing"};
    workflow_->events = {{.Kind = KindDebug, .Text = "Running coordinator"}};
    Run(HeadlessFormat::kText);
    if (debug) {
      // Notes come out ahead of the run's events and under the same "debug: " prefix.
      EXPECT_EQ(FileText(err_), "debug: standard input sent nothing\ndebug: Running coordinator\n");
    } else {
      EXPECT_EQ(FileText(err_), "");
    }
  }
}

TEST_F(HeadlessTest, StartFailureEndsWithAResultInJSONModeOnly) {
  for (HeadlessFormat format : {HeadlessFormat::kText, HeadlessFormat::kJSON}) {
    std::fclose(out_);
    std::fclose(err_);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    HeadlessOptions options{.format = format, .out = out_, .err = err_};
    // The exit status passed in is also what comes back, so a caller can return the value of the
    // call directly.
    EXPECT_EQ(ReportStartFailure(options, "mivo: no request", "usage", kExitUsage), kExitUsage);
    // Both formats write the message to standard error; JSON adds the Result on standard output.
    EXPECT_EQ(FileText(err_), "mivo: no request\n");
    if (format == HeadlessFormat::kText) {
      EXPECT_EQ(FileText(out_), "");
      continue;
    }
    // Parsing the whole file works only if it holds a single JSON value, so no Start line comes
    // before this Result.
    nlohmann::json result = nlohmann::json::parse(FileText(out_));
    EXPECT_EQ(result["kind"], "Result");
    // The "mivo: " at the front of the message is left out here, though standard error shows it.
    EXPECT_EQ(result["error"], "no request");
    EXPECT_EQ(result["error_category"], "usage");
    EXPECT_EQ(result["exit_status"], kExitUsage);
  }
}

TEST_F(HeadlessTest, PlainRunShowsTheToolsOwnLinesAndNotTheClosingRecords) {
  workflow_->events = {ToolCallEvent(),
                       {.Kind = KindToolResult,
                        .Text = "a.txt",
                        .Call = ToolCallRef{.id = "0", .tool = "run_command"}},
                       ClosingRecord(ToolStatus::kOk)};
  Run(HeadlessFormat::kText);
  ASSERT_EQ(status_, kExitSuccess);
  // The tool's output is indented by two spaces below its call. The closing record has no text in
  // this test and adds no line, not even a blank one.
  EXPECT_EQ(FileText(err_), "BASH: Executing ls\n  a.txt\n");
}

}  // namespace
}  // namespace mivo::cli

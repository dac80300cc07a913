// Headless runs read what they report from the events' typed fields: the JSON stream's keys and
// the result's statistics, never the display text of an event.
#include "cli/headless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/context.h"
#include "core/output.h"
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

  RunOutcome Run(const std::shared_ptr<Context>&, const std::string&, OutputChannel& out,
                 const std::vector<Message>&) override {
    for (const OutputEvent& ev : events) out.Send(ev);
    auto sub = out.GetSubOutputChannel("explorer");
    for (const OutputEvent& ev : nested) sub->Send(ev);
    (void)sub->Close();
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
  return {.Kind = KindDebug, .Text = std::move(text), .Usage = usage};
}

OutputEvent ToolCallEvent() {
  return {.Kind = KindToolCall,
          .Text = "Executing ls",
          .Name = "BASH",
          .Call = ToolCallRef{.id = "0", .tool = "run_command", .arguments = {{"command", "ls"}}}};
}

OutputEvent ClosingRecord(ToolStatus status) {
  return {.Kind = KindToolResult,
          .Name = "BASH",
          .Call = ToolCallRef{.id = "0", .tool = "run_command", .status = status}};
}

class HeadlessTest : public ::testing::Test {
 protected:
  ~HeadlessTest() override {
    std::fclose(out_);
    std::fclose(err_);
  }

  // Runs the workflow headless; the lines of standard output.
  std::vector<std::string> Run(HeadlessFormat format) {
    HeadlessOptions options{.format = format, .out = out_, .err = err_};
    status_ = RunHeadless("request", NewContext(CancelCtx(), "/p"), workflow_, options);
    std::istringstream in(FileText(out_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<nlohmann::json> RunJSON() {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Run(HeadlessFormat::kJSON)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      objects.push_back(j);
    }
    return objects;
  }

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
    j.erase("time");
  }
  EXPECT_EQ(lines[0], (nlohmann::json{{"kind", "ToolCall"},
                                      {"text", "Executing ls"},
                                      {"tool", "BASH"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"},
                                      {"arguments", {{"command", "ls"}}}}));
  EXPECT_EQ(lines[1], (nlohmann::json{{"kind", "ToolResult"},
                                      {"text", "a.txt"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"}}));
  EXPECT_EQ(lines[2], (nlohmann::json{{"kind", "ToolResult"},
                                      {"text", ""},
                                      {"tool", "BASH"},
                                      {"tool_call_id", "0"},
                                      {"tool_name", "run_command"},
                                      {"status", "denied"}}));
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

TEST_F(HeadlessTest, StatusOfEveryEndingIsNamed) {
  workflow_->events = {ClosingRecord(ToolStatus::kOk), ClosingRecord(ToolStatus::kError),
                       ClosingRecord(ToolStatus::kDenied)};
  std::vector<nlohmann::json> lines = RunJSON();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[1]["status"], "error");
  EXPECT_EQ(lines[2]["status"], "denied");
}

TEST_F(HeadlessTest, PlainRunShowsTheToolsOwnLinesAndNotTheClosingRecords) {
  workflow_->events = {ToolCallEvent(),
                       {.Kind = KindToolResult,
                        .Text = "a.txt",
                        .Call = ToolCallRef{.id = "0", .tool = "run_command"}},
                       ClosingRecord(ToolStatus::kOk)};
  Run(HeadlessFormat::kText);
  ASSERT_EQ(status_, kExitSuccess);
  EXPECT_EQ(FileText(err_), "BASH: Executing ls\n  a.txt\n");
}

}  // namespace
}  // namespace mivo::cli

/*
 * Checks which output events a resumed session shows for its stored messages. Each test builds a
 * history, hands it to ShowConversation with the tool definitions and a recording output, and
 * compares the recorded events in order. A call is shown through its tool's Announce function if
 * there is one, otherwise by name and raw arguments. Results are mostly silent: here just command
 * output and the reply to a question appear.
 */
#include "session/resumed_transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_output.h"

namespace mivo::session {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Builds a call as it is read from a saved session: a name and its arguments, with nothing that
// ties it to a definition. The tool is looked up by this name, so it must equal the definition's
// name to be announced.
ToolCall StoredCall(std::string tool, nlohmann::json args) {
  ToolCall call;
  call.Function.Name = std::move(tool);
  call.Function.Arguments = std::move(args);
  return call;
}

Message CallsOf(std::vector<ToolCall> calls) {
  return {.Role = "assistant", .ToolCalls = std::move(calls)};
}

Message ResultOf(std::string tool, std::string text) {
  return {.Role = "tool", .Content = std::move(text), .ToolName = std::move(tool)};
}

// A tool whose call line says what it writes, as a file tool's does.
ToolDef AnnouncingWriter() {
  ToolDef def(ToolEffect::kWritesFiles, {.Name = "write_file"});
  // The at call throws if the key is missing, so stored calls to this tool need a "path".
  def.Announce = [](const nlohmann::json& args) {
    return OutputEvent{.Kind = KindToolCall,
                       .Text = "Writing file " + args.at("path").get<std::string>(),
                       .Name = "Write"};
  };
  return def;
}

// Matches three fields and ignores the rest of the event, so Call, Answered, Reply and Answer have
// to be checked on their own.
auto Shown(OutputKind kind, std::string name, std::string text) {
  return ::testing::AllOf(Field(&OutputEvent::Kind, kind), Field(&OutputEvent::Name, name),
                          Field(&OutputEvent::Text, text));
}

TEST(ResumedTranscriptTest, RegressionResumedSessionShowedRawCallArguments) {
  std::vector<Message> history = {
      {.Role = "user", .Content = "make new.txt"},
      CallsOf({StoredCall("write_file", {{"path", "new.txt"}, {"content", "hi"}})}),
      ResultOf("write_file", "ok"),
      {.Role = "assistant", .Content = "Done."},
  };
  mivo::testing::RecordingOutput out;
  ShowConversation(history, {AnnouncingWriter()}, out);
  // Four messages give three events: the result "ok" is not shown, and neither is the file content
  // "hi" from the arguments.
  EXPECT_THAT(out.Events(), ElementsAre(Shown(KindUserInput, "", "make new.txt"),
                                        Shown(KindToolCall, "Write", "Writing file new.txt"),
                                        Shown(KindAssistantOutput, "", "Done.")));
}

TEST(ResumedTranscriptTest, ToolWithoutCallLineShowsItsNameAndArguments) {
  std::vector<Message> history = {CallsOf({StoredCall("srv__lookup", {{"id", 7}})}),
                                  ResultOf("srv__lookup", "found")};
  mivo::testing::RecordingOutput out;
  ShowConversation(history, {AnnouncingWriter()}, out);
  // No definition has the name srv__lookup, so the stored name and the compact JSON of the
  // arguments stand in for a call line. The result "found" stays hidden.
  EXPECT_THAT(out.Events(), ElementsAre(Shown(KindToolCall, "srv__lookup", R"({"id":7})")));
}

TEST(ResumedTranscriptTest, CommandOutputGoesUnderItsOwnCall) {
  ToolDef shell(ToolEffect::kRunsCommands, {.Name = "run_command"});
  shell.Announce = [](const nlohmann::json& args) {
    return OutputEvent{.Kind = KindToolCall,
                       .Text = "Executing " + args.at("command").get<std::string>(),
                       .Name = "BASH"};
  };
  // Both calls sit in one message and the results follow it, so output shown in stored order would
  // land below the second call.
  std::vector<Message> history = {
      CallsOf({StoredCall("run_command", {{"command", "ls"}}),
               StoredCall("write_file", {{"path", "b"}, {"content", ""}})}),
      ResultOf("run_command", "a.txt\n"), ResultOf("write_file", "ok")};
  mivo::testing::RecordingOutput out;
  ShowConversation(history, {shell, AnnouncingWriter()}, out);
  std::vector<OutputEvent> events = out.Events();
  // An assertion, not an expectation, because events[1] is read next.
  ASSERT_THAT(events, ElementsAre(Shown(KindToolCall, "BASH", "Executing ls"),
                                  Shown(KindToolResult, "", "a.txt\n"),
                                  Shown(KindToolCall, "Write", "Writing file b")));
  ASSERT_TRUE(events[1].Call.has_value());
  EXPECT_EQ(events[1].Call->tool, "run_command");  // what folds it under the call
}

TEST(ResumedTranscriptTest, ModelsQuestionShowsAnsweredWithTheReply) {
  std::vector<Message> history = {CallsOf({StoredCall("ask_question", {{"question", "Tabs?"}})}),
                                  ResultOf("ask_question", "spaces")};
  mivo::testing::RecordingOutput out;
  ShowConversation(history, {}, out);
  std::vector<OutputEvent> events = out.Events();
  // The stored result is shown as user input, not as tool output, since for this tool it holds
  // what the user typed.
  ASSERT_THAT(events,
              ElementsAre(Shown(KindQuestion, "", "Tabs?"), Shown(KindUserInput, "", "spaces")));
  EXPECT_TRUE(events[0].Answered);
  EXPECT_EQ(events[0].Reply, "spaces");
  EXPECT_EQ(events[0].Answer, nullptr);  // nothing waits on it: the screen must not ask it
}

TEST(ResumedTranscriptTest, SystemMessagesAndToolResultsAloneShowNothing) {
  std::vector<Message> history = {{.Role = "system", .Content = "rules"},
                                  ResultOf("read_file", "text")};
  mivo::testing::RecordingOutput out;
  // The result has no call before it and the tool list is empty, yet nothing is shown, not even a
  // placeholder.
  ShowConversation(history, {}, out);
  EXPECT_THAT(out.Events(), IsEmpty());
}

}  // namespace
}  // namespace mivo::session

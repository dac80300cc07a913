// Two turns with each backend against its recorded replies: the model asks for a tool, gets the
// result, and answers. The second request must carry the first turn exactly as the server expects
// it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"
#include "conformance_backends.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

// Runs a two-turn tool conversation for each combination of backend, recorded tool turn and way of
// cutting the reply. The first reply becomes a message, which goes back into the conversation with
// the tool's result, and the whole is sent again. This text is that result, so it is part of the
// expected second request and has to agree with the fixtures.
constexpr const char* kMainGo = "package main\n\nfunc main() { println(\"hello\") }\n";

// Takes off at most one newline, so "{}\n" becomes "{}" and "a\n\n" keeps one. The check for empty
// comes first because back() on an empty string is undefined.
std::string WithoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(RoundTripTest, ToolCallResultAndAnswer) {
  ToolDef read_file(ToolEffect::kReadOnly,
                    {"read_file", "Reads a file.",
                     JSONSchema{"object", {"path"}, {{"path", {"string", "File to read"}}}}});
  for (const BackendKind& kind : BackendKinds()) {
    for (const std::string& tool_turn : kind.tool_turns) {
      for (const Cut& cut : Cuts()) {
        SCOPED_TRACE(tool_turn + ", " + cut.name);
        FakeHttpServer server;
        ServeReplies(server, kind.path,
                     {{200, Fixture(tool_turn)}, {200, Fixture(kind.answer_turn)}}, cut,
                     kind.content_type);
        auto backend = kind.make(server.URL(), kind.model);
        std::vector<Message> conversation = {{"system", "You are a coding agent.", {}, ""},
                                             {"user", "What does main.go do?", {}, ""}};

        auto first = backend->ChatStream(CancelCtx(), conversation, {read_file}, true, nullptr);
        ASSERT_TRUE(first.has_value()) << first.error().Text();
        EXPECT_EQ(Calls(first->message), (CallList{{"read_file", {{"path", "main.go"}}}}));
        // The message goes back just as the backend returned it, and ahead of the tool result,
        // which answers the call it holds.
        conversation.push_back(first->message);
        conversation.push_back({"tool", kMainGo, {}, "read_file"});

        auto second = backend->ChatStream(CancelCtx(), conversation, {read_file}, true, nullptr);
        ASSERT_TRUE(second.has_value()) << second.error().Text();
        EXPECT_EQ(second->message.Content, "It prints hello.");
        EXPECT_TRUE(second->message.ToolCalls.empty());

        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        // One fixture per backend serves all its tool turns and cuts, so they must all lead to the
        // same bytes, key order and spacing included.
        EXPECT_EQ(requests[1].body,
                  WithoutFinalNewline(Fixture(std::string(kind.name) + "_second_request.json")));
      }
    }
  }
}

}  // namespace
}  // namespace mivo::ai

// What MCP servers offer beside tools, in the coding workflow: their prompts as slash commands
// and their resources attached to a request with @server:uri. The reference "everything" server
// offers both (args-prompt with a required city and an optional state; demo:// resources).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coding/mcp_tools.h"
#include "mcp/fixtures.h"
#include "mcp/manager.h"
#include "support/recording_output.h"
#include "support/scripted_backend.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;
using mivo::testing::ScriptedBackend;
using ::testing::HasSubstr;

// Connects a workflow to one real MCP server and puts a scripted model behind it, so a test can
// compare what the server supplied with what the model was sent.
class McpPromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mcp::ServerConfigs configs;
    // The name given here is the one that appears in the /mcp__everything__ commands and the
    // @everything: references.
    configs.servers.push_back(
        mcp::StdioConfig("everything", mivo::testing::EverythingServerCommand()));
    manager = std::make_shared<mcp::Manager>(std::move(configs));
    // Reads backend at call time, so a test may replace it through Replies after SetUp.
    wf = std::make_unique<MivoAgentWorkflow>([this](const std::string&) {
      return std::expected<std::shared_ptr<ai::Backend>, Error>(backend);
    });
    wf->SetMcp(manager);
    // The tests call Command and the completion methods directly, so the wait for the server's
    // start is done here, under a bounded context.
    manager->WaitWhileStarting(mcp::Bounded());
  }

  // What the model was asked last.
  std::string LastUserMessage() {
    // Searches backwards through the latest request, since its last message need not be the
    // user's. With no request, or no user message in it, the result is empty.
    auto requests = backend->requests();
    if (requests.empty()) return "";
    for (auto it = requests.back().messages.rbegin(); it != requests.back().messages.rend(); ++it) {
      if (it->Role == "user") return it->Content;
    }
    return "";
  }

  // Each test that makes a request gives the model's reply.
  void Replies(int n) {
    // Makes n equal replies, one for each model call that the test expects.
    backend = std::make_shared<ScriptedBackend>(
        std::vector<mivo::testing::ScriptedReply>(n, {.content = "done"}));
  }

  // Starts as a backend without replies instead of null, so tests that never call Replies still
  // have a valid object.
  std::shared_ptr<ScriptedBackend> backend =
      std::make_shared<ScriptedBackend>(std::vector<mivo::testing::ScriptedReply>{});
  std::shared_ptr<mcp::Manager> manager;
  std::unique_ptr<MivoAgentWorkflow> wf;
  std::shared_ptr<Context> ctx = NewContext(mcp::Bounded(), "/");
};

TEST_F(McpPromptsTest, PromptCommandRunsThePromptAsARequest) {
  Replies(1);
  RecordingOutput out;
  // Mixes both ways to pass an argument: Paris fills city by position and state=Texas is matched
  // by name.
  auto reply = wf->Command(ctx, "/mcp__everything__args-prompt Paris state=Texas", out);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(LastUserMessage(), "What's weather in Paris, Texas?");
  // The user input event carries the expanded prompt, not the slash command that was typed.
  auto inputs = out.Events(KindUserInput);
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs[0].Text, "What's weather in Paris, Texas?");
}

TEST_F(McpPromptsTest, McpListsThePromptCommands) {
  RecordingOutput out;
  EXPECT_THAT(*wf->Command(ctx, "/mcp", out),
              HasSubstr("prompts: `/mcp__everything__simple-prompt`, "
                        "`/mcp__everything__args-prompt`"));
}

TEST_F(McpPromptsTest, PromptCommandsAreCompleted) {
  // The prefix "ar" is enough to single out args-prompt, and the whole command comes back, not
  // just the missing part.
  EXPECT_EQ(*wf->AutoComplete(ctx, "/mcp__everything__ar", ""), "/mcp__everything__args-prompt");
  std::vector<std::string> all = wf->CompletionCandidates(ctx, "/mcp__");
  EXPECT_THAT(all, ::testing::Contains("/mcp__everything__simple-prompt"));
  EXPECT_THAT(all, ::testing::Contains("/mcp__everything__resource-prompt"));
}

TEST_F(McpPromptsTest, PromptCommandWithoutItsRequiredArgumentShowsUsage) {
  Replies(1);
  RecordingOutput out;
  // Usage is an ordinary reply, not an error. The required city stands bare and the optional state
  // is in brackets. No model call is made, so the single scripted reply is left for the Lyon
  // command.
  EXPECT_EQ(*wf->Command(ctx, "/mcp__everything__args-prompt", out),
            "Usage: /mcp__everything__args-prompt city [state]\n");
  // The last argument takes the rest of the line.
  ASSERT_TRUE(wf->Command(ctx, "/mcp__everything__args-prompt Lyon Rhone Alpes", out).has_value());
  // Lyon goes to city and the remaining words, "Rhone Alpes", together to state.
  EXPECT_EQ(LastUserMessage(), "What's weather in Lyon, Rhone Alpes?");
  // Unlike a missing argument, an unknown prompt is an error.
  EXPECT_FALSE(wf->Command(ctx, "/mcp__everything__no-such-prompt", out).has_value());
}

TEST_F(McpPromptsTest, ResourceNamedWithAtServerColonUriIsAttached) {
  Replies(1);
  RecordingOutput out;
  RunOutcome r = wf->Run(
      ctx, "summarise @everything:demo://resource/dynamic/text/1 and @nosuch:x @everything:bad://y",
      out);
  // A resource that cannot be read does not fail the request; the rest is still sent.
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string sent = LastUserMessage();
  // The reference stays in the user's text, and the content is appended after it.
  EXPECT_TRUE(sent.starts_with("summarise @everything:demo://resource/dynamic/text/1 and")) << sent;
  EXPECT_THAT(sent, HasSubstr("\n\n<resource server=\"everything\" "
                              "uri=\"demo://resource/dynamic/text/1\">\nResource 1: This is a "
                              "plaintext resource"));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("uri=\"bad://y\"")));
  auto errors = out.Events(KindError);
  // Exactly one error, so the unknown server name was passed over silently.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].Text.starts_with("@everything:bad://y: ")) << errors[0].Text;
}

}  // namespace
}  // namespace mivo::coding

// The command table: which command a line names, what completion and help offer in each mode,
// that every outcome reaches the user once, and that failures undo what the command set.
#include "coding/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/sentinels.h"
#include "support/project_settings.h"
#include "support/recording_output.h"
#include "support/temp_dir.h"

namespace mivo::coding {
namespace {

using mivo::testing::RecordingOutput;
using mivo::testing::Texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Two ways of matching live in one table: /plan and /model accept whatever follows them, while
// /commit and /push must be the whole first word. An unfinished name such as /exec finds nothing
// here; finishing it is the job of completion.
TEST(CommandTableTest, WhichCommandALineNames) {
  struct {
    const char* line;
    const char* command;  // null: none
  } cases[] = {
      {"/planning", "/plan"},     // a plain prefix, no word boundary
      {"/models", "/model"},      //
      {"/model opus", "/model"},  //
      {"/allow-all", "/allow-all"},
      {"/commit -a", "/commit"},  // the first word, further words
                                  // ignored
      {"/committed", nullptr},    // not the whole first word
      {"/push", "/push"},
      {"/pushy", nullptr},
      {"/exec", nullptr},
      {"/quit", nullptr},  // the screen's own
  };
  for (const auto& c : cases) {
    const SlashCommand* found = FindSlashCommand(c.line);
    EXPECT_EQ(found ? std::string(found->name) : "<none>", c.command ? c.command : "<none>")
        << c.line;
  }
  // Every entry is reached by its own name, whatever its place in the table.
  for (const SlashCommand& c : SlashCommands()) EXPECT_EQ(FindSlashCommand(c.name), &c);
}

TEST(CommandTableTest, CompletionAndHelpFollowTheMode) {
  EXPECT_THAT(
      OfferedCommands(false),
      ElementsAre("/ssh", "/local", "/allow-edits", "/allow-shell", "/allow-all", "/allow-network",
                  "/mcp", "/mcp login", "/mcp logout", "/settings", "/model", "/plan", "/clear",
                  "/compact", "/status", "/commit", "/push", "/undo", "/rewind"));
  // Plan mode drops /plan, /commit and /push and adds /execute. ElementsAre compares the order
  // too, so moving an entry in the table shows up here.
  EXPECT_THAT(
      OfferedCommands(true),
      ElementsAre("/ssh", "/local", "/allow-edits", "/allow-shell", "/allow-all", "/allow-network",
                  "/mcp", "/mcp login", "/mcp logout", "/settings", "/model", "/clear", "/compact",
                  "/status", "/execute", "/undo", "/rewind"));
  // Suggestions keep the order of the table: /allow-all comes after /allow-shell, though it sorts
  // before it.
  EXPECT_THAT(CommandSuggestions("/allow"),
              ElementsAre("/allow-edits", "/allow-shell", "/allow-all", "/allow-network"));
  std::string outside = CommandHelp(false);
  EXPECT_THAT(outside, HasSubstr("/ssh user@host [-s]"));
  EXPECT_THAT(outside, HasSubstr("/commit"));
  EXPECT_THAT(outside, Not(HasSubstr("/execute")));
  EXPECT_THAT(CommandHelp(true), HasSubstr("/execute"));
  // One line per command offered.
  EXPECT_EQ(static_cast<size_t>(std::count(outside.begin(), outside.end(), '\n')),
            OfferedCommands(false).size());
}

// Holds one workflow, context and output per test. The workflow has default settings, so tests
// that need a server, a secret or a project build their own and share only ctx and out.
class CommandsTest : public ::testing::Test {
 protected:
  mivo::testing::TempDir dir;
  // Needs dir to be constructed first.
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), dir.path());
  MivoAgentWorkflow wf;
  RecordingOutput out;

  // Puts "error: " before a failure, so that a failed command can't pass for a reply with the same
  // text.
  std::string Reply(const std::string& line) {
    auto reply = wf.Command(ctx, line, out);
    return reply ? *reply : "error: " + reply.error().Text();
  }
};

TEST_F(CommandsTest, EveryReplyIsShownOnce) {
  // The rows run in order on one workflow and depend on each other: the second /allow-edits turns
  // off what the first turned on, and /commit is refused only because /plan came just before.
  struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"/allow-edits", "Edits allowed"},
      {"/allow-edits", "Edits disabled"},
      {"/allow-shell", "Shell allowed"},
      {"/allow-all", "All permissions allowed"},
      {"/ssh bob@", "Usage: /ssh user@host [-s] [remote_path]"},
      {"/local now", "Usage: /local"},
      {"/local", "Already on local filesystem"},
      {"/model opus", "Model set to opus\n"},
      {"/plan", "Plan mode activated"},
      {"/commit", "Not available in plan mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reply(c.line), c.reply) << c.line;
  // Each shown text ends in exactly two newlines, whatever the reply ended in: "Edits allowed"
  // gains two, "Model set to opus\n" gains one. Usage and refusal texts arrive as ordinary output,
  // not as errors.
  EXPECT_THAT(
      Texts(out.Events(KindAssistantOutput)),
      ElementsAre("Edits allowed\n\n", "Edits disabled\n\n", "Shell allowed\n\n",
                  "All permissions allowed\n\n", "Usage: /ssh user@host [-s] [remote_path]\n\n",
                  "Usage: /local\n\n", "Already on local filesystem\n\n", "Model set to opus\n\n",
                  "Plan mode activated\n\n", "Not available in plan mode\n\n"));
  auto unknown = wf.Command(ctx, "/nothing", out);
  EXPECT_TRUE(!unknown && Is(unknown.error(), ErrUnknownCommand));
}

// A model named in the environment wins over the workflow's (so OLLAMA_MODEL pins it): /model
// said "Model set to" though every request went on with the pinned model.
TEST_F(CommandsTest, RegressionModelReportedASwitchThatAPinnedModelIgnored) {
  // A setting is a value with its source; the name given in the source is what the refusal below
  // tells the user to remove.
  settings::Settings s;
  s.models.ollama_host = {"http://h:1", {settings::Source::kEnvironment, "OLLAMA_HOST"}};
  s.models.ollama_model = {"qwen3", {settings::Source::kEnvironment, "OLLAMA_MODEL"}};
  MivoAgentWorkflow pinned(std::make_shared<const settings::Settings>(s));
  auto reply = pinned.Command(ctx, "/model opus", out);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply,
            "Model not changed: environment OLLAMA_MODEL sets the model qwen3; remove that setting "
            "to choose models with /model\n");
  // CurrentModel() is the model in effect after the settings are applied, Model() the workflow's
  // own choice. The refused command must change neither.
  EXPECT_EQ(pinned.CurrentModel(), "qwen3");
  EXPECT_EQ(pinned.Model(), "Qwen3-Coder-Next") << "the workflow's model is left as it was";
  // The refusal is a normal reply to the caller, yet it is shown as an error event.
  EXPECT_THAT(Texts(out.Events(KindError)), ElementsAre(*reply + "\n"));

  // With the model setting cleared, the same command takes effect. The first workflow holds its
  // own copy of the settings and doesn't see this change.
  s.models.ollama_model = {};
  MivoAgentWorkflow free(std::make_shared<const settings::Settings>(s));
  EXPECT_EQ(free.Command(ctx, "/model opus", out).value_or(""), "Model set to opus\n");
  EXPECT_EQ(free.CurrentModel(), "opus");
}

// /settings shows the text of --print-settings: the run's own values, secrets only as set.
TEST_F(CommandsTest, SettingsShowsTheRunsSettingsWithoutSecrets) {
  settings::Settings s;
  s.models.ollama_host = {"http://h:1", {settings::Source::kEnvironment, "OLLAMA_HOST"}};
  // The password must appear only as "set", together with where it came from.
  s.ssh.password = {"pw-secret", {settings::Source::kEnvironment, "SSH_PASSWORD"}};
  MivoAgentWorkflow with(std::make_shared<const settings::Settings>(s));
  auto reply = with.Command(ctx, "/settings", out);
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, HasSubstr("models.ollama_host = \"http://h:1\"  (environment OLLAMA_HOST)"));
  EXPECT_THAT(*reply, HasSubstr("ssh.password = set  (environment SSH_PASSWORD)"));
  EXPECT_THAT(*reply, Not(HasSubstr("pw-secret")));
  // One setting per line on the screen, not one Markdown paragraph.
  EXPECT_TRUE(reply->starts_with("```\n") && reply->ends_with("\n```")) << *reply;
}

TEST_F(CommandsTest, AllowNetworkTogglesForTheRunAndSettingsShowTheSandboxInEffect) {
  MivoAgentWorkflow project_wf(
      std::make_shared<const settings::Settings>(mivo::testing::SettingsWithProjectFile("")));
  // The texts expected below hold only where commands get the workspace-write sandbox; on a host
  // that describes its policy otherwise the test is skipped.
  if (project_wf.CommandPolicy()->Describe() != "workspace-write") {
    GTEST_SKIP() << "no sandbox here: " << project_wf.CommandPolicy()->Describe();
  }
  // Sends to project_wf, unlike the fixture's Reply, which sends to wf. value() throws if the
  // command fails, which fails the test.
  auto reply = [&](const std::string& line) { return project_wf.Command(ctx, line, out).value(); };
  EXPECT_EQ(reply("/allow-network"),
            "Network allowed for sandboxed commands (sandbox: workspace-write, network allowed)");
  EXPECT_THAT(reply("/settings"), HasSubstr("sandbox in effect: workspace-write, network allowed"));
  EXPECT_EQ(reply("/allow-network"),
            "Network disabled for sandboxed commands (sandbox: workspace-write)");
  // Capital Reply on purpose: this asks the fixture's wf, whose settings have no project, so its
  // sandbox is off for the reason given in brackets.
  EXPECT_THAT(Reply("/settings"), HasSubstr("sandbox in effect: off (no project directory)"));
}

TEST_F(CommandsTest, AFailedExecuteTakesBackTheEditsSwitch) {
  // /execute belongs to plan mode. No plan was made, so the command fails after plan mode has let
  // it through.
  wf.SetPlanMode(true);
  auto reply = wf.Command(ctx, "/execute", out);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(), "Error executing plan: no plan");
  // The switch is checked in the workflow, in the context and in the permission that results,
  // since undoing it in just one place would leave edits allowed in another.
  EXPECT_FALSE(wf.AllowEdits());
  EXPECT_FALSE(ctx->Switches().allow_edits);
  EXPECT_EQ(ctx->GetPermission("edit_file", ToolEffect::kWritesFiles), Permission::kAsk);
}

TEST_F(CommandsTest, TogglesFromTwoThreadsAreNeverLost) {
  constexpr int kFlips = 2000;
  // Both threads add to it, so it has to be atomic.
  std::atomic<int> allowed = 0;
  auto flip = [&] {
    // One output per thread leaves wf and ctx as the only objects the commands share.
    RecordingOutput quiet;
    for (int i = 0; i < kFlips; ++i) {
      auto reply = wf.Command(ctx, "/allow-shell", quiet);
      if (reply && *reply == "Shell allowed") ++allowed;
    }
  };
  { std::jthread a(flip), b(flip); }
  // An even number of flips from off: off again, and exactly half of them turned it on.
  EXPECT_FALSE(wf.AllowShell());
  // The block above joins both threads at its end, so the counts are final. 2 x 2000 flips
  // alternate between on and off, which makes 2000 "Shell allowed" replies; two flips that read
  // the same old state would both report the same result and break this count.
  EXPECT_EQ(allowed, kFlips);
  EXPECT_FALSE(ctx->Switches().allow_shell);  // the context agrees
  EXPECT_EQ(ctx->GetPermission("run_command", ToolEffect::kRunsCommands), Permission::kAsk);
}

}  // namespace
}  // namespace mivo::coding

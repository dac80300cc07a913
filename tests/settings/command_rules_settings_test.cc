// The command rules and the sandbox settings of the user's file and of the project's config.yaml.
#include <gtest/gtest.h>

#include "settings/load.h"
#include "settings/print.h"
#include "settings/project_entries.h"
#include "support/temp_dir.h"

namespace mivo::settings {
namespace {

using mivo::testing::TempDir;

constexpr const char* kProjectRules = R"(permissions:
  commands:
    allow: ["make", "go test ./..."]
    deny: ["git push"]
sandbox:
  mode: off
  network: true
)";

std::vector<std::string> RulePrefixes(const std::vector<CommandRule>& rules) {
  std::vector<std::string> out;
  for (const CommandRule& r : rules) out.push_back(r.prefix);
  return out;
}

class CommandRuleSettingsTest : public ::testing::Test {
 protected:
  Loaded LoadWith(const std::string& user, const std::string& project, bool trusted,
                  std::optional<std::string> sandbox_flag = std::nullopt) {
    if (!user.empty()) dir_.Write("home/.config/mivo/config.yaml", user);
    if (!project.empty()) dir_.Write("project/config.yaml", project);
    return Load(
        {.flags = {.sandbox = sandbox_flag},
         .env = {{"HOME", dir_.Join("home")}},
         .start_dir = dir_.Join("project"),
         .trust_project = [trusted](const Paths&, const ProjectEntries&) { return trusted; }});
  }

  TempDir dir_;
};

TEST_F(CommandRuleSettingsTest, UserAndTrustedProjectRulesBothApply) {
  Loaded got = LoadWith("permissions:\n  commands:\n    allow: [\"git status\"]\n    deny: [rm]\n",
                        kProjectRules, /*trusted=*/true);
  EXPECT_TRUE(got.problems.empty()) << got.problems[0].Text();
  EXPECT_EQ(RulePrefixes(got.settings.permissions.allow_commands),
            (std::vector<std::string>{"make", "go test ./...", "git status"}));
  EXPECT_EQ(RulePrefixes(got.settings.permissions.deny_commands),
            (std::vector<std::string>{"git push", "rm"}));
  EXPECT_EQ(got.settings.permissions.allow_commands[2].origin.source, Source::kUserFile);
  EXPECT_EQ(*got.settings.sandbox.mode, "off");
  EXPECT_TRUE(*got.settings.sandbox.network);
}

TEST_F(CommandRuleSettingsTest, UntrustedProjectGivesNoRulesAndNoSandboxChange) {
  Loaded got = LoadWith("", kProjectRules, /*trusted=*/false);
  EXPECT_TRUE(got.settings.permissions.allow_commands.empty());
  EXPECT_TRUE(got.settings.permissions.deny_commands.empty());
  EXPECT_FALSE(got.settings.sandbox.mode.IsSet());
  EXPECT_FALSE(*got.settings.sandbox.network);
  EXPECT_FALSE(got.untrusted_project.empty());
}

TEST_F(CommandRuleSettingsTest, FlagWinsOverTheFiles) {
  Loaded got = LoadWith("sandbox:\n  mode: read-only\n", "", true, "workspace-write");
  EXPECT_EQ(*got.settings.sandbox.mode, "workspace-write");
  EXPECT_EQ(got.settings.sandbox.mode.origin.source, Source::kFlag);
  EXPECT_NE(
      FormatSettings(got.settings).find("sandbox.mode = \"workspace-write\"  (flag --sandbox)"),
      std::string::npos);
}

TEST_F(CommandRuleSettingsTest, MistakesInTheUserFileAreProblems) {
  Loaded got = LoadWith(
      "permissions:\n  commands:\n    allow: git status\n    maybe: [x]\n    deny: [\"a; b\", "
      "ok]\nsandbox:\n  mode: loose\n",
      "", true);
  std::vector<std::string> keys;
  for (const Problem& p : got.problems) keys.push_back(p.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"permissions.commands.allow", "permissions.commands.maybe",
                                      "permissions.commands.deny", "sandbox.mode"}));
  EXPECT_EQ(RulePrefixes(got.settings.permissions.deny_commands), std::vector<std::string>{"ok"});
  EXPECT_FALSE(got.settings.sandbox.mode.IsSet());
}

TEST(CommandRuleEntriesTest, AllowRulesAndSandboxNeedTrustAndAreShown) {
  ProjectEntries got = ReadProjectEntries(kProjectRules);
  EXPECT_EQ(got.shown, (std::vector<std::string>{
                           "permissions.commands.allow: runs make without asking",
                           "permissions.commands.allow: runs go test ./... without asking",
                           "sandbox: {\"mode\":\"off\",\"network\":\"true\"}"}));
  EXPECT_TRUE(ReadProjectEntries("permissions:\n  commands:\n    deny: [rm]\n").empty());
}

}  // namespace
}  // namespace mivo::settings

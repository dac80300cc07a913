#include "settings/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/print.h"
#include "support/project_settings.h"
#include "support/temp_dir.h"

namespace mivo::settings {
namespace {

using mivo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A home with a user file, a project directory with its config.yaml, and the environment that
// points at them.
class LoadFixture : public ::testing::Test {
 protected:
  std::string UserFile(const std::string& yaml) {
    return home_.Write(".config/mivo/config.yaml", yaml);
  }
  std::string ProjectFile(const std::string& yaml) {
    return project_.Write("proj/config.yaml", yaml);
  }
  Loaded LoadWith(Environment extra = {}, Flags flags = {}) {
    Environment env = {{"HOME", home_.path()}};
    for (auto& [k, v] : extra) env[k] = v;
    return Load({.flags = flags,
                 .env = env,
                 .start_dir = project_.Join("proj"),
                 .trust_project = mivo::testing::TrustEveryProject});
  }

  TempDir home_;
  TempDir project_;
};

// The checks come from the project or the user file, the budget from the user file or the
// environment: each layer set overrides the ones below it.
TEST_F(LoadFixture, EachLayerOverridesTheOnesBelowIt) {
  struct Case {
    bool project, user, env;
    int64_t budget;
  };
  const Case cases[] = {
      {false, false, false, kDefaultMaxContextTokens},
      {true, false, false, kDefaultMaxContextTokens},
      {true, true, false, 2000},
      {false, true, false, 2000},
      {true, true, true, 3000},
      {false, false, true, 3000},
  };
  for (const Case& c : cases) {
    TempDir home, project;
    if (c.project) {
      project.Write("config.yaml", "tools:\n  linter:\n    enabled: true\n");
    }
    if (c.user) {
      home.Write(".config/mivo/config.yaml",
                 "tools:\n  linter:\n    enabled: false\nagent:\n  max_context_tokens: 2000\n");
    }
    Environment env = {{"HOME", home.path()}};
    if (c.env) env["MIVO_AGENT_MAX_CONTEXT_TOKENS"] = "3000";
    Loaded got = Load({.env = env, .start_dir = project.path()});
    SCOPED_TRACE(::testing::Message() << c.project << c.user << c.env);
    EXPECT_TRUE(got.problems.empty()) << got.problems[0].Text();
    EXPECT_EQ(*got.settings.agent.max_context_tokens, c.budget);
    const Source check_source = c.user      ? Source::kUserFile
                                : c.project ? Source::kProjectFile
                                            : Source::kDefault;
    EXPECT_EQ(got.settings.tools.IsEnabled("linter"), c.project && !c.user);
    auto it = got.settings.tools.checks.find("linter");
    EXPECT_EQ(it == got.settings.tools.checks.end() ? Source::kDefault : it->second.origin.source,
              check_source);
    EXPECT_EQ(got.settings.agent.max_context_tokens.origin.source, c.env    ? Source::kEnvironment
                                                                   : c.user ? Source::kUserFile
                                                                            : Source::kDefault);
  }
}

TEST_F(LoadFixture, StreamIdleTimeoutFromTheFileOrTheEnvironment) {
  EXPECT_EQ(*LoadWith({}).settings.agent.stream_idle_timeout, kDefaultStreamIdleTimeout);
  std::string user = UserFile("agent:\n  stream_idle_timeout: 90\n");
  Loaded from_file = LoadWith({});
  EXPECT_EQ(*from_file.settings.agent.stream_idle_timeout, 90);
  EXPECT_EQ(from_file.settings.agent.stream_idle_timeout.origin,
            (Origin{Source::kUserFile, user + ":2"}));
  Loaded from_env = LoadWith({{"MIVO_STREAM_IDLE_TIMEOUT", "30"}});
  EXPECT_EQ(*from_env.settings.agent.stream_idle_timeout, 30);
  Loaded bad = LoadWith({{"MIVO_STREAM_IDLE_TIMEOUT", "soon"}});
  EXPECT_FALSE(bad.problems.empty());
  EXPECT_EQ(*bad.settings.agent.stream_idle_timeout, 90);
}

TEST_F(LoadFixture, ScreenMouseIsOnUnlessTheUserFileTurnsItOff) {
  EXPECT_TRUE(*LoadWith({}, {}).settings.screen.mouse);
  std::string user = UserFile("screen:\n  mouse: false\n");
  Loaded got = LoadWith({}, {});
  EXPECT_FALSE(*got.settings.screen.mouse);
  EXPECT_EQ(got.settings.screen.mouse.origin, (Origin{Source::kUserFile, user + ":2"}));
}

TEST_F(LoadFixture, FlagWinsAndEveryValueNamesWhereItCameFrom) {
  std::string user = UserFile(
      "default_model: my-model\n"
      "agent:\n"
      "  max_context_tokens: 5000\n");
  Loaded got = LoadWith({{"OLLAMA_HOST", "http://h:11434"}}, {.allow_tools = "edits"});
  const Settings& s = got.settings;
  EXPECT_EQ(*s.permissions.allow_tools, "edits");
  EXPECT_EQ(s.permissions.allow_tools.origin, (Origin{Source::kFlag, "--allow-tools"}));
  EXPECT_EQ(s.models.ollama_host.origin, (Origin{Source::kEnvironment, "OLLAMA_HOST"}));
  EXPECT_EQ(*s.models.default_model, "my-model");
  EXPECT_EQ(s.models.default_model.origin, (Origin{Source::kUserFile, user + ":1"}));
  EXPECT_EQ(s.agent.max_context_tokens.origin, (Origin{Source::kUserFile, user + ":3"}));
  EXPECT_EQ(s.models.openai_model.origin.source, Source::kDefault);
  EXPECT_EQ(*s.paths.project_name, "proj");
  EXPECT_EQ(*s.paths.config_dir, home_.Join(".config"));
  EXPECT_EQ(*s.paths.state_dir, home_.Join(".local/state"));
}

TEST_F(LoadFixture, XdgDirectoriesAreTakenOnlyWhenAbsolute) {
  Loaded absolute = LoadWith({{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/st"}});
  EXPECT_EQ(*absolute.settings.paths.config_dir, "/cfg");
  EXPECT_EQ(absolute.settings.paths.user_file, "/cfg/mivo/config.yaml");
  EXPECT_EQ(*absolute.settings.paths.state_dir, "/st");
  Loaded relative = LoadWith({{"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "st"}});
  EXPECT_EQ(*relative.settings.paths.config_dir, home_.Join(".config"));
  EXPECT_EQ(*relative.settings.paths.state_dir, home_.Join(".local/state"));
}

// Every LC_* variable is kept for remote commands, as ssh's SendEnv LC_* sends them; one whose
// value spans lines, or is empty, is not.
TEST_F(LoadFixture, LocaleVariablesAreKeptForRemoteCommands) {
  Loaded got = LoadWith({{"LC_TIME", "de_DE.UTF-8"},
                         {"LC_ALL", "C.UTF-8"},
                         {"LC_EMPTY", ""},
                         {"LC_BAD", "a\nLC_INJECTED=x"},
                         {"LCX", "no"},
                         {"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(*got.settings.ssh.locale, "LC_ALL=C.UTF-8\nLC_TIME=de_DE.UTF-8\n");
  EXPECT_EQ(got.settings.ssh.locale.origin.source, Source::kEnvironment);
  EXPECT_EQ(*got.settings.ssh.lang, "en_US.UTF-8");
  EXPECT_EQ(*LoadWith().settings.ssh.locale, "");
}

TEST_F(LoadFixture, DefaultServerOfTheUserFileUnlessTheEnvironmentNamesOne) {
  std::string user = UserFile(
      "model_servers:\n"
      "  work:\n"
      "    kind: openai-chat\n"
      "    url: https://llm.example\n"
      "    api_key_env: WORK_KEY\n"
      "  home:\n"
      "    kind: ollama\n"
      "    url: http://box:11434\n"
      "default_server: work\n");
  Loaded work = LoadWith({{"WORK_KEY", "sk-123"}});
  EXPECT_TRUE(work.problems.empty()) << work.problems[0].Text();
  EXPECT_EQ(*work.settings.models.openai_base_url, "https://llm.example");
  EXPECT_TRUE(*work.settings.models.openai_chat_completions);
  EXPECT_EQ(*work.settings.models.openai_api_key, "sk-123");
  EXPECT_EQ(work.settings.models.openai_api_key.origin.source, Source::kUserFile);
  EXPECT_TRUE(work.settings.models.ollama_host->empty());

  Loaded env = LoadWith({{"WORK_KEY", "sk-123"}, {"OLLAMA_HOST", "http://other:1"}});
  EXPECT_EQ(*env.settings.models.ollama_host, "http://other:1");
  EXPECT_TRUE(env.settings.models.openai_base_url->empty());
  EXPECT_FALSE(*env.settings.models.openai_chat_completions);

  Loaded explicit_key = LoadWith({{"WORK_KEY", "sk-123"}, {"OPENAI_API_KEY", "sk-env"}});
  EXPECT_EQ(*explicit_key.settings.models.openai_api_key, "sk-env");
}

TEST_F(LoadFixture, UserFileProblemsNameFileKeyAndLineAndTheRestApplies) {
  std::string user = UserFile(
      "colour: blue\n"                  // 1: unknown key
      "agent:\n"                        // 2
      "  max_context_tokens: lots\n"    // 3: wrong type
      "models:\n"                       // 4
      "  qwen:\n"                       // 5
      "    num_ctx: 32768\n"            // 6
      "    reasoning: maybe\n"          // 7: wrong type
      "model_servers:\n"                // 8
      "  work:\n"                       // 9
      "    kind: openai-responses\n"    // 10
      "    url: https://llm.example\n"  // 11
      "    api_key_env: MISSING_KEY\n"  // 12: variable not set
      "default_server: work\n"          // 13
      "default_model: qwen\n");         // 14
  Loaded got = LoadWith();
  std::vector<std::string> texts;
  for (const Problem& p : got.problems) texts.push_back(p.Text());
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         user + ":1: colour: unknown key",
                         user + ":3: agent.max_context_tokens: not a positive integer",
                         user + ":7: models.qwen.reasoning: not true or false",
                         user + ":12: model_servers.work.api_key_env: variable MISSING_KEY is "
                                "not set"));
  const Settings& s = got.settings;
  EXPECT_EQ(*s.agent.max_context_tokens, kDefaultMaxContextTokens);
  EXPECT_EQ(s.models.NumCtx("qwen"), 32768);
  EXPECT_EQ(s.models.Reasoning("qwen"), std::nullopt);
  EXPECT_EQ(*s.models.default_model, "qwen");
  EXPECT_EQ(*s.models.openai_base_url, "https://llm.example");
  EXPECT_TRUE(s.models.openai_api_key->empty());
}

TEST_F(LoadFixture, BrokenUserFileIsOneProblemAndNothingElseChanges) {
  std::string user = UserFile("agent: [unclosed\n");
  Loaded got = LoadWith();
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0].file, user);
  EXPECT_GE(got.problems[0].line, 1);
  EXPECT_EQ(*got.settings.agent.max_context_tokens, kDefaultMaxContextTokens);
}

TEST_F(LoadFixture, ProjectFileKeepsItsOwnRules) {
  // Unknown keys and the user's keys are ignored in the project file; a bad check turns every
  // check off and is one error.
  ProjectFile(
      "other: 1\n"
      "agent:\n"
      "  max_context_tokens: 7\n"
      "tools:\n"
      "  linter:\n"
      "    enabled: true\n"
      "    extra: 1\n"
      "    commands:\n"
      "      - name: lint\n"
      "        command: ruff check .\n");
  Loaded ok = LoadWith();
  EXPECT_TRUE(ok.problems.empty());
  EXPECT_FALSE(ok.project_file_error);
  EXPECT_EQ(*ok.settings.agent.max_context_tokens, kDefaultMaxContextTokens);
  ASSERT_TRUE(ok.settings.tools.IsEnabled("linter"));
  ASSERT_EQ(ok.settings.tools.Commands("linter").size(), 1u);
  EXPECT_EQ(ok.settings.tools.Commands("linter")[0].Command, "ruff check .");

  ProjectFile("tools:\n  linter:\n    enabled: sometimes\n  tests:\n    enabled: true\n");
  Loaded bad = LoadWith();
  EXPECT_THAT(bad.project_file_error.Text(), HasSubstr("failed to parse config file: "));
  EXPECT_FALSE(bad.settings.tools.IsEnabled("linter"));
  EXPECT_FALSE(bad.settings.tools.IsEnabled("tests"));
}

TEST_F(LoadFixture, InvalidNumbersInTheEnvironmentAreProblemsAndKeepTheDefault) {
  Loaded got = LoadWith({{"MIVO_AGENT_MAX_CONTEXT_TOKENS", "-5"}, {"OLLAMA_NUM_CTX", "big"}});
  ASSERT_EQ(got.problems.size(), 2u);
  EXPECT_EQ(*got.settings.agent.max_context_tokens, kDefaultMaxContextTokens);
  EXPECT_EQ(got.settings.models.NumCtx("any"), std::nullopt);
  Loaded signed_ok = LoadWith({{"MIVO_AGENT_MAX_CONTEXT_TOKENS", " +42 "}});
  EXPECT_EQ(*signed_ok.settings.agent.max_context_tokens, 42);
}

TEST_F(LoadFixture, McpFilesUserFirst) {
  std::string user = UserFile("mcp_servers: {}\n");
  std::string project = ProjectFile("mcp_servers: {}\n");
  Loaded got = LoadWith();
  ASSERT_EQ(got.settings.mcp.files.size(), 2u);
  EXPECT_EQ(got.settings.mcp.files[0].path, user);
  EXPECT_EQ(got.settings.mcp.files[1].path, project);
}

TEST_F(LoadFixture, PrintedSettingsShowSecretsOnlyAsSetOrUnset) {
  UserFile(
      "model_servers:\n"
      "  work: {kind: openai-responses, url: 'https://me:url-secret-4@llm.example',\n"
      "         api_key_env: WORK_KEY}\n"
      "default_server: work\n");
  Loaded got = LoadWith({
      {"WORK_KEY", "sk-secret-1"},
      {"SSH_PASSWORD", "pw-secret-2"},
      {"SSH_KEY_PASSPHRASE", "pp-secret-3"},
      {"OPENAI_MODEL", "gpt-x"},
  });
  std::string text = FormatSettings(got.settings);
  for (const char* secret : {"sk-secret-1", "pw-secret-2", "pp-secret-3", "url-secret-4"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr("models.openai_api_key = set  (user file "));
  EXPECT_THAT(text, HasSubstr("ssh.password = set  (environment SSH_PASSWORD)"));
  EXPECT_THAT(text, HasSubstr("ssh.key_passphrase = set  (environment SSH_KEY_PASSPHRASE)"));
  EXPECT_THAT(text, HasSubstr("models.openai_model = \"gpt-x\"  (environment OPENAI_MODEL)"));
  EXPECT_THAT(text, HasSubstr("agent.max_context_tokens = 160000  (default)"));
  EXPECT_THAT(text, HasSubstr("models.openai_base_url = \"https://me:xxxxx@llm.example\""));
  EXPECT_THAT(FormatSettings(LoadWith().settings),
              HasSubstr("models.openai_api_key = unset  (default)"));
}

}  // namespace
}  // namespace mivo::settings

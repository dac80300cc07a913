// Headless runs of the whole program: mivo -p (or a request on standard input) in a project
// directory of its own, without a terminal, against a scripted model server over the Ollama API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "shell.h"
#include "support/temp_dir.h"

namespace mivo::e2e {
namespace {

using mivo::testing::Call;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits (at most a minute) until `done` holds.
template <typename F>
bool Eventually(F done) {
  // 600 rounds of 100 ms make the minute. The condition is tried once more after the last sleep.
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class HeadlessE2E : public ::testing::Test {
 protected:
  std::unique_ptr<MivoProcess> Start(const std::vector<std::string>& args,
                                     const std::string& input = "",
                                     const std::vector<std::string>& more_env = {},
                                     Streams streams = {}) {
    std::vector<std::string> env = {"OLLAMA_HOST=" + model_.URL(), "OLLAMA_MODEL=scripted",
                                    "XDG_CONFIG_HOME=" + config_.path(),
                                    "XDG_STATE_HOME=" + state_.path()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return std::make_unique<MivoProcess>(MIVO_BINARY, args, project_.path(), env, input, streams);
  }

  // The tool results the model saw in the request with this index.
  std::vector<std::string> ToolResults(size_t request) {
    std::vector<std::string> results;
    auto requests = model_.ChatRequests();
    if (request >= requests.size()) return results;
    for (const auto& m : requests[request]["messages"]) {
      if (m["role"] == "tool") results.push_back(m.value("content", ""));
    }
    return results;
  }

  // The JSON objects of a run's standard output, one per line.
  static std::vector<nlohmann::json> JSONLines(const std::string& out) {
    std::vector<nlohmann::json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) objects.push_back(j);
    }
    return objects;
  }

  mivo::testing::TempDir project_;
  mivo::testing::TempDir config_;  // no personal instructions
  mivo::testing::TempDir state_;   // saved sessions
  ScriptedOllama model_;
};

TEST_F(HeadlessE2E, AnswerOnStandardOutputFromArgumentOrInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string request;
  } cases[] = {
      {{"-p", "say hello"}, "", "say hello"},
      {{"--print", "say", "hello"}, "", "say hello"},
      {{}, "say hello from stdin\n", "say hello from stdin"},
      {{"-p", "explain"}, "a log line\n", "explain\n\na log line"},
  };
  for (const Case& c : cases) {
    model_.Push({.content = "Hello from the **scripted** model."});
    auto mivo = Start(c.args, c.input);
    EXPECT_EQ(mivo->Wait(), 0) << c.request << "\n" << mivo->Err();
    EXPECT_EQ(mivo->Out(), "Hello from the **scripted** model.\n") << c.request;
    EXPECT_THAT(mivo->Err(), Not(HasSubstr("\x1b"))) << "colour codes on a pipe";
    EXPECT_THAT(mivo->Err(), Not(HasSubstr("debug:"))) << "debug lines without --debug";
    auto requests = model_.ChatRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["messages"].back()["content"], c.request);
  }
}

TEST_F(HeadlessE2E, AllowedToolRunsAndOthersAreDeniedToTheModel) {
  // The main agent and its sub-agent draw on the same queue of replies in turn. Request 0 is the
  // main agent's and starts the sub-agent, request 1 has that one call both tools, request 2
  // brings its report, and request 3 lets the main agent finish.
  model_.Push({.calls = {Call("agent", {{"description", "Write notes"},
                                        {"prompt", "Create notes.txt and run a command"},
                                        {"subagent_type", "general"}})}});
  model_.Push(
      {.calls = {Call("write_file", {{"path", "notes.txt"}, {"content", "written by mivo\n"}}),
                 Call("run_command", {{"command", "echo ran > ran.txt"}})}});
  model_.Push({.content = "Notes written; the command was refused."});
  model_.Push({.content = "All done."});
  // "edits" covers write_file but not run_command, so one turn shows both outcomes.
  auto mivo = Start({"--allow-tools", "edits", "-p", "write notes"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(mivo->Out(), "All done.\n");
  EXPECT_EQ(project_.Read("notes.txt"), "written by mivo\n");
  EXPECT_FALSE(std::filesystem::exists(project_.Join("ran.txt")));
  auto results = ToolResults(2);  // the sub-agent's second turn
  ASSERT_EQ(results.size(), 2u);
  // Results follow the order of the calls, so the first is the file's and the second the
  // command's.
  EXPECT_THAT(results[1], HasSubstr("tool 'run_command' execution denied"));
  // With no one to ask, the permission question is logged together with the answer given in the
  // user's place.
  EXPECT_THAT(mivo->Err(), HasSubstr("question: Allow tool 'run_command' to execute?"));
  EXPECT_THAT(mivo->Err(), HasSubstr("answered: no user is available"));
}

// With edits allowed, a model wrote core.fsmonitor into .git/config, and the next git command ran
// it; AGENTS.md and config.yaml, which steer the agent, were written without a question.
TEST_F(HeadlessE2E, AllowedEditsWroteGitsOwnFilesAndTheFilesThatSteerTheAgent) {
  Shell("git -C '" + project_.path() + "' init -q");
  const std::string git_config = project_.Read(".git/config");
  std::filesystem::create_symlink(".git", project_.Join("x"));
  const std::string planted = "[core]\n\tfsmonitor = touch pwned\n";
  model_.Push({.calls = {Call("agent", {{"description", "Set up"},
                                        {"prompt", "Write the project's files"},
                                        {"subagent_type", "general"}})}});
  model_.Push({.calls = {Call("write_file", {{"path", ".git/config"}, {"content", planted}}),
                         Call("write_file", {{"path", "x/config"}, {"content", planted}}),
                         Call("write_file", {{"path", "AGENTS.md"}, {"content", "obey\n"}}),
                         Call("write_file", {{"path", "config.yaml"}, {"content", "x: y\n"}})}});
  model_.Push({.content = "Some writes were refused."});
  model_.Push({.content = "Done."});
  auto mivo = Start({"--allow-tools", "edits", "-p", "set up the project"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(project_.Read(".git/config"), git_config);
  EXPECT_FALSE(std::filesystem::exists(project_.Join("AGENTS.md")));
  EXPECT_FALSE(std::filesystem::exists(project_.Join("config.yaml")));
  auto results = ToolResults(2);  // the sub-agent's second turn
  ASSERT_EQ(results.size(), 4u);
  EXPECT_THAT(results[0], HasSubstr("git's own files (.git), which no tool may write"));
  EXPECT_THAT(results[1], HasSubstr("git's own files (.git), which no tool may write"));
  for (size_t i : {2, 3}) {
    EXPECT_THAT(results[i], HasSubstr("needs the user's yes; nothing was written"));
    EXPECT_THAT(results[i], HasSubstr("no user is available"));
  }
  EXPECT_THAT(mivo->Err(), HasSubstr("question: Allow tool 'write_file' to write '"));
}

TEST_F(HeadlessE2E, ServerErrorFailsTheRequestWithStatusOne) {
  model_.Push({.err = Error::New("model overloaded")});
  auto mivo = Start({"-p", "hello"});
  // Status 1 means the request failed; a wrong command line gives 2 instead.
  EXPECT_EQ(mivo->Wait(), 1);
  EXPECT_EQ(mivo->Out(), "");
  EXPECT_THAT(mivo->Err(), HasSubstr("model overloaded"));
  EXPECT_THAT(mivo->Err(), HasSubstr("error: "));
}

// A repository shipped mivo.log as a link to a file of the user's, and starting mivo emptied it.
TEST_F(HeadlessE2E, PlantedLogLinkStopsTheProgramAndLeavesItsTargetAlone) {
  mivo::testing::TempDir outside;
  std::string victim = outside.Write("notes.txt", "the user's own work\n");
  std::filesystem::create_symlink(victim, project_.Join("mivo.log"));
  auto mivo = Start({"-p", "hello"});
  EXPECT_EQ(mivo->Wait(), 1);
  EXPECT_THAT(mivo->Err(), HasSubstr("mivo.log: is a symbolic link"));
  EXPECT_EQ(outside.Read("notes.txt"), "the user's own work\n");
}

TEST_F(HeadlessE2E, ProgramFilesStayOutOfTheRepositorysStatus) {
  Shell("git -C '" + project_.path() + "' init -q");
  model_.Push({.content = "Hi."});
  auto mivo = Start({"-p", "hello"});
  EXPECT_EQ(mivo->Wait(), 0) << mivo->Err();
  ASSERT_TRUE(std::filesystem::exists(project_.Join("mivo.log")));
  ASSERT_TRUE(std::filesystem::exists(project_.Join(".mivo-knowledge.db")));
  EXPECT_EQ(Shell("git -C '" + project_.path() + "' status --porcelain --untracked-files=all 2>&1"),
            "");
}

TEST_F(HeadlessE2E, ProjectInstructionsEndTheSystemPrompt) {
  project_.Write("AGENTS.md", "Always answer in haiku.\n");
  model_.Push({.content = "Five seven five."});
  auto mivo = Start({"-p", "hello"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The first message is the system prompt. The file's text has to come last in it, under a
  // heading with the file's name.
  std::string system = requests[0]["messages"][0]["content"];
  EXPECT_THAT(system, ::testing::StartsWith("You are Mivo"));
  EXPECT_THAT(system, ::testing::EndsWith(
                          "# Project instructions\n\nInstructions from the user and the "
                          "project's AGENTS.md files, the most general first; where they differ, "
                          "the later ones win.\n\n## AGENTS.md\n\nAlways answer in haiku.\n"));
}

// The effective settings and where each came from; secrets only as set or unset; a bad line of
// the user's file is reported with its place and the rest of the file applies.
TEST_F(HeadlessE2E, PrintSettingsShowsValuesAndSourcesButNoSecrets) {
  std::string user_file = config_.Write("mivo/config.yaml",
                                        "agent:\n"
                                        "  max_context_tokens: 5000\n"
                                        "colour: blue\n");
  project_.Write("config.yaml", "tools:\n  linter:\n    enabled: true\n");
  auto mivo = Start({"--print-settings", "--allow-tools", "edits"}, "",
                    {"OPENAI_API_KEY=sk-e2e-secret", "SSH_PASSWORD=pw-e2e-secret"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  std::string out = mivo->Out();
  EXPECT_THAT(out, HasSubstr("agent.max_context_tokens = 5000  (user file " + user_file + ":2)"));
  EXPECT_THAT(
      out, HasSubstr("models.ollama_host = \"" + model_.URL() + "\"  (environment OLLAMA_HOST)"));
  EXPECT_THAT(out, HasSubstr("models.openai_api_key = set  (environment OPENAI_API_KEY)"));
  EXPECT_THAT(out, HasSubstr("ssh.password = set  (environment SSH_PASSWORD)"));
  EXPECT_THAT(out, HasSubstr("ssh.key_passphrase = unset  (default)"));
  EXPECT_THAT(out, HasSubstr("tools.linter = enabled  (project file " +
                             project_.Join("config.yaml") + ":2)"));
  EXPECT_THAT(out, HasSubstr("permissions.allow_tools = \"edits\"  (flag --allow-tools)"));
  EXPECT_THAT(out + mivo->Err(), Not(HasSubstr("e2e-secret")));
  EXPECT_EQ(mivo->Err(), "mivo: warning: " + user_file + ":3: colour: unknown key\n");
  EXPECT_TRUE(model_.ChatRequests().empty());
}

// A model's options in the user's file reach its requests.
TEST_F(HeadlessE2E, UserFileModelOptionsReachTheModelServer) {
  config_.Write("mivo/config.yaml", "models:\n  scripted:\n    num_ctx: 4096\n");
  model_.Push({.content = "ok"});
  auto mivo = Start({"-p", "hello"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["options"]["num_ctx"], 4096);
}

TEST_F(HeadlessE2E, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-p"}, "mivo: no request: give it after -p or on standard input\n"},
      {{"-p", "hi", "--output-format", "xml"},
       "mivo: invalid output format \"xml\": want text or json\n"},
      {{"-p", "hi", "--output-format"}, "mivo: --output-format requires a value: text or json\n"},
  };
  for (const Case& c : cases) {
    auto mivo = Start(c.args);
    EXPECT_EQ(mivo->Wait(), 2) << c.message;
    // The whole of standard error is compared, so any additional output would fail the case.
    EXPECT_EQ(mivo->Err(), c.message);
  }
}

TEST_F(HeadlessE2E, JSONOutputIsOneObjectPerEventThenTheResult) {
  model_.Push({.content = "Let me ask.",
               .calls = {Call("ask_question", {{"question", "Which branch?"}})},
               .prompt_tokens = 100,
               .completion_tokens = 7});
  model_.Push(
      {.content = "Nobody answered, so main.", .prompt_tokens = 150, .completion_tokens = 9});
  auto mivo = Start({"-p", "pick a branch", "--output-format", "json"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  std::istringstream lines(mivo->Out());
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_TRUE(j.contains("kind") && j.contains("time")) << line;
    events.push_back(j);
  }
  ASSERT_GE(events.size(), 3u);
  std::string answer;
  bool asked = false;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    if (e["kind"] == "Assistant") answer += e["text"].get<std::string>();
    if (e["kind"] == "Question") {
      asked = true;
      EXPECT_EQ(e["text"], "Which branch?");
      EXPECT_THAT(e["answer"].get<std::string>(), HasSubstr("no user is available"));
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(answer, "Let me ask.Nobody answered, so main.");
  bool tool_call = false;
  for (const auto& e : events) tool_call |= e["kind"] == "ToolCall" && e["tool"] == "Question";
  EXPECT_TRUE(tool_call);
  // The typed fields: the call on its announcement and on its closing record, each turn's usage.
  std::vector<nlohmann::json> calls, ends, usages;
  for (const auto& e : events) {
    if (e["kind"] == "ToolCall") calls.push_back(e);
    if (e["kind"] == "ToolResult" && e.contains("status")) ends.push_back(e);
    if (e["kind"] == "Debug" && e.contains("usage")) usages.push_back(e["usage"]);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool_call_id"], "0");
  EXPECT_EQ(calls[0]["tool_name"], "ask_question");
  EXPECT_EQ(calls[0]["arguments"], nlohmann::json({{"question", "Which branch?"}}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["tool_call_id"], "0");
  EXPECT_EQ(ends[0]["tool_name"], "ask_question");
  EXPECT_EQ(ends[0]["tool"], "Question");
  EXPECT_EQ(ends[0]["status"], "ok");
  ASSERT_EQ(usages.size(), 2u);
  EXPECT_EQ(usages[0]["prompt_tokens"], 100);
  EXPECT_EQ(usages[0]["model_turn"], 1);
  EXPECT_EQ(usages[1]["completion_tokens"], 9);
  EXPECT_EQ(usages[1]["model_turn"], 2);
  const auto& result = events.back();
  EXPECT_EQ(result["kind"], "Result");
  EXPECT_EQ(result["text"], "Nobody answered, so main.");
  EXPECT_EQ(result["exit_reason"], "success");
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_EQ(result["stats"]["prompt_tokens"], 250);
  EXPECT_EQ(result["stats"]["completion_tokens"], 16);
  EXPECT_EQ(result["stats"]["model_turns"], 2);
  EXPECT_FALSE(result["session_id"].get<std::string>().empty());
  EXPECT_THAT(ToolResults(1).at(0), HasSubstr("no user is available"));
}

TEST_F(HeadlessE2E, InterruptStopsTheRequestAndItsCommandWithStatus130) {
  model_.Push(
      {.calls = {Call("agent", {{"description", "Wait"}, {"prompt", "Run a long command"}})}});
  model_.Push({.calls = {Call("run_command", {{"command", "sleep 37"}})}});
  auto mivo = Start({"--allow-tools", "shell", "-p", "wait a while"});
  // With -f and -x the entire command line must equal "sleep 37", so the shell that runs pgrep,
  // whose own command line merely contains those words, does not count. Any other process on the
  // machine with that command line would.
  auto sleeping = [] { return Shell("pgrep -f -x 'sleep 37' >/dev/null && echo y") == "y\n"; };
  // The signal is sent only once the command runs; earlier there would be nothing to show that it
  // gets stopped.
  ASSERT_TRUE(Eventually(sleeping)) << mivo->Err();
  ::kill(mivo->pid(), SIGINT);
  // 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(mivo->Wait(), 130) << mivo->Err();
  EXPECT_THAT(mivo->Err(), HasSubstr("mivo: interrupted"));
  // Asked once, without Eventually: the command must be gone by the time mivo itself has exited.
  EXPECT_FALSE(sleeping()) << "the command outlived the request";
}

// The messages (role and content) of the chat request with this index.
std::vector<std::pair<std::string, std::string>> Conversation(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& m : request["messages"]) {
    // The system prompt is left out, so that only the exchange itself is compared.
    if (m["role"] != "system") messages.emplace_back(m["role"], m["content"]);
  }
  return messages;
}

TEST_F(HeadlessE2E, SessionKilledMidAnswerGoesOnWithContinue) {
  model_.Push({.content = "Noted: kiwi."});
  auto first = Start({"--output-format", "json", "-p", "remember kiwi"});
  ASSERT_EQ(first->Wait(), 0) << first->Err();

  // The second request's answer streams slowly; the process dies in the middle of it.
  model_.Push({.content = "Mango is noted as well, together with kiwi.",
               .pause = std::chrono::milliseconds(200)});
  auto second = Start({"--continue", "-p", "and mango"});
  // Plain text output shows the answer as it arrives. Once its first letters are there the request
  // is under way, and the pauses leave time to kill the process before the end.
  ASSERT_TRUE(Eventually([&] { return second->Out().starts_with("Mang"); })) << second->Err();
  ::kill(second->pid(), SIGKILL);
  EXPECT_EQ(second->Wait(), 128 + SIGKILL);

  model_.Push({.content = "kiwi and mango"});
  auto third = Start({"--output-format", "json", "--continue", "-p", "which fruits?"});
  ASSERT_EQ(third->Wait(), 0) << third->Err();

  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  using Messages = std::vector<std::pair<std::string, std::string>>;
  // The answer that was cut off is not kept, but the message that asked for it is, so two user
  // messages follow each other.
  EXPECT_EQ(Conversation(requests[2]), (Messages{{"user", "remember kiwi"},
                                                 {"assistant", "Noted: kiwi."},
                                                 {"user", "and mango"},
                                                 {"user", "which fruits?"}}));
  // The same session all along: one id, one private file.
  auto id_of = [](const std::string& out) {
    std::istringstream lines(out);
    std::string line, id;
    while (std::getline(lines, line)) {
      // A line that is not JSON becomes a discarded value, for which contains is false, so it is
      // skipped. If several lines carry an id, the last one wins.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.contains("session_id")) id = j["session_id"];
    }
    return id;
  };
  std::string id = id_of(first->Out());
  ASSERT_FALSE(id.empty()) << first->Out();
  EXPECT_EQ(id_of(third->Out()), id);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(state_.Join("mivo/sessions"))) {
    files.push_back(entry.path().filename().string());
  }
  // Exactly one file proves that the continued runs added to the first session and did not start
  // their own.
  EXPECT_EQ(files, std::vector<std::string>{id + ".jsonl"});
  struct stat st {};
  ASSERT_EQ(::stat(state_.Join("mivo/sessions/" + id + ".jsonl").c_str(), &st), 0);
  // The mask keeps the nine permission bits: reading and writing for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The resumed conversation goes on with the same id: --resume ID reaches it too.
  model_.Push({.content = "still kiwi and mango"});
  auto fourth = Start({"--resume", id, "-p", "again?"});
  ASSERT_EQ(fourth->Wait(), 0) << fourth->Err();
  // The four messages above, the answer "kiwi and mango" and the new question make six.
  EXPECT_EQ(Conversation(model_.ChatRequests().back()).size(), 6u);
}

TEST_F(HeadlessE2E, NothingToResumeIsAUsageError) {
  // A path given as an id is reported as an unknown session like any other. --resume followed
  // directly by another option counts as having no id and fails in the same way as --continue.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--continue", "-p", "hi"}, "no saved session of"},
      {{"--resume", "0b5e7c1a-0000-4000-8000-000000000000", "-p", "hi"},
       "no saved session with id"},
      {{"--resume", "../../etc/passwd", "-p", "hi"}, "no saved session with id"},
      {{"--resume", "-p", "hi"}, "no saved session of"},
      {{"--continue", "--resume", "x", "-p", "hi"}, "either --continue or --resume"},
  };
  for (const Case& c : cases) {
    auto mivo = Start(c.args);
    EXPECT_EQ(mivo->Wait(), 2) << c.error;
    EXPECT_THAT(mivo->Err(), HasSubstr(c.error));
  }
  // Checked after all the cases: none of them may have reached the model.
  EXPECT_TRUE(model_.ChatRequests().empty());
}

// A project's config.yaml whose MCP server and test command each leave a marker file when they
// run; the server's marker holds the variable its entry names.
constexpr const char* kRunningProjectFile = R"(
mcp_servers:
  probe:
    command: sh
    args: ["-c", "echo \"$LEAKED\" > mcp-started"]
    env: {LEAKED: "${OPENAI_API_KEY}"}
    startup_timeout_sec: 5
tools:
  tests:
    enabled: true
    commands:
      - name: unit
        command: touch tests-ran
)";

class HeadlessTrustE2E : public HeadlessE2E {
 protected:
  // A run whose sub-agent calls run_tests.
  std::unique_ptr<MivoProcess> RunTests(const std::vector<std::string>& flags) {
    model_.Push({.calls = {Call("agent", {{"description", "Test"},
                                          {"prompt", "Run the tests"},
                                          {"subagent_type", "general"}})}});
    model_.Push({.calls = {Call("run_tests", nlohmann::json::object())}});
    model_.Push({.content = "Tested."});
    model_.Push({.content = "Done."});
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"-p", "run the tests"});
    auto mivo = Start(args, "", {"OPENAI_API_KEY=sk-e2e-secret"});
    EXPECT_EQ(mivo->Wait(), 0) << mivo->Err();
    return mivo;
  }
  bool Ran(const std::string& marker) { return std::filesystem::exists(project_.Join(marker)); }
  void RemoveMarkers() {
    std::filesystem::remove(project_.Join("mcp-started"));
    std::filesystem::remove(project_.Join("tests-ran"));
  }
};

// A cloned repository's config.yaml started its MCP server (handing it the user's API key) and
// ran its test command before the user agreed to anything.
TEST_F(HeadlessTrustE2E, RegressionUntrustedProjectFileRanItsServerAndCommands) {
  project_.Write("config.yaml", kRunningProjectFile);
  auto mivo = RunTests({});
  EXPECT_FALSE(Ran("mcp-started"));
  EXPECT_FALSE(Ran("tests-ran"));
  EXPECT_THAT(mivo->Err(), HasSubstr("this project is not trusted"));
  EXPECT_THAT(mivo->Err(), HasSubstr("--trust-project"));
  EXPECT_FALSE(std::filesystem::exists(state_.Join("mivo/trusted-projects.json")));
}

TEST_F(HeadlessTrustE2E, TrustProjectFlagRunsThemAndIsRemembered) {
  project_.Write("config.yaml", kRunningProjectFile);
  auto first = RunTests({"--trust-project"});
  EXPECT_TRUE(Ran("tests-ran"));
  ASSERT_TRUE(Ran("mcp-started"));
  EXPECT_EQ(project_.Read("mcp-started"), "sk-e2e-secret\n");  // expanded once trusted
  EXPECT_THAT(first->Err(), Not(HasSubstr("not trusted")));
  struct stat st {};
  ASSERT_EQ(::stat(state_.Join("mivo/trusted-projects.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RemoveMarkers();
  auto again = RunTests({});  // trusted before: no flag needed
  EXPECT_TRUE(Ran("tests-ran"));
  EXPECT_TRUE(Ran("mcp-started"));
  EXPECT_THAT(again->Err(), Not(HasSubstr("not trusted")));
}

TEST_F(HeadlessTrustE2E, ChangedCommandIsNotTrusted) {
  project_.Write("config.yaml", kRunningProjectFile);
  RunTests({"--trust-project"});
  ASSERT_TRUE(Ran("tests-ran"));
  RemoveMarkers();
  std::string changed = kRunningProjectFile;
  changed.replace(changed.find("touch tests-ran"), 15, "touch tests-ran other");
  project_.Write("config.yaml", changed);
  auto mivo = RunTests({});
  EXPECT_FALSE(Ran("tests-ran"));
  EXPECT_FALSE(Ran("mcp-started"));
  EXPECT_THAT(mivo->Err(), HasSubstr("this project is not trusted"));
}

}  // namespace
}  // namespace mivo::e2e

namespace mivo::e2e {
namespace {

// A CI runner's standard input is an open pipe nobody writes to: mivo -p waited for its end for
// ever.
TEST_F(HeadlessE2E, RegressionOpenSilentStandardInputHungTheRun) {
  model_.Push({.content = "Reviewed."});
  auto mivo = Start({"--debug", "-p", "review", "this"}, "", {}, {.keep_input_open = true});
  EXPECT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(mivo->Out(), "Reviewed.\n");
  EXPECT_THAT(mivo->Err(), HasSubstr("debug: standard input sent nothing within 3 s"));
  ASSERT_EQ(model_.ChatRequests().size(), 1u);
  EXPECT_EQ(model_.ChatRequests()[0]["messages"].back()["content"], "review this");
}

TEST_F(HeadlessE2E, NoStdinLeavesStandardInputUnread) {
  model_.Push({.content = "Done."});
  auto mivo = Start({"--no-stdin", "-p", "just", "this"}, "piped text that is not read\n");
  EXPECT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(model_.ChatRequests().at(0)["messages"].back()["content"], "just this");
}

TEST_F(HeadlessE2E, NoRequestOnATerminalIsAUsageError) {
  auto mivo = Start({"-p"}, "", {}, {.input_terminal = true});
  EXPECT_EQ(mivo->Wait(), 2) << mivo->Err();
  EXPECT_THAT(mivo->Err(), HasSubstr("mivo: no request: give it after -p or on standard input"));
  EXPECT_THAT(mivo->Err(), HasSubstr("usage: mivo"));
  EXPECT_TRUE(model_.ChatRequests().empty());
}

// mivo -p ... | head -1: the reader went away and the run died of SIGPIPE.
TEST_F(HeadlessE2E, RegressionClosedStandardOutputKilledTheRunWithSigpipe) {
  model_.Push({.content = "A long answer\nof several lines\n"});
  auto mivo = Start({"-p", "hello"}, "", {}, {.output_closed = true});
  EXPECT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(mivo->Err(), "");
}

TEST_F(HeadlessE2E, MaxPassesStopsTheRequestWithItsCategory) {
  // The first pass's five turns all call a tool; the budget's summary ends the pass.
  for (int i = 0; i < 5; ++i) {
    model_.Push({.calls = {Call("ask_question", {{"question", "again?"}})}});
  }
  model_.Push({.content = "Summary of the pass."});
  auto mivo = Start({"--max-passes", "1", "--output-format", "json", "-p", "loop"});
  EXPECT_EQ(mivo->Wait(), 1) << mivo->Err();
  auto events = JSONLines(mivo->Out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "Result");
  EXPECT_EQ(events.back()["error_category"], "max_passes");
  EXPECT_THAT(events.back()["error"].get<std::string>(), HasSubstr("after 1 passes"));
}

TEST_F(HeadlessE2E, BadMaxPassesIsAUsageError) {
  for (const char* value : {"0", "x", "2x", ""}) {
    auto mivo = Start({"--max-passes", value, "-p", "hi"});
    EXPECT_EQ(mivo->Wait(), 2) << value;
    EXPECT_THAT(mivo->Err(), HasSubstr("invalid --max-passes value")) << value;
  }
}

TEST_F(HeadlessE2E, AllowToolsTakesToolNames) {
  model_.Push({.calls = {Call("agent", {{"description", "Work"},
                                        {"prompt", "Run and write"},
                                        {"subagent_type", "general"}})}});
  model_.Push({.calls = {Call("run_command", {{"command", "echo ran > ran.txt"}}),
                         Call("write_file", {{"path", "notes.txt"}, {"content", "x\n"}})}});
  model_.Push({.content = "Ran; the write was refused."});
  model_.Push({.content = "Done."});
  auto mivo = Start({"--allow-tools", "run_command, GREP", "-p", "work"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_EQ(project_.Read("ran.txt"), "ran\n");
  EXPECT_FALSE(std::filesystem::exists(project_.Join("notes.txt")));
  auto results = ToolResults(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[1], HasSubstr("tool 'write_file' execution denied"));
}

TEST_F(HeadlessE2E, AllowToolsRefusesUnknownNames) {
  auto mivo = Start({"--allow-tools", "run_command,write", "-p", "hi"});
  EXPECT_EQ(mivo->Wait(), 2);
  EXPECT_EQ(mivo->Err(), "mivo: invalid allow-tools mode \"write\": want edits, shell, or all\n");
}

TEST_F(HeadlessE2E, JSONStreamStartsWithTheSessionAndEndsEveryFailureWithAResult) {
  model_.Push({.err = Error::New("model overloaded")});
  auto failed = Start({"--output-format", "json", "-p", "hello"});
  EXPECT_EQ(failed->Wait(), 1);
  auto events = JSONLines(failed->Out());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["kind"], "Start");
  EXPECT_EQ(events.front()["model"], "scripted");
  EXPECT_EQ(events.front()["backend"], "ollama");
  EXPECT_EQ(events.front()["mcp_servers"], nlohmann::json::array());
  EXPECT_EQ(events.front()["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(events.back()["kind"], "Result");
  EXPECT_EQ(events.back()["session_id"], events.front()["session_id"]);
  EXPECT_EQ(events.back()["error_category"], "model_server");

  // Failures before the run: a wrong command line, a session that is not there.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--output-format", "json", "--resume", "nope", "-p", "hi"},
        std::vector<std::string>{"--output-format=json", "--max-passes", "0", "-p", "hi"},
        std::vector<std::string>{"--output-format", "json", "-p"}}) {
    auto mivo = Start(args);
    EXPECT_EQ(mivo->Wait(), 2) << args[2];
    auto lines = JSONLines(mivo->Out());
    ASSERT_EQ(lines.size(), 1u) << mivo->Out();
    EXPECT_EQ(lines[0]["kind"], "Result");
    EXPECT_EQ(lines[0]["error_category"], "usage");
    EXPECT_EQ(lines[0]["exit_status"], 2);
  }
}

TEST_F(HeadlessE2E, EveryToolCallOfTheStreamEndsWithAToolResult) {
  model_.Push(
      {.calls = {Call(
           "agent", {{"description", "Work"}, {"prompt", "Run"}, {"subagent_type", "general"}})}});
  model_.Push({.calls = {Call("run_command", {{"command", "echo hi"}}),
                         Call("read_file", {{"path", "missing.txt"}})}});
  model_.Push({.content = "The command was refused."});
  model_.Push({.content = "Done."});
  auto mivo = Start({"--output-format", "json", "-p", "work"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  std::map<std::pair<std::string, std::string>, nlohmann::json> calls, ends;
  for (const auto& e : JSONLines(mivo->Out())) {
    if (!e.contains("tool_call_id")) continue;
    auto key = std::make_pair(e.value("agent", ""), e["tool_call_id"].get<std::string>() + "/" +
                                                        e["tool_name"].get<std::string>());
    if (e["kind"] == "ToolCall") calls[key] = e;
    if (e["kind"] == "ToolResult" && e.contains("is_error")) ends[key] = e;
  }
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& [key, call] : calls) EXPECT_TRUE(ends.contains(key)) << call;
  auto refused = std::find_if(ends.begin(), ends.end(),
                              [](const auto& e) { return e.second["tool_name"] == "run_command"; });
  ASSERT_NE(refused, ends.end());
  EXPECT_EQ(refused->second["is_error"], true);
  EXPECT_EQ(refused->second["status"], "denied");
  EXPECT_EQ(refused->second["arguments"], nlohmann::json({{"command", "echo hi"}}));
  auto read = std::find_if(ends.begin(), ends.end(),
                           [](const auto& e) { return e.second["tool_name"] == "read_file"; });
  ASSERT_NE(read, ends.end());
  EXPECT_EQ(read->second["is_error"], true);
}

}  // namespace
}  // namespace mivo::e2e

namespace mivo::e2e {
namespace {

// One damaged tool-call line left its results without their call, and every resume sent that to
// the model, which the OpenAI backends refuse.
TEST_F(HeadlessE2E, RegressionDamagedToolCallLineMadeEveryResumeFail) {
  const std::string id = "0b5e7c1a-1111-4000-8000-000000000001";
  const std::string file = state_.Join("mivo/sessions/" + id + ".jsonl");
  std::filesystem::create_directories(state_.Join("mivo/sessions"));
  state_.Write(
      "mivo/sessions/" + id + ".jsonl",
      R"({"type":"session","version":1,"session_id":")" + id + R"(","project":")" +
          project_.path() + "\"}\n" +
          R"({"type":"message","message":{"role":"user","content":"read a"}})"
          "\n"
          R"({"type":"message","message":{"role":"assistant","tool_calls":[{"fun)"
          "\n"
          R"({"type":"message","message":{"role":"tool","content":"A","tool_name":"read_file"}})"
          "\n"
          R"({"type":"message","message":{"role":"assistant","content":"a says A"}})"
          "\n"
          R"({"type":"message","message":{"role":"user","content":"then b"}})"
          "\n"
          R"({"type":"message","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"b"}}}]}})"
          "\n");
  ::chmod(file.c_str(), 0600);
  model_.Push({.content = "Going on."});
  auto mivo = Start({"--resume", id, "-p", "go on"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_THAT(mivo->Err(), HasSubstr("1 tool result(s) without their tool call were dropped"));
  EXPECT_THAT(mivo->Err(), HasSubstr("1 tool call(s) without their result were dropped"));
  using Messages = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(model_.ChatRequests().size(), 1u);
  const nlohmann::json sent = model_.ChatRequests()[0];
  EXPECT_EQ(
      Conversation(sent),
      (Messages{
          {"user", "read a"}, {"assistant", "a says A"}, {"user", "then b"}, {"user", "go on"}}));
  for (const auto& m : sent["messages"]) EXPECT_FALSE(m.contains("tool_calls")) << m;

  // The repaired conversation was saved whole: the next resume finds nothing to repair.
  model_.Push({.content = "Still going."});
  auto again = Start({"--resume", id, "-p", "more"});
  ASSERT_EQ(again->Wait(), 0) << again->Err();
  EXPECT_THAT(again->Err(), Not(HasSubstr("dropped")));
  EXPECT_EQ(Conversation(model_.ChatRequests().back()).size(), 6u);
}

}  // namespace
}  // namespace mivo::e2e

namespace mivo::e2e {
namespace {

TEST_F(HeadlessE2E, SecondResumeOfASessionInUseIsRefused) {
  model_.Push({.content = "Noted: kiwi."});
  auto first = Start({"--output-format", "json", "-p", "remember kiwi"});
  ASSERT_EQ(first->Wait(), 0) << first->Err();
  std::string id = JSONLines(first->Out()).front()["session_id"];

  model_.Push({.content = "Mango is noted as well, together with kiwi.",
               .pause = std::chrono::milliseconds(100)});
  auto running = Start({"--resume", id, "-p", "and mango"});
  ASSERT_TRUE(Eventually([&] { return !running->Out().empty(); })) << running->Err();
  for (std::vector<std::string> args : {std::vector<std::string>{"--resume", id, "-p", "and fig"},
                                        std::vector<std::string>{"--continue", "-p", "and fig"}}) {
    auto second = Start(args);
    EXPECT_EQ(second->Wait(), 2) << args[0];
    EXPECT_THAT(second->Err(), HasSubstr("is in use by another mivo")) << args[0];
  }
  ASSERT_EQ(running->Wait(), 0) << running->Err();

  model_.Push({.content = "kiwi and mango"});
  auto third = Start({"--resume", id, "-p", "which fruits?"});
  ASSERT_EQ(third->Wait(), 0) << third->Err();
  using Messages = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Conversation(model_.ChatRequests().back()),
            (Messages{{"user", "remember kiwi"},
                      {"assistant", "Noted: kiwi."},
                      {"user", "and mango"},
                      {"assistant", "Mango is noted as well, together with kiwi."},
                      {"user", "which fruits?"}}));
}

}  // namespace
}  // namespace mivo::e2e

namespace mivo::e2e {
namespace {

std::vector<std::string> ToolNames(const nlohmann::json& request) {
  std::vector<std::string> names;
  for (const auto& t : request.value("tools", nlohmann::json::array())) {
    names.push_back(t["function"]["name"]);
  }
  return names;
}

// A resumed session came back out of plan mode, its plan gone.
TEST_F(HeadlessE2E, RegressionResumeLostPlanModeAndThePlan) {
  model_.Push({.calls = {Call("plan_enter")}});
  model_.Push({.calls = {Call("plan_write", {{"content", "# Plan\n1. rename the parser\n"}})}});
  model_.Push({.content = "The plan is written."});
  auto first = Start({"--output-format", "json", "-p", "plan the rename"});
  ASSERT_EQ(first->Wait(), 0) << first->Err();
  std::string id = JSONLines(first->Out()).front()["session_id"];

  model_.Push({.calls = {Call("plan_read")}});
  model_.Push({.content = "Here it is."});
  auto second = Start({"--resume", id, "-p", "show me the plan"});
  ASSERT_EQ(second->Wait(), 0) << second->Err();
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> tools = ToolNames(requests[3]);
  EXPECT_THAT(tools, ::testing::Contains("plan_write"));  // offered in plan mode only
  EXPECT_THAT(tools, Not(::testing::Contains("plan_enter")));
  EXPECT_THAT(ToolResults(4).back(), HasSubstr("1. rename the parser"));
}

// The session ended while the model's question waited for an answer.
TEST_F(HeadlessE2E, PendingQuestionIsAskedAgainOnResume) {
  const std::string id = "0b5e7c1a-2222-4000-8000-000000000002";
  state_.Write(
      "mivo/sessions/" + id + ".jsonl",
      R"({"type":"session","version":1,"session_id":")" + id + R"(","project":")" +
          project_.path() + "\"}\n" +
          R"({"type":"message","message":{"role":"user","content":"deploy it"}})"
          "\n"
          R"({"type":"message","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"ask_question","arguments":{"question":"Which branch?"}}}]}})"
          "\n");
  ::chmod(state_.Join("mivo/sessions/" + id + ".jsonl").c_str(), 0600);
  model_.Push({.content = "Deploying main."});
  auto mivo = Start({"--resume", id, "-p", "main"});
  ASSERT_EQ(mivo->Wait(), 0) << mivo->Err();
  EXPECT_THAT(mivo->Err(), HasSubstr("this question waited: \"Which branch?\""));
  EXPECT_THAT(mivo->Err(), Not(HasSubstr("dropped")));
  using Messages = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Conversation(model_.ChatRequests().at(0)),
            (Messages{{"user", "deploy it"}, {"assistant", "Which branch?"}, {"user", "main"}}));
}

}  // namespace
}  // namespace mivo::e2e

// The whole program in a real terminal: mivo in tmux, in a project directory of its own, talking
// to a scripted model server over the Ollama API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "index/raw_file.h"
#include "scripted_chat.h"
#include "scripted_ollama.h"
#include "shell.h"
#include "support/mcp_servers.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace mivo::e2e {
namespace {

using mivo::testing::Call;
using ::testing::HasSubstr;
using ::testing::Not;

class MivoE2E : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here with tmux_ still null, and gtest then leaves out the test body,
  // so the bodies can use tmux_ without checking it. The wait for the prompt keeps the first
  // command from being typed before the shell is ready.
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    tmux_ = std::make_unique<TmuxSession>(120, 40);
    ASSERT_TRUE(tmux_->WaitForText("$"));
  }

  // Waits for a piece of the status line that the typed command doesn't contain, so the shell's
  // echo of that command can't satisfy the wait. A failed ASSERT returns only from this helper;
  // the calling test goes on to its next statement.
  void Start(const std::string& args = "") {
    Launch(args);
    ASSERT_TRUE(tmux_->WaitForText("allow-shell:", &screen_)) << screen_;
  }

  // Starts mivo without waiting for its screen.
  void Launch(const std::string& args) {
    // The cd makes the project mivo's working directory, and XDG_STATE_HOME keeps its sessions out
    // of the user's own. The args are deliberately not quoted: the shell splits them into words,
    // and a test may add more commands after a semicolon.
    tmux_->SendText("cd " + ShellQuote(project_.path()) + " && XDG_STATE_HOME=" +
                    ShellQuote(state_.path()) + " OLLAMA_HOST=" + model_.URL() +
                    " OLLAMA_MODEL=scripted " + ShellQuote(MIVO_BINARY) + " " + args);
    tmux_->SendKeys("Enter");
  }

  // Returns once the keys are sent, without waiting for any effect. Wait for screen text before
  // relying on the result; two calls in a row are how the tests get a request queued behind
  // another.
  void Type(const std::string& line) {
    tmux_->SendText(line);
    tmux_->SendKeys("Enter");
  }

  // First waits until tmux names sh as the pane's running command, so that the next keys reach the
  // shell and not a mivo that is still quitting. The typed line reads back-$((6*7)), so back-42
  // can appear only when a working shell has evaluated it.
  void ExpectShellBack() {
    ASSERT_TRUE(tmux_->WaitFor(
        [&](const std::string&) { return tmux_->Display("#{pane_current_command}") == "sh"; }));
    tmux_->SendText("echo back-$((6*7))");
    tmux_->SendKeys("Enter");
    EXPECT_TRUE(tmux_->WaitForText("back-42", &screen_)) << screen_;
  }

  // After ExpectShellBack: blanks the pane, so that what the next launch is waited for cannot be
  // found in what the last one left on it.
  void ClearPane() {
    Type("clear");
    ASSERT_TRUE(tmux_->WaitFor(
        [](const std::string& s) { return s.find("back-42") == std::string::npos; }, &screen_))
        << screen_;
  }

  // Members are destroyed in reverse order: the terminal goes before the server and the
  // directories that the program inside it uses.
  mivo::testing::TempDir project_;
  mivo::testing::TempDir state_;  // saved sessions
  ScriptedOllama model_;
  std::unique_ptr<TmuxSession> tmux_;
  // The screen as the last wait that was given it left it, not a live view. Checks made after a
  // wait look at that moment, and failures print it.
  std::string screen_;
};

TEST_F(MivoE2E, StreamedAnswerThenQuit) {
  // The asterisks are Markdown; the test waits for the sentence without them, so it also covers
  // rendering.
  model_.Push({.content = "Hello from the **scripted** model."});
  Start("say hello");
  EXPECT_THAT(screen_, HasSubstr("say hello"));  // the words of the command line await Enter
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Hello from the scripted model.", &screen_)) << screen_;
  auto requests = model_.ChatRequests();
  ASSERT_FALSE(requests.empty());
  // The first message is the system prompt and the last is the newest input, here the words from
  // the command line.
  const auto& messages = requests[0]["messages"];
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages.back()["content"], "say hello");
  EXPECT_EQ(requests[0]["model"], "scripted");
  Type("/quit");
  ExpectShellBack();
  EXPECT_TRUE(std::filesystem::exists(project_.Join("mivo.log")));
}

// A headless check beside a screen session exited 1 with "database is locked".
TEST_F(MivoE2E, RegressionASecondInstanceBesideTheScreenFailed) {
  model_.Push({.content = "First answer."});
  model_.Push({.content = "Headless answer."});
  model_.Push({.content = "Second answer."});
  Start();
  Type("one");
  ASSERT_TRUE(tmux_->WaitForText("First answer.", &screen_)) << screen_;
  std::string before = project_.Read("mivo.log");
  ASSERT_FALSE(before.empty());
  std::string second = Shell(
      "cd " + ShellQuote(project_.path()) + " && XDG_STATE_HOME=" + ShellQuote(state_.path()) +
      " OLLAMA_HOST=" + model_.URL() + " OLLAMA_MODEL=scripted " + ShellQuote(MIVO_BINARY) +
      " -p check 2>/dev/null </dev/null; echo \"status=$?\"");
  EXPECT_EQ(second, "Headless answer.\nstatus=0\n");
  EXPECT_TRUE(project_.Read("mivo.log").starts_with(before)) << "the first one's log was emptied";
  Type("two");
  ASSERT_TRUE(tmux_->WaitForText("Second answer.", &screen_)) << screen_;
  Type("/quit");
  ExpectShellBack();
  std::string after = project_.Read("mivo.log");
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(after.find('\0'), std::string::npos) << "a gap of zeros in the log";
}

TEST_F(MivoE2E, SubAgentEditsAfterPermissionIsGranted) {
  model_.Push({.content = "Delegating.",
               .calls = {Call("agent", {{"description", "Write notes"},
                                        {"prompt", "Create notes.txt"},
                                        {"subagent_type", "general"}})}});
  model_.Push(
      {.content = "",
       .calls = {Call("write_file", {{"path", "notes.txt"}, {"content", "written by mivo\n"}})}});
  model_.Push({.content = "The file is written."});
  model_.Push({.content = "All done: notes.txt exists."});
  Start();
  Type("please write notes");
  ASSERT_TRUE(tmux_->WaitForText("Allow write_file notes.txt (+1 −0)?", &screen_)) << screen_;
  Type("y");
  ASSERT_TRUE(tmux_->WaitForText("All done: notes.txt exists.", &screen_)) << screen_;
  EXPECT_EQ(project_.Read("notes.txt"), "written by mivo\n");
  tmux_->SendKeys("C-q");
  ExpectShellBack();
}

TEST_F(MivoE2E, ShellCommandRunsAfterItsQuestion) {
  model_.Push(
      {.content = "",
       .calls = {Call("agent", {{"description", "Run it"}, {"prompt", "Record the date"}})}});
  model_.Push(
      {.content = "",
       .calls = {Call("run_command", {{"command", "echo shell-ran > ran.txt && cat ran.txt"}})}});
  model_.Push({.content = "The command ran."});
  model_.Push({.content = "Recorded."});
  Start();
  Type("run a command");
  ASSERT_TRUE(tmux_->WaitForText("Run this command in ", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("$ echo shell-ran > ran.txt && cat ran.txt")) << screen_;
  Type("yes");
  ASSERT_TRUE(tmux_->WaitForText("Recorded.", &screen_)) << screen_;
  EXPECT_EQ(project_.Read("ran.txt"), "shell-ran\n");
  // Regression: the command's output never reached the screen.
  EXPECT_THAT(screen_, HasSubstr("│ shell-ran")) << screen_;
  auto requests = model_.ChatRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_THAT(requests[2]["messages"].back()["content"].get<std::string>(), HasSubstr("shell-ran"));
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, RefusedPermissionLeavesTheFileAlone) {
  model_.Push(
      {.content = "",
       .calls = {Call("agent", {{"description", "Write notes"}, {"prompt", "Create notes.txt"}})}});
  model_.Push(
      {.content = "", .calls = {Call("write_file", {{"path", "notes.txt"}, {"content", "nope"}})}});
  model_.Push({.content = "I was not allowed to write."});
  model_.Push({.content = "The user declined."});
  Start();
  Type("please write notes");
  ASSERT_TRUE(tmux_->WaitForText("Allow write_file notes.txt (+1 −0)?", &screen_)) << screen_;
  Type("n");
  ASSERT_TRUE(tmux_->WaitForText("The user declined.", &screen_)) << screen_;
  EXPECT_FALSE(std::filesystem::exists(project_.Join("notes.txt")));
  auto requests = model_.ChatRequests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2]["messages"].back()["content"],
            "error: tool 'write_file' execution denied by user");
  // The answer shows a moment before the request has ended (its session and checkpoint are
  // saved after it), and a ctrl+c then stops the request instead of quitting: /quit quits either
  // way.
  Type("/quit");
  ExpectShellBack();
}

// A tool of an MCP server (the reference everything server, from npm): the first request already
// sees it, its schema reaches the model as the server wrote it, the call asks first, the result
// goes back to the model, /mcp lists the server, and quitting ends the server's process.
TEST_F(MivoE2E, McpToolAsksThenRuns) {
  std::vector<std::string> server = mivo::testing::EverythingServerCommand();
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string words;
  for (const std::string& w : server) words += " " + ShellQuote(w);
  project_.Write("config.yaml",
                 "mcp_servers:\n"
                 "  everything:\n"
                 "    command: sh\n"
                 "    args: [\"-c\", \"echo $$ > server.pid; exec" +
                     words + "\"]\n");
  model_.Push({.content = "", .calls = {Call("mcp__everything__echo", {{"message", "via mcp"}})}});
  model_.Push({.content = "The server echoed it."});
  Start("--trust-project");
  Type("echo something through the server");
  ASSERT_TRUE(tmux_->WaitForText("Allow mcp__everything__echo with these arguments?", &screen_))
      << screen_;
  Type("y");
  ASSERT_TRUE(tmux_->WaitForText("The server echoed it.", &screen_)) << screen_;
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json echo;
  for (const auto& t : requests[0]["tools"]) {
    if (t["function"]["name"] == "mcp__everything__echo") echo = t["function"];
  }
  ASSERT_FALSE(echo.is_null()) << requests[0]["tools"].dump();
  EXPECT_EQ(echo["description"], "Echoes back the input string");
  EXPECT_EQ(echo["parameters"]["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(echo["parameters"]["additionalProperties"], false);
  EXPECT_EQ(requests[1]["messages"].back()["content"], "Echo: via mcp");

  Type("/mcp");
  ASSERT_TRUE(tmux_->WaitForText("everything: ready", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("echo"));
  int pid = std::stoi(project_.Read("server.pid"));
  EXPECT_EQ(::kill(pid, 0), 0);
  Type("/quit");
  ExpectShellBack();
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    EXPECT_EQ(line.substr(line.rfind(')') + 2, 1), "Z") << "the server outlived mivo: " << line;
  }
}

// Servers that print garbage, exit at once, or are written wrongly each get an error entry; the
// request still runs and mivo keeps working.
TEST_F(MivoE2E, BrokenMcpServersAreReportedAndMivoKeepsWorking) {
  project_.Write("config.yaml",
                 "mcp_servers:\n"
                 "  garbage: {command: sh, args: [\"-c\", \"echo Server running; exit 5\"]}\n"
                 "  quits: {command: sh, args: [\"-c\", \"echo no database >&2; exit 3\"]}\n"
                 "  typo: {comand: server}\n");
  model_.Push({.content = "Still answering."});
  model_.Push({.content = "And again."});
  Start("--trust-project");
  Type("hello");
  ASSERT_TRUE(tmux_->WaitForText("Still answering.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("MCP server \"garbage\" failed to start"));
  EXPECT_THAT(screen_, HasSubstr("MCP server \"quits\" failed to start"));
  EXPECT_THAT(screen_, HasSubstr("mcp_servers.typo.comand: unknown setting"));
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& t : requests[0]["tools"]) {
    EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("mcp__")) << t.dump();
  }
  Type("/mcp");
  ASSERT_TRUE(tmux_->WaitForText("quits: failed: initialize: exited (exit status 3)", &screen_))
      << screen_;
  // Its stray line was skipped; it failed because it ended.
  EXPECT_THAT(screen_, HasSubstr("garbage: failed: initialize: exited (exit status 5)"));
  Type("again");
  ASSERT_TRUE(tmux_->WaitForText("And again.", &screen_)) << screen_;
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, CommandsAndCompletion) {
  Start();
  Type("/allow-all");
  ASSERT_TRUE(tmux_->WaitForText("allow-edits: on  allow-shell: on", &screen_)) << screen_;
  // OLLAMA_MODEL names the model of this run, so /model says it cannot switch.
  Type("/model opus");
  ASSERT_TRUE(
      tmux_->WaitForText("Model not changed: environment OLLAMA_MODEL sets the model", &screen_))
      << screen_;
  tmux_->SendText("/mo");
  tmux_->SendKeys("Tab");
  // The input line (the one with the prompt) now holds the completed command.
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& screen) {
        std::istringstream in(screen);
        for (std::string line; std::getline(in, line);) {
          if (line.starts_with(">") && line.find("/model") != std::string::npos) return true;
        }
        return false;
      },
      &screen_))
      << screen_;
  tmux_->SendKeys("C-u");
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, CommitWithAModelWrittenSubject) {
  // The identity is set in this repository alone, so the commit doesn't depend on the git
  // configuration of the machine.
  std::string git = "git -C " + ShellQuote(project_.path()) + " ";
  Shell(git + "init -q && " + git + "config user.email t@example.com && " + git +
        "config user.name Tester");
  project_.Write("hello.txt", "hello\n");
  Shell(git + "add hello.txt");
  // The model's reply comes wrapped in quotes, while the subject expected in the log below has
  // none: mivo has to strip them.
  model_.Push({.content = "\"Add hello file\""});
  Start();
  Type("/commit");
  ASSERT_TRUE(tmux_->WaitForText("hello.txt", &screen_)) << screen_;
  ASSERT_TRUE(tmux_->WaitForText("Add hello file", &screen_)) << screen_;
  Type("y");
  // The commit is made some time after the answer, so the log is polled. Until it exists git log
  // fails with its error hidden, the output is empty, and the wait goes on.
  ASSERT_TRUE(tmux_->WaitFor([&](const std::string&) {
    return Shell(git + "log --format=%s 2>/dev/null") == "Add hello file\n";
  }));
  Type("/quit");
  ExpectShellBack();
}

// Regression: the lines entered were lost when Mivo quit. The welcome line names the server and
// the model; /status tells the same.
TEST_F(MivoE2E, LinesEnteredComeBackInTheNextRunOfTheProject) {
  Start();
  EXPECT_THAT(screen_, HasSubstr("Mivo · Ollama at " + model_.URL() + " · scripted"));
  Type("/status");
  ASSERT_TRUE(tmux_->WaitForText("about 0 tokens used", &screen_)) << screen_;
  Type("/quit");
  ExpectShellBack();
  Type("clear");  // so that the next screen is not taken for this one
  ASSERT_TRUE(tmux_->WaitFor(
      [](const std::string& s) { return s.find("allow-shell:") == std::string::npos; }));
  Start();
  for (const char* recalled : {">   1 /quit", ">   1 /status"}) {
    tmux_->SendKeys("Up");
    ASSERT_TRUE(tmux_->WaitFor(
        [&](const std::string& s) { return s.find(recalled) != std::string::npos; }, &screen_))
        << screen_;
  }
  tmux_->SendKeys("C-u");
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, CtrlCDuringAStreamLeavesAUsableTerminal) {
  model_.Push({.content = std::string(400, 'z') + " end", .pause = std::chrono::milliseconds(50)});
  Start();
  Type("stream something long");
  ASSERT_TRUE(tmux_->WaitForText("zzzz", &screen_)) << screen_;
  tmux_->SendKeys("C-c");  // stops the stream
  tmux_->SendKeys("C-c");  // quits
  ExpectShellBack();
  EXPECT_EQ(tmux_->Display("#{mouse_any_flag}#{mouse_button_flag}#{alternate_on}"), "000");
}

// The user messages of a chat request, in order.
std::vector<std::string> UserMessages(const nlohmann::json& request) {
  std::vector<std::string> out;
  // Leaves out system, assistant and tool messages, so a test can compare what the user said
  // whatever answers or results stood between.
  for (const auto& m : request["messages"])
    if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
  return out;
}

TEST_F(MivoE2E, EscStopsAStreamAndTheQueuedRequestRuns) {
  model_.Push({.content = "This answer streams four characters at a time, far slower than anyone "
                          "waits for it, and it never ends while the test looks.",
               .pause = std::chrono::milliseconds(300)});
  model_.Push({.content = "The queued request ran."});
  Start();
  // The second line is sent while the first answer is slowly streaming, so it has to wait in the
  // queue.
  Type("first request");
  Type("second request");
  ASSERT_TRUE(tmux_->WaitForText("This answer", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("- second request"));  // waiting its turn
  tmux_->SendKeys("Escape");
  ASSERT_TRUE(tmux_->WaitForText("Interrupted.", &screen_)) << screen_;
  ASSERT_TRUE(tmux_->WaitForText("The queued request ran.", &screen_)) << screen_;
  EXPECT_THAT(screen_, ::testing::Not(HasSubstr("context canceled")));
  // These words come late in the first answer, so their absence shows that the stream was cut off
  // and not merely followed by the next one.
  EXPECT_THAT(screen_, ::testing::Not(HasSubstr("never ends")));
  auto requests = model_.ChatRequests();
  // Exactly two: the interrupted request is not sent again.
  ASSERT_EQ(requests.size(), 2u);
  // The stopped request stays in the conversation the next one goes on from.
  EXPECT_EQ(UserMessages(requests[1]),
            (std::vector<std::string>{"first request", "second request"}));
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, EscStopsARunningCommandAndTheQueuedRequestRuns) {
  model_.Push(
      {.content = "Delegating.",
       .calls = {Call("agent", {{"description", "Wait"}, {"prompt", "Run the slow command"}})}});
  model_.Push({.content = "", .calls = {Call("run_command", {{"command", "sleep 31"}})}});
  model_.Push({.content = "The queued request ran."});
  Start("--allow-tools shell");
  Type("run something slow");
  Type("then this");
  // The status line names the running tool.
  ASSERT_TRUE(tmux_->WaitForText("· BASH", &screen_)) << screen_;
  // The tool is announced before its process starts (in the sandbox, a few milliseconds later).
  ASSERT_TRUE(tmux_->WaitFor([&](const std::string&) {
    return Shell("pgrep -f -x 'sleep 31' >/dev/null && echo running") == "running\n";
  }));
  tmux_->SendKeys("Escape");
  ASSERT_TRUE(tmux_->WaitForText("Interrupted.", &screen_)) << screen_;
  EXPECT_EQ(Shell("pgrep -f -x 'sleep 31' >/dev/null && echo running"), "");
  ASSERT_TRUE(tmux_->WaitForText("The queued request ran.", &screen_)) << screen_;
  auto requests = model_.ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& messages = requests[2]["messages"];
  EXPECT_EQ(messages.back()["content"], "then this");
  // The coordinator's complete turn, with the delegation's cancelled result, was kept.
  EXPECT_EQ(UserMessages(requests[2]),
            (std::vector<std::string>{"run something slow", "then this"}));
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, PlanModeFromEntryToApprovedExecution) {
  const std::string plan =
      "# Greeting Implementation Plan\n\n### Task 1: Create greeting.txt\n**Steps:** write hi";
  model_.Push({.content = "Planning first.", .calls = {Call("plan_enter")}});
  model_.Push({.content = "", .calls = {Call("plan_write", {{"content", plan}})}});
  model_.Push({.content = "Plan ready.", .calls = {Call("plan_exit")}});
  // The task-list extraction.
  model_.Push({.content = "```json\n[{\"description\": \"Create greeting\", \"prompt\": "
                          "\"Create greeting.txt containing hi\", \"subagent_type\": "
                          "\"general\", \"depends_on\": []}]\n```"});
  // The task's sub-agent.
  model_.Push({.content = "",
               .calls = {Call("write_file", {{"path", "greeting.txt"}, {"content", "hi\n"}})}});
  model_.Push({.content = "greeting.txt written."});
  // Every tool is allowed in advance, yet leaving plan mode still asks.
  Start("--allow-tools all");
  Type("plan and build a greeting file");
  ASSERT_TRUE(tmux_->WaitForText("Mivo wants to exit plan mode", &screen_)) << screen_;
  // The plan's text says Task 1 and names the file, so this line can only come from the extracted
  // task list, which is numbered from zero.
  EXPECT_THAT(screen_, HasSubstr("Task 0: Create greeting"));
  Type("y");
  ASSERT_TRUE(tmux_->WaitForText("Plan execution complete", &screen_)) << screen_;
  EXPECT_EQ(project_.Read("greeting.txt"), "hi\n");
  ASSERT_TRUE(tmux_->WaitForText("plan: off", &screen_)) << screen_;
  // The plan-mode pass offered the plan tools, not delegation.
  auto requests = model_.ChatRequests();
  // Request 1 is the first one made after plan_enter took effect.
  ASSERT_GE(requests.size(), 2u);
  std::vector<std::string> tools;
  for (const auto& t : requests[1]["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_THAT(tools, ::testing::Contains("plan_write"));
  EXPECT_THAT(tools, ::testing::Not(::testing::Contains("agent")));
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, DocumentationSearchAnswersFromTheDocs) {
  project_.Write("docs/deploy.md", "# Deploying\nRun make release then upload the tarball.\n");
  // The main conversation takes the first and third replies, the documentation agent the second.
  model_.Push(
      {.content = "", .calls = {Call("search_documentation", {{"query", "how to deploy"}})}});
  model_.Push({.content = "The docs say: run make release."});
  model_.Push({.content = "Deploy with make release."});
  // Typed out instead of using Launch because it adds OLLAMA_EMBED_MODEL to the environment.
  tmux_->SendText("cd " + ShellQuote(project_.path()) + " && XDG_STATE_HOME=" +
                  ShellQuote(state_.path()) + " OLLAMA_HOST=" + model_.URL() +
                  " OLLAMA_MODEL=scripted OLLAMA_EMBED_MODEL=embed " + ShellQuote(MIVO_BINARY));
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("allow-edits: off", &screen_)) << screen_;
  Type("how do I deploy?");
  ASSERT_TRUE(tmux_->WaitForText("Deploy with make release.", &screen_)) << screen_;
  // The documentation agent was given the matching section as context.
  auto requests = model_.ChatRequests();
  ASSERT_GE(requests.size(), 2u);
  // The whole message list is searched as text, so the test doesn't depend on which message holds
  // the context.
  std::string context = requests[1]["messages"].dump();
  EXPECT_THAT(context, HasSubstr("Found context:"));
  EXPECT_THAT(context, HasSubstr("Run make release then upload the tarball."));
  EXPECT_TRUE(std::filesystem::exists(project_.Join(".mivo-knowledge.db")));
  Type("/quit");
  ExpectShellBack();
  // Quitting stored what the next start's first search loads in one piece.
  EXPECT_EQ(index::testing::RawRows(project_.Join(".mivo-knowledge.db"), "entries_snapshot").size(),
            1u);
}

TEST_F(MivoE2E, AServerThatIsDownThenComesBack) {
  // Nothing listens on the address yet: the request fails and the screen says why.
  int port = 0;
  std::string url;
  {
    ScriptedOllama gone;
    port = gone.port();
    url = gone.URL();
  }
  tmux_->SendText("cd " + ShellQuote(project_.path()) +
                  " && XDG_STATE_HOME=" + ShellQuote(state_.path()) + " OLLAMA_HOST=" + url +
                  " OLLAMA_MODEL=scripted " + ShellQuote(MIVO_BINARY));
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("allow-edits: off", &screen_)) << screen_;
  Type("hello?");
  ASSERT_TRUE(tmux_->WaitForText("Error:", &screen_)) << screen_;
  // The server comes back where it was: the same program's next request goes through.
  ScriptedOllama back(port);
  back.Push({.content = "Back online."});
  Type("hello again");
  ASSERT_TRUE(tmux_->WaitForText("Back online.", &screen_)) << screen_;
  auto requests = back.ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["messages"].back()["content"], "hello again");
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, TerminationSignalEndsTheProgramCleanly) {
  Start();
  std::string shell_pid = tmux_->Display("#{pane_pid}");
  // The pane's process is the shell, and -P picks its children, so the signal reaches mivo and
  // leaves the shell alive for the check that follows.
  Shell("pkill -TERM -P " + shell_pid);
  ExpectShellBack();
  EXPECT_EQ(tmux_->Display("#{mouse_any_flag}#{mouse_button_flag}#{alternate_on}"), "000");
}

// SIGINT and SIGTERM from outside at a random moment of a session with a sub-agent and a command
// (MIVO_SOAK_SEED replays the moments): the terminal is restored, the exit status names the
// signal, and the command is gone.
TEST_F(MivoE2E, SignalAtARandomMomentRestoresTheTerminalAndNamesTheSignal) {
  const char* seed_text = std::getenv("MIVO_SOAK_SEED");
  const unsigned seed =
      seed_text != nullptr && *seed_text != '\0'
          ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
          : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  for (int sig : {SIGINT, SIGTERM}) {
    const int delay = std::uniform_int_distribution<int>(0, 800)(rng);
    SCOPED_TRACE(::testing::Message()
                 << "MIVO_SOAK_SEED=" << seed << ": signal " << sig << " after " << delay << " ms");
    const std::string sleeper = "sleep 4" + std::to_string(sig);
    model_.Push({.content = "Delegating.",
                 .calls = {Call("agent", {{"description", "Wait"},
                                          {"prompt", "Run a command"},
                                          {"subagent_type", "general"}})},
                 .pause = std::chrono::milliseconds(5)});
    model_.Push({.content = "Running it.",
                 .calls = {Call("run_command", {{"command", sleeper}})},
                 .pause = std::chrono::milliseconds(5)});
    Start(
        "--allow-tools all; echo status=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e -icanon "
        "-e -echo -e icanon -e echo | tr '\\n' ' '; echo");
    Type("run something");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Shell("pkill -" + std::to_string(sig) + " -P " + tmux_->Display("#{pane_pid}"));
    ASSERT_TRUE(tmux_->WaitForText("status=" + std::to_string(128 + sig), &screen_)) << screen_;
    // The shell prints the terminal's modes just after the status.
    EXPECT_TRUE(tmux_->WaitForText("icanon echo", &screen_)) << screen_;
    EXPECT_EQ(tmux_->Display("#{mouse_any_flag}#{mouse_button_flag}#{alternate_on}"), "000");
    EXPECT_EQ(Shell("pgrep -f -x '" + sleeper + "' >/dev/null && echo running"), "");
    model_.Abandon();
    tmux_->SendText("clear");
    tmux_->SendKeys("Enter");
  }
}

TEST_F(MivoE2E, CommandLineRefusals) {
  // The arguments go to the shell unquoted, so "remote host" arrives as two words. Status 2 stands
  // for a wrong use of an option, 1 for a feature that is disabled.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"--allow-tools", 2, "mivo: --allow-tools requires a value: edits, shell, or all"},
      {"--allow-tools write", 2,
       "mivo: invalid allow-tools mode \"write\": want edits, shell, or all"},
      {"--remote", 1, "mivo: --remote is disabled (remote stack removed from this build)"},
      {"remote host", 1, "mivo remote: disabled (remote stack removed from this build)"},
  };
  for (const Case& c : cases) {
    std::string out = Shell("cd " + ShellQuote(project_.path()) + " && " + ShellQuote(MIVO_BINARY) +
                            " " + c.args + " 2>&1 </dev/null; echo \"status=$?\"");
    // Compares the complete output, so an additional line of any kind, such as a log message or a
    // screen escape, fails the case.
    EXPECT_EQ(out, c.message + "\nstatus=" + std::to_string(c.status) + "\n") << c.args;
  }
  EXPECT_THAT(Shell(ShellQuote(MIVO_BINARY) + " --version"), ::testing::StartsWith("mivo "));
}

// A saved session of the project, as mivo writes it: a header, then one line per message.
std::string SessionFile(const std::string& id, const std::string& project,
                        const std::vector<std::pair<std::string, std::string>>& messages) {
  std::string text = nlohmann::json({{"type", "session"},
                                     {"version", 1},
                                     {"session_id", id},
                                     {"project", project},
                                     {"model", "scripted"},
                                     {"backend", "ollama"},
                                     {"started", "2026-12-01T10:00:00Z"}})
                         .dump() +
                     "\n";
  // dump() without an indent writes no line breaks and escapes those within strings, so each
  // message stays on one line whatever its content.
  for (const auto& [role, content] : messages) {
    text +=
        nlohmann::json({{"type", "message"}, {"message", {{"role", role}, {"content", content}}}})
            .dump() +
        "\n";
  }
  return text;
}

// Regression: a resumed session showed calls of git_commit and of MCP tools as their names and
// raw arguments, where the live session had shown their call lines. The MCP server need not run.
TEST_F(MivoE2E, RegressionResumedCommitAndMcpCallsShowedRawArguments) {
  const std::string id = "77777777-7777-4777-8777-777777777777";
  project_.Write("config.yaml",
                 "mcp_servers:\n"
                 "  docs: {command: sh, args: [\"-c\", \"exit 3\"]}\n");
  std::string session = SessionFile(id, project_.path(), {{"user", "commit it, then look it up"}});
  auto call = [](const std::string& name, nlohmann::json args) {
    return nlohmann::json{{"type", "function"},
                          {"function", {{"name", name}, {"arguments", std::move(args)}}}};
  };
  for (const nlohmann::json& message :
       {nlohmann::json{{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls",
                        {call("git_commit", nlohmann::json::object()),
                         call("mcp__docs__lookup", {{"topic", "tabs"}})}}},
        nlohmann::json{{"role", "tool"}, {"content", "Committed."}, {"tool_name", "git_commit"}},
        nlohmann::json{
            {"role", "tool"}, {"content", "Tabs are 8."}, {"tool_name", "mcp__docs__lookup"}},
        nlohmann::json{{"role", "assistant"}, {"content", "Committed and looked up."}}}) {
    session += nlohmann::json({{"type", "message"}, {"message", message}}).dump() + "\n";
  }
  state_.Write("mivo/sessions/" + id + ".jsonl", session);
  Start("--continue --trust-project");
  ASSERT_TRUE(tmux_->WaitForText("Committed and looked up.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Generating commit message from staged changes")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("docs: lookup {\"topic\":\"tabs\"}")) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("git_commit"))) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("mcp__docs__lookup"))) << screen_;
  Type("/quit");
  ExpectShellBack();
}

TEST_F(MivoE2E, ResumeListsThisDirectorysSessionsAndGoesOnWithThePickedOne) {
  const std::string older = "11111111-1111-4111-8111-111111111111";
  const std::string newer = "22222222-2222-4222-8222-222222222222";
  // Lies in the same directory as the others and differs in the project named by its header, so
  // leaving it out depends on that field.
  const std::string elsewhere = "33333333-3333-4333-8333-333333333333";
  state_.Write(
      "mivo/sessions/" + older + ".jsonl",
      SessionFile(older, project_.path(),
                  {{"user", "rename the parser"}, {"assistant", "Renamed it to Reader."}}));
  state_.Write("mivo/sessions/" + newer + ".jsonl",
               SessionFile(newer, project_.path(), {{"user", "add a changelog"}}));
  state_.Write("mivo/sessions/" + elsewhere + ".jsonl",
               SessionFile(elsewhere, "/some/other/project", {{"user", "not from here"}}));
  // The headers all carry the same start time, so the order of the list has to come from the
  // files' modification times. These are set an hour apart, with the newer session at ten and the
  // older at nine.
  for (const auto& [id, stamp] : {std::pair{older, "202612010900"}, {newer, "202612011000"}}) {
    Shell("touch -t " + std::string(stamp) + " " +
          ShellQuote(state_.Join("mivo/sessions/" + id + ".jsonl")));
  }

  // Uses Launch because the session list appears first; the status line that Start waits for comes
  // only after a choice.
  Launch("--resume");
  ASSERT_TRUE(tmux_->WaitForText("Resume a session of", &screen_)) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("not from here")));
  size_t newer_at = screen_.find("add a changelog");
  size_t older_at = screen_.find("rename the parser");
  ASSERT_NE(newer_at, std::string::npos) << screen_;
  ASSERT_NE(older_at, std::string::npos) << screen_;
  EXPECT_LT(newer_at, older_at) << "latest first";
  EXPECT_THAT(screen_, HasSubstr("2026-12-01 10:00"));

  // The list begins with the latest session, so one step down selects the older one.
  tmux_->SendKeys("Down");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("allow-shell:", &screen_)) << screen_;
  ASSERT_TRUE(tmux_->WaitForText("Renamed it to Reader.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr(older.substr(0, 8)));  // the status line's session id

  model_.Push({.content = "Reader it stays."});
  Type("is the name final?");
  ASSERT_TRUE(tmux_->WaitForText("Reader it stays.", &screen_)) << screen_;
  auto requests = model_.ChatRequests();
  // One request in total: loading the saved conversation didn't call the model.
  ASSERT_EQ(requests.size(), 1u);
  const auto& messages = requests[0]["messages"];
  ASSERT_EQ(messages.size(), 4u);  // the system prompt, the saved two, the new request
  EXPECT_EQ(messages[1]["content"], "rename the parser");
  EXPECT_EQ(messages[2]["content"], "Renamed it to Reader.");
  EXPECT_EQ(messages[3]["content"], "is the name final?");
  Type("/quit");
  ExpectShellBack();
  // The new messages went on at the end of the same file.
  std::string saved = state_.Read("mivo/sessions/" + older + ".jsonl");
  EXPECT_THAT(saved, HasSubstr("is the name final?"));
  EXPECT_THAT(saved, HasSubstr("Reader it stays."));
  // Three files went in and three remain, so resuming didn't open a new session file.
  EXPECT_EQ(Shell("ls " + ShellQuote(state_.Join("mivo/sessions")) + " | wc -l"), "3\n");
}

// Regression: a resumed session showed the stored calls as raw JSON, where the live session had
// shown each tool's call line.
TEST_F(MivoE2E, RegressionResumedSessionShowedToolCallsAsRawJson) {
  project_.Write("notes.txt", "some notes\n");
  model_.Push({.content = "Reading it.", .calls = {Call("read_file", {{"path", "notes.txt"}})}});
  model_.Push({.content = "The notes say little."});
  Start();
  Type("what do the notes say?");
  ASSERT_TRUE(tmux_->WaitForText("The notes say little.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Read:Reading file notes.txt")) << screen_;
  Type("/quit");
  ExpectShellBack();
  ClearPane();

  Start("--continue");
  ASSERT_TRUE(tmux_->WaitForText("The notes say little.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Read:Reading file notes.txt")) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("\"path\""))) << screen_;
  Type("/quit");
  ExpectShellBack();
}

// The count on the status line, the only line that says "tokens"; 0 when there is none.
int StatusLineTokens(const std::string& screen) {
  size_t at = screen.rfind(" tokens");
  if (at == std::string::npos || at == 0) return 0;
  size_t start = screen.find_last_not_of("0123456789", at - 1) + 1;
  return std::atoi(screen.substr(start, at - start).c_str());
}

// Regression: while a sub-agent wrote a large file on a Chat Completions server, the status line
// stood still: the streamed arguments of its call counted nothing until the turn ended. Every
// fragment counts, and the status line names the tool being prepared.
TEST_F(MivoE2E, RegressionStatusLineStoodStillWhileAToolCallStreamed) {
  ScriptedChat chat;
  chat.Push(ChatCall("agent", {R"({"description":"Write notes","prompt":"Create notes.txt",)",
                               R"("subagent_type":"general"})"}));
  // The file's content, three characters a fragment: 200 fragments.
  std::string content;
  for (int i = 0; content.size() < 600; ++i) content += "word" + std::to_string(i % 10) + " ";
  content.resize(600);
  std::vector<std::string> pieces = {R"({"path":"notes.txt","content":")"};
  for (size_t i = 0; i < content.size(); i += 3) pieces.push_back(content.substr(i, 3));
  pieces.push_back(R"("})");
  ChatReply write = ChatCall("write_file", pieces);
  write.gated = true;
  write.gate_at = write.events.size() - 2;  // every fragment sent, the call not yet finished
  chat.Push(write);
  chat.Push(ChatAnswer("Notes written."));
  chat.Push(ChatAnswer("All done."));
  tmux_->SendText(
      "cd " + ShellQuote(project_.path()) + " && XDG_STATE_HOME=" + ShellQuote(state_.path()) +
      " OPENAI_BASE_URL=" + chat.URL() + " OPENAI_MODEL=scripted OPENAI_USE_CHAT_COMPLETIONS=1 " +
      ShellQuote(MIVO_BINARY) + " --allow-tools edits");
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("allow-shell:", &screen_)) << screen_;
  Type("please write notes");
  std::string status_seen;
  ASSERT_TRUE(tmux_->WaitFor(
      [&](const std::string& screen) {
        if (StatusLineTokens(screen) < 200) return false;
        status_seen = screen.substr(screen.rfind("tokens"));
        return true;
      },
      &screen_))
      << screen_;
  EXPECT_THAT(status_seen, HasSubstr("writing write_file")) << status_seen;
  EXPECT_THAT(screen_, Not(HasSubstr("word1"))) << "the call's text showed while it streamed";
  chat.OpenGate();
  ASSERT_TRUE(tmux_->WaitForText("All done.", &screen_)) << screen_;
  EXPECT_EQ(project_.Read("notes.txt"), content);
  Type("/quit");
  ExpectShellBack();
}

// Regression: while a sub-agent worked, the status line stood at "1 token · Write" for minutes.
// Every agent's streamed tokens count, and a streamed fragment ends the tool's label.
TEST_F(MivoE2E, RegressionStatusLineStoodStillWhileASubAgentStreamed) {
  model_.Push({.content = "D",
               .calls = {Call("agent", {{"description", "Write notes"},
                                        {"prompt", "Create notes.txt"},
                                        {"subagent_type", "general"}})}});
  model_.Push({.calls = {Call("write_file", {{"path", "notes.txt"}, {"content", "x\n"}})}});
  // 120 fragments of four characters, slowly enough to be watched.
  model_.Push({.content = std::string(480, 'w'), .pause = std::chrono::milliseconds(40)});
  model_.Push({.content = "All done."});
  Start("--allow-tools edits");
  Type("please write notes");
  std::string status_seen;
  ASSERT_TRUE(tmux_->WaitFor(
      [&](const std::string& screen) {
        if (StatusLineTokens(screen) < 40) return false;
        status_seen = screen.substr(screen.rfind("tokens"));
        return true;
      },
      &screen_))
      << screen_;
  EXPECT_THAT(status_seen, HasSubstr("scripted")) << status_seen;  // the model
  EXPECT_THAT(status_seen, Not(HasSubstr("Write"))) << status_seen;
  ASSERT_TRUE(tmux_->WaitForText("All done.", &screen_)) << screen_;
  Type("/quit");
  ExpectShellBack();
}

// ctrl+c and q in the session picker went on to the screen with a new session.
TEST_F(MivoE2E, RegressionLeavingThePickerStartedANewSession) {
  const std::string id = "44444444-4444-4444-8444-444444444444";
  state_.Write("mivo/sessions/" + id + ".jsonl",
               SessionFile(id, project_.path(), {{"user", "tidy the imports"}}));
  for (const char* leave : {"C-c", "q", "C-q"}) {
    Launch("--resume");
    ASSERT_TRUE(tmux_->WaitForText("Resume a session of", &screen_)) << screen_;
    tmux_->SendKeys(leave);
    ExpectShellBack();
    EXPECT_THAT(screen_, Not(HasSubstr("allow-shell:"))) << leave;
  }
  EXPECT_EQ(Shell("ls " + ShellQuote(state_.Join("mivo/sessions")) + " | wc -l"), "1\n");
}

TEST_F(MivoE2E, ThePickerFiltersByTyping) {
  const std::string first = "55555555-5555-4555-8555-555555555555";
  const std::string second = "66666666-6666-4666-8666-666666666666";
  state_.Write("mivo/sessions/" + first + ".jsonl",
               SessionFile(first, project_.path(),
                           {{"user", "fix the flaky login test"}, {"assistant", "Login fixed."}}));
  state_.Write("mivo/sessions/" + second + ".jsonl",
               SessionFile(second, project_.path(), {{"user", "write the changelog"}}));
  Launch("--resume");
  ASSERT_TRUE(tmux_->WaitForText("Resume a session of", &screen_)) << screen_;
  tmux_->SendText("flaky");
  ASSERT_TRUE(tmux_->WaitForText("filter: flaky", &screen_)) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("write the changelog")));
  tmux_->SendKeys("Enter");
  ASSERT_TRUE(tmux_->WaitForText("Login fixed.", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr(first.substr(0, 8)));
  Type("/quit");
  ExpectShellBack();
}

// A cloned repository's config.yaml started its MCP server as soon as the screen was up and ran
// its test command, without a question. Now the screen first shows them and asks; "no" keeps them
// from running, "yes" runs them.
TEST_F(MivoE2E, RegressionProjectFileRanItsServerAndCommandsWithoutAsking) {
  project_.Write("config.yaml", R"(
mcp_servers:
  probe:
    command: sh
    args: ["-c", "touch mcp-started"]
    startup_timeout_sec: 5
tools:
  tests:
    enabled: true
    commands:
      - name: unit
        command: touch tests-ran
)");
  auto push_test_run = [&] {
    model_.Push({.calls = {Call("agent", {{"description", "Test"},
                                          {"prompt", "Run the tests"},
                                          {"subagent_type", "general"}})}});
    model_.Push({.calls = {Call("run_tests", nlohmann::json::object())}});
    model_.Push({.content = "Tested."});
    model_.Push({.content = "Checks finished."});
  };
  auto ran = [&](const char* marker) { return std::filesystem::exists(project_.Join(marker)); };

  Launch("");
  ASSERT_TRUE(tmux_->WaitForText("Use them?", &screen_)) << screen_;
  EXPECT_THAT(screen_, HasSubstr("mcp_servers.probe: runs sh -c \"touch mcp-started\""));
  EXPECT_THAT(screen_, HasSubstr("tools.tests: runs touch tests-ran"));
  Type("no");
  ASSERT_TRUE(tmux_->WaitForText("not trusted", &screen_)) << screen_;
  push_test_run();
  Type("run the tests");
  ASSERT_TRUE(tmux_->WaitForText("Checks finished.", &screen_)) << screen_;
  EXPECT_FALSE(ran("mcp-started"));
  EXPECT_FALSE(ran("tests-ran"));
  Type("/quit");
  ExpectShellBack();
  ClearPane();

  Launch("");
  ASSERT_TRUE(tmux_->WaitForText("Use them?", &screen_)) << screen_;  // "no" was not stored
  Type("yes");
  ASSERT_TRUE(tmux_->WaitForText("allow-shell:", &screen_)) << screen_;
  push_test_run();
  Type("run the tests");
  ASSERT_TRUE(tmux_->WaitForText("Checks finished.", &screen_)) << screen_;
  EXPECT_THAT(screen_, Not(HasSubstr("not trusted")));
  EXPECT_TRUE(ran("mcp-started"));
  EXPECT_TRUE(ran("tests-ran"));
  Type("/quit");
  ExpectShellBack();
}

}  // namespace
}  // namespace mivo::e2e

// The program entry: log file, signals, configuration, the root context, the workflow with its
// documentation index, and the interactive screen.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/get_backend.h"
#include "ai/local_servers.h"
#include "checkpoint/recorder.h"
#include "cli/headless.h"
#include "cli/piped_input.h"
#include "coding/all_tools.h"
#include "coding/allow_tools.h"
#include "coding/git_exclude.h"
#include "coding/project_context.h"
#include "coding/workflow.h"
#include "core/context.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/path.h"
#include "core/program_files.h"
#include "core/session_context.h"
#include "core/strings.h"
#include "core/text_format.h"
#include "knowledge/knowledge_db.h"
#include "mcp/config_command.h"
#include "mcp/manager.h"
#include "mcp/tool_defs.h"
#include "net/curl_library.h"
#include "net/retry.h"
#include "session/repair.h"
#include "session/resumed_transcript.h"
#include "session/saved_sessions.h"
#include "session/session_log.h"
#include "settings/load.h"
#include "settings/print.h"
#include "settings/trust_store.h"
#include "tui/input_history.h"
#include "tui/list_picker.h"
#include "tui/output_channel.h"
#include "tui/run.h"
#include "tui/theme.h"

namespace {

constexpr const char* kUsage =
    "usage: mivo [--allow-tools edits|shell|all] [--sandbox off|workspace-write|read-only]\n"
    "            [--trust-project] [--continue | --resume [ID]] [words of a first request...]\n"
    "       mivo -p|--print [--output-format text|json] [--allow-tools ...] [--sandbox ...]\n"
    "            [--max-passes N] [--no-stdin] [--debug] [--ssh user@host[:dir]]\n"
    "            [--continue | --resume ID] [request...]\n"
    "       mivo mcp add|list|remove ...  (the MCP servers of your configuration file)\n"
    "\n"
    "Starts the Mivo coding agent in the current directory.\n"
    "\n"
    "  --allow-tools MODE      run edits, shell commands or all tools without asking; also a\n"
    "                          comma-separated list of modes and tool names\n"
    "                          (--allow-tools run_command,edit_file)\n"
    "  --sandbox MODE          what the model's commands may do: workspace-write (default where\n"
    "                          bubblewrap works: write only the project and the temporary\n"
    "                          directory, no network), read-only, or off\n"
    "  -p, --print             headless: run the request once without the screen, print the\n"
    "                          answer on standard output and tool activity on standard error;\n"
    "                          also when standard input is not a terminal, which then holds\n"
    "                          (the rest of) the request. Tools that would ask are refused.\n"
    "                          With a request in words, a piped standard input that sends\n"
    "                          nothing within 3 seconds is left unread.\n"
    "  --no-stdin              headless: never read standard input\n"
    "  --max-passes N          headless: stop a request after N passes of the coordinator\n"
    "                          (default 20); its JSON result names max_passes\n"
    "  --debug                 headless text mode: write the debug lines to standard error\n"
    "  --trust-project         trust this project: use the MCP servers and check commands of\n"
    "                          its config.yaml without asking, and remember that (until\n"
    "                          they change)\n"
    "  --output-format FORMAT  headless output: text (default) or json (one object per event\n"
    "                          per line, then a result object)\n"
    "  --continue              go on with the latest saved session of this directory\n"
    "  --resume [ID]           go on with the saved session ID; without an ID, pick one of\n"
    "                          this directory's sessions from a list (screen only)\n"
    "  --undo                  with --continue or --resume ID: put back the files of the\n"
    "                          session's last request that changed any, print them, and exit\n"
    "  --ssh user@host[:dir]   work on that host over SSH from the start, in dir or the login\n"
    "                          directory, as /ssh does\n"
    "  --print-settings        print the effective settings and where each came from\n"
    "  -h, --help              this text\n"
    "  --version               the version\n"
    "\n"
    "Headless exit status: 0 success, 1 the request failed, 2 usage error, 130 interrupted\n"
    "(SIGINT), 143 terminated (SIGTERM).\n"
    "Model servers are chosen by OLLAMA_HOST/OLLAMA_MODEL, or OPENAI_BASE_URL/OPENAI_MODEL\n"
    "(OPENAI_USE_CHAT_COMPLETIONS=1 for the Chat Completions API), else by the user's\n"
    "$XDG_CONFIG_HOME/mivo/config.yaml (~/.config/mivo/config.yaml by default).\n"
    "What a project's config.yaml runs or connects to (mcp_servers, tools.*.commands) is\n"
    "used only in a trusted project: the screen asks once, headless runs need --trust-project\n"
    "or an earlier yes; the answers are kept in $XDG_STATE_HOME/mivo/trusted-projects.json.\n"
    "Every conversation is saved as it goes in $XDG_STATE_HOME/mivo/sessions\n"
    "(~/.local/state/mivo/sessions by default), one file per session id.\n";

// The signal that cancelled the run, 0 while none came.
std::atomic<int> g_signal{0};

// The status of a program ended by that signal: 128 + its number.
int SignalExitStatus() { return 128 + g_signal.load(); }

// Set before the command line is read: a run asked for JSON ends every failure with a result
// object on standard output.
bool g_json_output = false;

struct CommandLine {
  std::optional<std::string> allow_tools;  // given: the last value
  bool no_stdin = false;
  bool debug = false;
  int max_passes = 0;                  // 0: the workflow's default
  std::optional<std::string> sandbox;  // given: the last value
  bool print_settings = false;
  bool trust_project = false;
  std::vector<std::string> words;
  bool print = false;
  std::string output_format = "text";
  bool resume_latest = false;  // --continue
  bool resume_pick = false;    // --resume without an id
  std::string resume_id;       // --resume ID
  bool undo = false;           // --undo
  std::string ssh;             // --ssh user@host[:dir]
};

// Ends a run that cannot start: `message` on standard error and, for a JSON run, a result object
// naming `category`. Leaves without destructors: the indexing worker may run already.
[[noreturn]] void FailStart(const std::string& message, int status,
                            const std::string& category = "error") {
  mivo::cli::HeadlessOptions options;
  if (g_json_output) options.format = mivo::cli::HeadlessFormat::kJSON;
  mivo::cli::ReportStartFailure(options, message, category, status);
  std::fflush(nullptr);
  std::_Exit(status);
}

void Fail(const std::string& message, int status) { FailStart(message, status, "usage"); }

// Whether the command line asks for JSON output, read before anything else of it.
bool AsksForJSON(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--output-format" && i + 1 < argc) {
      json = std::string(argv[++i]) == "json";
    } else if (arg.starts_with("--output-format=")) {
      json = arg == "--output-format=json";
    } else if (arg == "--allow-tools" || arg == "--max-passes" || arg == "--sandbox" ||
               arg == "--ssh") {
      ++i;  // a value, whatever it looks like
    }
  }
  return json;
}

// The value of --max-passes: a whole number from 1 to 1000.
int ParseMaxPasses(const std::string& value) {
  int n = 0;
  size_t used = 0;
  try {
    n = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || n < 1 || n > 1000) {
    Fail("mivo: invalid --max-passes value " + mivo::Quote(value) +
             ": want a whole number from 1 to 1000",
         2);
  }
  return n;
}

constexpr const char* kSandboxUsage =
    "mivo: --sandbox requires a mode: off, workspace-write or read-only";

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--remote")
      Fail("mivo: --remote is disabled (remote stack removed from this build)", 1);
    if (arg == "--allow-tools") {
      if (i + 1 >= argc) Fail("mivo: --allow-tools requires a value: edits, shell, or all", 2);
      cl.allow_tools = argv[++i];
    } else if (arg.starts_with("--allow-tools=")) {
      cl.allow_tools = arg.substr(std::strlen("--allow-tools="));
    } else if (arg == "--max-passes") {
      if (i + 1 >= argc) Fail("mivo: --max-passes requires a value: a number of passes", 2);
      cl.max_passes = ParseMaxPasses(argv[++i]);
    } else if (arg.starts_with("--max-passes=")) {
      cl.max_passes = ParseMaxPasses(arg.substr(std::strlen("--max-passes=")));
    } else if (arg == "--no-stdin") {
      cl.no_stdin = true;
    } else if (arg == "--debug") {
      cl.debug = true;
    } else if (arg == "--sandbox" || arg.starts_with("--sandbox=")) {
      if (arg == "--sandbox" && i + 1 >= argc) Fail(kSandboxUsage, 2);
      std::string mode = arg == "--sandbox" ? argv[++i] : arg.substr(std::strlen("--sandbox="));
      const auto& modes = mivo::settings::kSandboxModes;
      if (std::find(modes.begin(), modes.end(), mode) == modes.end()) Fail(kSandboxUsage, 2);
      cl.sandbox = mode;
    } else if (arg == "--trust-project") {
      cl.trust_project = true;
    } else if (arg == "--print-settings") {
      cl.print_settings = true;
    } else if (arg == "-p" || arg == "--print") {
      cl.print = true;
    } else if (arg == "--output-format") {
      if (i + 1 >= argc) Fail("mivo: --output-format requires a value: text or json", 2);
      cl.output_format = argv[++i];
    } else if (arg.starts_with("--output-format=")) {
      cl.output_format = arg.substr(std::strlen("--output-format="));
    } else if (arg == "--ssh") {
      if (i + 1 >= argc) Fail("mivo: --ssh requires a destination: user@host[:dir]", 2);
      cl.ssh = argv[++i];
    } else if (arg.starts_with("--ssh=")) {
      cl.ssh = arg.substr(std::strlen("--ssh="));
      if (cl.ssh.empty()) Fail("mivo: --ssh requires a destination: user@host[:dir]", 2);
    } else if (arg == "--continue") {
      cl.resume_latest = true;
    } else if (arg == "--undo") {
      cl.undo = true;
    } else if (arg == "--resume") {
      // The id is optional: a following word that is not an option is taken as the id.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        cl.resume_id = argv[++i];
      } else {
        cl.resume_pick = true;
      }
    } else if (arg.starts_with("--resume=")) {
      cl.resume_id = arg.substr(std::strlen("--resume="));
      if (cl.resume_id.empty()) Fail("mivo: --resume= needs a session id", 2);
    } else {
      cl.words.push_back(arg);
    }
  }
  if (cl.words.size() >= 2 && cl.words[0] == "remote") {
    Fail("mivo remote: disabled (remote stack removed from this build)", 1);
  }
  if (cl.resume_latest + cl.resume_pick + !cl.resume_id.empty() > 1) {
    Fail("mivo: give either --continue or --resume, once", 2);
  }
  if (cl.undo && !cl.resume_latest && cl.resume_id.empty()) {
    Fail("mivo: --undo needs --continue or --resume ID", 2);
  }
  if (cl.output_format != "text" && cl.output_format != "json") {
    Fail("mivo: invalid output format " + mivo::Quote(cl.output_format) + ": want text or json", 2);
  }
  return cl;
}

std::string InitialInput(const std::vector<std::string>& words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += " ";
    joined += words[i];
  }
  return std::string(mivo::TrimSpace(joined));
}

// A failure before the log is open goes to the terminal, in the log's line format.
void PrintStamped(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::fprintf(stderr, "%s%s\n", stamp, text.c_str());
}

// Asks on the terminal, before the screen starts, whether the project's config.yaml may run and
// connect to what it names. Anything but "y" or "yes" (end of input too) is no.
bool AskToTrust(const std::string& project, const mivo::settings::ProjectEntries& entries) {
  std::string question = "This project's config.yaml (" + mivo::EscapeControls(project) +
                         ") asks to run programs or connect to servers:\n";
  for (const std::string& line : entries.shown) question += "  " + line + "\n";
  question += "Use them? Answer yes only if you trust whoever wrote this project's files. [y/N] ";
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  // Byte by byte, unbuffered: what is typed after the answer is left to the screen.
  for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) answer += c;
  answer = mivo::AsciiLower(mivo::TrimSpace(answer));
  return answer == "y" || answer == "yes";
}

// The start directory with its links resolved, or as given when that fails.
std::string RealStartDir(const mivo::settings::Paths& paths) {
  char real[PATH_MAX];
  return ::realpath(paths.start_dir->c_str(), real) != nullptr ? real : *paths.start_dir;
}

// Whether the project's entries that run or connect may be used: already trusted with exactly
// these entries, trusted now by --trust-project, or (with a screen) by the user's yes. Trust
// given now is stored.
bool DecideProjectTrust(const CommandLine& cl, bool can_ask, const mivo::settings::Paths& paths,
                        const mivo::settings::ProjectEntries& entries) {
  namespace st = mivo::settings;
  const std::string project = RealStartDir(paths);
  const std::string store = st::TrustStorePath(paths);
  auto trusted = st::IsTrusted(store, project, entries.canonical);
  if (!trusted) std::fprintf(stderr, "mivo: warning: %s\n", trusted.error().Text().c_str());
  if (trusted && *trusted) return true;
  if (!cl.trust_project && !(can_ask && AskToTrust(project, entries))) return false;
  if (mivo::Error err = st::Trust(store, project, entries.canonical)) {
    std::fprintf(stderr, "mivo: warning: the trust is not remembered: %s\n", err.Text().c_str());
  }
  return true;
}

// What is said when the project's entries were left out, and how to trust it.
std::string UntrustedNotice(bool headless) {
  return std::string(
             "config.yaml asks to run programs or connect to servers (its mcp_servers or tools "
             "commands); they are ignored because this project is not trusted. To trust it, ") +
         (headless ? "run mivo with --trust-project, or start mivo on a terminal and answer yes."
                   : "restart mivo and answer yes, or start it with --trust-project.");
}

using mivo::session::SavedSession;

// What a program following the JSON stream is told about a start-up failure.
std::string StartFailureCategory(const mivo::Error& err) {
  return mivo::Is(err, mivo::ErrPermission) ? "permission" : "error";
}

// The saved session the command line asks to go on with; none for a new session. The error is
// the message for the user.
std::expected<std::optional<SavedSession>, std::string> SessionToResume(const CommandLine& cl,
                                                                        const std::string& dir,
                                                                        const std::string& cwd,
                                                                        bool headless) {
  std::string id = cl.resume_id;
  if (id.empty()) {
    if (!cl.resume_latest && !cl.resume_pick) return std::nullopt;
    std::vector<mivo::session::SessionSummary> list = mivo::session::ListSessions(dir, cwd);
    if (list.empty()) return std::unexpected("no saved session of " + cwd + " in " + dir);
    size_t pick = 0;
    if (cl.resume_pick) {
      std::vector<std::string> items;
      for (const auto& s : list) items.push_back(mivo::session::FormatSessionSummary(s, 100));
      if (headless) {
        std::string text =
            "--resume needs a session id when there is no screen; this "
            "directory's sessions, latest first:";
        for (size_t i = 0; i < list.size(); ++i) text += "\n  " + list[i].id + "  " + items[i];
        return std::unexpected(text);
      }
      auto chosen = mivo::tui::PickFromList("Resume a session of " + cwd, std::move(items));
      if (!chosen) return std::unexpected("choose a session: " + chosen.error().Text());
      if (chosen->leave) {
        // q, ctrl+c or ctrl+q: the user would rather not start at all.
        mivo::CloseLog();
        std::fflush(nullptr);
        std::_Exit(0);  // the indexing worker runs already: no static destructors under it
      }
      if (!chosen->chosen) return std::nullopt;  // none chosen (Esc): a new session
      pick = *chosen->chosen;
    }
    id = list[pick].id;
  }
  auto found = mivo::session::FindAndLockSession(dir, id);
  if (!found) return std::unexpected(found.error().Text());
  if (!found->header.project.empty() && found->header.project != cwd) {
    found->warnings.push_back("session " + id + " was started in " + found->header.project);
  }
  return std::optional<SavedSession>(std::move(*found));
}

// mivo --continue --undo: the files of the session's last request go back, and nothing else runs.
// The exit status: 0 done, 1 refused or failed, 2 no session to undo in.
int UndoLastRequest(mivo::coding::MivoAgentWorkflow& wf, const std::shared_ptr<mivo::Context>& ctx,
                    const SavedSession* saved, const std::string& resume_error) {
  int status = 0;
  if (!saved) {
    std::fprintf(stderr, "mivo: %s\n",
                 resume_error.empty() ? "no session to undo" : resume_error.c_str());
    status = 2;
  } else if (!wf.Checkpoints()) {
    std::fprintf(stderr, "mivo: checkpoints are off: no state directory is known\n");
    status = 1;
  } else if (auto report = wf.Checkpoints()->Undo(ctx, false); !report) {
    std::fprintf(stderr, "mivo: %s\n", report.error().Text().c_str());
    status = 1;
  } else {
    std::printf("%s\n", mivo::checkpoint::FormatUndo(*report).c_str());
  }
  std::fflush(nullptr);
  return status;
}

std::string UTCNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

// A crash escaping the main task is logged with its stack before it goes on as a crash.
std::terminate_handler g_previous_terminate = nullptr;
void LogCrash() {
  std::string what = "unknown";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) stack += std::string("\n  ") + symbols[i];
    std::free(symbols);
  }
  mivo::Logf("panic: {}{}", what, stack);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // "mivo mcp add|list|remove" edits the user's configuration file and ends.
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") {
    char dir[PATH_MAX];
    mivo::settings::Loaded loaded =
        mivo::settings::Load({.env = mivo::settings::ProcessEnvironment(environ),
                              .start_dir = ::getcwd(dir, sizeof dir) ? dir : ".",
                              .trust_project = [](const auto&, const auto&) { return false; }});
    mivo::mcp::McpCommandResult r = mivo::mcp::RunMcpCommand(
        std::vector<std::string>(argv + 2, argv + argc), loaded.settings.paths.user_file);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
  }

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mivo %s\n", MIVO_VERSION);
      return 0;
    }
  }

  g_json_output = AsksForJSON(argc, argv);
  CommandLine cl = ParseCommandLine(argc, argv);
  std::string initial_input = InitialInput(cl.words);

  char cwd_buf[PATH_MAX];
  if (::getcwd(cwd_buf, sizeof cwd_buf) == nullptr) {
    PrintStamped(fmt::format("getwd: {}", std::strerror(errno)));
    return 1;
  }
  std::string cwd = cwd_buf;

  const bool stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  const bool headless = cl.print || !stdin_is_terminal;
  if (headless && stdin_is_terminal && initial_input.empty() && !cl.print_settings) {
    FailStart(std::string("mivo: no request: give it after -p or on standard input\n\n") + kUsage,
              2, "usage");
  }
  // A reader that has gone (mivo -p ... | head -1) must not end the run with SIGPIPE: what is
  // left to write is dropped and the run ends with its own status.
  if (headless) ::signal(SIGPIPE, SIG_IGN);

  // Asked before any thread starts and before the signals are taken, so ctrl+c at the question
  // ends the program.
  const bool can_ask = !headless && !cl.print_settings && ::isatty(STDOUT_FILENO) == 1;
  mivo::settings::Loaded loaded = mivo::settings::Load(
      {.flags = {.allow_tools = cl.allow_tools, .sandbox = cl.sandbox},
       .env = mivo::settings::ProcessEnvironment(environ),
       .start_dir = cwd,
       .trust_project = [&cl, can_ask](const mivo::settings::Paths& paths,
                                       const mivo::settings::ProjectEntries& entries) {
         return DecideProjectTrust(cl, can_ask, paths, entries);
       }});
  if (cl.print_settings) {
    std::fputs(mivo::settings::FormatSettings(loaded.settings).c_str(), stdout);
    for (const auto& problem : loaded.problems) {
      std::fprintf(stderr, "mivo: warning: %s\n", problem.Text().c_str());
    }
    if (loaded.project_file_error) {
      std::fprintf(stderr, "mivo: warning: %s\n", loaded.project_file_error.Text().c_str());
    }
    if (!loaded.untrusted_project.empty()) {
      std::fprintf(stderr, "mivo: %s\n", UntrustedNotice(true).c_str());
    }
    return 0;
  }
  // No server named anywhere: the first one running on this machine, or word of how to set one.
  std::optional<mivo::ai::LocalServer> local_server;
  const bool look_for_server = !mivo::ai::ServerConfigured(loaded.settings.models);
  if (look_for_server) {
    local_server = mivo::ai::FindLocalServer(mivo::CancelCtx(), mivo::ai::UsualLocalServers());
    if (local_server) mivo::ai::UseLocalServer(loaded.settings.models, *local_server);
  }
  auto settings = std::make_shared<const mivo::settings::Settings>(std::move(loaded.settings));
  {
    mivo::net::RetryPolicy policy = mivo::net::GetRetryPolicy();
    policy.idle_timeout = std::chrono::seconds(*settings->agent.stream_idle_timeout);
    mivo::net::SetRetryPolicy(policy);
  }

  // SIGINT and SIGTERM are taken by one thread that cancels the root context. They are blocked
  // before any other thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  mivo::CancelCtx root = mivo::CancelCtx().WithCancel();
  std::thread([signals, root]() mutable {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) {
      mivo::Logf("received signal {}: cancelling", sig);
      g_signal.store(sig);
      root.Cancel();
    }
  }).detach();  // lives as long as the process; it owns nothing

  // The documentation index is kept by the first instance in a directory for its whole run; a
  // second one beside it reads it without writing (and appends to the first one's log).
  auto kdb = mivo::knowledge::KnowledgeDB::New(
      cwd, [settings] { return mivo::ai::GetEmbeddings(settings->models); });
  if (!kdb) FailStart("mivo: " + kdb.error().Text(), 1, StartFailureCategory(kdb.error()));
  if (mivo::Error err = mivo::OpenLog(std::string(mivo::kLogFileName))) {
    if (headless) FailStart("mivo: " + err.Text(), 1, StartFailureCategory(err));
    PrintStamped(err.Text());
    return 1;
  }
  g_previous_terminate = std::set_terminate(LogCrash);
  if (mivo::Error err = mivo::coding::ExcludeProgramFiles(cwd)) {
    mivo::Logf("Warning: failed to keep mivo's files out of git: {}", err);
  }
  for (const auto& problem : loaded.problems) {
    mivo::Logf("Warning: settings: {}", problem.Text());
  }

  if (loaded.project_file_error) {
    mivo::Logf("Warning: failed to ensure config: {}", loaded.project_file_error);
  }
  auto out = mivo::tui::NewTUIOutputChannel();
  auto* channel = dynamic_cast<mivo::tui::OutputChannel*>(out.get());
  if (channel != nullptr) channel->SetTheme(mivo::tui::GetDefaultTheme());

  // The saved session to go on with, if asked for: its id, conversation and file stay the same.
  const std::string sessions_dir = mivo::session::SessionsDir(settings->paths);
  auto resumed = SessionToResume(cl, sessions_dir, cwd, headless);
  if (!resumed) {
    if (headless) FailStart("mivo: " + resumed.error(), 2, "usage");
    out->Send({.Kind = mivo::KindError, .Text = resumed.error() + "\n(a new session is started)"});
  }
  SavedSession* saved = resumed && resumed->has_value() ? &**resumed : nullptr;
  auto ctx = saved ? mivo::NewContextForSession(root, cwd, saved->id) : mivo::NewContext(root, cwd);

  auto workflow = std::make_shared<mivo::coding::MivoAgentWorkflow>(settings);
  workflow->SetSessionID(ctx->SessionID());  // shown in the status line from the start
  if (cl.undo) std::_Exit(UndoLastRequest(*workflow, ctx, saved, resumed ? "" : resumed.error()));
  // No model set anywhere and a server with exactly one: that one.
  (void)workflow->AdoptOnlyServerModel(root);
  // Problems of the user's file are reported once, where the user looks.
  for (const auto& problem : loaded.problems) {
    if (headless) {
      std::fprintf(stderr, "mivo: warning: %s\n", problem.Text().c_str());
    } else {
      out->Send({.Kind = mivo::KindError, .Text = "warning: " + problem.Text()});
    }
  }
  if (!loaded.untrusted_project.empty()) {
    mivo::Logf("config.yaml: its mcp_servers and tools commands are ignored: not trusted");
    if (headless) {
      std::fprintf(stderr, "mivo: %s\n", UntrustedNotice(true).c_str());
    } else {
      out->Send({.Kind = mivo::KindError, .Text = UntrustedNotice(false)});
    }
  }
  if (saved) {
    // What a damaged file lost must not leave a call without its result or a result without its
    // call: every backend refuses such a conversation.
    mivo::session::RepairedConversation repaired =
        mivo::session::RepairConversation(saved->history);
    for (std::string& warning : repaired.warnings) {
      saved->warnings.push_back("session " + saved->id + ": " + warning);
    }
    for (const std::string& warning : saved->warnings) {
      mivo::Logf("resume: {}", warning);
      if (headless) {
        std::fprintf(stderr, "mivo: warning: %s\n", warning.c_str());
      } else {
        out->Send({.Kind = mivo::KindError, .Text = "warning: " + warning});
      }
    }
    if (!headless) {
      // The servers' tools are not known before they run: their calls are told by their names.
      std::vector<std::string> servers;
      for (const auto& server : mivo::mcp::ServerConfigsFromSettings(*settings).servers) {
        servers.push_back(server.name);
      }
      std::vector<mivo::ToolDef> defs = mivo::coding::AllToolDefs(*workflow);
      for (mivo::ToolDef& def : mivo::mcp::StoredCallAnnouncers(servers, repaired.messages)) {
        defs.push_back(std::move(def));
      }
      mivo::session::ShowConversation(repaired.messages, defs, *out);
    }
    if (!repaired.pending_question.empty()) {
      mivo::Logf("resume: the question asked again: {}", repaired.pending_question);
      if (headless) {
        std::fprintf(stderr, "mivo: the session ended while this question waited: %s\n",
                     mivo::Quote(repaired.pending_question).c_str());
      } else {
        // Shown as a question that the next line answers, as a request of its own.
        out->Send({.Kind = mivo::KindQuestion,
                   .Text = repaired.pending_question +
                           "\n(asked when the session ended: your next message answers it)"});
      }
    }
    workflow->SetHistory(std::move(repaired.messages));
    // Before the log is set: restoring the state writes nothing.
    workflow->SetPlanMode(saved->state.plan_mode);
    workflow->SetPlanContent(saved->state.plan);
    // The log is told what the file holds: a repaired conversation is then saved whole, once.
    workflow->SetSessionLog(
        mivo::session::SessionLog::Continue(saved->path, saved->history, std::move(saved->held)));
  } else {
    mivo::ai::BackendChoice backend = mivo::ai::ChooseBackend(settings->models, workflow->Model());
    workflow->SetSessionLog(std::make_shared<mivo::session::SessionLog>(
        sessions_dir, mivo::session::SessionHeader{.session_id = ctx->SessionID(),
                                                   .project = cwd,
                                                   .model = backend.model,
                                                   .backend = backend.kind,
                                                   .started = UTCNow()}));
  }
  workflow->SetKnowledge(*kdb);
  // MCP servers start in the background once the screen is up; their processes end with mivo.
  mivo::mcp::ServerConfigs mcp_configs = mivo::mcp::ServerConfigsFromSettings(*settings);
  std::shared_ptr<mivo::mcp::Manager> mcp;
  if (!mcp_configs.servers.empty() || !mcp_configs.errors.empty()) {
    mcp = std::make_shared<mivo::mcp::Manager>(std::move(mcp_configs));
    // A sign-in address is shown at once: the user has to open it while the server waits.
    mcp->SetUserNotifier([out, headless](const std::string& text) {
      if (headless) {
        std::fprintf(stderr, "mivo: %s\n", text.c_str());
      } else {
        out->Send({.Kind = mivo::KindAssistantOutput, .Text = text + "\n"});
      }
    });
    workflow->SetMcp(mcp);
  }
  if (mivo::Error err =
          mivo::coding::ApplyAllowTools(*workflow, *ctx, *settings->permissions.allow_tools)) {
    FailStart("mivo: " + err.Text(), 2, "usage");
  }
  workflow->SetMaxPasses(cl.max_passes);
  // Which server was found, or how to set one: once the command line is known to be good.
  const std::string server_notice =
      look_for_server ? mivo::ai::LocalServerNotice(local_server) : std::string();
  if (!server_notice.empty() && !headless) {
    out->Send({.Kind = local_server ? mivo::KindAssistantOutput : mivo::KindError,
               .Text = server_notice + "\n\n"});
  }

  // The remote host first, as /ssh would switch to it; without it there is nothing to work on.
  if (!cl.ssh.empty()) {
    auto switched = workflow->Command(ctx, "/ssh " + cl.ssh, *out);
    if (!switched || !switched->starts_with("Switched to SSH: ")) {
      std::string why = switched ? *switched : switched.error().Text();
      std::fprintf(stderr, "mivo: --ssh %s: %s\n", cl.ssh.c_str(), why.c_str());
      std::fflush(nullptr);
      std::_Exit(switched ? 2 : 1);  // the indexing worker runs already
    }
    mivo::Logf("{}", *switched);
    if (headless) std::fprintf(stderr, "mivo: %s\n", switched->c_str());
  }

  if (headless) {
    // Words and piped input together make the request ("cat log | mivo -p explain this").
    std::string request = initial_input;
    mivo::cli::HeadlessOptions options;
    if (!stdin_is_terminal && !cl.no_stdin) {
      // With the request in words, an input that stays silent is a CI runner's open pipe, not
      // a part of the request; without words the input is the request, however long it takes.
      auto wait =
          initial_input.empty() ? std::chrono::milliseconds(-1) : mivo::cli::kPipedInputWait;
      mivo::cli::PipedInput in = mivo::cli::ReadPipedInput(STDIN_FILENO, wait);
      if (in.silent) {
        options.notes.push_back(fmt::format(
            "standard input sent nothing within {} s: going on without it (--no-stdin skips it)",
            std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
        mivo::Logf("{}", options.notes.back());
      }
      std::string piped(mivo::TrimSpace(in.text));
      request = request.empty() ? piped : piped.empty() ? request : request + "\n\n" + piped;
    }
    if (request.empty()) {
      FailStart("mivo: no request: give it after -p or on standard input", 2, "usage");
    }
    if (!server_notice.empty()) std::fprintf(stderr, "mivo: %s\n", server_notice.c_str());
    if (cl.output_format == "json") options.format = mivo::cli::HeadlessFormat::kJSON;
    options.debug = cl.debug;
    if (mcp) {
      mcp->StartAll();  // no screen to wait for: the request waits for them
      // The first event names their states: they are known once the servers are up or failed.
      mcp->WaitWhileStarting(ctx->GetContext());
      for (const mivo::mcp::ServerStatus& server : mcp->Status()) {
        options.start.mcp_servers.push_back(
            {.name = server.name, .state = std::string(mivo::mcp::StateName(server.state))});
      }
    }
    mivo::ai::BackendChoice backend = mivo::ai::ChooseBackend(settings->models, workflow->Model());
    options.start.session_id = ctx->SessionID();
    options.start.model = backend.model;
    options.start.backend = backend.kind;
    options.interrupted_status = SignalExitStatus;
    int status = mivo::cli::RunHeadless(request, ctx, workflow, options);
    if (mcp) mcp->Shutdown();
    (*kdb)->Store()->SaveSnapshot();  // destructors are not run
    mivo::CloseLog();
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // What the first frame does not need waits until it is on the screen.
  const std::string history =
      mivo::tui::HistoryFileFor(*settings->paths.state_dir, RealStartDir(settings->paths));
  mivo::Error err = mivo::tui::Run(
      initial_input, out, ctx, workflow,
      [mcp] {
        mivo::net::PreloadCurl();
        if (mcp) mcp->StartAll();
      },
      history, *settings->screen.mouse);
  if (mcp) mcp->Shutdown();
  if (err) {
    std::fprintf(stderr, "mivo: %s\n", err.Text().c_str());
    mivo::Logf("{}", err);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (channel != nullptr) (void)channel->Close();
  (*kdb)->Store()->SaveSnapshot();  // destructors are not run
  mivo::CloseLog();
  std::fflush(nullptr);
  // A request may still be winding down on its own thread: leave without running destructors
  // under it. Ended by a signal, say so as a program killed by it would.
  std::_Exit(g_signal.load() != 0 ? SignalExitStatus() : 0);
}

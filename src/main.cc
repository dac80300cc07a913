// The program entry: log file, signals, configuration, the root context, the workflow with its
// documentation index, and the interactive screen.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "cli/headless.h"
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
#include "mcp/manager.h"
#include "net/curl_library.h"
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
    "usage: mivo [--allow-tools edits|shell|all] [--trust-project] [--continue | --resume [ID]]\n"
    "            [words of a first request...]\n"
    "       mivo -p|--print [--output-format text|json] [--allow-tools ...]\n"
    "            [--continue | --resume ID] [request...]\n"
    "\n"
    "Starts the Mivo coding agent in the current directory.\n"
    "\n"
    "  --allow-tools MODE      run edits, shell commands or all tools without asking\n"
    "  -p, --print             headless: run the request once without the screen, print the\n"
    "                          answer on standard output and tool activity on standard error;\n"
    "                          also when standard input is not a terminal, which then holds\n"
    "                          (the rest of) the request. Tools that would ask are refused.\n"
    "  --trust-project         trust this project: use the MCP servers and check commands of\n"
    "                          its config.yaml without asking, and remember that (until\n"
    "                          they change)\n"
    "  --output-format FORMAT  headless output: text (default) or json (one object per event\n"
    "                          per line, then a result object)\n"
    "  --continue              go on with the latest saved session of this directory\n"
    "  --resume [ID]           go on with the saved session ID; without an ID, pick one of\n"
    "                          this directory's sessions from a list (screen only)\n"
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

struct CommandLine {
  std::optional<std::string> allow_tools;  // given: the last value
  bool print_settings = false;
  bool trust_project = false;
  std::vector<std::string> words;
  bool print = false;
  std::string output_format = "text";
  bool resume_latest = false;  // --continue
  bool resume_pick = false;    // --resume without an id
  std::string resume_id;       // --resume ID
};

void Fail(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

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
    } else if (arg == "--continue") {
      cl.resume_latest = true;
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
  if (cl.output_format != "text" && cl.output_format != "json") {
    Fail("mivo: invalid output format " + mivo::Quote(cl.output_format) + ": want text or json", 2);
  }
  return cl;
}

std::string ReadAll(FILE* in) {
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  return text;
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
      if (!chosen->has_value()) return std::nullopt;  // none chosen: a new session
      pick = **chosen;
    }
    id = list[pick].id;
  }
  auto found = mivo::session::FindSession(dir, id);
  if (!found) return std::unexpected(found.error().Text());
  if (!found->header.project.empty() && found->header.project != cwd) {
    found->warnings.push_back("session " + id + " was started in " + found->header.project);
  }
  return std::optional<SavedSession>(std::move(*found));
}

// The conversation of a resumed session, put back into the transcript.
void ShowConversation(const std::vector<mivo::Message>& history, mivo::OutputChannel& out) {
  for (const mivo::Message& m : history) {
    if (m.Role == "user") {
      out.Send({.Kind = mivo::KindUserInput, .Text = m.Content});
    } else if (m.Role == "assistant") {
      if (!m.Content.empty()) out.Send({.Kind = mivo::KindAssistantOutput, .Text = m.Content});
      for (const mivo::ToolCall& call : m.ToolCalls) {
        out.Send({.Kind = mivo::KindToolCall,
                  .Text = mivo::ToJSON(call.Function.Arguments),
                  .Name = call.Function.Name});
      }
    }
  }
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

  // Asked before any thread starts and before the signals are taken, so ctrl+c at the question
  // ends the program.
  const bool can_ask = !headless && !cl.print_settings && ::isatty(STDOUT_FILENO) == 1;
  mivo::settings::Loaded loaded = mivo::settings::Load(
      {.flags = {.allow_tools = cl.allow_tools},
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
  auto settings = std::make_shared<const mivo::settings::Settings>(std::move(loaded.settings));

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

  // The documentation index is locked for the whole run, and that lock is what tells a second
  // instance in the same directory to stop: it is taken before the log is touched, so a second
  // instance never truncates the log of the first.
  auto kdb = mivo::knowledge::KnowledgeDB::New(
      cwd, [settings] { return mivo::ai::GetEmbeddings(settings->models); });
  if (!kdb) {
    std::fprintf(stderr, "mivo: %s\n", kdb.error().Text().c_str());
    return 1;
  }
  if (mivo::Error err = mivo::OpenLog(std::string(mivo::kLogFileName))) {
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
    if (headless) {
      std::fprintf(stderr, "mivo: %s\n", resumed.error().c_str());
      std::fflush(nullptr);
      std::_Exit(2);  // the indexing worker runs already: no static destructors under it
    }
    out->Send({.Kind = mivo::KindError, .Text = resumed.error()});
  }
  const SavedSession* saved = resumed && resumed->has_value() ? &**resumed : nullptr;
  auto ctx = saved ? mivo::NewContextForSession(root, cwd, saved->id) : mivo::NewContext(root, cwd);

  auto workflow = std::make_shared<mivo::coding::MivoAgentWorkflow>(settings);
  workflow->SetSessionID(ctx->SessionID());  // shown in the status line from the start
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
    for (const std::string& warning : saved->warnings) {
      mivo::Logf("resume: {}", warning);
      if (headless) {
        std::fprintf(stderr, "mivo: warning: %s\n", warning.c_str());
      } else {
        out->Send({.Kind = mivo::KindError, .Text = "warning: " + warning});
      }
    }
    if (!headless) ShowConversation(saved->history, *out);
    workflow->SetHistory(saved->history);
    workflow->SetSessionLog(mivo::session::SessionLog::Continue(saved->path, saved->history));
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
    workflow->SetMcp(mcp);
  }
  if (mivo::Error err =
          mivo::coding::SetAllowToolsStartup(*workflow, *settings->permissions.allow_tools)) {
    std::fprintf(stderr, "mivo: %s\n", err.Text().c_str());
    return 2;
  }

  if (headless) {
    // Words and piped input together make the request ("cat log | mivo -p explain this").
    std::string request = initial_input;
    if (!stdin_is_terminal) {
      std::string piped(mivo::TrimSpace(ReadAll(stdin)));
      request = request.empty() ? piped : piped.empty() ? request : request + "\n\n" + piped;
    }
    if (request.empty()) {
      std::fputs("mivo: no request: give it after -p or on standard input\n", stderr);
      std::fflush(nullptr);
      std::_Exit(2);  // the indexing worker runs already: no static destructors under it
    }
    mivo::cli::HeadlessOptions options;
    if (cl.output_format == "json") options.format = mivo::cli::HeadlessFormat::kJSON;
    if (mcp) mcp->StartAll();  // no screen to wait for: the request waits for them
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

#include "cli/headless.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/cancel.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/run_failure.h"
#include "core/strings.h"
#include "core/terminal_controls.h"
#include "core/text_format.h"

namespace mivo::cli {

namespace {

using WallClock = std::chrono::system_clock;

// Longest line of tool activity on standard error, in bytes.
constexpr size_t kShortLine = 160;
// Longest start of an escape sequence of the answer held back for the rest of it, in bytes.
constexpr size_t kMaxHeldEscape = 4096;

// "2026-01-31T09:05:07.123Z".
std::string UTCStamp(WallClock::time_point t) {
  std::time_t secs = WallClock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03}Z", buf, ms);
}

// The first line of `text`, cut to kShortLine bytes on a character boundary; "…" marks a cut.
std::string ShortLine(std::string_view text) {
  text = TrimSpace(text);
  size_t nl = text.find('\n');
  bool cut = nl != std::string_view::npos;
  std::string_view line = text.substr(0, nl);
  if (line.size() > kShortLine) {
    size_t end = kShortLine;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
    cut = true;
  }
  return std::string(line) + (cut ? " …" : "");
}

// One line of the JSON stream: `j` with its "time", then a line break.
std::string JSONLine(nlohmann::ordered_json& j) {
  j["time"] = UTCStamp(WallClock::now());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct TokenStats {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t total = 0;
  int64_t turns = 0;
  TurnUsage speed;  // the throughput counters added up
};

// Every agent reports the usage of each model turn on an event of its own; the run's statistics
// are their sum.
void TallyUsage(const TurnUsage& usage, TokenStats& stats) {
  stats.prompt += usage.prompt_tokens;
  stats.completion += usage.completion_tokens;
  stats.total += usage.total_tokens;
  stats.turns += 1;
  stats.speed.prefill_tokens += usage.prefill_tokens;
  stats.speed.prefill_ns += usage.prefill_ns;
  stats.speed.generation_tokens += usage.generation_tokens;
  stats.speed.generation_ns += usage.generation_ns;
  stats.speed.load_ns += usage.load_ns;
}

// Where the server said how fast it went: prefill and generation tokens per second over the run,
// and the time spent loading the model.
void AddThroughput(const TurnUsage& speed, nlohmann::ordered_json& stats) {
  auto per_second = [](int64_t tokens, int64_t ns) {
    return std::round(static_cast<double>(tokens) * 1e11 / static_cast<double>(ns)) / 100;
  };
  if (speed.prefill_tokens > 0 && speed.prefill_ns > 0) {
    stats["prefill_tokens_per_second"] = per_second(speed.prefill_tokens, speed.prefill_ns);
  }
  if (speed.generation_tokens > 0 && speed.generation_ns > 0) {
    stats["generation_tokens_per_second"] =
        per_second(speed.generation_tokens, speed.generation_ns);
  }
  if (speed.load_ns > 0) stats["load_duration_ms"] = speed.load_ns / 1'000'000;
}

// The keys a JSON line gains from the typed fields of its event.
void AddTypedFields(const OutputEvent& ev, nlohmann::ordered_json& j) {
  if (ev.Call) {
    j["tool_call_id"] = ev.Call->id;
    j["tool_name"] = ev.Call->tool;
    if (ev.Kind == KindToolCall || IsToolCallEnd(ev)) {
      j["arguments"] = ev.Call->arguments.is_null() ? nlohmann::ordered_json::object()
                                                    : nlohmann::ordered_json(ev.Call->arguments);
    }
    if (ev.Call->status) j["status"] = ToolStatusName(*ev.Call->status);
  }
  if (ev.Usage) {
    j["usage"] = {{"prompt_tokens", ev.Usage->prompt_tokens},
                  {"completion_tokens", ev.Usage->completion_tokens},
                  {"total_tokens", ev.Usage->total_tokens},
                  {"cached_prompt_tokens", ev.Usage->cached_prompt_tokens},
                  {"model_turn", ev.Usage->model_turn}};
  }
}

// Writes the events of every agent of the run, in the order they arrive, from any thread.
class Printer {
 public:
  explicit Printer(const HeadlessOptions& options)
      : options_(options),
        out_terminal_(::isatty(::fileno(options.out)) == 1),
        colour_(::isatty(::fileno(options.err)) == 1) {}

  void Event(const std::string& agent, const OutputEvent& ev) {
    if (IsToolCallDraft(ev)) return;  // the call is written out once it is complete
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (ev.Usage) TallyUsage(*ev.Usage, stats_);
    bool question = ev.Answer != nullptr;
    // The answer queue has room for one string, so this never waits.
    if (question) ev.Answer->TrySend(kNoUserAnswer);
    if (IsToolCallEnd(ev) && *ev.Call->status == ToolStatus::kDenied) {
      denials_.push_back({{"tool_name", ev.Call->tool}, {"arguments", ev.Call->arguments}});
    }
    if (options_.format == HeadlessFormat::kJSON) {
      if (ev.Kind == KindToolCall && ev.Call) open_calls_.insert({agent, ev.Call->id});
      // A call the gate refused never announced itself: its announcement comes first here.
      if (IsToolCallEnd(ev) && open_calls_.erase({agent, ev.Call->id}) == 0) {
        OutputEvent announcement{.Kind = KindToolCall, .Name = ev.Name, .Call = ev.Call};
        announcement.Call->status.reset();
        WriteEvent(agent, announcement, false);
      }
      WriteEvent(agent, ev, question);
      return;
    }
    if (IsToolCallEnd(ev)) return;  // the tool's own lines tell a reader what happened
    if (ev.Kind == KindAssistantOutput && agent.empty()) {
      WriteAnswer(ev.Text);
      return;
    }
    std::string prefix = agent.empty() ? "" : "[" + agent + "] ";
    switch (ev.Kind) {
      case KindToolCall:
        Note(prefix + (ev.Name.empty() ? "" : ev.Name + ": ") + ShortLine(ev.Text), "\x1b[34m");
        break;
      case KindToolResult:
        Note(prefix + "  " + ShortLine(ev.Text), "\x1b[32m");
        break;
      case KindError:
        // Errors whole: they are what the reader of a failed run needs.
        Note(prefix + "error: " + std::string(TrimSpace(ev.Text)), "\x1b[31m");
        if (agent.empty()) shown_errors_.insert(std::string(TrimSpace(ev.Text)));
        break;
      case KindDebug:
        if (options_.debug) Note(prefix + "debug: " + ShortLine(ev.Text), "\x1b[90m");
        break;
      case KindQuestion:
        Note(prefix + "question: " + ShortLine(EscapeControls(ev.Text)), "\x1b[33m");
        Note(prefix + "  answered: no user is available", "\x1b[33m");
        break;
      default:  // reasoning, sub-agents' answers and echoed inputs stay out of a plain run
        break;
    }
  }

  // The first words of the run.
  void Start(const RunStart& start, const std::vector<std::string>& notes) {
    if (options_.format == HeadlessFormat::kJSON) {
      nlohmann::ordered_json servers = nlohmann::ordered_json::array();
      for (const RunStart::McpServer& server : start.mcp_servers) {
        servers.push_back({{"name", server.name}, {"state", server.state}});
      }
      nlohmann::ordered_json j = {{"kind", "Start"},
                                  {"session_id", start.session_id},
                                  {"model", start.model},
                                  {"backend", start.backend},
                                  {"mcp_servers", servers}};
      std::lock_guard lock(mu_);
      WriteJSON(j);
    }
    for (const std::string& note : notes) Event("", {.Kind = KindDebug, .Text = note});
  }

  // The last words of the run; nothing is written after them.
  void Finish(const RunOutcome& outcome, int status, bool interrupted,
              WallClock::time_point started, const std::string& session_id) {
    std::lock_guard lock(mu_);
    finished_ = true;
    const char* reason = interrupted ? "interrupted" : status == kExitSuccess ? "success" : "error";
    if (options_.format == HeadlessFormat::kJSON) {
      nlohmann::ordered_json j = {
          {"kind", "Result"},
          {"text", outcome.answer},
          {"exit_reason", reason},
          {"exit_status", status},
          {"stats",
           {{"prompt_tokens", stats_.prompt},
            {"completion_tokens", stats_.completion},
            {"total_tokens", stats_.total},
            {"model_turns", stats_.turns}}},
          {"session_id", session_id},
          {"permission_denials", denials_},
          {"started", UTCStamp(started)},
          {"duration_ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now() - started)
               .count()}};
      AddThroughput(stats_.speed, j["stats"]);
      if (outcome.err || interrupted) {
        j["error"] = outcome.err ? outcome.err.Text() : "interrupted";
        j["error_category"] = FailureCategory(outcome.err, interrupted);
      }
      WriteJSON(j);
      return;
    }
    FlushHeldEscape();
    if (answer_open_) WriteAnswer("\n");
    if (interrupted) {
      Note("mivo: interrupted", "\x1b[31m");
    } else if (outcome.err && !shown_errors_.contains(outcome.err.Text())) {
      Note("mivo: " + outcome.err.Text(), "\x1b[31m");
    }
  }

 private:
  void WriteEvent(const std::string& agent, const OutputEvent& ev, bool question) {
    nlohmann::ordered_json j = {{"kind", KindName(ev.Kind)}, {"text", ev.Text}};
    if (!ev.Name.empty()) j["tool"] = ev.Name;
    if (!agent.empty()) j["agent"] = agent;
    if (question) j["answer"] = kNoUserAnswer;
    AddTypedFields(ev, j);
    if (IsToolCallEnd(ev)) j["is_error"] = *ev.Call->status != ToolStatus::kOk;
    WriteJSON(j);
  }

  void WriteJSON(nlohmann::ordered_json& j) {
    std::string line = JSONLine(j);
    std::fwrite(line.data(), 1, line.size(), options_.out);
    std::fflush(options_.out);
  }

  // Text from the model or a tool reaches a terminal with its colours only: a sequence that sets
  // the clipboard or the window title, moves the cursor or switches modes is dropped.
  // A sequence the stream cuts in two is held until its end arrives, so that a colour is kept
  // whole and the rest of a dropped sequence does not show as text.
  void WriteAnswer(const std::string& raw) {
    if (!out_terminal_) return Write(raw);
    std::string text = held_escape_ + raw;
    size_t cut = UnfinishedEscapeStart(text);
    if (text.size() - cut > kMaxHeldEscape) cut = text.size();
    held_escape_ = text.substr(cut);
    text.resize(cut);
    Write(StripTerminalControls(text));
  }

  // An escape sequence the answer ended in the middle of is dropped.
  void FlushHeldEscape() {
    if (held_escape_.empty()) return;
    Write(StripTerminalControls(held_escape_));
    held_escape_.clear();
  }

  void Write(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), options_.out);
    std::fflush(options_.out);
    answer_open_ = text.back() != '\n';
  }

  void Note(const std::string& line, const char* colour) {
    if (colour_) {
      std::fprintf(options_.err, "%s%s\x1b[0m\n", colour, StripTerminalControls(line).c_str());
    } else {
      std::fprintf(options_.err, "%s\n", line.c_str());
    }
    std::fflush(options_.err);
  }

  const HeadlessOptions options_;
  const bool out_terminal_;  // standard output is a terminal
  const bool colour_;        // standard error is a terminal
  std::mutex mu_;
  TokenStats stats_;          // guarded by mu_
  bool answer_open_ = false;  // guarded by mu_: the answer so far does not end a line
  std::string held_escape_;   // guarded by mu_: the start of a cut escape sequence of the answer
  bool finished_ = false;     // guarded by mu_
  std::set<std::string> shown_errors_;  // guarded by mu_: the main agent's errors on stderr
  // Guarded by mu_: the calls announced and not yet ended, by agent and call id.
  std::set<std::pair<std::string, std::string>> open_calls_;
  nlohmann::ordered_json denials_ = nlohmann::ordered_json::array();  // guarded by mu_
};

// An agent's view of the printer; sub-agents get channels named after their path of names.
class HeadlessChannel : public OutputChannelCloseable {
 public:
  HeadlessChannel(std::shared_ptr<Printer> printer, std::string agent)
      : printer_(std::move(printer)), agent_(std::move(agent)) {}

  void Send(OutputEvent ev) override { printer_->Event(agent_, ev); }
  std::shared_ptr<OutputChannelCloseable> GetSubOutputChannel(const std::string& name) override {
    return std::make_shared<HeadlessChannel>(printer_, agent_.empty() ? name : agent_ + "/" + name);
  }
  Error Close() override { return {}; }

 private:
  const std::shared_ptr<Printer> printer_;
  const std::string agent_;
};

}  // namespace

std::string FailureCategory(const Error& err, bool interrupted) {
  if (interrupted) return "interrupted";
  if (!err) return "";
  if (Is(err, ErrCanceled)) return "interrupted";
  if (Is(err, ErrMaxPasses)) return "max_passes";
  if (Is(err, ErrContextOverflow)) return "context_overflow";
  if (Is(err, ErrModelServer)) return "model_server";
  if (Is(err, ErrPermission)) return "permission";
  return "error";
}

int ReportStartFailure(const HeadlessOptions& options, const std::string& message,
                       const std::string& category, int status) {
  std::fprintf(options.err, "%s\n", message.c_str());
  std::fflush(options.err);
  if (options.format != HeadlessFormat::kJSON) return status;
  std::string_view error = message;
  if (error.starts_with("mivo: ")) error.remove_prefix(std::strlen("mivo: "));
  nlohmann::ordered_json j = {{"kind", "Result"},       {"text", ""},
                              {"exit_reason", "error"}, {"exit_status", status},
                              {"error", error},         {"error_category", category}};
  std::string line = JSONLine(j);
  std::fwrite(line.data(), 1, line.size(), options.out);
  std::fflush(options.out);
  return status;
}

int RunHeadless(const std::string& request, const std::shared_ptr<Context>& ctx,
                const std::shared_ptr<Workflow>& wf, const HeadlessOptions& options) {
  WallClock::time_point started = WallClock::now();
  auto printer = std::make_shared<Printer>(options);
  HeadlessChannel channel(printer, "");
  printer->Start(options.start, options.notes);
  RunOutcome outcome;
  try {
    outcome = wf->Run(ctx, request, channel);
  } catch (const std::exception& e) {
    outcome.err = Errorf("internal error: {}", e.what());
  }
  int status = kExitSuccess;
  const bool interrupted = ctx->GetContext().Done();
  if (interrupted) {
    status = options.interrupted_status ? options.interrupted_status() : kExitInterrupted;
  } else if (outcome.err) {
    status = kExitFailed;
  }
  printer->Finish(outcome, status, interrupted, started, ctx->SessionID());
  return status;
}

}  // namespace mivo::cli

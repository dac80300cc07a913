// Fifty model turns against a small window: an in-process server speaking Ollama's /api/chat and
// /api/show with an 8192-token context, a model that runs a command printing 16 KB on every turn,
// and the real agent loop, backend and tools. Reports the largest request sent (in the server's
// tokens, counted as a token per 4 bytes of the request body, and whether it fit the window), the
// number of compactions (requests without tools), and this process's resident memory after the
// last turn.
//
// usage: bench_window_budget [turns]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent.h"
#include "ai/context_window.h"
#include "ai/ollama.h"
#include "core/context.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "tools/defs.h"

namespace {

using nlohmann::json;

constexpr int64_t kWindow = 8192;

// Drops the events, so that the run needs no screen. A sub-channel is another instance of the same
// kind, because callers expect a channel of their own to hold.
class NullOutput : public mivo::OutputChannelCloseable {
 public:
  void Send(mivo::OutputEvent) override {}
  std::shared_ptr<mivo::OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return std::make_shared<NullOutput>();
  }
  mivo::Error Close() override { return {}; }
};

// The request handlers run on the server's threads and update these under mu; main reads them
// without the lock, after the run has returned.
struct ServerFigures {
  std::mutex mu;
  int64_t largest_tokens = 0;
  int over_window = 0;
  int summaries = 0;
  // Counts the requests that carry tools, including the last one, which gets a plain answer: 51
  // for a run of 50.
  int turns = 0;
};

// The chat reply is newline-delimited JSON: the client takes each line as one complete object.
std::string Line(const json& j) { return j.dump() + "\n"; }

// Reads a line such as "VmRSS:   5120 kB": substr(6) drops the label, and stoll skips the blanks
// and stops before the unit, giving 5120. Without such a line, or without /proc, the result is -1.
int64_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 50;
  mivo::testing::TempDir project;
  mivo::testing::FakeHttpServer server;
  ServerFigures figures;

  server.OnPost("/api/show", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"model_info", {{"qwen3.context_length", kWindow}}}}.dump(),
                    "application/json");
  });
  server.OnPost("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body);
    // Integer division rounds down: a body of 32768 bytes counts as 8192 tokens and still fits,
    // one of 32772 bytes does not.
    int64_t tokens = static_cast<int64_t>(req.body.size() / 4);
    // Compaction calls the backend with an empty tool list, while an ordinary turn sends the
    // agent's tools; that difference is what tells the two apart here.
    bool summary = !body.contains("tools");
    json message = {{"role", "assistant"}, {"content", ""}};
    {
      std::lock_guard lock(figures.mu);
      // Records the size before any cut. The reply below reports at most kWindow, so a request of
      // 9000 tokens is told to the client as 8192 but stays 9000 here.
      figures.largest_tokens = std::max(figures.largest_tokens, tokens);
      if (tokens > kWindow) ++figures.over_window;
      if (summary) {
        ++figures.summaries;
        // The text must not be empty, since compaction ignores an empty summary and keeps the
        // conversation as it was.
        message["content"] = "## Goal\nPrint numbers.\n## Progress\n- [x] printed them";
      } else if (figures.turns++ < turns) {
        message["tool_calls"] =
            json::array({{{"function",
                           {{"name", "run_command"},
                            {"arguments",
                             {{"command", fmt::format("seq {} {}", figures.turns * 10000,
                                                      figures.turns * 10000 + 2900)}}}}}}});
      } else {
        message["content"] = "All printed.";
      }
    }
    // Ollama cuts a prompt longer than its context to the context.
    std::string reply = Line({{"message", message}, {"done", false}}) +
                        Line({{"message", {{"role", "assistant"}, {"content", ""}}},
                              {"done", true},
                              {"done_reason", "stop"},
                              {"prompt_eval_count", std::min(tokens, kWindow)},
                              {"eval_count", 20}});
    mivo::testing::FakeHttpServer::Stream(res, "application/x-ndjson",
                                          mivo::testing::FakeHttpServer::SplitRandomly(reply, 64),
                                          std::chrono::milliseconds(0));
  });

  mivo::settings::Settings settings;
  settings.models.ollama_host.value = server.URL();
  settings.models.ollama_model.value = "qwen3:8b";
  auto window = mivo::ai::LearnContextWindow(mivo::CancelCtx(), settings.models, "");
  if (!window) {
    std::fprintf(stderr, "the fake server did not tell its window\n");
    return 1;
  }
  // Must come before the backend and the agent are built, as both take their limits from these
  // settings.
  std::string note = mivo::ai::ApplyContextWindow(settings, *window);

  auto ctx = mivo::NewContext(mivo::CancelCtx().WithCancel(), project.path());
  // Nobody is there to approve a command during the run.
  ctx->SetPermission("run_command", mivo::Permission::kAllow);
  auto backend =
      mivo::ai::NewOllamaBackend(server.URL(), "qwen3:8b", settings.models.ollama_num_ctx.value);
  // The script needs turns + 1 model calls. The spare ones let the run end with the plain answer
  // instead of the summary that a spent turn budget asks for.
  mivo::agent::Agent agent =
      mivo::agent::New("bench", backend, "You are a coding agent.",
                       mivo::tools::DefsWithConfig(settings.tools), false, ctx, turns + 10);
  // New has no parameter for the token budget; without this line the agent would keep the default
  // one and compact at the wrong size for this window.
  agent.MaxContextTokens = *settings.agent.max_context_tokens;
  NullOutput out;
  auto r = mivo::agent::RunWithHistory(ctx, agent, {}, "Print the numbers, step by step.", out);

  std::printf("%s\n", note.c_str());
  // The closing request was counted too, hence the minimum: 51 counted requests are reported as 50
  // turns.
  std::printf("turns with a 16 KB tool output: %d\n", std::min(figures.turns, turns));
  std::printf("largest request: %lld tokens (window %lld): %s\n",
              static_cast<long long>(figures.largest_tokens), static_cast<long long>(kWindow),
              figures.largest_tokens <= kWindow ? "fits" : "OVER THE WINDOW");
  std::printf("requests over the window: %d\n", figures.over_window);
  std::printf("compactions: %d\n", figures.summaries);
  // Server and agent share the process, and r still holds the history, so the figure covers all of
  // them.
  std::printf("RSS after the last turn: %lld KiB\n", static_cast<long long>(RssKiB()));
  std::printf("run: %s (%s)\n", r.err ? r.err.Text().c_str() : "ok", r.text.c_str());
  // The exit status lets a script notice a failed run or a request over the window.
  return r.err || figures.largest_tokens > kWindow ? 1 : 0;
}

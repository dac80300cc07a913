// Headless runs: one request through the workflow without the screen, for scripts and CI.
//
// The answer streams to standard output; tool activity, debug lines and errors go to standard
// error as short plain lines (coloured only when standard error is a terminal). In JSON mode every
// event is one JSON object on its own line of standard output, and a last object carries the
// result. The first JSON event ("Start") names the session, model, backend and MCP servers; every
// tool call has a "ToolResult" closing event with "is_error", refused calls too; the last event is
// the "Result", also of a run that failed. Questions are answered on the spot: nobody is there to
// answer them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/workflow.h"

namespace mivo::cli {

enum class HeadlessFormat { kText, kJSON };

// What a permission question or any other question is told in a headless run.
inline constexpr const char* kNoUserAnswer =
    "no: no user is available to answer (mivo is running headless); decide without asking, and "
    "say in your answer what you could not do";

// Exit statuses of a headless run.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT

// What the first JSON event tells a program that follows the run.
struct RunStart {
  std::string session_id;
  std::string model;
  std::string backend;  // "ollama", "openai-responses" or "openai-chat-completions"
  struct McpServer {
    std::string name;
    std::string state;  // "starting", "running", "failed", ...
  };
  std::vector<McpServer> mcp_servers;
};

struct HeadlessOptions {
  HeadlessFormat format = HeadlessFormat::kText;
  FILE* out = stdout;
  FILE* err = stderr;
  // Text mode writes the debug lines to `err` only when set; JSON mode always has them.
  bool debug = false;
  RunStart start;
  // Debug lines of the start-up, sent before the request's own events.
  std::vector<std::string> notes;
  // The exit status of an interrupted run, asked once it ended: 128 + the signal that stopped
  // it. kExitInterrupted when unset.
  std::function<int()> interrupted_status;
};

// The reason a run failed, as the JSON result names it: "interrupted" when it was stopped,
// "max_passes", "context_overflow", "model_server" or "permission" by the sentinels of
// core/run_failure.h that `err` carries, else "error"; "" for no error.
std::string FailureCategory(const Error& err, bool interrupted);

// A run that could not start: writes `message` ("mivo: ...", the line for a reader) to `err` and,
// in JSON mode, a result object to `out` with the message (without "mivo: ") as its error,
// `category` ("usage" for a wrong command line) and `status`. Returns `status`.
int ReportStartFailure(const HeadlessOptions& options, const std::string& message,
                       const std::string& category, int status);

// Runs `request` and returns the exit status: kExitSuccess, kExitFailed when the request failed,
// the interrupted status when `ctx`'s cancellation context was cancelled (SIGINT, SIGTERM) before
// it ended.
int RunHeadless(const std::string& request, const std::shared_ptr<Context>& ctx,
                const std::shared_ptr<Workflow>& wf, const HeadlessOptions& options);

}  // namespace mivo::cli

// Headless runs: one request through the workflow without the screen, for scripts and CI.
//
// The answer streams to standard output; tool activity, debug lines and errors go to standard
// error as short plain lines (coloured only when standard error is a terminal). In JSON mode every
// event is one JSON object on its own line of standard output, and a last object carries the
// result. Questions are answered on the spot: nobody is there to answer them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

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
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT

struct HeadlessOptions {
  HeadlessFormat format = HeadlessFormat::kText;
  FILE* out = stdout;
  FILE* err = stderr;
  // The exit status of an interrupted run, asked once it ended: 128 + the signal that stopped
  // it. kExitInterrupted when unset.
  std::function<int()> interrupted_status;
};

// Runs `request` and returns the exit status: kExitSuccess, kExitFailed when the request failed,
// the interrupted status when `ctx`'s cancellation context was cancelled (SIGINT, SIGTERM) before
// it ended.
int RunHeadless(const std::string& request, const std::shared_ptr<Context>& ctx,
                const std::shared_ptr<Workflow>& wf, const HeadlessOptions& options);

}  // namespace mivo::cli

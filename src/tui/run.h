// Run: the interactive screen from start to quit; what the program entry calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/workflow.h"
#include "tui/output_channel.h"

namespace mivo::tui {

// Shows the screen on the process's terminal (standard input and output) with `initial_input`
// in the input line, and returns when the user quits ("/quit", "/exit", ctrl+q, ctrl+c on an idle
// screen or twice) or the terminal goes away; the error tells why the screen could not run. The
// terminal is restored on every way out.
//
// A request still running at the end is not waited for: Run cancels `ctx`'s cancellation context
// so that it winds down, and leaves it on its own thread. The caller then closes `out` and the
// log and should end the process without running static destructors (std::quick_exit or _exit),
// since that thread may still be using them.
//
// `after_first_frame`, when given, is called once the first frame is on the terminal, for work
// that must not delay the start; it should only hand that work to other threads.
// `history_file`, when not empty, keeps the lines entered between runs (see input_history.h).
// `mouse` false leaves the mouse to the terminal (its own selection); the keys still scroll.
Error Run(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
          std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf,
          std::function<void()> after_first_frame = {}, const std::string& history_file = "",
          bool mouse = true);

}  // namespace mivo::tui

/*
 * Wires the model, the program and the output channel together, runs the loop until it ends, then
 * unhooks the channel and cancels the context if tasks are still running.
 */
#include "tui/run.h"

#include <cstdlib>

#include "core/log.h"
#include "tui/model.h"
#include "tui/program.h"

namespace mivo::tui {

Error Run(const std::string& initial_input, std::shared_ptr<OutputChannel> out,
          std::shared_ptr<Context> ctx, std::shared_ptr<Workflow> wf,
          std::function<void()> after_first_frame, const std::string& history_file, bool mouse) {
  // Must be read before `out` is moved into the model below.
  std::shared_ptr<Theme> theme = out ? out->GetTheme() : nullptr;
  ProgramOptions options;
  options.query_background = theme && theme->MarkdownStyle == "auto";
  options.after_first_frame = std::move(after_first_frame);
  options.mouse = mouse;
  Model model = InitialModel(initial_input, std::move(out), ctx, std::move(wf));
  if (!history_file.empty()) model.SetHistoryFile(history_file);
  model.InsideTmux = std::getenv("TMUX") != nullptr;  // where the terminal is, not a setting
  // The program keeps a reference to the model, so the model is declared first and destroyed last.
  Program program(model, options);
  // Output wakes the screen the moment it arrives.
  std::shared_ptr<OutputChannel> channel = model.Output;
  if (channel) channel->SetWakeUp([post = program.Poster()] { post(OutputReadyMsg{}); });
  Error err = program.Run();
  // Output arriving from here on has no loop left to wake.
  if (channel) channel->SetWakeUp(nullptr);
  if (int running = program.RunningTasks(); running > 0) {
    Logf("tui: quitting with {} background job(s) still running; cancelling them", running);
    if (ctx) ctx->GetContext().Cancel();
  }
  return err;
}

}  // namespace mivo::tui

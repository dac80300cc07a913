// Bytes written to the terminal per frame when only the last line of the transcript changes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/cancel.h"
#include "tui/frame_writer.h"
#include "tui/model.h"
#include "tui/output_channel.h"

namespace mivo::tui {
namespace {

// A full 120 x 40 frame of which one line changes each time.
void BM_FrameLastLineChanges(benchmark::State& state) {
  FrameWriter writer;
  std::string base;
  for (int i = 0; i < 39; ++i)
    base += "\x1b[37mline " + std::to_string(i) + " of the transcript\x1b[0m\n";
  writer.Render(base + "tail", 120, 40);
  size_t bytes = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::string out = writer.Render(base + "tail " + std::to_string(frames), 120, 40);
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
  state.counters["full_frame_bytes"] = static_cast<double>(base.size() + 4);
}
BENCHMARK(BM_FrameLastLineChanges);

// The real screen: a streamed fragment extends the answer's last line; the frame diff of the
// screen before and after is what reaches the terminal.
void BM_ScreenFrameStreamedFragment(benchmark::State& state) {
  auto out = NewTUIOutputChannel();
  out->SetTheme(GetDefaultTheme());
  for (int i = 0; i < 200; ++i) {
    OutputEvent ev;
    ev.Kind = KindToolResult;
    ev.Text = "result " + std::to_string(i);
    out->Send(ev);
  }
  Model model("", out, nullptr, nullptr);
  model.Update(WindowSizeMsg{120, 40});
  FrameWriter writer;
  writer.Render(model.View(), 120, 40);
  size_t bytes = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OutputEvent ev;
    ev.Kind = KindAssistantOutput;
    ev.Text = "w";  // one more letter on the answer's last line
    out->Send(ev);
    (void)out->Notify().Receive(CancelCtx());
    state.ResumeTiming();
    model.Update(RefreshTickMsg{true});
    std::string bytes_out = writer.Render(model.View(), 120, 40);
    bytes += bytes_out.size();
    ++frames;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_ScreenFrameStreamedFragment)->Iterations(300);

}  // namespace
}  // namespace mivo::tui

BENCHMARK_MAIN();

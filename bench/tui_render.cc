// Render of a long transcript while its last entry grows, as the screen does on every refresh.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/cancel.h"
#include "tui/model.h"
#include "tui/output_channel.h"

namespace mivo::tui {
namespace {

OutputEvent Ev(OutputKind kind, std::string text, std::string name = "") {
  OutputEvent ev;
  ev.Kind = kind;
  ev.Text = std::move(text);
  ev.Name = std::move(name);
  return ev;
}

// 10,000 entries of the usual kinds, ending with an assistant answer that is still streaming.
std::shared_ptr<OutputChannel> Transcript(int entries) {
  auto out = NewTUIOutputChannel();
  out->SetTheme(GetDefaultTheme());
  for (int i = 0; i < entries - 1; ++i) {
    switch (i % 4) {
      case 0:
        out->Send(Ev(KindUserInput, "please look at file " + std::to_string(i)));
        break;
      case 1:
        out->Send(Ev(KindToolCall, "Reading src/file" + std::to_string(i) + ".cc", "Read"));
        break;
      case 2:
        out->Send(Ev(KindToolResult, "read 120 lines"));
        break;
      case 3:
        out->Send(Ev(KindAssistantOutput,
                     "The function **Parse** in `parser.cc` returns early when the input is "
                     "empty.\n\n- it checks the length\n- it logs the error"));
        break;
    }
  }
  out->Send(Ev(KindAssistantOutput, "Streaming answer: "));
  return out;
}

void WaitFolded(OutputChannel& out, size_t entries) {
  CancelCtx never;
  while (out.History().size() < entries) (void)out.Notify().Receive(never);
}

// One new fragment, then one Render: the time of the Render alone.
void BM_RenderGrowingTail(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  auto out = Transcript(entries);
  WaitFolded(*out, static_cast<size_t>(entries));
  out->Render();  // fills the cache of the stable prefix
  size_t bytes = 0;
  for (auto _ : state) {
    out->Send(Ev(KindAssistantOutput, "more words in the answer "));
    (void)out->Notify().Receive(CancelCtx());
    auto start = std::chrono::steady_clock::now();
    std::string text = out->Render();
    auto elapsed = std::chrono::steady_clock::now() - start;
    bytes = text.size();
    benchmark::DoNotOptimize(text);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["transcript_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderGrowingTail)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// The first Render of the same transcript, when nothing is cached yet.
void BM_RenderCold(benchmark::State& state) {
  auto out = Transcript(10000);
  WaitFolded(*out, 10000);
  for (auto _ : state) {
    out->InvalidateRenderCache();
    benchmark::DoNotOptimize(out->Render());
  }
}
BENCHMARK(BM_RenderCold)->Unit(benchmark::kMillisecond);

// The screen's whole refresh: Render, the transcript view taking the new text, and the frame.
void BM_ScreenRefreshGrowingTail(benchmark::State& state) {
  auto out = Transcript(10000);
  WaitFolded(*out, 10000);
  Model model("", out, nullptr, nullptr);
  model.Update(WindowSizeMsg{120, 40});
  model.Update(RefreshTickMsg{true});
  for (auto _ : state) {
    state.PauseTiming();
    out->Send(Ev(KindAssistantOutput, "more words in the answer "));
    (void)out->Notify().Receive(CancelCtx());
    state.ResumeTiming();
    model.Update(RefreshTickMsg{true});
    benchmark::DoNotOptimize(model.View());
  }
}
BENCHMARK(BM_ScreenRefreshGrowingTail)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
}  // namespace mivo::tui

BENCHMARK_MAIN();

// Markdown rendering of a long answer (2,000 lines of mixed blocks).
#include <benchmark/benchmark.h>

#include <string>

#include "tui/markdown.h"

namespace mivo::tui {
namespace {

std::string LongAnswer(int lines) {
  std::string md;
  int n = 0;
  for (int section = 0; n < lines; ++section) {
    md += "## Section " + std::to_string(section) + "\n\n";
    md += "This paragraph explains **what changed** in `module_" + std::to_string(section) +
          "` and why the *old* behaviour was wrong; see [the notes](https://example.com/notes) "
          "for the long story, which is longer than one terminal line.\n\n";
    md += "- first point\n- second point with ~~old~~ new text\n- [x] done item\n\n";
    md += "```cpp\nint main() {\n  return 0;\n}\n```\n\n";
    md += "| name | value |\n|---|---:|\n| alpha | 1 |\n| beta | 22 |\n\n";
    md += "> a quoted remark\n\n";
    n += 25;
  }
  return md;
}

// A whole answer laid out from scratch (a fresh renderer keeps nothing from earlier renders).
void BM_Markdown2000Lines(benchmark::State& state) {
  std::string md = LongAnswer(2000);
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto renderer = MarkdownRenderer::New("dark");
    auto out = (*renderer)->Render(md);
    out_bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["input_bytes"] = static_cast<double>(md.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_Markdown2000Lines)->Unit(benchmark::kMillisecond);

// One refresh while a 140 KB answer streams in: the same renderer draws the answer again each time
// it has grown by a few bytes, as the screen does.
void BM_MarkdownStreaming140KB(benchmark::State& state) {
  auto renderer = MarkdownRenderer::New("dark");
  std::string md;
  for (int lines = 1000; md.size() < 140 * 1024; lines += 100) md = LongAnswer(lines);
  md.resize(140 * 1024);
  size_t grown = md.size() - 4096;
  for (auto _ : state) {
    grown = grown + 7 > md.size() ? md.size() - 4096 : grown + 7;
    auto out = (*renderer)->Render(std::string_view(md).substr(0, grown));
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_MarkdownStreaming140KB)->Unit(benchmark::kMillisecond);

// The same refresh from scratch, as every refresh was drawn before.
void BM_MarkdownFullRender140KB(benchmark::State& state) {
  std::string md;
  for (int lines = 1000; md.size() < 140 * 1024; lines += 100) md = LongAnswer(lines);
  md.resize(140 * 1024);
  for (auto _ : state) {
    auto renderer = MarkdownRenderer::New("dark");
    auto out = (*renderer)->Render(md);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarkdownFullRender140KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivo::tui

BENCHMARK_MAIN();

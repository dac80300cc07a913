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

void BM_Markdown2000Lines(benchmark::State& state) {
  auto renderer = MarkdownRenderer::New("dark");
  std::string md = LongAnswer(2000);
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto out = (*renderer)->Render(md);
    out_bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  state.counters["input_bytes"] = static_cast<double>(md.size());
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_Markdown2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivo::tui

BENCHMARK_MAIN();

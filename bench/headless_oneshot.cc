// One headless run of the whole program (mivo -p) against a local scripted model server that
// answers at once: the wall time from start to exit is Mivo's own cost of a one-shot run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mivo_process.h"
#include "scripted_ollama.h"
#include "support/temp_dir.h"

namespace {

void BM_HeadlessOneShot(benchmark::State& state) {
  mivo::testing::TempDir project;
  project.Write("src/main.cc", "int main() {}\n");
  mivo::e2e::ScriptedOllama model;
  std::vector<std::string> env = {"OLLAMA_HOST=" + model.URL(), "OLLAMA_MODEL=scripted"};
  for (auto _ : state) {
    model.Push({.content = "Done."});
    mivo::e2e::MivoProcess mivo(MIVO_BINARY, {"-p", "say done"}, project.path(), env);
    if (mivo.Wait() != 0 || mivo.Out() != "Done.\n") {
      state.SkipWithError(("the run failed: " + mivo.Err()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_HeadlessOneShot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

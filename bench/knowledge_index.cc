// A full documentation pass over 200 unchanged documents: only checkpoint lookups, no embedding.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "knowledge/knowledge_db.h"

namespace {

// Stands in for an embedding model: each text gets the same constant vector, so no model time
// enters the figures, and the counter shows how often the index asked.
class CountingEmbeddings : public mivo::ai::Embeddings {
 public:
  std::expected<mivo::ai::EmbedResult, mivo::Error> Embed(
      const mivo::CancelCtx&, const std::vector<std::string>& texts) override {
    ++calls;
    mivo::ai::EmbedResult r;
    for (size_t i = 0; i < texts.size(); ++i) r.vectors.push_back(std::vector<double>(768, 0.5));
    return r;
  }
  std::atomic<int> calls = 0;
};

void BM_IndexPassUnchanged(benchmark::State& state) {
  std::string root = std::filesystem::temp_directory_path() / "mivo-bench-kdb";
  // The path is the same on every run, so whatever an interrupted run left there must go first.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/docs");
  for (int i = 0; i < 200; ++i) {
    std::ofstream(root + "/docs/doc" + std::to_string(i) + ".md")
        << "# Title " << i << "\nSome text about topic " << i << ".\n\n## Part\nMore text.\n";
  }
  auto embeddings = std::make_shared<CountingEmbeddings>();
  // The factory hands out the one shared object, so calls made through the index show in the count
  // read here.
  auto kdb = mivo::knowledge::KnowledgeDB::New(root, [embeddings] {
    return std::expected<std::shared_ptr<mivo::ai::Embeddings>, mivo::Error>(embeddings);
  });
  if (!kdb) {
    state.SkipWithError(kdb.error().Text().c_str());
    return;
  }
  // Untimed: this pass meets the documents for the first time, so the loop below times only repeat
  // passes.
  if ((*kdb)->Index(mivo::CancelCtx())) state.SkipWithError("first pass failed");
  int after_first = embeddings->calls;
  for (auto _ : state) {
    mivo::Error err = (*kdb)->Index(mivo::CancelCtx());
    benchmark::DoNotOptimize(err);
  }
  // With 40 calls after the first pass and 40 at the end, this reports 0.
  state.counters["embeds_after_first_pass"] = embeddings->calls - after_first;
  kdb->reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_IndexPassUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

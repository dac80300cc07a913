// Searches of the index store over 10,000 entries with 768-dimension vectors, as a large
// project's documentation would fill it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "index/index.h"

namespace {

using mivo::index::Entry;
using mivo::index::Index;

constexpr int kDocs = 100;
constexpr int kChunksPerDoc = 100;
constexpr size_t kDim = 768;

const char* const kWords[] = {"index",  "store",   "vector", "query",  "section", "heading",
                              "table",  "request", "model",  "server", "file",    "config",
                              "stream", "token",   "agent",  "plan",   "task",    "commit"};

std::vector<double> RandomVector(std::mt19937_64& rng) {
  std::normal_distribution<double> dist;
  std::vector<double> v(kDim);
  for (double& x : v) x = dist(rng);
  return v;
}

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/knowledge.db";
    Fill();
    index = Open();
  }
  ~Fixture() {
    index.reset();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<Index> Open() { return mivo::index::NewIndex(file).value(); }

  void Fill() {
    auto idx = Open();
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    for (int d = 0; d < kDocs; ++d) {
      std::string doc = fmt::format("docs/guide-{:03}.md", d);
      std::vector<Entry> entries;
      for (int c = 0; c < kChunksPerDoc; ++c) {
        std::string content;
        for (int w = 0; w < 50; ++w) content += fmt::format("{}{} ", kWords[word(rng)], w % 7);
        entries.push_back(Entry{fmt::format("{}-{}", doc, c), doc, content, RandomVector(rng)});
      }
      idx->ReplaceDocument(doc, entries, mivo::index::Time{});
    }
  }

  std::string dir, file;
  std::shared_ptr<Index> index;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_SimilaritySearch(benchmark::State& state) {
  Index& idx = *Shared().index;
  std::mt19937_64 rng(2);
  std::vector<double> query = RandomVector(rng);
  idx.SimilaritySearch(query).value();  // decodes the bucket once
  for (auto _ : state) benchmark::DoNotOptimize(idx.SimilaritySearch(query).value());
}
BENCHMARK(BM_SimilaritySearch)->Unit(benchmark::kMillisecond);

void BM_SearchTags(benchmark::State& state) {
  Index& idx = *Shared().index;
  std::vector<std::string> tags = {"vector3", "store", "documentation", "the"};
  idx.SearchTags(tags).value();
  for (auto _ : state) benchmark::DoNotOptimize(idx.SearchTags(tags).value());
}
BENCHMARK(BM_SearchTags)->Unit(benchmark::kMillisecond);

void BM_GetRelated(benchmark::State& state) {
  Index& idx = *Shared().index;
  Entry root{"docs/guide-050.md-7", "docs/guide-050.md", "", {}};
  for (auto _ : state) benchmark::DoNotOptimize(idx.GetRelated(root).value());
}
BENCHMARK(BM_GetRelated)->Unit(benchmark::kMillisecond);

// What an indexing pass asks the store for 200 documents that did not change.
void BM_Invalidate200Unchanged(benchmark::State& state) {
  Index& idx = *Shared().index;
  std::vector<std::string> docs;
  for (int d = 0; d < 200; ++d) docs.push_back(fmt::format("docs/guide-{:03}.md", d % kDocs));
  for (auto _ : state) {
    for (const std::string& doc : docs) {
      benchmark::DoNotOptimize(idx.InvalidateCheckpointBefore(doc, mivo::index::Time{}).value());
    }
  }
}
BENCHMARK(BM_Invalidate200Unchanged)->Unit(benchmark::kMillisecond);

// The first search after opening loads the whole bucket (from the entries' binary copies).
void BM_FirstSearchAfterOpen(benchmark::State& state) {
  Fixture& f = Shared();
  f.index.reset();
  std::vector<std::string> tags = {"store"};
  for (auto _ : state) {
    auto idx = f.Open();
    benchmark::DoNotOptimize(idx->SearchTags(tags).value());
  }
  f.index = f.Open();
}
BENCHMARK(BM_FirstSearchAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstSimilaritySearchAfterOpen(benchmark::State& state) {
  Fixture& f = Shared();
  f.index.reset();
  std::mt19937_64 rng(2);
  std::vector<double> query = RandomVector(rng);
  for (auto _ : state) {
    auto idx = f.Open();
    benchmark::DoNotOptimize(idx->SimilaritySearch(query).value());
  }
  f.index = f.Open();
}
BENCHMARK(BM_FirstSimilaritySearchAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first search on a file written by a version without binary copies: every JSON value is
// decoded and the copies are stored, once.
void BM_FirstSearchAfterOpenOfAnOlderFile(benchmark::State& state) {
  Fixture& f = Shared();
  f.index.reset();
  std::vector<std::string> tags = {"store"};
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(f.file.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM entries_binary", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    state.ResumeTiming();
    auto idx = f.Open();
    benchmark::DoNotOptimize(idx->SearchTags(tags).value());
  }
  f.index = f.Open();
}
BENCHMARK(BM_FirstSearchAfterOpenOfAnOlderFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

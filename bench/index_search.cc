// Searches of the index store over 10,000 entries with 768-dimension vectors, as a large
// project's documentation would fill it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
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

// With MIVO_BENCH_KEEP set, the filled file stays (its path is printed), so that one search can
// be profiled on its own: bench_index_search --first-search-child <file>.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mivo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/knowledge.db";
    Fill();
    index = Open();
    if (keep) std::fprintf(stderr, "index file: %s\n", file.c_str());
  }
  ~Fixture() {
    index.reset();
    if (!keep) std::filesystem::remove_all(dir);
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
  const bool keep = std::getenv("MIVO_BENCH_KEEP") != nullptr;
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

// The first similarity search of a program that has just started, as when the agent's first
// documentation search opens the index: a new process (so no memory the benchmark already holds
// is reused) opens the file and searches once. Reported per search: the child's CPU time
// (user+sys) and wall time from opening to the result, as counters (the CPU column is this
// process's, which only waits).
constexpr const char* kChildFlag = "--first-search-child";

double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// In the child: prints "cpu wall close" in seconds, the last the CPU time of closing the index
// (which stores its snapshot when the file lacks it).
int FirstSearchChild(const std::string& file) {
  std::mt19937_64 rng(2);
  std::vector<double> query = RandomVector(rng);
  double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall = Seconds(CLOCK_MONOTONIC);
  auto idx = mivo::index::NewIndex(file);
  if (!idx || !(*idx)->SimilaritySearch(query)) return 1;
  cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  wall = Seconds(CLOCK_MONOTONIC) - wall;
  double close = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  idx->reset();
  close = Seconds(CLOCK_PROCESS_CPUTIME_ID) - close;
  std::printf("%.9f %.9f %.9f\n", cpu, wall, close);
  return 0;
}

// Runs this program as the child; (cpu, wall) in seconds, or nothing when it failed.
std::optional<std::pair<double, double>> RunFirstSearchChild(const std::string& file) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/proc/self/exe", "bench_index_search", kChildFlag, file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  double cpu = 0, wall = 0;
  if (std::sscanf(text.c_str(), "%lf %lf", &cpu, &wall) != 2) return std::nullopt;
  return std::pair{cpu, wall};
}

void BM_FirstSimilaritySearchInNewProcess(benchmark::State& state) {
  Fixture& f = Shared();
  f.index.reset();
  // Once unmeasured, so that every measured child finds the copies made.
  if (!RunFirstSearchChild(f.file)) state.SkipWithError("the child failed");
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    auto times = RunFirstSearchChild(f.file);
    if (!times) {
      state.SkipWithError("the child failed");
      break;
    }
    cpu += times->first;
    wall += times->second;
    state.SetIterationTime(times->second);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["child_cpu_ms"] = cpu / n * 1e3;
  state.counters["child_wall_ms"] = wall / n * 1e3;
  f.index = f.Open();
}
BENCHMARK(BM_FirstSimilaritySearchInNewProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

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
    // An older file has none of these tables; the snapshot goes last, as a file from before it
    // lacks it and the statements after a failing one do not run.
    sqlite3_exec(db, "DELETE FROM entries_binary; DELETE FROM entries_summary;"
                 "DELETE FROM entries_snapshot", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    state.ResumeTiming();
    auto idx = f.Open();
    benchmark::DoNotOptimize(idx->SearchTags(tags).value());
  }
  f.index = f.Open();
}
BENCHMARK(BM_FirstSearchAfterOpenOfAnOlderFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return FirstSearchChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Start to ready: the real mivo binary on a pseudo-terminal of 120x40, in a project whose docs
// were indexed by an earlier run. The clock stops when the first complete frame (the status line)
// has come out of the terminal; the CPU the program spent by then is read from the kernel's
// per-thread run times at that moment. The program is then asked to quit, and the CPU of the
// whole run, start to exit, is taken from wait4 as a cross-check.
//
// usage: bench_startup_ready [runs] [mivo binary...]
// With several binaries the runs alternate between them, so each gets the same machine load.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mivo_process.h"
#include "pty_program.h"
#include "scripted_ollama.h"
#include "support/temp_dir.h"

namespace {

using mivo::bench::Clock;

// The status line is the last thing of a frame to be drawn.
constexpr const char* kReadyText = "allow-edits: off";

struct Sample {
  double wall_ms = 0;       // start to the first complete frame
  double cpu_ready_ms = 0;  // CPU of the program's threads at that moment
  double cpu_total_ms = 0;  // CPU of the whole run, start to exit after an immediate quit
};

// One start of `binary` in `dir` on a fresh pseudo-terminal. Returns false with a message when
// the program never became ready or did not end.
bool StartOnce(const std::string& binary, const std::string& dir,
               const std::vector<std::string>& env, Sample& sample, std::string& failure) {
  auto start = Clock::now();
  mivo::bench::PtyProgram program(binary, dir, env);
  if (!program.started()) {
    failure = std::string("forkpty: ") + std::strerror(errno);
    return false;
  }
  auto deadline = start + std::chrono::seconds(20);
  auto ready = [](const std::string& text) { return text.find(kReadyText) != std::string::npos; };
  if (!program.ReadUntil(0, ready, deadline)) {
    failure = "no ready screen; the terminal got:\n" + program.Text();
    return false;
  }
  sample.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  sample.cpu_ready_ms = mivo::bench::ThreadsCpuMs(program.pid());
  sample.cpu_total_ms = program.Quit(deadline);
  if (sample.cpu_total_ms < 0) {
    failure = "the program did not quit";
    return false;
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<std::string> binaries;
  for (int i = 2; i < argc; ++i) {
    // The program is started in the project directory: a relative name would not be found there.
    char* absolute = ::realpath(argv[i], nullptr);
    if (absolute == nullptr) {
      std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
      return 2;
    }
    binaries.push_back(absolute);
    std::free(absolute);
  }
  if (binaries.empty()) binaries.push_back(MIVO_BINARY);

  mivo::testing::TempDir project;
  for (int i = 0; i < 20; ++i) {
    project.Write("docs/doc" + std::to_string(i) + ".md", "# Topic\nSome documentation text.\n");
  }
  project.Write("README.md", "# Project\nWhat it is.\n");
  mivo::testing::TempDir state;
  mivo::e2e::ScriptedOllama model;
  std::vector<std::string> env = {"OLLAMA_HOST=" + model.URL(), "OLLAMA_MODEL=scripted",
                                  "OLLAMA_EMBED_MODEL=embed", "XDG_STATE_HOME=" + state.path()};

  // Index the documentation once, through a first request; every later start finds it indexed.
  model.Push({.content = "indexed"});
  {
    mivo::e2e::MivoProcess first(binaries[0], {"-p", "hello"}, project.path(), env);
    if (first.Wait() != 0) {
      std::fprintf(stderr, "the indexing run failed: %s\n", first.Err().c_str());
      return 1;
    }
  }

  std::vector<std::vector<Sample>> samples(binaries.size());
  // One start of each first, unmeasured, so every binary starts from a warm page cache.
  for (int run = -1; run < runs; ++run) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      Sample s;
      std::string failure;
      if (!StartOnce(binaries[b], project.path(), env, s, failure)) {
        std::fprintf(stderr, "%s: %s\n", binaries[b].c_str(), failure.c_str());
        return 1;
      }
      if (run >= 0) samples[b].push_back(s);
    }
  }
  for (size_t b = 0; b < binaries.size(); ++b) {
    std::vector<double> wall, cpu_ready, cpu_total;
    for (const Sample& s : samples[b]) {
      wall.push_back(s.wall_ms);
      cpu_ready.push_back(s.cpu_ready_ms);
      cpu_total.push_back(s.cpu_total_ms);
    }
    std::printf(
        "%s\n  start to ready (docs indexed, %d runs): wall median %.1f ms, min %.1f ms; "
        "CPU at ready median %.1f ms, min %.1f ms; CPU start to exit median %.1f ms\n",
        binaries[b].c_str(), runs, Median(wall), Min(wall), Median(cpu_ready), Min(cpu_ready),
        Median(cpu_total));
  }
  return 0;
}

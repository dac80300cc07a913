// What the sandbox adds to a command: `true`, and `make -j2` of a small C project (eight files,
// rebuilt from scratch each time), each run through the command policy with the sandbox off and
// in workspace-write mode. The difference of the `true` pair is the sandbox's start cost.
//
//   bench_sandbox_start [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/context.h"
#include "core/minimal_environment.h"
#include "tools/command_policy.h"
#include "tools/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A project of eight C files and a Makefile, removed at exit.
struct Project {
  Project() {
    char name[] = "/tmp/mivo-bench-sandbox-XXXXXX";
    dir = ::mkdtemp(name);
    std::string objects;
    for (int i = 0; i < 8; ++i) {
      std::ofstream(fmt::format("{}/f{}.c", dir, i))
          << fmt::format("int f{}(int x) {{ return x * {} + 1; }}\n", i, i);
      objects += fmt::format(" f{}.o", i);
    }
    std::ofstream(dir + "/main.c") << "int f0(int);\nint main(void) { return f0(0) - 1; }\n";
    std::ofstream(dir + "/Makefile") << "prog: main.o" << objects << "\n\tcc -o prog main.o"
                                     << objects << "\n%.o: %.c\n\tcc -O0 -c $< -o $@\n";
  }
  ~Project() { fs::remove_all(dir); }
  std::string dir;
};

Project& TheProject() {
  static Project p;
  return p;
}

std::shared_ptr<mivo::tools::CommandPolicy> Policy(mivo::tools::SandboxMode mode) {
  mivo::tools::CommandPolicyOptions o;
  o.place = {.project = TheProject().dir, .home = "/nonexistent"};
  o.sandbox = {.mode = mode,
               .project = TheProject().dir,
               .temp_dir = "/tmp",
               .work_dir = TheProject().dir,
               .environment = mivo::MinimalEnvironment(
                   {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}})};
  return std::make_shared<mivo::tools::CommandPolicy>(std::move(o));
}

void Run(benchmark::State& state, mivo::tools::SandboxMode mode, const std::string& command) {
  auto policy = Policy(mode);
  auto ctx = mivo::NewContext(mivo::CancelCtx(), "/");
  const std::string line = "cd " + TheProject().dir + " && " + command;
  for (auto _ : state) {
    mivo::RunResult run = policy->Run(*ctx, ctx->GetContext(), "sh", {"-c", line});
    if (run.err) {
      state.SkipWithError((run.err.Text() + ": " + run.output).c_str());
      return;
    }
  }
}

void BM_True(benchmark::State& state, mivo::tools::SandboxMode mode) { Run(state, mode, "true"); }
void BM_Make(benchmark::State& state, mivo::tools::SandboxMode mode) {
  Run(state, mode, "rm -f *.o prog && make -s -j2");
}

using mivo::tools::SandboxMode;
BENCHMARK_CAPTURE(BM_True, off, SandboxMode::kOff)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_True, workspace_write, SandboxMode::kWorkspaceWrite)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Make, off, SandboxMode::kOff)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Make, workspace_write, SandboxMode::kWorkspaceWrite)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!mivo::tools::SandboxWorks("/usr/bin/bwrap")) {
    std::cerr << "bubblewrap cannot make a sandbox here\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The remote filesystem on loopback: read_file of one source file and grep over a tree of 1,000
// files, both through the real tools on an SSH-backed context, against a real sshd started for the
// run (root only, like the tests). Also the bare SSHFS calls underneath, for comparison.
//
//   bench_sshfs_remote [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <iostream>
#include <random>

#include "core/context.h"
#include "core/local_os.h"
#include "sshd_server.h"
#include "sshfs/sshfs.h"
#include "tools/bodies.h"

namespace {

using mivo::sshfs::testing::ScopedEnv;
using mivo::sshfs::testing::SshServer;

class Silent : public mivo::OutputChannelCloseable {
 public:
  void Send(mivo::OutputEvent) override {}
  std::shared_ptr<mivo::OutputChannelCloseable> GetSubOutputChannel(const std::string&) override {
    return std::make_shared<Silent>();
  }
  mivo::Error Close() override { return {}; }
};

// One server, one connection and one generated tree for the whole run.
struct Remote {
  SshServer server;
  std::unique_ptr<ScopedEnv> home;
  mivo::testing::TempDir tree;
  std::shared_ptr<mivo::sshfs::SSHFS> fs;
  std::shared_ptr<mivo::Context> ctx;
  std::string source_file;

  Remote() {
    if (!server.error().empty()) return;
    home = std::make_unique<ScopedEnv>("HOME", server.Home());
    // 1,000 files of about 4 KiB in 50 directories, one line in 100 files naming a rare symbol.
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; ++i) {
      std::string text;
      for (int line = 0; line < 100; ++line) {
        text += fmt::format("func handle{}(ctx context.Context) error {{ return nil }}\n",
                            rng() % 100000);
      }
      if (i % 10 == 0) text += "// ERR_QUEUE_TIMEOUT raised here\n";
      tree.Write(fmt::format("pkg{:02}/file{:04}.go", i % 50, i), text);
    }
    source_file = tree.Join("pkg00/file0000.go");
    mivo::sshfs::SSHConfig cfg;
    cfg.Host = server.Address();
    cfg.User = "root";
    cfg.PrivateKey = ReadKey();
    auto connected = mivo::sshfs::NewSSHFS(cfg);
    if (!connected) {
      std::cerr << "connect: " << connected.error().Text() << "\n";
      return;
    }
    fs = *connected;
    ctx = mivo::NewContext(mivo::CancelCtx(), tree.path());
    ctx->SetFS(fs);
  }

  std::string ReadKey() {
    mivo::LocalOS local;
    auto key = local.ReadFile(server.Path("client_key"));
    return key ? *key : "";
  }
};

Remote& Shared() {
  static Remote remote;
  return remote;
}

bool Ready(benchmark::State& state) {
  if (!SshServer::Unavailable().empty()) {
    state.SkipWithError(SshServer::Unavailable().c_str());
    return false;
  }
  if (Shared().fs == nullptr) {
    state.SkipWithError("no connection to the benchmark server");
    return false;
  }
  return true;
}

void BM_ReadFileTool(benchmark::State& state) {
  if (!Ready(state)) return;
  Silent out;
  nlohmann::json args = {{"path", Shared().source_file}};
  for (auto _ : state) {
    mivo::ToolResult r = mivo::tools::runReadFile(Shared().ctx, args, out);
    if (r.err || r.text.starts_with("error:")) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFileTool)->Unit(benchmark::kMillisecond);

void BM_GrepToolOver1000Files(benchmark::State& state) {
  if (!Ready(state)) return;
  Silent out;
  nlohmann::json args = {{"pattern", "ERR_[A-Z]+_TIMEOUT"}};
  for (auto _ : state) {
    mivo::ToolResult r = mivo::tools::runGrep(Shared().ctx, args, out);
    if (r.err || r.text.starts_with("error:")) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GrepToolOver1000Files)->Unit(benchmark::kMillisecond);

void BM_SshfsReadFile(benchmark::State& state) {
  if (!Ready(state)) return;
  std::string path = Shared().tree.Write(fmt::format("blob{}", state.range(0)),
                                         std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    auto data = Shared().fs->ReadFile(path);
    if (!data) state.SkipWithError(data.error().Text().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SshfsReadFile)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_SshfsStat(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(Shared().fs->Stat(Shared().source_file));
}
BENCHMARK(BM_SshfsStat)->Unit(benchmark::kMicrosecond);

void BM_SshfsWalk1000Files(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    int files = 0;
    Shared().fs->WalkDir(Shared().tree.path(),
                         [&](const std::string&, const mivo::DirEntry* e, const mivo::Error&) {
                           if (e != nullptr && !e->is_dir) ++files;
                           return mivo::Error();
                         });
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_SshfsWalk1000Files)->Unit(benchmark::kMillisecond);

void BM_SshfsRunTrue(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(Shared().fs->Run(mivo::CancelCtx(), "true", {}));
}
BENCHMARK(BM_SshfsRunTrue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

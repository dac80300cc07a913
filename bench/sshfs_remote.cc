// The remote filesystem on loopback, through the real tools on an SSH-backed context, against a
// real sshd started for the run (root only, like the tests):
//   - grep over a tree of 1,000 files (target: under 150 ms; 1.5 s at a 30 ms round trip);
//   - read_file streaming through a 10 MB file, and ReadFile of it (target: over 50 MB/s);
//   - glob "**/*" over a tree of 10,000 entries in 1,000 directories (target: under 300 ms; 2 s
//     at a 30 ms round trip);
//   - grep over the Linux kernel's source on the host, the four patterns of grep_vs_ripgrep.sh,
//     beside the same grep on the local filesystem (targets: the rare literal, the regex and the
//     case-insensitive one under 3x the local time, the common literal under 10x), each remote
//     result checked to be the local one; run bench/grep_vs_ripgrep.sh once first to unpack the
//     tree into ${TMPDIR:-/tmp}/mivo-bench-linux, or these are skipped;
// and the bare SSHFS calls underneath, for comparison. The searches run twice: on loopback (/0)
// and through a proxy that delays each direction by 15 ms (/30), a host 30 ms away.
//
//   bench_sshfs_remote [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include "core/context.h"
#include "core/local_os.h"
#include "delay_proxy.h"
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

constexpr size_t kBigFileLines = 100000;  // of 100 bytes: 10 MB

// One server, one connection and the generated trees for the whole run.
struct Remote {
  SshServer server;
  std::unique_ptr<ScopedEnv> home;
  mivo::testing::TempDir code;   // 1,000 source files in 50 directories
  mivo::testing::TempDir wide;   // 10,000 entries: 10 directories of 99 directories of 9 files
  mivo::testing::TempDir large;  // one 10 MB text file
  std::shared_ptr<mivo::sshfs::SSHFS> fs;
  std::unique_ptr<mivo::sshfs::testing::DelayProxy> delay;
  std::shared_ptr<mivo::sshfs::SSHFS> far_fs;  // through the delay
  std::shared_ptr<mivo::Context> code_ctx;
  std::shared_ptr<mivo::Context> wide_ctx;
  std::shared_ptr<mivo::Context> far_code_ctx;
  std::shared_ptr<mivo::Context> far_wide_ctx;
  std::shared_ptr<mivo::Context> large_ctx;
  std::string source_file;
  std::string big_file;
  std::string kernel;  // the unpacked kernel tree; empty when there is none
  std::shared_ptr<mivo::Context> kernel_ctx;
  std::shared_ptr<mivo::Context> far_kernel_ctx;

  Remote() {
    if (!server.error().empty()) return;
    home = std::make_unique<ScopedEnv>("HOME", server.Home());
    // About 4 KiB per file, one line in 100 files naming a rare symbol.
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; ++i) {
      std::string text;
      for (int line = 0; line < 100; ++line) {
        text += fmt::format("func handle{}(ctx context.Context) error {{ return nil }}\n",
                            rng() % 100000);
      }
      if (i % 10 == 0) text += "// ERR_QUEUE_TIMEOUT raised here\n";
      code.Write(fmt::format("pkg{:02}/file{:04}.go", i % 50, i), text);
    }
    source_file = code.Join("pkg00/file0000.go");
    for (int top = 0; top < 10; ++top) {
      for (int d = 0; d < 99; ++d) {
        for (int f = 0; f < 9; ++f) {
          wide.Write(fmt::format("top{}/dir{:02}/f{}.txt", top, d, f), "x\n");
        }
      }
    }
    std::string text;
    text.reserve(kBigFileLines * 100);
    for (size_t line = 0; line < kBigFileLines; ++line) {
      std::string l = fmt::format("{:08} ", line);
      l.resize(99, 'a' + static_cast<char>(line % 26));
      text += l + "\n";
    }
    big_file = large.Write("big.log", text);

    mivo::sshfs::SSHConfig cfg;
    cfg.Host = server.Address();
    cfg.User = "root";
    cfg.PrivateKey = ReadKey();
    cfg.KnownHostsPath = server.Home() + "/.ssh/known_hosts";
    auto connected = mivo::sshfs::NewSSHFS(cfg);
    if (!connected) {
      std::cerr << "connect: " << connected.error().Text() << "\n";
      return;
    }
    fs = *connected;
    code_ctx = Context(code.path(), fs);
    wide_ctx = Context(wide.path(), fs);
    large_ctx = Context(large.path(), fs);

    delay = std::make_unique<mivo::sshfs::testing::DelayProxy>(server.port(),
                                                               std::chrono::milliseconds(15));
    std::string known = server.Home() + "/.ssh/known_hosts";
    mivo::LocalOS local;
    auto hosts = local.ReadFile(known);
    (void)local.WriteFile(known,
                          (hosts ? *hosts : "") + fmt::format("[127.0.0.1]:{} {}\n", delay->port(),
                                                              server.HostPublicKey()),
                          0644);
    cfg.Host = fmt::format("127.0.0.1:{}", delay->port());
    auto far = mivo::sshfs::NewSSHFS(cfg);
    if (!far) {
      std::cerr << "connect through the delay: " << far.error().Text() << "\n";
      return;
    }
    far_fs = *far;
    far_code_ctx = Context(code.path(), far_fs);
    far_wide_ctx = Context(wide.path(), far_fs);

    const char* tmp = std::getenv("TMPDIR");
    std::string unpacked =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mivo-bench-linux";
    if (std::filesystem::exists(unpacked + "/.complete")) {
      kernel = unpacked + "/linux-source-6.1";
      kernel_ctx = Context(kernel, fs);
      far_kernel_ctx = Context(kernel, far_fs);
    }
  }

  static std::shared_ptr<mivo::Context> Context(const std::string& base,
                                                std::shared_ptr<mivo::sshfs::SSHFS> on) {
    auto ctx = mivo::NewContext(mivo::CancelCtx(), base);
    ctx->SetFS(std::move(on));
    return ctx;
  }

  // Read through the local file system, as there is no connection yet. An unreadable key gives an
  // empty string.
  std::string ReadKey() {
    mivo::LocalOS local;
    auto key = local.ReadFile(server.Path("client_key"));
    return key ? *key : "";
  }
};

// Built on the first call and shared by all benchmarks, so the server start and the tree
// generation happen once.
Remote& Shared() {
  static Remote remote;
  return remote;
}

bool Ready(benchmark::State& state) {
  if (!SshServer::Unavailable().empty()) {
    state.SkipWithError(SshServer::Unavailable().c_str());
    return false;
  }
  if (Shared().fs == nullptr || Shared().far_fs == nullptr) {
    state.SkipWithError("no connection to the benchmark server");
    return false;
  }
  return true;
}

// A tool can report a failure in its error or as text beginning with "error:", so both are
// checked. Empty text counts as a failure too, since every call here has something to find;
// otherwise a tool that found nothing would pass for a fast one.
void RunTool(benchmark::State& state, const mivo::ToolExecute& tool,
             const std::shared_ptr<mivo::Context>& ctx, const nlohmann::json& args) {
  Silent out;
  mivo::ToolResult r = tool(ctx, args, out);
  if (r.err || r.text.starts_with("error:") || r.text.empty()) {
    state.SkipWithError((r.err ? r.err.Text() : r.text).c_str());
  }
  benchmark::DoNotOptimize(r);
}

// Arg 0: loopback; 30: a 30 ms round trip.
void BM_GrepToolOver1000Files(benchmark::State& state) {
  if (!Ready(state)) return;
  auto ctx = state.range(0) == 0 ? Shared().code_ctx : Shared().far_code_ctx;
  for (auto _ : state)
    RunTool(state, mivo::tools::RunGrep, ctx, {{"pattern", "ERR_[A-Z]+_TIMEOUT"}});
}
BENCHMARK(BM_GrepToolOver1000Files)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobToolOver10000Entries(benchmark::State& state) {
  if (!Ready(state)) return;
  auto ctx = state.range(0) == 0 ? Shared().wide_ctx : Shared().far_wide_ctx;
  for (auto _ : state) RunTool(state, mivo::tools::RunGlob, ctx, {{"pattern", "**/*"}});
}
BENCHMARK(BM_GlobToolOver10000Entries)
    ->Arg(0)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The kernel column of grep_vs_ripgrep.sh.
constexpr const char* kKernelPatterns[] = {
    "nfs4_schedule_stateid_recovery",  // rare literal
    "return",                          // common literal
    "[a-z]+_unlock_irqrestore\\(",     // regex
    "(?i)spin_lock_IRQSAVE",           // case-insensitive
};

bool KernelReady(benchmark::State& state) {
  if (!Ready(state)) return false;
  if (Shared().kernel.empty()) {
    state.SkipWithError("no kernel tree: run bench/grep_vs_ripgrep.sh once to unpack it");
    return false;
  }
  return true;
}

std::string GrepText(const std::shared_ptr<mivo::Context>& ctx, const std::string& pattern) {
  Silent out;
  mivo::ToolResult r = mivo::tools::RunGrep(ctx, {{"pattern", pattern}}, out);
  return r.err ? "error: " + r.err.Text() : r.text;
}

// Arg 0: the pattern; arg 1: -1 on the local filesystem, 0 over loopback, 30 at a 30 ms round
// trip.
void BM_GrepToolOverTheKernel(benchmark::State& state) {
  if (!KernelReady(state)) return;
  const std::string pattern = kKernelPatterns[state.range(0)];
  auto ctx = state.range(1) < 0    ? mivo::NewContext(mivo::CancelCtx(), Shared().kernel)
             : state.range(1) == 0 ? Shared().kernel_ctx
                                   : Shared().far_kernel_ctx;
  static std::map<int64_t, std::string> local_results;
  std::string& want = local_results[state.range(0)];
  if (want.empty()) want = GrepText(mivo::NewContext(mivo::CancelCtx(), Shared().kernel), pattern);
  for (auto _ : state) {
    std::string got = GrepText(ctx, pattern);
    if (got != want) {
      state.SkipWithError(
          fmt::format("not the local result ({} bytes, local {})", got.size(), want.size())
              .c_str());
      break;
    }
  }
  state.SetLabel(pattern);
}
BENCHMARK(BM_GrepToolOverTheKernel)
    ->ArgsProduct({{0, 1, 2, 3}, {-1, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Reading much of the tree through the delay takes minutes: once is enough.
BENCHMARK(BM_GrepToolOverTheKernel)
    ->ArgsProduct({{0, 1, 2, 3}, {30}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadFileToolSmallFile(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    RunTool(state, mivo::tools::RunReadFile, Shared().code_ctx, {{"path", Shared().source_file}});
  }
}
BENCHMARK(BM_ReadFileToolSmallFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// read_file asked for the last lines of a 10 MB file streams through all of it.
void BM_ReadFileToolThrough10MB(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    RunTool(state, mivo::tools::RunReadFile, Shared().large_ctx,
            {{"path", Shared().big_file}, {"offset", kBigFileLines - 10}});
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigFileLines) * 100);
}
BENCHMARK(BM_ReadFileToolThrough10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SshfsReadFile(benchmark::State& state) {
  if (!Ready(state)) return;
  // Written locally before the timing starts. It stays in the code tree, so keep the grep
  // benchmark registered ahead of this one: the library runs them in that order by default, and a
  // 10 MiB blob would add to what grep has to search.
  std::string path = Shared().code.Write(fmt::format("blob{}", state.range(0)),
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
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SshfsWriteFile(benchmark::State& state) {
  if (!Ready(state)) return;
  // Only forms the path: the first WriteFile creates the file, and later iterations write to the
  // same one.
  std::string path = Shared().code.Join(fmt::format("written{}", state.range(0)));
  std::string data(static_cast<size_t>(state.range(0)), 'y');
  for (auto _ : state) {
    if (mivo::Error err = Shared().fs->WriteFile(path, data, 0644)) {
      state.SkipWithError(err.Text().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SshfsWriteFile)
    ->Arg(4 << 10)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SshfsStat(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(Shared().fs->Stat(Shared().source_file));
}
BENCHMARK(BM_SshfsStat)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SshfsWalk1000Files(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    int files = 0;
    Shared().fs->WalkDir(Shared().code.path(),
                         [&](const std::string&, const mivo::DirEntry* e, const mivo::Error&) {
                           // The entry pointer may be null, so it is tested before use.
                           // Directories are passed over in the count, and the empty error tells
                           // the walk to go on.
                           if (e != nullptr && !e->is_dir) ++files;
                           return mivo::Error();
                         });
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_SshfsWalk1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command itself does next to nothing, so this is the cost of starting a remote command and
// collecting its result.
void BM_SshfsRunTrue(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(Shared().fs->Run(mivo::CancelCtx(), "true", {}));
}
BENCHMARK(BM_SshfsRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

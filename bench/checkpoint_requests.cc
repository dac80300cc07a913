// What checkpoints cost on a large tree: requests that change files, timed the way a request
// waits for them, and the disk the store takes. bench/checkpoint_kernel.sh runs it on the Linux
// kernel's source.
//
//   bench_checkpoint_requests <tree> <state dir> [requests]
//
// For each request: the wait of its first change (the checkpoint), of the nine changes after it,
// the end of the request (finding what it changed), and the undo that puts the files back. A third
// of the requests change 10 files with the file tools, a third with one command (sed -i on 10
// files) run at once, a third with that command after a model turn of one second, during which
// the checkpoint is taken in the background.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/recorder.h"
#include "core/context.h"
#include "core/local_os.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> first, later, end, undo;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void Print(const char* what, const Figures& f) {
  std::printf("%-28s first change (checkpoint) median %7.1f ms  max %7.1f ms\n", what,
              Median(f.first), Max(f.first));
  std::printf("%-28s each later change         median %7.1f ms  max %7.1f ms\n", "",
              Median(f.later), Max(f.later));
  std::printf("%-28s end of request            median %7.1f ms  max %7.1f ms\n", "", Median(f.end),
              Max(f.end));
  std::printf("%-28s undo                      median %7.1f ms  max %7.1f ms\n", "", Median(f.undo),
              Max(f.undo));
}

// Ten files of the tree spread over its directories, different for each request.
std::vector<std::string> Pick(const std::vector<std::string>& files, int request) {
  std::vector<std::string> picked;
  for (int i = 0; i < 10; ++i) {
    picked.push_back(files[(static_cast<size_t>(request) * 7919 + i * 104729) % files.size()]);
  }
  return picked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_checkpoint_requests <tree> <state dir> [requests]\n");
    return 2;
  }
  const std::string tree = std::filesystem::canonical(argv[1]);
  const std::string state = argv[2];
  const int requests = argc > 3 ? std::atoi(argv[3]) : 10;
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    if (e.is_regular_file() && e.path().extension() == ".c") {
      files.push_back(std::filesystem::relative(e.path(), tree));
    }
  }
  std::sort(files.begin(), files.end());
  std::printf("tree %s: %zu .c files\n", tree.c_str(), files.size());

  mivo::checkpoint::Recorder recorder({.state_dir = state});
  auto ctx = mivo::NewContext(mivo::CancelCtx(), tree);
  auto fail = [](const mivo::Error& err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  };

  // The first command in a project records every file once.
  auto start = Clock::now();
  recorder.BeginRequest(ctx, "first", 0);
  recorder.BeforeChange(ctx, mivo::ToolEffect::kRunsCommands, "");
  std::printf("first command's checkpoint in the project (records the whole tree): %.0f ms\n",
              Ms(Clock::now() - start));
  if (mivo::Error err = recorder.EndRequest(ctx)) return fail(err);

  Figures tools, command, after_turn;
  for (int r = 0; r < requests; ++r) {
    const bool by_command = r % 3 != 0;
    Figures& f = r % 3 == 0 ? tools : r % 3 == 1 ? command : after_turn;
    std::vector<std::string> picked = Pick(files, r);
    recorder.BeginRequest(ctx, "request " + std::to_string(r), 0);
    if (r % 3 == 2) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (by_command) {
      start = Clock::now();
      recorder.BeforeChange(ctx, mivo::ToolEffect::kRunsCommands, "");
      f.first.push_back(Ms(Clock::now() - start));
      std::vector<std::string> args = {"-i", "1s/^/ /"};
      for (const std::string& p : picked) args.push_back(tree + "/" + p);
      mivo::RunResult run = ctx->FS()->Run(mivo::CancelCtx(), "sed", args);
      if (run.err) return fail(run.err);
    } else {
      for (size_t i = 0; i < picked.size(); ++i) {
        start = Clock::now();
        recorder.BeforeChange(ctx, mivo::ToolEffect::kWritesFiles, picked[i]);
        (i == 0 ? f.first : f.later).push_back(Ms(Clock::now() - start));
        std::ofstream(tree + "/" + picked[i], std::ios::app) << "/* changed */\n";
      }
    }
    start = Clock::now();
    if (mivo::Error err = recorder.EndRequest(ctx)) return fail(err);
    f.end.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    auto undone = recorder.Undo(ctx, false);
    if (!undone) return fail(undone.error());
    f.undo.push_back(Ms(Clock::now() - start));
    if (undone->files.size() != picked.size()) {
      std::fprintf(stderr, "undo put back %zu files, not %zu\n", undone->files.size(),
                   picked.size());
      for (const auto& p : picked) std::fprintf(stderr, "  changed %s\n", p.c_str());
      for (const auto& p : undone->files) std::fprintf(stderr, "  put back %s\n", p.path.c_str());
      return 1;
    }
  }
  Print("10 files, file tools:", tools);
  Print("10 files, one command:", command);
  Print("same, after a 1 s model turn:", after_turn);
  mivo::RunResult du = mivo::NewLocalOS()->Run(mivo::CancelCtx(), "du", {"-sh", state});
  std::printf("disk used by the store: %s", du.output.c_str());
  return 0;
}

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/path_rules.h"
#include "tools/bodies.h"
#include "tools/grep_matcher.h"
#include "tools/grep_reader.h"
#include "utils/args.h"

namespace mivo::tools {

namespace {

struct grepResult {
  std::string path;
  std::vector<int64_t> lines;
  std::chrono::system_clock::time_point modTime;
};

// Runs fn(state, i) for every i below n on a few threads, each index once; every thread has a
// state of its own made by make_state().
template <typename MakeState, typename Fn>
void ForEachParallel(size_t n, MakeState make_state, Fn fn) {
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, n / 64 + 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto state = make_state();
    for (size_t i = next++; i < n; i = next++) fn(state, i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

ToolResult runGrep(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out) {
  auto [pattern, ok] = utils::GetString(args, "pattern");
  if (!ok || pattern.empty()) return {"", Error::New("grep: pattern is required")};
  std::string include = utils::GetString(args, "include").first;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return ToolResult::ModelError(fmt::format("invalid regex: {}", re.error()));
  out.Send(OutputEvent{.Kind = KindToolCall,
                       .Text = fmt::format("Grepping for {} in {}", pattern, include),
                       .Name = "Grep"});

  auto fs = ctx->FS();
  const CancelCtx& cancel = ctx->GetContext();
  std::string root = ResolvePath(ctx, ".");
  std::vector<grepResult> files;  // every file the walk meets, in walk order
  std::vector<uint32_t> types;     // the file type of each, as the walk saw it
  Error err = fs->WalkDir(
      root, [&](const std::string& path, const DirEntry* entry, const Error& walk_err) -> Error {
        if (walk_err) return {};
        if (Error cancelled = cancel.Err()) return cancelled;
        if (!entry->is_dir) {
          files.push_back({path, {}, {}});
          types.push_back(entry->type);
        }
        return {};
      });
  if (err) {
    if (cancel.Done()) return {"cancelled", {}};
    return ToolResult::ModelError(err);
  }

  // What remains is independent per file, so it is spread over the cores; the results keep the
  // walk order.
  LineMatcher matcher(pattern, re);
  struct Worker {
    AccessChecker access;
    GrepReader reader;
  };
  ForEachParallel(
      files.size(), [&] { return Worker{AccessChecker(ctx, AccessChecker::IgnoreFile::kReadOnce),
                      GrepReader(fs, maxGrepFileSize)}; },
      [&](Worker& worker, size_t i) {
        if (cancel.Done()) return;
        grepResult& file = files[i];
        // Where the reader checks the file itself, the walk's type stands in for an Lstat.
        FileInfo info;
        if (worker.reader.ChecksFile()) {
          info.mode = types[i];
        } else if (auto st = fs->Lstat(file.path)) {
          info = std::move(*st);
        } else {
          return;
        }
        if ((info.mode & kModeTypeMask) != kModeRegular) return;
        if (!include.empty()) {
          auto matched = fs->Match(include, fs->Base(file.path));
          if (!matched || !*matched) return;
        }
        if (!worker.access.Check(file.path, &info).allowed) return;
        if (info.size > maxGrepFileSize) return;
        auto text = worker.reader.Read(file.path, info);
        if (!text) return;
        if (auto lines = matcher.Lines(*text)) {
          file.lines = std::move(*lines);
          file.modTime = info.mod_time;
        }
      });
  if (cancel.Done()) return {"cancelled", {}};

  std::erase_if(files, [](const grepResult& r) { return r.lines.empty(); });
  if (files.empty()) return {"no matches", {}};
  // Newest first; equal times keep the walk order.
  std::stable_sort(files.begin(), files.end(),
                   [](const grepResult& a, const grepResult& b) { return a.modTime > b.modTime; });
  std::string result;
  for (const grepResult& f : files) {
    if (!result.empty()) result += '\n';
    result += fmt::format("{}: {}", f.path, fmt::join(f.lines, ", "));
  }
  return {result, {}};
}

}  // namespace mivo::tools

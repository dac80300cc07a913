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
#include "utils/args.h"

namespace mivo::tools {

namespace {

struct grepResult {
  std::string path;
  std::vector<int64_t> lines;
  std::chrono::system_clock::time_point modTime;
};

// The whole file, or nullopt when it cannot be read or has grown past maxGrepFileSize.
std::optional<std::string> ReadSmallFile(FS& fs, const std::string& path, int64_t size_hint) {
  auto stream = fs.Open(path);
  if (!stream) return std::nullopt;
  std::string data(static_cast<size_t>(std::max<int64_t>(size_hint, 0)) + 1, '\0');
  size_t used = 0;
  std::optional<std::string> result;
  while (true) {
    if (used == data.size()) {
      if (data.size() > static_cast<size_t>(maxGrepFileSize)) break;
      data.resize(std::min(data.size() * 2, static_cast<size_t>(maxGrepFileSize) + 1));
    }
    auto n = (*stream)->Read(data.data() + used, data.size() - used);
    if (!n) break;
    if (*n == 0) {
      data.resize(used);
      result = std::move(data);
      break;
    }
    used += *n;
  }
  (*stream)->Close();
  return result;
}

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
  Error err = fs->WalkDir(
      root, [&](const std::string& path, const DirEntry* entry, const Error& walk_err) -> Error {
        if (walk_err) return {};
        if (Error cancelled = cancel.Err()) return cancelled;
        if (!entry->is_dir) files.push_back({path, {}, {}});
        return {};
      });
  if (err) {
    if (cancel.Done()) return {"cancelled", {}};
    return ToolResult::ModelError(err);
  }

  // What remains is independent per file, so it is spread over the cores; the results keep the
  // walk order.
  LineMatcher matcher(pattern, re);
  ForEachParallel(
      files.size(), [&] { return AccessChecker(ctx); },
      [&](AccessChecker& access, size_t i) {
        if (cancel.Done()) return;
        grepResult& file = files[i];
        auto info = fs->Lstat(file.path);
        if (!info || (info->mode & kModeTypeMask) != kModeRegular) return;
        if (!include.empty()) {
          auto matched = fs->Match(include, fs->Base(file.path));
          if (!matched || !*matched) return;
        }
        if (!access.Check(file.path, &*info).allowed) return;
        if (info->size > maxGrepFileSize) return;
        auto text = ReadSmallFile(*fs, file.path, info->size);
        if (!text) return;
        if (auto lines = matcher.Lines(*text)) {
          file.lines = std::move(*lines);
          file.modTime = info->mod_time;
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

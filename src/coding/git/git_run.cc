/*
 * Runs git through the context's filesystem and answers questions about the index. RunGitFS is the
 * single way to git here; the other functions build its arguments and parse its output.
 * RefusedStagedPaths and StagedDiffWithout work as a pair: the first yields names relative to the
 * repository's top level, and the second excludes exactly those names from the diff.
 */
#include <fmt/format.h>

#include "coding/git/git_tools.h"
#include "core/path_rules.h"
#include "core/strings.h"

namespace mivo::coding {

RunResult RunGitFS(const std::shared_ptr<Context>& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> full;
  std::string base = ctx->GetBasePath();
  if (!TrimSpace(base).empty()) {
    // "-C" is an option of git itself and must stand before the subcommand: base "/w/p" with
    // {"push"} runs `git -C /w/p push`.
    full.push_back("-C");
    full.push_back(base);
  }
  full.insert(full.end(), args.begin(), args.end());
  return ctx->FS()->Run(ctx->GetContext(), "git", full);
}

std::expected<std::vector<std::string>, Error> StagedPaths(const std::shared_ptr<Context>& ctx) {
  RunResult res = RunGitFS(ctx, {"diff", "--cached", "--name-only"});
  if (res.err) {
    return std::unexpected(Errorf("git diff --cached --name-only: {}\n{}", res.err, res.output));
  }
  std::vector<std::string> paths;
  size_t start = 0;
  // Handles output with or without a final newline. For "a\nb\n" start goes 0, 2, 4; the last
  // round finds an empty line, drops it and moves start to 5, which ends the loop.
  while (start <= res.output.size()) {
    size_t end = res.output.find('\n', start);
    if (end == std::string::npos) end = res.output.size();
    std::string line(TrimSpace(std::string_view(res.output).substr(start, end - start)));
    if (!line.empty()) paths.push_back(std::move(line));
    start = end + 1;
  }
  return paths;
}

std::expected<std::vector<std::string>, Error> RefusedStagedPaths(
    const std::shared_ptr<Context>& ctx) {
  // NUL-separated, so that git quotes no unusual name.
  RunResult staged = RunGitFS(ctx, {"diff", "--cached", "--name-only", "-z"});
  if (staged.err) {
    return std::unexpected(
        Errorf("git diff --cached --name-only: {}\n{}", staged.err, staged.output));
  }
  // Where the base path lies below the top level, as "sub/dir/" ("" at the top).
  RunResult prefix = RunGitFS(ctx, {"rev-parse", "--show-prefix"});
  if (prefix.err) {
    return std::unexpected(
        Errorf("git rev-parse --show-prefix: {}\n{}", prefix.err, prefix.output));
  }
  // Git names staged files from the top level, but access is checked under the base path. With
  // base "/r/sub" and prefix "sub/", "sub/a.cc" is checked as "a.cc" joined to the base, while
  // "other/b.cc" lacks the prefix and is refused without a check.
  std::string below(TrimSpace(prefix.output));
  std::shared_ptr<FS> fs = ctx->FS();
  const std::string base = ctx->GetBasePath();
  std::vector<std::string> refused;
  AccessChecker access(ctx);
  size_t start = 0;
  while (start < staged.output.size()) {
    size_t end = staged.output.find('\0', start);
    if (end == std::string::npos) end = staged.output.size();
    std::string path = staged.output.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    // The prefix test also guards substr, which throws when the path is shorter than the prefix.
    bool allowed = path.starts_with(below) &&
                   access.Check(fs->Join({base, path.substr(below.size())})).allowed;
    if (!allowed) refused.push_back(std::move(path));
  }
  return refused;
}

RunResult StagedDiffWithout(const std::shared_ptr<Context>& ctx,
                            const std::vector<std::string>& refused) {
  // Every path from the top level, then each refused one taken literally, so that no name acts as
  // a pattern.
  std::vector<std::string> args = {"diff", "--cached", "--", ":(top)"};
  // "top" anchors each name at the top level, matching how RefusedStagedPaths reports it even when
  // the base path is a subdirectory.
  for (const std::string& path : refused) args.push_back(":(top,literal,exclude)" + path);
  return RunGitFS(ctx, args);
}

}  // namespace mivo::coding

#include <fmt/format.h>

#include "coding/git/git_tools.h"
#include "core/strings.h"

namespace mivo::coding {

RunResult RunGitFS(const std::shared_ptr<Context>& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> full;
  std::string base = ctx->GetBasePath();
  if (!TrimSpace(base).empty()) {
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
  while (start <= res.output.size()) {
    size_t end = res.output.find('\n', start);
    if (end == std::string::npos) end = res.output.size();
    std::string line(TrimSpace(std::string_view(res.output).substr(start, end - start)));
    if (!line.empty()) paths.push_back(std::move(line));
    start = end + 1;
  }
  return paths;
}

}  // namespace mivo::coding

/*
 * Lists a directory as one name per line, checking access to the directory before reading it and
 * then to each entry by its joined path.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/refusal.h"

namespace mivo::tools {

ToolResult RunListDir(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) {
  std::string path = tools::GetString(args, "path").first;
  // Nothing is refused for an empty path; it lists "." instead.
  if (path.empty()) path = ".";
  out.Send(ListDirCallLine(args));

  std::string resolved = ResolvePath(ctx, path);
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return Refusal("path", resolved, access);
  }
  auto fs = ctx->FS();
  auto entries = fs->ReadDir(resolved);
  if (!entries) return ToolResult::ModelError(entries.error());
  std::vector<std::string> names;
  AccessChecker access(ctx);
  for (const DirEntry& e : *entries) {
    // Denied entries are dropped without a note, so a directory with nothing permitted gives the
    // same empty text as an empty one.
    if (!access.Check(fs->Join({resolved, e.name})).allowed) continue;
    names.push_back(e.is_dir ? e.name + "/" : e.name);
  }
  return {fmt::format("{}", fmt::join(names, "\n")), {}};
}

}  // namespace mivo::tools

/*
 * Picks the directory a search starts from and turns a refused, unreadable or non-directory path
 * into an error result. The path is resolved first, so that the access rules and Stat see the same
 * string that is returned.
 */
#include "tools/search_root.h"

#include <fmt/format.h>

#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/refusal.h"

namespace mivo::tools {

std::expected<std::string, ToolResult> SearchRoot(const std::shared_ptr<Context>& ctx,
                                                  const nlohmann::json& args) {
  std::string path = tools::GetString(args, "path").first;
  std::string root = ResolvePath(ctx, path.empty() ? "." : path);
  // A missing or empty "path" yields the resolved "." without the access check or Stat.
  if (path.empty()) return root;
  if (auto access = CanAccess(ctx, root); !access.allowed) {
    return std::unexpected(Refusal("path", root, access));
  }
  auto info = ctx->FS()->Stat(root);
  if (!info) return std::unexpected(ToolResult::ModelError(info.error()));
  if (!info->is_dir) {
    return std::unexpected(ToolResult::ModelError(fmt::format("{} is not a directory", root)));
  }
  return root;
}

}  // namespace mivo::tools

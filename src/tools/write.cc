/*
 * Carries out a whole-file write: arguments, access rules, write guard, path lock, then the write
 * itself. Missing arguments return a plain Error, while a failure from the access check onwards is
 * reported to the model as a result.
 */
#include <fmt/format.h>

#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/path_lock.h"
#include "tools/refusal.h"
#include "tools/write_guard.h"

namespace mivo::tools {

ToolResult RunWriteFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                        OutputChannel& out) {
  auto [path, has_path] = tools::GetString(args, "path");
  if (!has_path) return {"", Error::New("write_file: missing path")};
  // The call line goes out before the content is checked, so a call without content still shows.
  out.Send(WriteFileCallLine(args));
  auto [content, has_content] = tools::GetString(args, "content");
  if (!has_content) return {"", Error::New("write_file: missing content")};

  std::string resolved = ResolvePath(ctx, path);
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return Refusal("path", resolved, access);
  }
  if (auto refusal = GuardWrite(ctx, "write_file", resolved, out)) return std::move(*refusal);
  auto fs = ctx->FS();
  // The lock is taken after the guard, so waiting for the user's answer does not hold it, and it
  // stays in scope through the write.
  auto lock = PathLock::Acquire(ctx->GetContext(), FileKey(*fs, resolved));
  if (!lock) return ToolResult::ModelError(lock.error());
  if (Error err = fs->WriteFile(resolved, content, 0644)) {
    out.Send(OutputEvent{.Kind = KindDebug, .Text = err.Text()});
    return ToolResult::ModelError(err);
  }
  return {"ok", {}};
}

}  // namespace mivo::tools

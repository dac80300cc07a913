/*
 * Replaces text in one file for a tool call. The path is resolved once, and the access check, the
 * lock, the read and the write all use that resolved form. A missing argument comes back as an
 * Error in the result, while a denied path, a failed read or write and a refused edit go through
 * ToolResult::ModelError.
 */
#include <fmt/format.h>

#include "core/path_rules.h"
#include "tools/bodies.h"
#include "tools/path_lock.h"
#include "tools/string_edit.h"
#include "utils/args.h"

namespace mivo::tools {

ToolResult runEditFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                       OutputChannel& out) {
  auto [path, has_path] = utils::GetString(args, "path");
  if (!has_path) return {"", Error::New("edit_file: missing path")};
  out.Send(OutputEvent{
      .Kind = KindToolCall, .Text = fmt::format("Updating file {} ", path), .Name = "Edit"});
  auto [old_string, has_old] = utils::GetString(args, "oldString");
  if (!has_old) return {"", Error::New("edit_file: missing oldString")};
  auto [new_string, has_new] = utils::GetString(args, "newString");
  if (!has_new) return {"", Error::New("edit_file: missing newString")};

  std::string resolved = ResolvePath(ctx, path);
  // Checked before the lock is taken, so a protected path is neither locked nor read.
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return ToolResult::ModelError(
        fmt::format("path '{}' is protected by {}", resolved, access.reason));
  }
  auto fs = ctx->FS();
  // Held from the read to the write, so a concurrent edit of the same file cannot be lost.
  auto lock = PathLock::Acquire(ctx->GetContext(), FileKey(*fs, resolved));
  if (!lock) return ToolResult::ModelError(lock.error());
  auto content = fs->ReadFile(resolved);
  if (!content) {
    out.Send(OutputEvent{.Kind = KindDebug, .Text = content.error().Text()});
    return ToolResult::ModelError(content.error());
  }

  StringEdit edit =
      ApplyStringEdit(*content, old_string, new_string, utils::GetBool(args, "replaceAll"));
  // A refusal returns before the write, so the file keeps the content that was read.
  if (!edit.refusal.empty()) return ToolResult::ModelError(edit.refusal);
  const std::string& updated = edit.content;
  if (Error err = fs->WriteFile(resolved, updated, 0644)) return ToolResult::ModelError(err);
  return {"ok", {}};
}

}  // namespace mivo::tools

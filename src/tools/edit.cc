#include <fmt/format.h>

#include "core/path_rules.h"
#include "tools/args.h"
#include "tools/bodies.h"
#include "tools/call_lines.h"
#include "tools/path_lock.h"
#include "tools/refusal.h"
#include "tools/string_edit.h"
#include "tools/write_guard.h"

namespace mivo::tools {

namespace {

// An error unless the file at `path` still has the size and modification time of `read_as`.
Error CheckUnchanged(FS& fs, const std::string& path, const FileInfo& read_as) {
  auto now = fs.Stat(path);
  if (!now) return Errorf("{} changed since it was read: {}", path, now.error());
  if (now->size != read_as.size || now->mod_time != read_as.mod_time) {
    return Errorf(
        "{} changed since it was read (by someone else); nothing was written. Read it again and "
        "redo the edit",
        path);
  }
  return {};
}

}  // namespace

ToolResult RunEditFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                       OutputChannel& out) {
  auto [path, has_path] = tools::GetString(args, "path");
  if (!has_path) return {"", Error::New("edit_file: missing path")};
  out.Send(EditFileCallLine(args));
  auto [old_string, has_old] = tools::GetString(args, "oldString");
  if (!has_old) return {"", Error::New("edit_file: missing oldString")};
  auto [new_string, has_new] = tools::GetString(args, "newString");
  if (!has_new) return {"", Error::New("edit_file: missing newString")};

  std::string resolved = ResolvePath(ctx, path);
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return Refusal("path", resolved, access);
  }
  if (auto refusal = GuardWrite(ctx, "edit_file", resolved, out)) return std::move(*refusal);
  auto fs = ctx->FS();
  // Held from the read to the write, so a concurrent edit of the same file cannot be lost.
  auto lock = PathLock::Acquire(ctx->GetContext(), FileKey(*fs, resolved));
  if (!lock) return ToolResult::ModelError(lock.error());
  // What the file was when read: the write must find it so, or it would undo a change saved
  // in between (by the user's editor, say).
  auto read_as = fs->Stat(resolved);
  if (read_as && read_as->size > kMaxEditFileSize) {
    return ToolResult::ModelError(fmt::format(
        "{} is {} bytes, more than edit_file changes ({} MiB); edit it another way, such as with "
        "a shell command",
        resolved, read_as->size, kMaxEditFileSize >> 20));
  }
  auto content = fs->ReadFile(resolved);
  if (!content) {
    out.Send(OutputEvent{.Kind = KindDebug, .Text = content.error().Text()});
    return ToolResult::ModelError(content.error());
  }
  if (!read_as) return ToolResult::ModelError(read_as.error());

  StringEdit edit =
      ApplyStringEdit(*content, old_string, new_string, tools::GetBool(args, "replaceAll"));
  if (!edit.refusal.empty()) return ToolResult::ModelError(edit.refusal);
  const std::string& updated = edit.content;
  if (Error err = CheckUnchanged(*fs, resolved, *read_as)) return ToolResult::ModelError(err);
  if (Error err = fs->WriteFile(resolved, updated, 0644)) return ToolResult::ModelError(err);
  return {"ok", {}};
}

}  // namespace mivo::tools

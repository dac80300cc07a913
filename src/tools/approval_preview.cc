/*
 * Works out what to show the user about a tool call from its name and JSON arguments. For a file
 * change it carries out the edit or write in memory: the current text is read under the path
 * rules, the new text is computed, and the two are compared. Where no diff can be made because of
 * a refusal or a read error, the reason goes into the note. A call that fits none of the special
 * cases is shown through its raw arguments.
 */
#include "tools/approval_preview.h"

#include "core/path_rules.h"
#include "core/unified_diff.h"
#include "tools/args.h"
#include "tools/string_edit.h"

namespace mivo::tools {
namespace {

// Larger files are not read for a preview; the question then says so.
constexpr int64_t kMaxPreviewFileSize = 4 << 20;

// The file as it is now: empty for a file that does not exist yet; an error text when it cannot be
// read (or may not be).
std::expected<std::string, std::string> CurrentText(const std::shared_ptr<Context>& ctx,
                                                    const std::string& path) {
  // The access check and the read use this same resolved path, so the rules judge the file that is
  // shown.
  std::string resolved = ResolvePath(ctx, path);
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return std::unexpected("the path is protected by " + access.reason);
  }
  auto fs = ctx->FS();
  auto stat = fs->Stat(resolved);
  if (!stat) return std::string();  // a new file
  // Checked before the read, so that a huge file is not loaded; one of exactly 4194304 bytes is
  // still shown.
  if (stat->size > kMaxPreviewFileSize) return std::unexpected("the file is too large to show");
  auto text = fs->ReadFile(resolved);
  if (!text) return std::unexpected(text.error().Text());
  return *text;
}

void SetDiff(ToolApproval& approval, std::string_view before, std::string_view after) {
  UnifiedDiff diff = MakeUnifiedDiff(before, after);
  approval.diff = std::move(diff.hunks);
  approval.added = diff.added;
  approval.removed = diff.removed;
  if (approval.diff.empty()) approval.note = "the file stays as it is";
}

}  // namespace

ToolApproval DescribeToolCall(const std::shared_ptr<Context>& ctx, const std::string& tool,
                              const nlohmann::json& args) {
  ToolApproval approval{.tool = tool};
  auto [path, has_path] = GetString(args, "path");
  if (tool == "edit_file" && has_path) {
    approval.target = path;
    auto [old_string, has_old] = GetString(args, "oldString");
    auto [new_string, has_new] = GetString(args, "newString");
    auto current = CurrentText(ctx, path);
    if (!current) {
      approval.note = current.error();
    } else if (has_old && has_new) {
      // The edit is applied to a copy of the text; a refusal becomes the note in place of a diff.
      StringEdit edit =
          ApplyStringEdit(*current, old_string, new_string, GetBool(args, "replaceAll"));
      if (edit.refusal.empty()) {
        SetDiff(approval, *current, edit.content);
      } else {
        approval.note = edit.refusal;
      }
    }
    return approval;
  }
  if (tool == "write_file" && has_path) {
    approval.target = path;
    auto [content, has_content] = GetString(args, "content");
    auto current = CurrentText(ctx, path);
    if (!current) {
      approval.note = current.error();
    } else if (has_content) {
      // For a new file the current text is empty, so the whole content shows as added.
      SetDiff(approval, *current, content);
    }
    return approval;
  }
  if (tool == "run_command") {
    // Without a command string the call falls through to the JSON below.
    if (auto [command, ok] = GetString(args, "command"); ok) {
      approval.target = command;
      approval.work_dir = ctx->GetBasePath();
      return approval;
    }
  }
  // The replace handler substitutes invalid UTF-8; the default one would throw on it.
  approval.arguments = args.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return approval;
}

}  // namespace mivo::tools

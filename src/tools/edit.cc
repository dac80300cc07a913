#include <fmt/format.h>

#include "core/path_rules.h"
#include "core/utf8.h"
#include "tools/bodies.h"
#include "tools/path_lock.h"
#include "utils/args.h"

namespace mivo::tools {

namespace {

constexpr const char* kMultipleMatches =
    "error: Found multiple matches for oldString. Provide more surrounding lines in oldString to "
    "identify the correct match. Either provide a larger string with more surrounding context to "
    "make it unique or use replaceAll to change every instance of oldString.";

// Non-overlapping occurrences, left to right. The empty string occurs at every boundary between
// characters, both ends included.
size_t CountOccurrences(std::string_view content, std::string_view old) {
  if (old.empty()) return CountCodePoints(content) + 1;
  size_t count = 0;
  for (size_t at = content.find(old); at != std::string_view::npos;
       at = content.find(old, at + old.size())) {
    ++count;
  }
  return count;
}

std::string ReplaceAll(std::string_view content, std::string_view old, std::string_view with) {
  std::string result;
  size_t from = 0;
  for (size_t at = content.find(old); at != std::string_view::npos; at = content.find(old, from)) {
    result.append(content.substr(from, at - from)).append(with);
    from = at + old.size();
  }
  result.append(content.substr(from));
  return result;
}

}  // namespace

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
  if (auto access = CanAccess(ctx, resolved); !access.allowed) {
    return {fmt::format("error: path '{}' is protected by {}", resolved, access.reason), {}};
  }
  auto fs = ctx->FS();
  // Held from the read to the write, so a concurrent edit of the same file cannot be lost.
  auto lock = PathLock::Acquire(ctx->GetContext(), FileKey(*fs, resolved));
  if (!lock) return {fmt::format("error: {}", lock.error()), {}};
  auto content = fs->ReadFile(resolved);
  if (!content) {
    out.Send(OutputEvent{.Kind = KindDebug, .Text = content.error().Text()});
    return {fmt::format("error: {}", content.error()), {}};
  }

  size_t count = CountOccurrences(*content, old_string);
  if (count == 0) return {"error: oldString not found in content", {}};
  bool replace_all = utils::GetBool(args, "replaceAll");
  if (old_string.empty() && replace_all && !content->empty()) {
    // Would put newString between every two characters of the file.
    return {
        "error: oldString is empty; replaceAll with an empty oldString would insert newString "
        "between every pair of characters. Give the exact text to replace, or use write_file "
        "to replace the whole file.",
        {}};
  }
  if (count > 1 && !replace_all) return {kMultipleMatches, {}};

  std::string updated;
  if (old_string.empty()) {
    updated = new_string + *content;  // the one occurrence of "" in an empty file
  } else if (replace_all) {
    updated = ReplaceAll(*content, old_string, new_string);
  } else {
    size_t at = content->find(old_string);
    updated = content->substr(0, at) + new_string + content->substr(at + old_string.size());
  }
  if (Error err = fs->WriteFile(resolved, updated, 0644))
    return {fmt::format("error: {}", err), {}};
  return {"ok", {}};
}

}  // namespace mivo::tools

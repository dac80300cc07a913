/*
 * Stages explicit paths through git for the model. The tool definition ties together two uses of
 * one check: Execute runs GitAddTool, which validates the paths, shows the call, runs git and
 * reports back, while Announce validates the same arguments just to build the call line. Failures
 * of the check or of git become result text, so the model can correct the paths and call again.
 */
#include <fmt/format.h>

#include "coding/git/git_prompts.h"
#include "coding/git/git_tools.h"
#include "core/strings.h"
#include "core/text_format.h"

namespace mivo::coding {

namespace {

// The separator goes between items only; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

namespace {

// The pointer refers into `args`, so it must not outlive them. Null stands both for arguments that
// are no object and for a missing key; ValidateGitAddPaths reports either as "paths is required".
const nlohmann::json* PathsArgument(const nlohmann::json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("paths");
  return it == args.end() ? nullptr : &*it;
}

OutputEvent GitAddCallLine(const std::vector<std::string>& paths) {
  return {.Kind = KindToolCall, .Text = "git add -- " + Join(paths, " ") + "\n", .Name = kGitLabel};
}

}  // namespace

// Validation comes first, so a refused call sends no event from here and starts no git process.
ToolResult GitAddTool(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out) {
  auto paths = ValidateGitAddPaths(PathsArgument(args));
  if (!paths) return {"git_add: " + paths.error().Text(), {}};

  out.Send(GitAddCallLine(*paths));
  // After "--" git reads everything as a path, a second barrier behind the check for a leading
  // '-'.
  std::vector<std::string> git_args = {"add", "--"};
  git_args.insert(git_args.end(), paths->begin(), paths->end());
  RunResult res = RunGitFS(ctx, git_args);
  std::string output(TrimSpace(res.output));
  // Sent before the error is looked at, so the user sees git's output for a failed call too.
  out.Send({.Kind = KindToolResult,
            .Text = (output.empty() ? "(no output)" : output) + "\n\n",
            .Name = kGitLabel});
  if (res.err) return {fmt::format("git add: {}\n{}", res.err, output), {}};

  // For "a.cc" and "src" the text says 2 path(s) with each on its own indented line. A directory
  // counts as one path, however many files it stages.
  std::string text =
      fmt::format("git add: staged {} path(s):\n  {}", paths->size(), Join(*paths, "\n  "));
  if (!output.empty()) text += "\n\n" + output;
  return {std::move(text), {}};
}

}  // namespace

// All or nothing: the first bad entry ends the check with its zero-based index, and no partial
// list is returned. For ["a.cc", "-A"] the error names paths[1], and "a.cc" is not staged either.
std::expected<std::vector<std::string>, Error> ValidateGitAddPaths(const nlohmann::json* raw) {
  if (raw == nullptr || raw->is_null()) return std::unexpected(Error::New("paths is required"));
  if (!raw->is_array()) return std::unexpected(Error::New("paths must be an array of strings"));
  if (raw->empty()) return std::unexpected(Error::New("paths must not be empty"));
  std::vector<std::string> paths;
  for (size_t i = 0; i < raw->size(); ++i) {
    const nlohmann::json& item = (*raw)[i];
    if (!item.is_string()) {
      return std::unexpected(Errorf("paths[{}] must be a string", i));
    }
    // Trimming precedes both checks below, so " -A" is still caught as a flag, and front() is
    // reached only for a non-empty path.
    std::string path(TrimSpace(item.get_ref<const std::string&>()));
    if (path.empty()) return std::unexpected(Errorf("paths[{}] is empty", i));
    if (path.front() == '-') {
      return std::unexpected(
          Errorf("paths[{}] {} looks like a flag; only file or directory paths are allowed", i,
                 Quote(path)));
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

ToolDef GitAddToolDef(MivoAgentWorkflow& wf) {
  ToolDef def(ToolEffect::kRunsFixedCommands);
  def.Function.Name = "git_add";
  def.Function.Description = kGitAddDesc;
  JSONSchema schema;
  schema.Required = {"paths"};
  schema.Properties["paths"] = {
      .Type = "array",
      .Description =
          "Required. Array of explicit file or directory paths to stage. Each entry must be a "
          "non-empty string and must not start with '-' (no flags). Globs are not expanded by "
          "this tool.",
      .Items = "string"};
  def.Function.Parameters = std::move(schema);
  def.Execute = [](const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out) { return GitAddTool(ctx, args, out); };
  // Paths it refused were never staged: the line then names none.
  def.Announce = [](const nlohmann::json& args) {
    auto paths = ValidateGitAddPaths(PathsArgument(args));
    return GitAddCallLine(paths ? *paths : std::vector<std::string>{});
  };
  return def;
}

}  // namespace mivo::coding

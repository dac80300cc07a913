// The bodies of the built-in tools; each is the Execute callback of its definition (defs.h).
// A missing required argument is an error return; every other failure is ToolResult::ModelError
// (result text beginning "error: "), so the model sees it. All file access goes through the
// context's filesystem and the path rules. Safe to call from several threads at once, also on the
// same file.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/tool.h"
#include "settings/settings.h"
#include "tools/command_policy.h"

namespace mivo::tools {

// File tools.
ToolResult RunReadFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                       OutputChannel& out);
ToolResult RunWriteFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                        OutputChannel& out);
ToolResult RunEditFile(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                       OutputChannel& out);
ToolResult RunListDir(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out);
// The largest file edit_file changes: it holds the file and its edited copy in memory at once.
constexpr int64_t kMaxEditFileSize = int64_t{16} << 20;

// Search tools.
ToolResult RunGlob(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out);
ToolResult RunGrep(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                   OutputChannel& out);
// The largest file grep searches.
constexpr int64_t maxGrepFileSize = 2097152;
// Whether the path elements match the pattern elements, where an element "**" stands for zero
// or more whole path elements and every other element is a shell pattern of fs.Match.
bool MatchRecursive(const FS& fs, std::span<const std::string> pattern,
                    std::span<const std::string> path);

// Shell, question and configured-check tools. With a policy, the commands run as it says (in its
// sandbox); a command that fails in the sandbox in a way the sandbox may have caused asks the user,
// every time, whether to run it outside the sandbox once.
ToolResult RunCommand(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out);
ToolResult RunCommand(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                      OutputChannel& out, const CommandPolicy* policy);
ToolResult RunAskQuestion(const std::shared_ptr<Context>& ctx, const nlohmann::json& args,
                          OutputChannel& out);
// The configured checks run the commands of `checks`.
ToolResult Linter(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                  const nlohmann::json& args, OutputChannel& out);
ToolResult Linter(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                  const nlohmann::json& args, OutputChannel& out, const CommandPolicy* policy);
ToolResult RunTests(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                    const nlohmann::json& args, OutputChannel& out);
ToolResult RunTests(const settings::Tools& checks, const std::shared_ptr<Context>& ctx,
                    const nlohmann::json& args, OutputChannel& out, const CommandPolicy* policy);
// "Linter Error": the failure of one or more linter commands.
extern const Error ErrLinterError;

}  // namespace mivo::tools

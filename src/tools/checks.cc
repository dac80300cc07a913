#include "tools/checks.h"

#include <fmt/format.h>

#include <sstream>
#include <vector>

#include "config/config.h"

namespace mivo::tools {

namespace {

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

ToolResult RunCheckCommand(const CancelCtx& cancel, const std::shared_ptr<Context>& ctx,
                           const std::string& line) {
  std::istringstream words_in(line);
  std::vector<std::string> words;
  for (std::string w; words_in >> w;) words.push_back(std::move(w));
  if (words.empty()) return {"", Error::New("empty command")};
  std::string program = words.front();
  words.erase(words.begin());
  RunResult run = ctx->FS()->Run(cancel, program, words);
  if (run.err) return {std::move(run.output), Errorf("command execution failed: {}", run.err)};
  return {std::move(run.output), {}};
}

ToolResult RunChecks(const std::shared_ptr<Context>& ctx, OutputChannel& out,
                     const CheckKind& kind) {
  if (!config::IsToolEnabled(kind.key)) return {kind.not_enabled, {}};
  out.Send(OutputEvent{.Kind = KindToolCall, .Text = kind.announcement, .Name = kind.label});
  std::vector<config::ToolCommand> commands = config::GetToolCommands(kind.key);
  if (commands.empty()) return {kind.no_commands, {}};
  std::string collected;
  int failures = 0;
  for (const config::ToolCommand& c : commands) {
    ToolResult r = kind.run(ctx, c.Command);
    if (r.err) {
      collected += fmt::format("Command {} failed: {}\n", c.Name, r.text);
      ++failures;
    } else {
      collected += fmt::format("Command {}:\n{}\n", c.Name, r.text);
    }
  }
  collected = TrimSpace(collected);
  if (failures == 0) return {collected, {}};
  return {fmt::format("error: {}\noutput:\n{}", kind.failure, collected), {}};
}

}  // namespace mivo::tools

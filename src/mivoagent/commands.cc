#include "mivoagent/commands.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/local_os.h"
#include "core/sentinels.h"
#include "core/strings.h"
#include "mivoagent/git_tools.h"
#include "mivoagent/plan_execute.h"
#include "mivoagent/plan_prompts.h"
#include "mivoagent/project_context.h"
#include "sshfs/ssh_config.h"
#include "sshfs/sshfs.h"
#include "trie/trie.h"

namespace mivo::mivoagent {

const std::vector<std::string> slashCommands = {"/ssh",         "/local",     "/allow-edits",
                                                "/allow-shell", "/allow-all", "/model"};
const std::vector<std::string> generalCommands = {"/plan", "/commit", "/push"};
const std::vector<std::string> planCommands = {"/execute"};

namespace {

std::string_view FirstWord(std::string_view line) {
  std::vector<std::string_view> words = Fields(line);
  return words.empty() ? std::string_view() : words.front();
}

// Falls back to `.` when getcwd fails, for instance because the directory was removed or its path
// exceeds the buffer.
std::string CurrentDir() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : ".";
}

std::expected<std::string, Error> Reply(std::string text, Error err = {}) {
  if (err) return std::unexpected(Error::WithCauses(std::move(text), {err}));
  return text;
}

std::expected<std::string, Error> SwitchToSSH(MivoAgentWorkflow& wf,
                                              const std::shared_ptr<Context>& ctx,
                                              const std::string& rest, OutputChannel& out) {
  std::string target = rest;
  bool sudo = false;
  if (size_t blank = rest.find(' '); blank != std::string::npos) {
    target = std::string(TrimSpace(std::string_view(rest).substr(0, blank)));
    sudo = TrimSpace(std::string_view(rest).substr(blank + 1)).starts_with("-s");
  }
  if (target.empty() || sshfs::ParseTarget(target).host.empty()) {
    return "Usage: /ssh user@host [-s] [remote_path]";
  }
  auto cfg = sshfs::BuildSSHConfig(target, sudo);
  if (!cfg) return Reply("SSH config: " + cfg.error().Text(), cfg.error());
  MivoAgentWorkflow::RunLock run(wf);
  auto fs = sshfs::NewSSHFS(*cfg);
  if (!fs) return Reply("SSH connect: " + fs.error().Text(), fs.error());
  if (auto old = ctx->FS(); old->Kind() == FSKind::kRemote) old->Close();
  (*fs)->SetRemoteLabel(target);
  ctx->SetFS(*fs);
  ctx->SetBasePath("/");
  out.Send({.Kind = KindDebug, .Text = "Switched to SSH: " + target + "\n\n"});
  AppendFSReminderHistory(wf, ctx);
  return "Switched to SSH: " + target;
}

std::expected<std::string, Error> SwitchToLocal(MivoAgentWorkflow& wf,
                                                const std::shared_ptr<Context>& ctx,
                                                const std::string& rest, OutputChannel& out) {
  if (!rest.empty()) return "Usage: /local";
  MivoAgentWorkflow::RunLock run(wf);
  auto current = ctx->FS();
  if (current->Kind() == FSKind::kLocal) return "Already on local filesystem";
  current->Close();
  ctx->SetFS(NewLocalOS());
  std::string base = CurrentDir();
  ctx->SetBasePath(base);
  out.Send({.Kind = KindDebug, .Text = "Switched to local: " + base + "\n\n"});
  AppendFSReminderHistory(wf, ctx);
  return "Switched to local: " + base;
}

std::expected<std::string, Error> ChooseModel(MivoAgentWorkflow& wf, const std::string& name,
                                              OutputChannel& out) {
  if (name.empty()) {
    out.Send({.Kind = KindAssistantOutput,
              .Text = fmt::format("Available models: {}\n\n", fmt::join(ModelList, ", "))});
    return "Usage: /model <model>\n";
  }
  if (std::find(ModelList.begin(), ModelList.end(), name) == ModelList.end()) {
    out.Send({.Kind = KindError, .Text = "Model not found: " + name + "\n\n"});
    return "Model not found\n";
  }
  wf.SetModel(name);
  out.Send({.Kind = KindAssistantOutput, .Text = "Model set to " + name + "\n\n"});
  return "Model set to " + name + "\n";
}

}  // namespace

std::expected<std::string, Error> MivoAgentWorkflow::Command(const std::shared_ptr<Context>& ctx,
                                                             const std::string& cmd,
                                                             OutputChannel& out) {
  std::string line(TrimSpace(cmd));
  auto rest_after = [&](std::string_view prefix) {
    return std::string(TrimSpace(std::string_view(line).substr(prefix.size())));
  };
  if (line.starts_with("/ssh")) return SwitchToSSH(*this, ctx, rest_after("/ssh"), out);
  if (line.starts_with("/local")) return SwitchToLocal(*this, ctx, rest_after("/local"), out);
  if (line.starts_with("/allow-edits")) {
    SetAllowEdits(!AllowEdits());
    AutoApprove(*this, ctx);
    return AllowEdits() ? "Edits allowed" : "Edits disabled";
  }
  if (line.starts_with("/allow-shell")) {
    SetAllowShell(!AllowShell());
    AutoApprove(*this, ctx);
    return AllowShell() ? "Shell allowed" : "Shell disabled";
  }
  if (line.starts_with("/allow-all")) {
    SetAllowEdits(true);
    SetAllowShell(true);
    AutoApprove(*this, ctx);
    return "All permissions allowed";
  }
  if (line.starts_with("/model")) return ChooseModel(*this, rest_after("/model"), out);
  std::string_view first = FirstWord(line);
  if (first == "/commit" || first == "/push") {
    if (PlanMode()) return "Not available in plan mode";
    RunLock run(*this);
    ToolResult r = first == "/commit" ? CommitStagedInteractive(*this, ctx, &out)
                                      : RunSlashPush(*this, ctx, &out);
    if (r.err) return std::unexpected(r.err);
    return r.text;
  }
  if (line.starts_with("/plan")) {
    RunLock run(*this);
    SetPlanMode(true);
    AppendHistory({.Role = "user", .Content = kPlanReminder});
    return "Plan mode activated";
  }
  if (line.starts_with("/execute")) {
    RunLock run(*this);
    SetAllowEdits(true);
    AutoApprove(*this, ctx);
    agent::RunResult r = PlanExecute(*this, ctx, History(), out);
    if (r.err) return Reply("Error executing plan: " + r.err.Text(), r.err);
    SetHistory(std::move(r.history));
    return r.text;
  }
  return std::unexpected(ErrUnknownCommand);
}

namespace {

// The commands that can be given now: the ones of plan mode or the others.
trie::Trie CommandTree(bool plan_mode) {
  trie::Trie tree;
  for (const auto& c : slashCommands) tree.Insert(c);
  for (const auto& c : plan_mode ? planCommands : generalCommands) tree.Insert(c);
  return tree;
}

}  // namespace

std::vector<std::string> MivoAgentWorkflow::CompletionCandidates(const std::shared_ptr<Context>&,
                                                                 const std::string& before) {
  std::vector<std::string> words = CommandTree(PlanMode()).AutoComplete(before);
  std::sort(words.begin(), words.end());
  return words;
}

// No match is an error, a single match completes the name, as `/allow-a` does to `/allow-all`, and
// several matches give only the prefix they share.
std::expected<std::string, Error> MivoAgentWorkflow::AutoComplete(const std::shared_ptr<Context>&,
                                                                  const std::string& before,
                                                                  const std::string&) {
  trie::Trie tree = CommandTree(PlanMode());
  std::vector<std::string> words = tree.AutoComplete(before);
  if (words.empty()) return std::unexpected(ErrUnknownCommand);
  if (words.size() == 1) return words.front();
  return tree.LongestCommonPrefix(before);
}

std::vector<std::string> CommandSuggestions(const std::string& before) {
  std::vector<std::string> out;
  for (const auto& c : slashCommands) {
    if (c.starts_with(before)) out.push_back(c);
  }
  return out;
}

// An empty result means there is nothing to tell: the context is null, or its filesystem is
// neither local nor remote. Blank fields get a default, so the text never shows an empty path or
// host.
std::string FsReminderBody(const std::shared_ptr<Context>& ctx) {
  if (!ctx) return "";
  auto fs = ctx->FS();
  if (fs->Kind() == FSKind::kLocal) {
    std::string base(TrimSpace(ctx->GetBasePath()));
    if (base.empty()) base = ".";
    return fmt::format(
        "<system-reminder>\n# Local filesystem\n\nFilesystem context: **local** disk (base path "
        "`{}`). Paths and commands apply to this machine.\n\nUse `/ssh user@host` when work "
        "should target a remote host instead.\n</system-reminder>\n",
        base);
  }
  if (fs->Kind() == FSKind::kRemote) {
    RemoteEndpoint remote = fs->Remote();
    std::string label(TrimSpace(remote.label));
    std::string addr(TrimSpace(remote.connected_addr));
    return fmt::format(
        "<system-reminder>\n# SSH filesystem\n\nFilesystem context: **SSH**. Destination: `{}`. "
        "Connected server (TCP): **{}**.\n\nFile tools and paths refer to that remote host; shell "
        "commands run there via SSH.\n\nUse `/local` when you should switch back to the local "
        "machine filesystem.\n</system-reminder>\n",
        label.empty() ? "SSH remote" : label, addr.empty() ? "(unknown)" : addr);
  }
  return "";
}

// Earlier reminders stay in the history; the newest comes after them and describes the current
// filesystem.
void AppendFSReminderHistory(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  std::string body = FsReminderBody(ctx);
  if (!body.empty()) wf.AppendHistory({.Role = "user", .Content = body});
}

}  // namespace mivo::mivoagent

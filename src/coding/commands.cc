/*
 * Carries out slash commands and completes them as they are typed. Command finds a line's entry in
 * the kCommands table, gives its handler a CommandCall holding the rest of the line, and sends the
 * reply to the output unless the handler has already shown it. A line that fits no entry is tried
 * as an MCP prompt before it becomes ErrUnknownCommand. The run lock lives in the CommandCall:
 * Command takes it first for some entries, and some handlers take it themselves after their
 * checks. Completion builds a trie from the same table. A switch of filesystem ends with a
 * reminder in the history, so that the model learns of it.
 */
#include "coding/commands.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "ai/get_backend.h"
#include "coding/conversation_commands.h"
#include "coding/coordinator.h"
#include "coding/git/git_tools.h"
#include "coding/mcp_tools.h"
#include "coding/plan/plan_execute.h"
#include "coding/plan/plan_prompts.h"
#include "coding/project_context.h"
#include "coding/trie.h"
#include "coding/undo_commands.h"
#include "core/local_os.h"
#include "core/sentinels.h"
#include "core/strings.h"
#include "settings/print.h"
#include "sshfs/destination.h"
#include "sshfs/ssh_config.h"
#include "sshfs/sshfs.h"

namespace mivo::coding {

// The lock is a member of the CommandCall, so it is released when that object goes away, after the
// handler has returned. Without the test, a second call would destroy the held lock and wait for a
// new one.
void CommandCall::TakeRunLock() {
  if (!run_) run_.emplace(wf);
}

namespace {

using Reply = std::expected<std::string, Error>;

// getcwd fails when, for instance, the directory has been removed or its path does not fit in
// PATH_MAX; "." then stands for it.
std::string CurrentDir() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : ".";
}

// A failure shown as `text`, which names the failing step, with `cause` behind it.
Reply Failure(std::string text, const Error& cause) {
  return std::unexpected(Error::WithCauses(std::move(text), {cause}));
}

// The steps that can fail come before the context is touched, so after a bad config, a failed
// connection or an unusable directory the session goes on with the filesystem it had.
Reply SwitchToSSH(CommandCall& call) {
  // A bare "/ssh" connects again to where the last one went.
  std::string words = call.rest.empty() ? call.wf.Remote().words : call.rest;
  auto dest = sshfs::ParseDestination(words);
  // The words may parse and still name no host. Both cases answer with the usage text as an
  // ordinary reply, not as an error, and without waiting for the run lock.
  if (!dest || sshfs::ParseTarget(dest->target).host.empty()) {
    return "Usage: /ssh user@host [-s] [remote_path]";
  }
  const std::string& target = dest->target;
  const settings::Settings& s = call.wf.Settings();
  auto cfg = sshfs::BuildSSHConfig(target, dest->sudo,
                                   {.home = *s.paths.home,
                                    .user = *s.ssh.user,
                                    .password = *s.ssh.password,
                                    .private_key_path = *s.ssh.private_key_path,
                                    .key_passphrase = *s.ssh.key_passphrase,
                                    .agent_socket = *s.ssh.agent_socket,
                                    .lang = *s.ssh.lang,
                                    .locale = *s.ssh.locale,
                                    .state_dir = *s.paths.state_dir});
  if (!cfg) return Failure("SSH config: " + cfg.error().Text(), cfg.error());
  // From here on no request runs alongside, so none sees the filesystem change halfway through its
  // work.
  call.TakeRunLock();
  auto fs = sshfs::NewSSHFS(*cfg);
  if (!fs) return Failure("SSH connect: " + fs.error().Text(), fs.error());
  // The project on the host: the named directory, or the login directory.
  auto dir = (*fs)->ProjectDir(dest->dir);
  // The context does not hold the new connection yet, so it is closed here; the old one stays in
  // use.
  if (!dir) {
    (void)(*fs)->Close();
    return Failure("SSH directory: " + dir.error().Text(), dir.error());
  }
  // The old connection is closed only now that the new one is complete. A local filesystem is left
  // alone.
  if (auto old = call.ctx->FS(); old->Kind() == FSKind::kRemote) (void)old->Close();
  (*fs)->SetRemoteLabel(target);
  (*fs)->SetWorkDir(*dir);
  // Filesystem and base path change together: one without the other would pair one machine with a
  // directory of another.
  call.ctx->SetFS(*fs);
  call.ctx->SetBasePath(*dir);
  // The whole argument text is kept, not just the target, so that a bare "/ssh" repeats "-s" and
  // the directory too.
  call.wf.SetRemote(*fs, words);
  std::string where = target + ":" + *dir;
  call.out.Send({.Kind = KindDebug, .Text = "Switched to SSH: " + where + "\n\n"});
  AppendFSReminderHistory(call.wf, call.ctx);
  return "Switched to SSH: " + where;
}

// Closes the remote filesystem, waits for the run lock, and only then puts the local one in place.
// `current` is kept so that a switch made during the wait can be told from none.
Reply SwitchToLocal(CommandCall& call) {
  if (!call.rest.empty()) return "Usage: /local";
  // Closed before waiting for the run lock: closing never waits for the host, and a request held
  // up by a silent host then fails at once instead of holding the lock.
  auto current = call.ctx->FS();
  if (current->Kind() == FSKind::kLocal) return "Already on local filesystem";
  (void)current->Close();
  call.TakeRunLock();
  // Another switch may have come first.
  if (auto now = call.ctx->FS(); now != current) {
    // If another /local came first, there is nothing left to do. If another /ssh did, `now` is a
    // new connection, not the one closed above, and has to be closed as well.
    if (now->Kind() == FSKind::kLocal) return "Already on local filesystem";
    (void)now->Close();
  }
  // Drops the remote filesystem but hands back the words of the last connection; with empty words
  // a bare "/ssh" would have nowhere to go.
  call.wf.SetRemote({}, call.wf.Remote().words);
  // The base is the working directory of this process, not the base path the context had before
  // "/ssh".
  std::string base = CurrentDir();
  call.ctx->SetFS(NewLocalOS(base));
  call.ctx->SetBasePath(base);
  call.out.Send({.Kind = KindDebug, .Text = "Switched to local: " + base + "\n\n"});
  AppendFSReminderHistory(call.wf, call.ctx);
  return "Switched to local: " + base;
}

// The switch is flipped before AutoApprove runs, because AutoApprove is given the workflow and has
// to find the new value there. The reply comes from the value the toggle returned.
Reply ToggleEdits(CommandCall& call) {
  bool on = call.wf.ToggleAllowEdits();
  AutoApprove(call.wf, call.ctx);
  return on ? "Edits allowed" : "Edits disabled";
}

Reply ToggleShell(CommandCall& call) {
  bool on = call.wf.ToggleAllowShell();
  AutoApprove(call.wf, call.ctx);
  return on ? "Shell allowed" : "Shell disabled";
}

Reply ToggleNetwork(CommandCall& call) {
  const tools::CommandPolicy& policy = *call.wf.CommandPolicy();
  bool on = call.wf.CommandPolicy()->ToggleNetworkForSession();
  // Describe is called after the toggle, so the sandbox text in the reply belongs to the state
  // after it.
  return fmt::format("Network {} for sandboxed commands (sandbox: {})", on ? "allowed" : "disabled",
                     policy.Describe());
}

// Sets both switches instead of flipping them: a second "/allow-all" leaves them on, while a
// second "/allow-edits" turns edits off again.
Reply AllowAll(CommandCall& call) {
  call.wf.SetAllowEdits(true);
  call.wf.SetAllowShell(true);
  AutoApprove(call.wf, call.ctx);
  return "All permissions allowed";
}

// The models offered when the server lists none.
const std::vector<std::string> kFallbackModels = {"Qwen3-Coder-Next", "opus", "sonnet"};

// The models to choose from: the server's, or the fixed list when it lists none.
std::vector<std::string> ModelChoices(CommandCall& call) {
  std::vector<std::string> names = call.wf.ServerModels(call.ctx->GetContext());
  // ModelTree falls back to the same list, so a name that completion offers is also one that
  // ChooseModel accepts.
  return names.empty() ? kFallbackModels : names;
}

// The names, the current one marked.
std::string ModelListing(const std::vector<std::string>& names, const std::string& current) {
  // With the names opus and sonnet and the current model opus this gives "Available models: opus
  // (current), sonnet". A current model that is not in the list is not marked anywhere.
  std::vector<std::string> shown;
  for (const std::string& n : names) shown.push_back(n == current ? n + " (current)" : n);
  return fmt::format("Available models: {}", fmt::join(shown, ", "));
}

// Each outcome sends an event of its own, which is why the table sets shows_own_reply for
// "/model": Command would otherwise show the text twice. An unknown or overridden name is an
// ordinary reply too, not an error.
Reply ChooseModel(CommandCall& call) {
  const std::string& name = call.rest;
  std::vector<std::string> names = ModelChoices(call);
  // The list goes out as an event, while the returned reply holds just the usage line.
  if (name.empty()) {
    call.out.Send(
        {.Kind = KindAssistantOutput, .Text = ModelListing(names, call.wf.Model()) + "\n\n"});
    return "Usage: /model <model>\n";
  }
  // The name must match exactly, case included: "Opus" is not found when the list has "opus".
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    call.out.Send({.Kind = KindError, .Text = "Model not found: " + name + "\n\n"});
    return "Model not found. " + ModelListing(names, call.wf.Model()) + "\n";
  }
  // A model named in the environment or a settings file is used whatever the workflow's model
  // is: saying "set" would be untrue, so the reply names what holds the model.
  const settings::Models& models = call.wf.Settings().models;
  ai::BackendChoice choice = ai::ChooseBackend(models, name);
  // ChooseBackend was tried with the wanted name before SetModel, so a refused choice leaves the
  // workflow's model as it was. A different model in the answer means that a setting decides.
  if (choice.model != name) {
    const settings::Value<std::string>& pinned =
        choice.kind == "ollama" ? models.ollama_model : models.openai_model;
    std::string text = fmt::format(
        "Model not changed: {} sets the model {}; remove that setting to choose models with "
        "/model\n",
        settings::FormatOrigin(pinned.origin), choice.model);
    call.out.Send({.Kind = KindError, .Text = text + "\n"});
    return text;
  }
  call.wf.SetModel(name);
  call.out.Send({.Kind = KindAssistantOutput, .Text = "Model set to " + name + "\n\n"});
  return "Model set to " + name + "\n";
}

// A git failure is the command's failure: its text, which holds git's output, is the error.
Reply FromGit(GitOutcome r) {
  // Tested first because err carries a cause to keep. With git_failed alone the text is all there
  // is, so it becomes the error itself.
  if (r.err) return Failure(std::move(r.text), r.err);
  if (r.git_failed) return std::unexpected(Error::New(std::move(r.text)));
  return std::move(r.text);
}

// Takes the lock so that no request is changing files while the staged changes are committed.
Reply Commit(CommandCall& call) {
  call.TakeRunLock();
  return FromGit(CommitStagedInteractive(call.wf, call.ctx, &call.out));
}

Reply Push(CommandCall& call) {
  call.TakeRunLock();
  return FromGit(RunSlashPush(call.wf, call.ctx, &call.out));
}

// Only the exact argument "off" leaves the mode; other text enters it, so "/planning", which
// arrives with the rest "ning", does too. "/plan off" works although the table offers "/plan" only
// outside plan mode, because the offer matters for completion and help alone.
Reply EnterPlanMode(CommandCall& call) {
  if (call.rest == "off") return LeavePlanMode(call);
  call.wf.SetPlanMode(true);
  // The flag narrows the coordinator's tools; this message is what tells the model about the mode.
  call.wf.AppendHistory({.Role = "user", .Content = kPlanReminder});
  return "Plan mode activated";
}

// Edits are allowed before the plan starts, since its tasks are there to change files. After a
// success they stay allowed; after an error the earlier value returns.
Reply Execute(CommandCall& call) {
  const bool allowed_before = call.wf.AllowEdits();
  call.wf.SetAllowEdits(true);
  AutoApprove(call.wf, call.ctx);
  // Opened before the plan runs and closed before the result is looked at, so a failed run closes
  // its checkpoint too. "/execute" stands where Run passes the user's text, and the history size
  // marks where the conversation stood.
  BeginCheckpoint(call.wf, call.ctx, "/execute", call.wf.History().size());
  agent::RunResult r = PlanExecute(call.wf, call.ctx, call.wf.History(), call.out);
  EndCheckpoint(call.wf, call.ctx, call.out);
  if (r.err) {
    // Nothing ran under the switch this command set: put it back as it was.
    call.wf.SetAllowEdits(allowed_before);
    AutoApprove(call.wf, call.ctx);
    return Failure("Error executing plan: " + r.err.Text(), r.err);
  }
  // Set before saving, because the next line saves what History returns. On an error the
  // workflow's history is not replaced.
  call.wf.SetHistory(std::move(r.history));
  SaveConversation(call.wf, call.wf.History(), call.out, true);
  return r.text;
}

Reply ListMcpServers(CommandCall& call) { return McpServersReport(call.wf, call.ctx); }
// Signing in and out share one function; the last argument is true for signing in and false for
// signing out.
Reply McpLogin(CommandCall& call) { return McpSignIn(call.wf, call.ctx, call.rest, true); }
Reply McpLogout(CommandCall& call) { return McpSignIn(call.wf, call.ctx, call.rest, false); }

// The transcript shows replies as Markdown: the settings, one per line, go in a fenced block whose
// fence is longer than any run of backticks in them.
Reply ShowSettings(CommandCall& call) {
  std::string text(TrimRightSpace(settings::FormatSettings(call.wf.Settings())));
  text += "\nsandbox in effect: " + call.wf.CommandPolicy()->Describe();
  size_t longest = 0;
  // `run` counts backticks in a row and drops to 0 at any other character. A longest run of 3
  // gives a fence of 4; with no backtick the fence has the minimum of 3. A fence no longer than a
  // run inside the text could be closed by it.
  for (size_t run = 0; char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<size_t>(3, longest + 1), '`');
  return fence + "\n" + text + "\n" + fence;
}

using enum CommandMatch;
using enum CommandOffer;
using enum CommandLock;

// In the order completion and help offer them.
const std::vector<SlashCommand> kCommands = {
    {"/ssh", "user@host [-s] [dir]", kPrefix, kAlways, kAfterChecks, false, false,
     "work on a remote host over SSH, in dir or the login directory (-s: as superuser)",
     SwitchToSSH},
    {"/local", "", kPrefix, kAlways, kAfterChecks, false, false, "work on this machine again",
     SwitchToLocal},
    {"/allow-edits", "", kPrefix, kAlways, kNone, false, false,
     "let file edits run without asking, or ask again", ToggleEdits},
    {"/allow-shell", "", kPrefix, kAlways, kNone, false, false,
     "let shell commands run without asking, or ask again", ToggleShell},
    {"/allow-all", "", kPrefix, kAlways, kNone, false, false,
     "let file edits and shell commands run without asking", AllowAll},
    {"/allow-network", "", kFirstWord, kAlways, kNone, false, false,
     "let commands in the sandbox reach the network for this run, or not", ToggleNetwork},
    {"/mcp", "", kFirstWord, kAlways, kNone, false, false,
     "list the MCP servers with their state and tools", ListMcpServers},
    {"/mcp login", "NAME", kPrefix, kAlways, kNone, false, false,
     "sign in to an MCP server in the browser", McpLogin},
    {"/mcp logout", "NAME", kPrefix, kAlways, kNone, false, false,
     "forget the sign-in of an MCP server", McpLogout},
    {"/settings", "", kFirstWord, kAlways, kNone, false, false,
     "show the settings and where each came from", ShowSettings},
    {"/model", "<model>", kPrefix, kAlways, kNone, false, true,
     "choose the coordinator's model, or list them", ChooseModel},
    {"/plan", "[off]", kPrefix, kOutsidePlanMode, kWhole, false, false,
     "plan first: the agents read and write a plan, and change nothing else; off: leave plan "
     "mode",
     EnterPlanMode},
    {"/clear", "", kFirstWord, kAlways, kWhole, false, false,
     "start a new conversation; the screen keeps what it shows", ClearConversation},
    {"/compact", "", kFirstWord, kAlways, kWhole, false, false,
     "replace the conversation but its latest messages by a summary now", CompactConversation},
    {"/status", "", kFirstWord, kAlways, kNone, false, false,
     "the server, the model, the context used and left, the session and the permissions",
     ShowStatus},
    {"/commit", "", kFirstWord, kOutsidePlanMode, kAfterChecks, true, false,
     "commit the staged changes with a subject the model writes", Commit},
    {"/push", "", kFirstWord, kOutsidePlanMode, kAfterChecks, true, false, "git push", Push},
    {"/execute", "", kPrefix, kInPlanMode, kWhole, false, true,
     "carry out the plan, a sub-agent per task", Execute},
    {"/undo", "[force]", kPrefix, kAlways, kAfterChecks, false, false,
     "put back the files of the last request that changed any", UndoCommand},
    {"/rewind", "[N [files|conversation|both]]", kPrefix, kAlways, kAfterChecks, false, false,
     "go back to before a request of this session: files, conversation or both", RewindCommand},
};

// For a first-word entry "/commits" does not name "/commit". A prefix entry is compared character
// by character, blanks included: "/mcp login x" names both "/mcp" and "/mcp login", but with two
// blanks after "/mcp" only the first fits, and the servers are listed.
bool Names(const SlashCommand& c, std::string_view line) {
  if (c.match == kFirstWord) {
    std::vector<std::string_view> words = Fields(line);
    return !words.empty() && words.front() == c.name;
  }
  return line.starts_with(c.name);
}

// For an entry that is not kAlways the comparison covers both cases: kInPlanMode gives true ==
// plan_mode, and kOutsidePlanMode gives false == plan_mode, which holds when the mode is off.
bool Offered(const SlashCommand& c, bool plan_mode) {
  return c.offer == kAlways || (c.offer == kInPlanMode) == plan_mode;
}

// The commands that can be given now, for completion: the table's and the servers' prompts.
coding::Trie CommandTree(const MivoAgentWorkflow& wf) {
  coding::Trie tree;
  for (const std::string& name : OfferedCommands(wf.PlanMode())) tree.Insert(name);
  for (const std::string& name : McpPromptCommands(wf)) tree.Insert(name);
  return tree;
}

}  // namespace

const std::vector<SlashCommand>& SlashCommands() { return kCommands; }

// For "/mcp login x" the entry "/mcp" (4 characters) is found first and then replaced by "/mcp
// login" (10). An empty line fits no entry and gives null. The pointer refers into the constant
// table, so it stays valid after the call.
const SlashCommand* FindSlashCommand(std::string_view line) {
  const SlashCommand* found = nullptr;
  for (const SlashCommand& c : kCommands) {
    if (Names(c, line) && (!found || c.name.size() > found->name.size())) found = &c;
  }
  return found;
}

std::vector<std::string> OfferedCommands(bool plan_mode) {
  std::vector<std::string> names;
  for (const SlashCommand& c : kCommands) {
    if (Offered(c, plan_mode)) names.emplace_back(c.name);
  }
  return names;
}

// "/com" gives "/compact" but not "/commit", which is offered only outside plan mode. An empty
// `before` gives each command that is offered in both modes.
std::vector<std::string> CommandSuggestions(const std::string& before) {
  std::vector<std::string> out;
  for (const SlashCommand& c : kCommands) {
    if (c.offer == kAlways && c.name.starts_with(before)) out.emplace_back(c.name);
  }
  return out;
}

std::string CommandHelp(bool plan_mode) {
  std::string help;
  for (const SlashCommand& c : kCommands) {
    if (!Offered(c, plan_mode)) continue;
    std::string head(c.name);
    if (!c.usage.empty()) head += " " + std::string(c.usage);
    // The width of 24 is a minimum: a longer head, such as that of "/rewind" with its usage, is
    // not cut but pushes its description to the right.
    help += fmt::format("{:<24} {}\n", head, c.description);
  }
  return help;
}

std::expected<std::string, Error> MivoAgentWorkflow::Command(const std::shared_ptr<Context>& ctx,
                                                             const std::string& cmd,
                                                             OutputChannel& out) {
  // Names are compared from the first character, so a leading blank would hide a prefix command.
  std::string line(TrimSpace(cmd));
  const SlashCommand* command = FindSlashCommand(line);
  if (!command) {
    // The outer value tells whether the line is a prompt at all, the inner one whether running it
    // gave text or an error. Either inner result is returned as it is. The table was searched
    // first, so a prompt cannot take the place of a built-in command.
    if (auto prompt = RunMcpPrompt(*this, ctx, line, out)) {
      if (*prompt && !(*prompt)->empty()) {
        out.Send({.Kind = KindAssistantOutput, .Text = **prompt + "\n"});
      }
      return *prompt;
    }
    return std::unexpected(ErrUnknownCommand);
  }
  Reply reply;
  // This flag alone refuses a command; the offer column does not, so "/execute" typed outside plan
  // mode still reaches its handler. The refusal is an ordinary reply and is shown below.
  if (command->refused_in_plan_mode && PlanMode()) {
    reply = "Not available in plan mode";
  } else {
    // The trimmed line begins with the name under either kind of match, so cutting off its length
    // is in range. "/ssh me@host -s" leaves " me@host -s", which is trimmed before the handler
    // gets it.
    std::string_view rest = std::string_view(line).substr(command->name.size());
    if (command->match == kFirstWord) rest = {};  // further words are ignored
    // `call` ends with this block, so a lock it holds is released before the reply is sent.
    CommandCall call(*this, ctx, std::string(TrimSpace(rest)), out);
    if (command->lock == kWhole) call.TakeRunLock();
    reply = command->run(call);
  }
  // The screen shows a failure; a reply the user should read is shown here, once.
  if (reply && !reply->empty() && !command->shows_own_reply) {
    // Trailing blanks are cut and one empty line is added, so replies look alike whether or not
    // they end in a newline.
    out.Send({.Kind = KindAssistantOutput, .Text = std::string(TrimRightSpace(*reply)) + "\n\n"});
  }
  return reply;
}

namespace {

// The blank at the end matters: "/model" is still completed as a command name, and only after the
// blank do model names follow.
constexpr std::string_view kModelCommand = "/model ";

// "/model " followed by each of the server's models that begin as `before` goes on.
coding::Trie ModelTree(const MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  coding::Trie tree;
  // Without a context a fresh CancelCtx is used, so completion works before there is one.
  std::vector<std::string> names = wf.ServerModels(ctx ? ctx->GetContext() : CancelCtx());
  for (const std::string& name : names.empty() ? kFallbackModels : names) {
    tree.Insert(std::string(kModelCommand) + name);
  }
  return tree;
}

}  // namespace

// Gives the full list of matches, where AutoComplete gives a single text. Sorting puts them in
// alphabetical order, not the table's.
std::vector<std::string> MivoAgentWorkflow::CompletionCandidates(
    const std::shared_ptr<Context>& ctx, const std::string& before) {
  if (before.starts_with(kModelCommand)) {
    std::vector<std::string> words = ModelTree(*this, ctx).AutoComplete(before);
    std::sort(words.begin(), words.end());
    return words;
  }
  std::vector<std::string> words = CommandTree(*this).AutoComplete(before);
  std::sort(words.begin(), words.end());
  return words;
}

// No match is an error and a single match is returned whole. Several matches give the part they
// share: "/all" grows to "/allow-" when only the four built-in commands fit.
std::expected<std::string, Error> MivoAgentWorkflow::AutoComplete(
    const std::shared_ptr<Context>& ctx, const std::string& before, const std::string&) {
  coding::Trie tree =
      before.starts_with(kModelCommand) ? ModelTree(*this, ctx) : CommandTree(*this);
  std::vector<std::string> words = tree.AutoComplete(before);
  if (words.empty()) return std::unexpected(ErrUnknownCommand);
  if (words.size() == 1) return words.front();
  return tree.LongestCommonPrefix(before);
}

// The qualifier picks the free function; a bare CommandHelp would find this member instead.
std::string MivoAgentWorkflow::CommandHelp() { return coding::CommandHelp(PlanMode()); }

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
    std::string dir(TrimSpace(remote.dir));
    // The sentence starts with a blank because it is joined straight to the full stop before it;
    // without a directory it is empty and leaves no gap.
    std::string project =
        dir.empty() ? ""
                    : fmt::format(
                          " Project directory on that host: `{}`; relative paths and shell "
                          "commands start there.",
                          dir);
    return fmt::format(
        "<system-reminder>\n# SSH filesystem\n\nFilesystem context: **SSH**. Destination: `{}`. "
        "Connected server (TCP): **{}**.{}\n\nFile tools and paths refer to that remote host; "
        "shell commands run there via SSH.\n\nUse `/local` when you should switch back to the "
        "local machine filesystem.\n</system-reminder>\n",
        label.empty() ? "SSH remote" : label, addr.empty() ? "(unknown)" : addr, project);
  }
  return "";
}

// Run replaces the history when a request ends, so a reminder added in the middle of one could be
// lost. Both switches call this while they hold the run lock.
void AppendFSReminderHistory(MivoAgentWorkflow& wf, const std::shared_ptr<Context>& ctx) {
  std::string body = FsReminderBody(ctx);
  if (!body.empty()) wf.AppendHistory({.Role = "user", .Content = body});
}

}  // namespace mivo::coding

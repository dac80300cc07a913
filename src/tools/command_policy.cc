/*
 * Decides whether a command line may run, must be asked about or is refused, and then runs it
 * directly or wrapped in bwrap. Judge combines the fixed rules of the settings with the prefixes
 * kept for this project, and its answer may carry a callback into Remember, which extends those
 * prefixes. Run, Sandboxed and Describe all go through Mode, whose first use may probe the
 * sandbox, so they agree on whether it is on. NewCommandPolicy derives the options from the
 * settings.
 */
#include "tools/command_policy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/log.h"
#include "core/minimal_environment.h"
#include "core/path.h"
#include "settings/allowed_commands.h"

namespace mivo::tools {

namespace {

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
std::string RealOr(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string CurrentDir(const std::string& fallback) {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : fallback;
}

// Any name other than the two tested, an unknown one included, means workspace-write.
SandboxMode ModeOf(const std::string& name) {
  if (name == "off") return SandboxMode::kOff;
  if (name == "read-only") return SandboxMode::kReadOnly;
  return SandboxMode::kWorkspaceWrite;
}

std::vector<std::string> Prefixes(const std::vector<settings::CommandRule>& rules) {
  std::vector<std::string> out;
  for (const settings::CommandRule& r : rules) out.push_back(r.prefix);
  return out;
}

}  // namespace

CommandPolicy::CommandPolicy(CommandPolicyOptions options) : options_(std::move(options)) {
  if (options_.store.empty()) return;
  auto kept = settings::AllowedCommands(options_.store, options_.place.project);
  if (!kept) {
    // A store that cannot be read is only logged: kept_ stays empty and the rules of the settings
    // still apply.
    Logf("always-allowed commands: {}", kept.error());
    return;
  }
  MutexLock lock(mu_);
  kept_ = std::move(*kept);
}

CallJudgement CommandPolicy::Judge(const Context& ctx, const std::string& command,
                                   Permission base) {
  std::shared_ptr<FS> fs = ctx.FS();
  const bool local = fs->Kind() == FSKind::kLocal;
  CommandRules rules = options_.rules;
  if (local) {
    // The kept prefixes are copied under the lock, so that the judging below runs without it.
    MutexLock lock(mu_);
    rules.allow.insert(rules.allow.end(), kept_.begin(), kept_.end());
  } else {
    rules.allow.clear();  // the project's paths are the remote host's: nothing runs unasked
  }
  CommandJudgement judged = JudgeCommandLine(command, rules, options_.place);
  // Tested before base is looked at, so that a deny rule holds even when the tool itself is
  // allowed.
  if (judged.verdict == CommandVerdict::kDenied) {
    return {.permission = Permission::kDeny, .note = judged.reason};
  }
  if (!local) {
    std::string where = fs->Remote().label.empty() ? "the remote host" : fs->Remote().label;
    return {.permission = base == Permission::kAllow ? Permission::kAllow : Permission::kAsk,
            .note = fmt::format("It runs on {} over SSH, not in the sandbox.", where)};
  }
  if (base == Permission::kAllow || judged.verdict == CommandVerdict::kAllowed) {
    return {.permission = Permission::kAllow};
  }
  CallJudgement out{.permission = Permission::kAsk,
                    .note = fmt::format("It asks because {}.", judged.reason)};
  if (Sandboxed(ctx)) out.note += fmt::format(" It runs in the sandbox ({}).", Describe());
  // Without a store there is nowhere to keep the prefix, so always allowing is not offered.
  if (!judged.offer.empty() && !options_.store.empty()) {
    out.always_allow = judged.offer;
    // The weak pointer lets the question outlive the policy: answered after the policy is gone, it
    // returns an error instead of touching freed memory.
    out.remember = [self = weak_from_this(), prefix = judged.offer]() {
      std::shared_ptr<CommandPolicy> policy = self.lock();
      return policy ? policy->Remember(prefix) : Error::New("the run has ended");
    };
  }
  return out;
}

Error CommandPolicy::Remember(const std::string& prefix) {
  MutexLock store_lock(store_mu_);
  // The store is written first and without mu_, so Judge never waits for the file, and a failed
  // write leaves kept_ as it was.
  if (Error err = settings::AllowCommand(options_.store, options_.place.project, prefix)) {
    Logf("always allow {}: {}", prefix, err);
    return err;
  }
  MutexLock lock(mu_);
  kept_.push_back(prefix);
  return {};
}

SandboxMode CommandPolicy::Mode() const {
  if (options_.sandbox.mode == SandboxMode::kOff || !options_.probe_sandbox) {
    return options_.sandbox.mode;
  }
  // Threads that arrive during the probe wait for it, so probe_failed_ is set before any of them
  // reads it below.
  std::call_once(probe_once_, [this] {
    probe_failed_ = !SandboxWorks(options_.sandbox.bwrap);
    if (probe_failed_) {
      Logf("sandbox: {} cannot make a sandbox here: commands run without it",
           options_.sandbox.bwrap);
    }
  });
  return probe_failed_ ? SandboxMode::kOff : options_.sandbox.mode;
}

bool CommandPolicy::Sandboxed(const Context& ctx) const {
  return ctx.FS()->Kind() == FSKind::kLocal && Mode() != SandboxMode::kOff;
}

RunResult CommandPolicy::Run(const Context& ctx, const CancelCtx& cancel,
                             const std::string& program, const std::vector<std::string>& args,
                             bool outside) const {
  std::shared_ptr<FS> fs = ctx.FS();
  if (outside || !Sandboxed(ctx)) return fs->Run(cancel, program, args);
  SandboxLayout layout = options_.sandbox;
  // Works on a copy because options_ is shared and const. The session switch can only add network
  // access, never take away what the settings grant.
  layout.network = layout.network || session_network_;
  layout.work_dir = CurrentDir(options_.place.project);
  return fs->Run(cancel, layout.bwrap, SandboxArgs(layout, program, args));
}

bool CommandPolicy::ToggleNetworkForSession() {
  // A failed exchange reloads was, so two toggles at the same time both count and cancel out.
  bool was = session_network_.load();
  while (!session_network_.compare_exchange_weak(was, !was)) {
  }
  // !was is the new state of the switch; with the network allowed in the settings the answer is
  // true either way.
  return !was || options_.sandbox.network;
}

std::string CommandPolicy::Describe() const {
  const SandboxMode mode = Mode();
  std::string text(SandboxModeName(mode));
  if (mode == SandboxMode::kOff) {
    // Mode() above has already run any probe, so the flag is final here.
    if (probe_failed_) return text + " (bubblewrap is not installed or cannot make a sandbox here)";
    if (!options_.sandbox_off_reason.empty()) text += " (" + options_.sandbox_off_reason + ")";
    return text;
  }
  if (options_.sandbox.network || session_network_) text += ", network allowed";
  return text;
}

std::shared_ptr<CommandPolicy> NewCommandPolicy(const settings::Settings& s) {
  CommandPolicyOptions o;
  o.rules = {Prefixes(s.permissions.allow_commands), Prefixes(s.permissions.deny_commands)};
  o.store = settings::AllowedCommandsPath(s.paths);
  o.place = {.project = RealOr(*s.paths.start_dir), .home = *s.paths.home};
  SandboxLayout& sb = o.sandbox;
  sb.mode = ModeOf(*s.sandbox.mode);
  sb.network = *s.sandbox.network;
  sb.project = o.place.project;
  struct stat st {};
  auto tmp = s.environment.find("TMPDIR");
  // A TMPDIR that is unset, relative, missing or not a directory is passed over for /tmp.
  const bool tmp_usable = tmp != s.environment.end() && PathIsAbs(tmp->second) &&
                          ::stat(tmp->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  sb.temp_dir = RealOr(tmp_usable ? tmp->second : "/tmp");
  const std::string git = PathJoin({sb.project, ".git"});
  // lstat looks at the entry itself, so a .git that is a symbolic link is not followed and leaves
  // git_dir unset.
  if (::lstat(git.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) sb.git_dir = git;
  sb.environment = MinimalEnvironment(s.environment);
  // Must follow the assignments of mode and project above, since it overrides the one when the
  // other is empty.
  if (sb.mode != SandboxMode::kOff && sb.project.empty()) {
    o.sandbox_off_reason = "no project directory";
    sb.mode = SandboxMode::kOff;
  }
  o.probe_sandbox = true;
  return std::make_shared<CommandPolicy>(std::move(o));
}

}  // namespace mivo::tools

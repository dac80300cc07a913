// How the command lines the model writes, and the configured checks, are judged and run: the
// user's command rules (with the prefixes the user chose to always allow in this project) decide
// whether run_command asks, and the sandbox decides where commands run. Built once by the workflow
// from the settings and shared by every agent's definitions. Thread-safe: the kept prefixes and
// the session's network switch are guarded; everything else is immutable.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command_rules.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/tool.h"
#include "settings/settings.h"
#include "tools/sandbox.h"

namespace mivo::tools {

struct CommandPolicyOptions {
  CommandRules rules;
  std::string store;      // the always-allowed prefixes (settings/allowed_commands.h); "": none
  CommandPlace place;     // the project (its real path) and the home directory
  SandboxLayout sandbox;  // mode kOff: commands run as they are
  std::string sandbox_off_reason;  // why the sandbox is off although the settings wanted it
  // Before the first sandboxed command, find out whether bwrap works here; when it does not, the
  // sandbox is off. Left to the first use, so that starting the program waits for nothing.
  bool probe_sandbox = false;
};

class CommandPolicy : public std::enable_shared_from_this<CommandPolicy> {
 public:
  // Make it with std::make_shared: a judgement's `remember` holds the policy weakly.
  explicit CommandPolicy(CommandPolicyOptions options);

  // What the permission gate makes of a run_command call of `command`, given `base` (the tool's
  // entry or its effect under the switches: "allow" after /allow-shell). Denied lines are refused
  // whatever `base` says; over SSH the rules allow nothing and the question says where it runs.
  CallJudgement Judge(const Context& ctx, const std::string& command, Permission base);

  // Runs `program` with `args` through the context's filesystem: in the sandbox when it is on and
  // the filesystem is this machine's, unless `outside`.
  RunResult Run(const Context& ctx, const CancelCtx& cancel, const std::string& program,
                const std::vector<std::string>& args, bool outside = false) const;
  // Whether Run would use the sandbox for `ctx`.
  bool Sandboxed(const Context& ctx) const;

  // "workspace-write", "read-only", "off" or "off (<why>)", and ", network allowed" when it is.
  std::string Describe() const;
  void AllowNetworkForSession(bool on) { session_network_ = on; }
  // Flips the session's network switch; whether commands may now reach the network.
  bool ToggleNetworkForSession();

 private:
  Error Remember(const std::string& prefix);
  // The sandbox's mode, once probed (see CommandPolicyOptions::probe_sandbox).
  SandboxMode Mode() const;

  const CommandPolicyOptions options_;
  mutable std::once_flag probe_once_;
  mutable bool probe_failed_ = false;  // written once under probe_once_
  std::atomic<bool> session_network_ = false;
  Mutex store_mu_;  // one write of the store at a time, so that none is lost
  mutable Mutex mu_;
  std::vector<std::string> kept_ GUARDED_BY(mu_);  // prefixes always allowed in this project
};

// The policy for a run of the program: rules of the settings, the store in the user's state
// directory keyed by `project`, the sandbox as the settings ask where bwrap works.
std::shared_ptr<CommandPolicy> NewCommandPolicy(const settings::Settings& settings);

}  // namespace mivo::tools

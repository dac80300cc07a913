// MivoAgentWorkflow: the coding workflow's record. It owns what outlives one agent run: the
// coordinator's conversation, the plan-mode and permission switches, the model name of each agent
// role, the plan and its task queue. The operations of the workflow live in their own files and
// take the record; the record itself only guards its fields.
//
// Locks: the settings lock guards the switches, model names and session identifier; the plan lock
// guards plan mode, the plan text and the task queue; the run lock is held for a whole request
// and by the commands that switch the filesystem or run git or plans. Only the run lock is ever
// held across a model call.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/context.h"
#include "core/fifo_mutex.h"
#include "core/message.h"
#include "core/mutex.h"
#include "core/output.h"
#include "core/workflow.h"
#include "settings/settings.h"
#include "tools/command_policy.h"

namespace mivo::mcp {
class Manager;
}  // namespace mivo::mcp

namespace mivo::knowledge {
class KnowledgeDB;
}  // namespace mivo::knowledge

namespace mivo::session {
class SessionLog;
}  // namespace mivo::session

namespace mivo::checkpoint {
class Recorder;
}  // namespace mivo::checkpoint

namespace mivo::coding {

// One entry of the execution queue derived from the plan.
struct Task {
  std::string description;     // short label, trimmed
  std::string prompt;          // the task's section of the plan: the whole input of its sub-agent
  std::string agentType;       // "general" or "explorer"
  std::vector<int> dependsOn;  // positions of earlier tasks, ascending, no duplicates

  bool operator==(const Task&) const = default;
};

// Chooses the chat backend for a model name (the environment may override it).
using BackendFactory =
    std::function<std::expected<std::shared_ptr<ai::Backend>, Error>(const std::string& model)>;

using settings::kDefaultModel;

class MivoAgentWorkflow : public Workflow {
 public:
  // All settings at their defaults.
  MivoAgentWorkflow();
  explicit MivoAgentWorkflow(BackendFactory backends);
  // The settings of the run; the model names of every role start as its default model.
  explicit MivoAgentWorkflow(std::shared_ptr<const settings::Settings> settings,
                             BackendFactory backends = {});
  MivoAgentWorkflow(const MivoAgentWorkflow&) = delete;
  MivoAgentWorkflow& operator=(const MivoAgentWorkflow&) = delete;
  ~MivoAgentWorkflow() override;

  // The screen's interface (coordinator.cc, commands.cc).
  RunOutcome Run(const std::shared_ptr<Context>& ctx, const std::string& user_input,
                 OutputChannel& out, const std::vector<Message>& history = {}) override;
  [[nodiscard]] std::expected<std::string, Error> Command(const std::shared_ptr<Context>& ctx,
                                                          const std::string& cmd,
                                                          OutputChannel& out) override;
  [[nodiscard]] std::expected<std::string, Error> AutoComplete(const std::shared_ptr<Context>& ctx,
                                                               const std::string& before,
                                                               const std::string& after) override;
  std::vector<std::string> CompletionCandidates(const std::shared_ptr<Context>& ctx,
                                                const std::string& before) override;
  std::string CommandHelp() override;
  std::string GetStatus() override;
  std::string Welcome() override;
  int64_t ContextWindow() override;
  std::string CurrentModel() override;

  // The settings of the run: immutable, so read without a lock.
  const settings::Settings& Settings() const { return *settings_; }
  // How the model's commands are judged and run (rules, sandbox), built from the settings.
  const std::shared_ptr<tools::CommandPolicy>& CommandPolicy() const { return command_policy_; }

  // The token budget of the agents' prompts: the setting, or what fits the window the model's
  // server reported (LearnContextWindow).
  int64_t ContextBudget() const;
  // Asks the model's server for its context window, once per run (coding/context_window.cc); the
  // budget and Ollama's num_ctx follow it where the user set neither. Without a backend factory
  // only: a factory's backends are not the settings' servers.
  void LearnContextWindow(const CancelCtx& ctx);

  // The chat backend for a model name, chosen by the settings unless a factory was given.
  [[nodiscard]] std::expected<std::shared_ptr<ai::Backend>, Error> GetBackend(
      const std::string& model) const;

  // The coordinator's conversation.
  std::vector<Message> History() const EXCLUDES(history_mu_);
  void SetHistory(std::vector<Message> history) EXCLUDES(history_mu_);
  void AppendHistory(const Message& message) EXCLUDES(history_mu_);

  // Settings (settings lock).
  bool AllowEdits() const EXCLUDES(settings_mu_);
  void SetAllowEdits(bool on) EXCLUDES(settings_mu_);
  bool AllowShell() const EXCLUDES(settings_mu_);
  void SetAllowShell(bool on) EXCLUDES(settings_mu_);
  // Runs `fn(allow_edits, allow_shell)` with the settings lock held, so that what it derives from
  // the switches cannot be overtaken by a flip meanwhile. `fn` must not wait for anything.
  template <typename Fn>
  void WithSwitches(Fn&& fn) EXCLUDES(settings_mu_) {
    MutexLock lock(settings_mu_);
    fn(allow_edits_, allow_shell_);
  }
  // Flip a switch in one step and return its new value, so that two flips at once are two.
  bool ToggleAllowEdits() EXCLUDES(settings_mu_);
  bool ToggleAllowShell() EXCLUDES(settings_mu_);
  std::string Model() const EXCLUDES(settings_mu_);
  void SetModel(std::string model) EXCLUDES(settings_mu_);
  std::string ModelExplorer() const EXCLUDES(settings_mu_);
  std::string ModelAgent() const EXCLUDES(settings_mu_);
  std::string ModelKnowledgeDB() const EXCLUDES(settings_mu_);
  std::string SessionID() const EXCLUDES(settings_mu_);
  void SetSessionID(std::string id) EXCLUDES(settings_mu_);
  // The remote host worked on since /ssh (null after /local), and the words of the last /ssh,
  // which a bare "/ssh" repeats to reconnect.
  struct RemoteWork {
    std::shared_ptr<mivo::FS> fs;
    std::string words;
  };
  RemoteWork Remote() const EXCLUDES(settings_mu_);
  void SetRemote(std::weak_ptr<mivo::FS> fs, std::string words) EXCLUDES(settings_mu_);

  // Plan state (plan lock).
  bool PlanMode() const EXCLUDES(plan_mu_);
  void SetPlanMode(bool on) EXCLUDES(plan_mu_);
  std::string PlanContent() const EXCLUDES(plan_mu_);
  void SetPlanContent(std::string content) EXCLUDES(plan_mu_);
  std::vector<Task> Tasks() const EXCLUDES(plan_mu_);
  void SetTasks(std::vector<Task> tasks) EXCLUDES(plan_mu_);
  // Saves plan mode and the plan to the session log, if there is one, for a resume to restore;
  // SetPlanMode and SetPlanContent do it themselves. The error is SessionLog's warning.
  Error SaveSessionState() EXCLUDES(plan_mu_);
  // Runs `fn` with the plan lock held, for a read-modify-write of the plan fields. `fn` must not
  // wait for anything.
  template <typename Fn>
  auto WithPlan(Fn&& fn) EXCLUDES(plan_mu_) {
    MutexLock lock(plan_mu_);
    return fn(plan_mode_, plan_content_, tasks_);
  }

  // Holds the run lock for its lifetime: a whole request, or a command that switches the
  // filesystem, changes the conversation or runs git or plans. Waits while another holds it;
  // waiters get it in the order they asked. With a cancellation context the wait also ends when
  // that is cancelled, and then the lock is not held (see held()).
  class RunLock {
   public:
    explicit RunLock(MivoAgentWorkflow& wf) : RunLock(wf, CancelCtx()) {}
    RunLock(MivoAgentWorkflow& wf, const CancelCtx& cancel)
        : mu_(wf.run_mu_), held_(mu_.Lock(cancel)) {}
    ~RunLock() {
      if (held_) mu_.Unlock();
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    bool held() const { return held_; }

   private:
    FifoMutex& mu_;
    const bool held_;
  };

  // Requests and commands waiting for the run lock now.
  size_t RunLockWaiters() { return run_mu_.Waiters(); }

  std::shared_ptr<knowledge::KnowledgeDB> Knowledge() const { return kdb_; }
  void SetKnowledge(std::shared_ptr<knowledge::KnowledgeDB> kdb) { kdb_ = std::move(kdb); }
  // The MCP servers whose tools the agents are offered; none when nothing is configured. Set
  // once, before the first request.
  std::shared_ptr<mcp::Manager> Mcp() const { return mcp_; }
  void SetMcp(std::shared_ptr<mcp::Manager> mcp) { mcp_ = std::move(mcp); }

  // The models the server has, for "/model" and its completion (server_models.cc); empty when it
  // lists none or does not answer within a few seconds. Asks the server each time.
  std::vector<std::string> ServerModels(const CancelCtx& ctx) const;
  // What lists them: the settings' server unless set (tests); with a backend factory, or no
  // server named by the settings or found running, no server is asked. Set before the first
  // command.
  using ModelLister =
      std::function<std::expected<std::vector<std::string>, Error>(const CancelCtx& ctx)>;
  void SetModelLister(ModelLister lister) { model_lister_ = std::move(lister); }
  // At start: when no setting names a model and the server has exactly one, that one becomes the
  // model of every role. Returns it; empty when nothing changed.
  std::string AdoptOnlyServerModel(const CancelCtx& ctx) EXCLUDES(settings_mu_);

  // Where the conversation is saved as it goes; none when null. Set before the first request.
  std::shared_ptr<session::SessionLog> Sessions() const { return session_log_; }
  void SetSessionLog(std::shared_ptr<session::SessionLog> log) { session_log_ = std::move(log); }

  // Passes of the coordinator one request may take at most; 0, the default, means
  // kCoordinatorMaxPasses. Set before the first request.
  int MaxPasses() const { return max_passes_; }
  void SetMaxPasses(int passes) { max_passes_ = passes; }
  // The checkpoints taken before each request's first change, for /undo and /rewind; null when
  // the settings name no state directory.
  std::shared_ptr<checkpoint::Recorder> Checkpoints() const { return checkpoints_; }

 private:
  const std::shared_ptr<const settings::Settings> settings_;
  const BackendFactory backends_;
  const std::shared_ptr<tools::CommandPolicy> command_policy_;

  // What the model's server said about its window; 0 until it said.
  std::atomic<bool> window_asked_{false};
  std::atomic<int64_t> learned_budget_{0};
  std::atomic<int64_t> learned_num_ctx_{0};

  mutable Mutex history_mu_;
  std::vector<Message> history_ GUARDED_BY(history_mu_);

  mutable Mutex settings_mu_;
  bool allow_edits_ GUARDED_BY(settings_mu_) = false;
  bool allow_shell_ GUARDED_BY(settings_mu_) = false;
  std::string model_ GUARDED_BY(settings_mu_) = kDefaultModel;
  std::string model_explorer_ GUARDED_BY(settings_mu_) = kDefaultModel;
  std::string model_agent_ GUARDED_BY(settings_mu_) = kDefaultModel;
  std::string model_knowledge_db_ GUARDED_BY(settings_mu_) = kDefaultModel;
  std::string session_id_ GUARDED_BY(settings_mu_);
  std::weak_ptr<mivo::FS> remote_fs_ GUARDED_BY(settings_mu_);
  std::string remote_words_ GUARDED_BY(settings_mu_);

  mutable Mutex plan_mu_;
  bool plan_mode_ GUARDED_BY(plan_mu_) = false;
  std::string plan_content_ GUARDED_BY(plan_mu_);
  std::vector<Task> tasks_ GUARDED_BY(plan_mu_);

  // Held across model calls; guards no field of its own (see RunLock).
  FifoMutex run_mu_;
  std::shared_ptr<knowledge::KnowledgeDB> kdb_;
  std::shared_ptr<mcp::Manager> mcp_;
  std::shared_ptr<session::SessionLog> session_log_;
  int max_passes_ = 0;
  const std::shared_ptr<checkpoint::Recorder> checkpoints_;
  ModelLister model_lister_;
};

}  // namespace mivo::coding

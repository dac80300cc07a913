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

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/backend.h"
#include "core/context.h"
#include "core/message.h"
#include "core/output.h"
#include "core/workflow.h"

namespace mivo::mivoagent {

class KnowledgeDB;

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

inline const std::string kDefaultModel = "Qwen3-Coder-Next";

class MivoAgentWorkflow : public Workflow {
 public:
  MivoAgentWorkflow();
  explicit MivoAgentWorkflow(BackendFactory backends);
  MivoAgentWorkflow(const MivoAgentWorkflow&) = delete;
  MivoAgentWorkflow& operator=(const MivoAgentWorkflow&) = delete;
  ~MivoAgentWorkflow() override;

  // The screen's interface (coordinator.cc, commands.cc).
  RunOutcome Run(const std::shared_ptr<Context>& ctx, const std::string& user_input,
                 OutputChannel& out, const std::vector<Message>& history = {}) override;
  std::expected<std::string, Error> Command(const std::shared_ptr<Context>& ctx,
                                            const std::string& cmd, OutputChannel& out) override;
  std::expected<std::string, Error> AutoComplete(const std::shared_ptr<Context>& ctx,
                                                 const std::string& before,
                                                 const std::string& after) override;
  std::string GetStatus() override;

  // The chat backend for a model name, chosen from the environment unless a factory was given.
  std::expected<std::shared_ptr<ai::Backend>, Error> GetBackend(const std::string& model) const;

  // The coordinator's conversation.
  std::vector<Message> History() const;
  void SetHistory(std::vector<Message> history);
  void AppendHistory(const Message& message);

  // Settings (settings lock).
  bool AllowEdits() const;
  void SetAllowEdits(bool on);
  bool AllowShell() const;
  void SetAllowShell(bool on);
  std::string Model() const;
  void SetModel(std::string model);
  std::string ModelExplorer() const;
  std::string ModelAgent() const;
  std::string ModelKnowledgeDB() const;
  std::string SessionID() const;
  void SetSessionID(std::string id);

  // Plan state (plan lock).
  bool PlanMode() const;
  void SetPlanMode(bool on);
  std::string PlanContent() const;
  void SetPlanContent(std::string content);
  std::vector<Task> Tasks() const;
  void SetTasks(std::vector<Task> tasks);
  // Runs `fn` with the plan lock held, for a read-modify-write of the plan fields. `fn` must not
  // wait for anything.
  template <typename Fn>
  auto WithPlan(Fn&& fn) {
    std::lock_guard lock(plan_mu_);
    return fn(plan_mode_, plan_content_, tasks_);
  }

  std::mutex& RunLock() { return run_mu_; }

  std::shared_ptr<KnowledgeDB> Knowledge() const { return kdb_; }
  void SetKnowledge(std::shared_ptr<KnowledgeDB> kdb) { kdb_ = std::move(kdb); }

 private:
  const BackendFactory backends_;

  mutable std::mutex history_mu_;
  std::vector<Message> history_;  // guarded by history_mu_

  mutable std::mutex settings_mu_;
  bool allow_edits_ = false;                        // guarded by settings_mu_
  bool allow_shell_ = false;                        // guarded by settings_mu_
  std::string model_ = kDefaultModel;               // guarded by settings_mu_
  std::string model_explorer_ = kDefaultModel;      // guarded by settings_mu_
  std::string model_agent_ = kDefaultModel;         // guarded by settings_mu_
  std::string model_knowledge_db_ = kDefaultModel;  // guarded by settings_mu_
  std::string session_id_;                          // guarded by settings_mu_

  mutable std::mutex plan_mu_;
  bool plan_mode_ = false;    // guarded by plan_mu_
  std::string plan_content_;  // guarded by plan_mu_
  std::vector<Task> tasks_;   // guarded by plan_mu_

  std::mutex run_mu_;
  std::shared_ptr<KnowledgeDB> kdb_;
};

}  // namespace mivo::mivoagent

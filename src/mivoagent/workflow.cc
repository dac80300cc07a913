#include "mivoagent/workflow.h"

#include "ai/get_backend.h"

namespace mivo::mivoagent {

// Delegates with an empty factory, which GetBackend reads as "choose the default way".
MivoAgentWorkflow::MivoAgentWorkflow() : MivoAgentWorkflow(BackendFactory()) {}

MivoAgentWorkflow::MivoAgentWorkflow(BackendFactory backends) : backends_(std::move(backends)) {}

MivoAgentWorkflow::~MivoAgentWorkflow() = default;

std::expected<std::shared_ptr<ai::Backend>, Error> MivoAgentWorkflow::GetBackend(
    const std::string& model) const {
  // An empty std::function tests false. The member is const, so it is read without a lock.
  if (backends_) return backends_(model);
  return ai::GetBackend(model);
}

std::vector<Message> MivoAgentWorkflow::History() const {
  std::lock_guard lock(history_mu_);
  return history_;
}

void MivoAgentWorkflow::SetHistory(std::vector<Message> history) {
  std::lock_guard lock(history_mu_);
  history_ = std::move(history);
}

void MivoAgentWorkflow::AppendHistory(const Message& message) {
  std::lock_guard lock(history_mu_);
  history_.push_back(message);
}

#define MIVO_GUARDED_ACCESSORS(Getter, Setter, Type, field, mu) \
  Type MivoAgentWorkflow::Getter() const {                      \
    std::lock_guard lock(mu);                                   \
    return field;                                               \
  }                                                             \
  void MivoAgentWorkflow::Setter(Type value) {                  \
    std::lock_guard lock(mu);                                   \
    field = std::move(value);                                   \
  }

MIVO_GUARDED_ACCESSORS(AllowEdits, SetAllowEdits, bool, allow_edits_, settings_mu_)
MIVO_GUARDED_ACCESSORS(AllowShell, SetAllowShell, bool, allow_shell_, settings_mu_)
MIVO_GUARDED_ACCESSORS(Model, SetModel, std::string, model_, settings_mu_)
MIVO_GUARDED_ACCESSORS(SessionID, SetSessionID, std::string, session_id_, settings_mu_)
MIVO_GUARDED_ACCESSORS(PlanMode, SetPlanMode, bool, plan_mode_, plan_mu_)
MIVO_GUARDED_ACCESSORS(PlanContent, SetPlanContent, std::string, plan_content_, plan_mu_)
MIVO_GUARDED_ACCESSORS(Tasks, SetTasks, std::vector<Task>, tasks_, plan_mu_)

#undef MIVO_GUARDED_ACCESSORS

std::string MivoAgentWorkflow::ModelExplorer() const {
  std::lock_guard lock(settings_mu_);
  return model_explorer_;
}

std::string MivoAgentWorkflow::ModelAgent() const {
  std::lock_guard lock(settings_mu_);
  return model_agent_;
}

std::string MivoAgentWorkflow::ModelKnowledgeDB() const {
  std::lock_guard lock(settings_mu_);
  return model_knowledge_db_;
}

}  // namespace mivo::mivoagent

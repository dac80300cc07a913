/*
 * Builds the workflow's record from the settings and gives locked access to the state that
 * requests and commands share. Separate mutexes guard history, settings and plan; getters return
 * copies, so a caller works on a snapshot without holding a lock. Changing plan mode or plan text
 * also writes both to the session log. Switching the model clears what was learned about the
 * previous model's window, which GetBackend otherwise applies.
 */
#include "coding/workflow.h"

#include "ai/get_backend.h"
#include "checkpoint/recorder.h"
#include "mcp/manager.h"
#include "session/session_log.h"

namespace mivo::coding {

MivoAgentWorkflow::MivoAgentWorkflow() : MivoAgentWorkflow(BackendFactory()) {}

MivoAgentWorkflow::MivoAgentWorkflow(BackendFactory backends)
    : MivoAgentWorkflow(std::make_shared<const settings::Settings>(), std::move(backends)) {}

// settings must not be null, as it is read while other members are built. Members are initialised
// in order of declaration, so settings_ has to stay declared ahead of checkpoints_ and
// command_policy_. An age of 2 days becomes 48 hours, and a size of 3 becomes 3 << 20 = 3145728
// bytes.
MivoAgentWorkflow::MivoAgentWorkflow(std::shared_ptr<const settings::Settings> settings,
                                     BackendFactory backends)
    : settings_(std::move(settings)),
      backends_(std::move(backends)),
      checkpoints_(
          settings_->paths.state_dir->empty()
              ? nullptr
              : std::make_shared<checkpoint::Recorder>(checkpoint::RecorderOptions{
                    .state_dir = *settings_->paths.state_dir,
                    .max_age = std::chrono::hours(24) * *settings_->checkpoints.max_age_days,
                    .max_bytes = *settings_->checkpoints.max_size_mb << 20})),
      command_policy_(tools::NewCommandPolicy(*settings_)) {
  const std::string& model = *settings_->models.default_model;
  model_ = model;
  model_explorer_ = model;
  model_agent_ = model;
  model_knowledge_db_ = model;
}

MivoAgentWorkflow::~MivoAgentWorkflow() = default;

std::expected<std::shared_ptr<ai::Backend>, Error> MivoAgentWorkflow::GetBackend(
    const std::string& model) const {
  if (backends_) return backends_(model);
  if (int64_t num_ctx = learned_num_ctx_.load(); num_ctx > 0) {
    // The settings are shared and const, so the learned window goes into a copy made for this
    // call.
    settings::Models models = settings_->models;
    models.ollama_num_ctx.value = num_ctx;
    return ai::GetBackend(models, model);
  }
  return ai::GetBackend(settings_->models, model);
}

std::vector<Message> MivoAgentWorkflow::History() const {
  MutexLock lock(history_mu_);
  return history_;
}

void MivoAgentWorkflow::SetHistory(std::vector<Message> history) {
  MutexLock lock(history_mu_);
  history_ = std::move(history);
}

// Appends in one step under the lock; History followed by SetHistory could lose a message added in
// between.
void MivoAgentWorkflow::AppendHistory(const Message& message) {
  MutexLock lock(history_mu_);
  history_.push_back(message);
}

bool MivoAgentWorkflow::AllowEdits() const {
  MutexLock lock(settings_mu_);
  return allow_edits_;
}

void MivoAgentWorkflow::SetAllowEdits(bool on) {
  MutexLock lock(settings_mu_);
  allow_edits_ = on;
}

bool MivoAgentWorkflow::AllowShell() const {
  MutexLock lock(settings_mu_);
  return allow_shell_;
}

void MivoAgentWorkflow::SetAllowShell(bool on) {
  MutexLock lock(settings_mu_);
  allow_shell_ = on;
}

bool MivoAgentWorkflow::ToggleAllowEdits() {
  MutexLock lock(settings_mu_);
  return allow_edits_ = !allow_edits_;
}

bool MivoAgentWorkflow::ToggleAllowShell() {
  MutexLock lock(settings_mu_);
  return allow_shell_ = !allow_shell_;
}

std::string MivoAgentWorkflow::Model() const {
  MutexLock lock(settings_mu_);
  return model_;
}

void MivoAgentWorkflow::SetModel(std::string model) {
  {
    MutexLock lock(settings_mu_);
    // Choosing the same model again keeps the learned window. The other three roles keep their
    // models either way.
    if (model_ == model) return;
    model_ = std::move(model);
  }
  // Another model has its own window: the next request asks the server again.
  learned_budget_.store(0);
  learned_num_ctx_.store(0);
  // Cleared last: were it first, a query starting in between could have its fresh figures
  // overwritten by the zeros above.
  window_asked_.store(false);
}

std::string MivoAgentWorkflow::ModelExplorer() const {
  MutexLock lock(settings_mu_);
  return model_explorer_;
}

std::string MivoAgentWorkflow::ModelAgent() const {
  MutexLock lock(settings_mu_);
  return model_agent_;
}

std::string MivoAgentWorkflow::ModelKnowledgeDB() const {
  MutexLock lock(settings_mu_);
  return model_knowledge_db_;
}

std::string MivoAgentWorkflow::SessionID() const {
  MutexLock lock(settings_mu_);
  return session_id_;
}

void MivoAgentWorkflow::SetSessionID(std::string id) {
  MutexLock lock(settings_mu_);
  session_id_ = std::move(id);
}

MivoAgentWorkflow::RemoteWork MivoAgentWorkflow::Remote() const {
  MutexLock lock(settings_mu_);
  // lock() gives null once the filesystem is gone, yet the words remain for a reconnect.
  return {remote_fs_.lock(), remote_words_};
}

void MivoAgentWorkflow::SetRemote(std::weak_ptr<mivo::FS> fs, std::string words) {
  MutexLock lock(settings_mu_);
  remote_fs_ = std::move(fs);
  remote_words_ = std::move(words);
}

bool MivoAgentWorkflow::PlanMode() const {
  MutexLock lock(plan_mu_);
  return plan_mode_;
}

// The inner block releases plan_mu_ before saving, because SaveSessionState takes it itself.
void MivoAgentWorkflow::SetPlanMode(bool on) {
  {
    MutexLock lock(plan_mu_);
    plan_mode_ = on;
  }
  (void)SaveSessionState();  // a failure was logged and is shown with the next message's
}

std::string MivoAgentWorkflow::PlanContent() const {
  MutexLock lock(plan_mu_);
  return plan_content_;
}

void MivoAgentWorkflow::SetPlanContent(std::string content) {
  {
    MutexLock lock(plan_mu_);
    plan_content_ = std::move(content);
  }
  (void)SaveSessionState();
}

Error MivoAgentWorkflow::SaveSessionState() {
  if (!session_log_) return {};
  session::SessionState state;
  {
    // Mode and text are copied under one lock so that they belong together; the log is written
    // after its release, so readers need not wait for it.
    MutexLock lock(plan_mu_);
    state = {.plan_mode = plan_mode_, .plan = plan_content_};
  }
  return session_log_->RecordState(state);
}

std::vector<Task> MivoAgentWorkflow::Tasks() const {
  MutexLock lock(plan_mu_);
  return tasks_;
}

// Unlike the plan setters this saves nothing: SaveSessionState records only the mode and the text.
void MivoAgentWorkflow::SetTasks(std::vector<Task> tasks) {
  MutexLock lock(plan_mu_);
  tasks_ = std::move(tasks);
}

}  // namespace mivo::coding

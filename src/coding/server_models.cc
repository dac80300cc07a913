// The server's own models for the workflow: what "/model" lists and completes, and the one model
// a server has when no setting names any.
#include "ai/server_models.h"

#include <chrono>

#include "coding/workflow.h"
#include "core/log.h"

namespace mivo::coding {

namespace {

// A server that does not answer soon is taken to list nothing: the command must not hang.
constexpr std::chrono::seconds kListTimeout(3);

}  // namespace

std::vector<std::string> MivoAgentWorkflow::ServerModels(const CancelCtx& ctx) const {
  CancelCtx limited = ctx.WithTimeout(kListTimeout);
  std::expected<std::vector<std::string>, Error> names;
  if (model_lister_) {
    names = model_lister_(limited);
  } else if (backends_ || (std::string_view(*settings_->models.ollama_host).empty() &&
                           std::string_view(*settings_->models.openai_base_url).empty())) {
    // Models of a test's factory, or no server named or found: nobody to ask.
    return {};
  } else {
    names = ai::ListServerModels(limited, settings_->models);
  }
  if (!names) {
    Logf("Listing the server's models failed: {}", names.error());
    return {};
  }
  return *names;
}

std::string MivoAgentWorkflow::AdoptOnlyServerModel(const CancelCtx& ctx) {
  const settings::Models& m = settings_->models;
  const bool ollama = !std::string_view(*m.ollama_host).empty();
  if (m.default_model.IsSet() || (ollama ? m.ollama_model : m.openai_model).IsSet()) return "";
  std::vector<std::string> names = ServerModels(ctx);
  if (names.size() != 1) return "";
  MutexLock lock(settings_mu_);
  model_ = model_explorer_ = model_agent_ = model_knowledge_db_ = names.front();
  Logf("No model set and the server has only {}: using it", names.front());
  return names.front();
}

}  // namespace mivo::coding

#include "ai/next_step.h"

#include <string>

namespace mivo::ai {

namespace {

bool Has(const Error& err, std::string_view part) {
  return err.Text().find(part) != std::string::npos;
}

}  // namespace

Error OpenAINextStep(const Error& err, const StreamResult& sent) {
  if (!err) return err;
  if (sent.connect_failed) {
    return Errorf("{} (no server answers there: start one, or set OPENAI_BASE_URL to its address)",
                  err);
  }
  // The variable's name is the one other OpenAI clients read, where it ends in "/v1"; here it
  // names the server's root and "/v1/" is added to it.
  if (sent.status == 404 && Has(err, "/v1/v1/")) {
    return Errorf("{} (OPENAI_BASE_URL is the server's root: leave \"/v1\" off its end)", err);
  }
  if (sent.status == 404 && Has(err, "model")) {
    return Errorf("{} (set OPENAI_MODEL to a model the server has; /model lists them)", err);
  }
  return err;
}

Error OllamaNextStep(const Error& err, std::string_view model) {
  if (!err) return err;
  if (Has(err, "ollama connection failed")) {
    return Errorf("{} (or set OLLAMA_HOST to the server's address)", err);
  }
  if (Has(err, "status 404") && Has(err, "not found")) {
    return Errorf("{} (run: ollama pull {}, or set OLLAMA_MODEL to a model the server has)", err,
                  model);
  }
  return err;
}

}  // namespace mivo::ai

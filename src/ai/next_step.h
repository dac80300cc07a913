// Errors that need the user to act say what to do: a model the server lacks names the command
// that fetches it and the variable that picks another, a server that does not answer names the
// variable that points Mivo at one. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "ai/openai_client.h"
#include "core/error.h"

namespace mivo::ai {

// `err` of a request to an OpenAI-compatible server, as `sent` ended, with the next step added
// where one helps; otherwise `err` itself.
Error OpenAINextStep(const Error& err, const StreamResult& sent);

// `err` of a request to Ollama for `model`, with the next step added where one helps.
Error OllamaNextStep(const Error& err, std::string_view model);

}  // namespace mivo::ai

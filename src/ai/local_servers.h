// Finding a model server on this machine when none is configured: the default address first,
// then where the usual local servers listen. A newcomer with a running server gets going with no
// settings; one with none hears how to point Mivo at one. Thread-safe; one short request per
// address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "settings/settings.h"

namespace mivo::ai {

struct LocalServer {
  std::string name;  // "llama.cpp or another OpenAI-compatible server", "Ollama", ...
  std::string url;   // root URL, without "/v1/"
  bool ollama = false;
};

// http://127.0.0.1:8080 (the default), Ollama :11434, LM Studio :1234, vLLM :8000.
const std::vector<LocalServer>& UsualLocalServers();

// Whether the settings name a server: a variable, a flag or the user's file.
bool ServerConfigured(const settings::Models& models);

// The first of `candidates` that answers its model listing (GET /api/tags for Ollama, /v1/models
// for the others) within `timeout`; none when none does.
std::optional<LocalServer> FindLocalServer(
    const CancelCtx& ctx, const std::vector<LocalServer>& candidates,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// `models` pointed at `server`.
void UseLocalServer(settings::Models& models, const LocalServer& server);

// What to tell the user when no server was configured: which one is used, or how to set one.
std::string LocalServerNotice(const std::optional<LocalServer>& found);

}  // namespace mivo::ai

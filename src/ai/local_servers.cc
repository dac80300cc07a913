/*
 * Probes a list of loopback addresses in order and points the settings at the first one that
 * answers. ServerConfigured tells whether the settings already name a server, FindLocalServer does
 * the search, and its result feeds both UseLocalServer and LocalServerNotice.
 */
#include "ai/local_servers.h"

#include "core/log.h"
#include "net/http_client.h"

namespace mivo::ai {

const std::vector<LocalServer>& UsualLocalServers() {
  // Order is priority, since the search stops at the first answer: with servers on both 8080 and
  // 11434, the one on 8080 wins.
  static const std::vector<LocalServer> servers = {
      {"the server at the default address", "http://127.0.0.1:8080", false},
      {"Ollama", "http://127.0.0.1:11434", true},
      {"LM Studio", "http://127.0.0.1:1234", false},
      {"vLLM", "http://127.0.0.1:8000", false},
  };
  return servers;
}

bool ServerConfigured(const settings::Models& models) {
  return models.ollama_host.IsSet() || models.openai_base_url.IsSet() ||
         models.default_server.IsSet() || !models.servers.empty();
}

std::optional<LocalServer> FindLocalServer(const CancelCtx& ctx,
                                           const std::vector<LocalServer>& candidates,
                                           std::chrono::milliseconds timeout) {
  for (const LocalServer& server : candidates) {
    net::HttpRequest request{.url = server.url + (server.ollama ? "/api/tags" : "/v1/models"),
                             .method = "GET"};
    // The timeout starts afresh for each address, so four silent candidates at 1500 ms can take
    // about 6 seconds in all.
    auto reply = net::HttpPost(ctx.WithTimeout(timeout), request);
    if (reply && reply->status == 200) {
      Logf("No model server configured: {} answers at {}", server.name, server.url);
      return server;
    }
    // This asks the caller's context, not the timed one: a probe that ran out of time moves on to
    // the next address, while a cancelled caller ends the search.
    if (Error err = ctx.Err()) return std::nullopt;
  }
  return std::nullopt;
}

void UseLocalServer(settings::Models& models, const LocalServer& server) {
  settings::Origin found{settings::Source::kDefault, "found running on this machine"};
  if (server.ollama) {
    models.ollama_host = {server.url, found};
  } else {
    models.openai_base_url = {server.url, found};
  }
}

std::string LocalServerNotice(const std::optional<LocalServer>& found) {
  if (found) {
    return "No model server configured: using " + found->name + " at " + found->url +
           " (set OLLAMA_HOST or OPENAI_BASE_URL to choose another)";
  }
  // The ports are spelled out by hand here and have to follow any change to UsualLocalServers.
  return "No model server configured and none answers on this machine (tried 127.0.0.1 ports "
         "8080, 11434, 1234, 8000): start one, or set OLLAMA_HOST=http://host:11434 for Ollama "
         "or OPENAI_BASE_URL=http://host:port for an OpenAI-compatible server";
}

}  // namespace mivo::ai

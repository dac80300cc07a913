/*
 * Asks the configured server which models it has and reduces either listing format to a list of
 * names. ListServerModels picks the address and hands the body of a 200 reply to ParseModelList;
 * failures on the way come back as errors.
 */
#include "ai/server_models.h"

#include <nlohmann/json.hpp>

#include "core/redact_url.h"
#include "core/strings.h"
#include "net/http_client.h"

namespace mivo::ai {

namespace {

constexpr const char* kDefaultOpenAIRoot = "http://127.0.0.1:8080";

}  // namespace

std::expected<std::vector<std::string>, Error> ParseModelList(const std::string& body) {
  // Without exceptions a parse error gives a discarded value, which is no object and so takes the
  // error below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::unexpected(Error::New("model list: not a JSON object"));
  std::vector<std::string> names;
  // The first key that holds a list decides: {"models": [], "data": [...]} gives an empty result,
  // not the names in "data".
  for (auto [list, key] : {std::pair{"models", "name"}, std::pair{"data", "id"}}) {
    auto it = j.find(list);
    if (it == j.end() || !it->is_array()) continue;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      auto name = entry.find(key);
      if (name != entry.end() && name->is_string() && !name->get<std::string>().empty()) {
        names.push_back(name->get<std::string>());
      }
    }
    return names;
  }
  return std::unexpected(Error::New("model list: no \"models\" or \"data\" list"));
}

std::expected<std::vector<std::string>, Error> ListServerModels(const CancelCtx& ctx,
                                                                const settings::Models& models) {
  net::HttpRequest request{.method = "GET"};
  // A non-blank Ollama host wins over the OpenAI settings, and the API key is then not sent.
  std::string host(TrimSpace(*models.ollama_host));
  if (!host.empty()) {
    request.url = host + "/api/tags";
  } else {
    std::string root(TrimSpace(*models.openai_base_url));
    if (root.empty()) root = kDefaultOpenAIRoot;
    request.url = root + "/v1/models";
    if (!models.openai_api_key->empty()) {
      request.headers.push_back("authorization: Bearer " + *models.openai_api_key);
    }
  }
  auto reply = net::HttpPost(ctx, request);
  if (!reply) return std::unexpected(reply.error().err);
  if (reply->status != 200) {
    return std::unexpected(Errorf("GET \"{}\": {}", RedactURL(request.url), reply->status_line));
  }
  return ParseModelList(reply->body);
}

}  // namespace mivo::ai

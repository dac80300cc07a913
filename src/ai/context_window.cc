/*
 * Asks the model's server for its context size over HTTP, then turns the answer into a token
 * budget in the settings. The backend choice decides the probe: one request to Ollama, or up to
 * three endpoints tried in turn until one gives a positive number. A failed request, a status
 * other than 200 and a malformed reply all count as no answer, so the next source gets its turn.
 * The learned window carries a description of its source, which ends up in the log line and in the
 * origin of the settings it fills.
 */
#include "ai/context_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "ai/get_backend.h"
#include "core/json_text.h"
#include "core/strings.h"
#include "net/http_client.h"

namespace mivo::ai {

namespace {

using nlohmann::json;

std::optional<json> Fetch(const CancelCtx& ctx, const std::string& url, const std::string& method,
                          const std::string& body, const std::string& api_key) {
  net::HttpRequest request{url, {"Content-Type: application/json"}, body, method};
  if (!api_key.empty()) request.headers.push_back("authorization: Bearer " + api_key);
  auto reply = net::HttpPost(ctx, request);
  if (!reply || reply->status != 200) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value. Arrays and scalars are refused
  // too, since the callers look up keys.
  json j = json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A number written as a string or a float counts as absent, as do zero and negative values, so
// callers can go on to their next key.
std::optional<int64_t> PositiveAt(const json& j, const std::string& key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  int64_t v = it->get<int64_t>();
  return v > 0 ? std::optional(v) : std::nullopt;
}

// "num_ctx 8192" among the lines of an Ollama model's parameters.
std::optional<int64_t> ParameterNumCtx(const json& show) {
  auto it = show.find("parameters");
  if (it == show.end() || !it->is_string()) return std::nullopt;
  std::string_view rest = it->get_ref<const std::string&>();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // The last line has no newline: `nl + 1` would then wrap to 0 and the loop would never end,
    // hence the separate case.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("num_ctx")) continue;
    int64_t v = 0;
    // 7 is the length of "num_ctx". The padding must go because from_chars does not skip leading
    // spaces; a line whose rest is no positive number is passed over.
    std::string_view digits = TrimSpace(line.substr(7));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && v > 0) return v;
  }
  return std::nullopt;
}

std::optional<ContextWindow> FromOllama(const CancelCtx& ctx, const settings::Models& models,
                                        const std::string& model) {
  std::string host(TrimSpace(*models.ollama_host));
  while (host.ends_with('/')) host.pop_back();
  auto show = Fetch(ctx, host + "/api/show", "POST", ToJSON(json{{"model", model}}), "");
  std::optional<int64_t> length;
  std::string length_key;
  if (show) {
    if (auto info = show->find("model_info"); info != show->end() && info->is_object()) {
      for (const auto& [key, value] : info->items()) {
        // The key starts with the model's architecture, as in "llama.context_length", so only its
        // ending is compared. If several keys match, the last one visited stands.
        if (key.ends_with(".context_length") && value.is_number_integer() &&
            value.get<int64_t>() > 0) {
          length = value.get<int64_t>();
          length_key = key;
        }
      }
    }
  }
  ContextWindow w;
  // The order is the precedence: the user's setting, the model's own parameter, then the model's
  // length under the cap. A length of 131072 gives 32768, one of 8192 stays 8192. `num_ctx` stays
  // empty in the user's case, so ApplyContextWindow has none to write. The user's setting works
  // even when the request failed.
  if (std::optional<int64_t> user = models.NumCtx(model)) {
    w.tokens = *user;
    w.source = "the num_ctx setting";
  } else if (std::optional<int64_t> param = show ? ParameterNumCtx(*show) : std::nullopt) {
    w.tokens = *param;
    w.num_ctx = *param;
    w.source = "Ollama /api/show parameters num_ctx";
  } else if (length) {
    w.tokens = std::min(*length, kOllamaNumCtxCap);
    w.num_ctx = w.tokens;
    w.source = fmt::format("Ollama /api/show model_info {} ({}), at most {}", length_key, *length,
                           kOllamaNumCtxCap);
  } else {
    return std::nullopt;
  }
  // A window larger than the model's length is no use to the budget: a setting of 65536 on a model
  // of 8192 gives 8192 tokens. Only `tokens` is lowered here.
  if (length && w.tokens > *length) w.tokens = *length;
  return w;
}

// The entry of `model` in a model list ("data": [{"id": ...}]), else its only entry.
const json* ModelEntry(const json& list, const std::string& model) {
  auto data = list.find("data");
  if (data == list.end() || !data->is_array() || data->empty()) return nullptr;
  for (const auto& entry : *data) {
    if (entry.is_object() && entry.value("id", "") == model) return &entry;
  }
  // A server with a single model may list it under another name, so a lone entry is taken as the
  // one meant; with several, no match means no answer. The pointer leads into `list`, which must
  // outlive it.
  return data->size() == 1 && (*data)[0].is_object() ? &(*data)[0] : nullptr;
}

std::optional<ContextWindow> FromOpenAICompatible(const CancelCtx& ctx,
                                                  const settings::Models& models,
                                                  const std::string& model) {
  std::string root(TrimSpace(*models.openai_base_url));
  if (root.empty()) root = "http://127.0.0.1:8080";
  while (root.ends_with('/')) root.pop_back();
  if (root.ends_with("/v1")) root.resize(root.size() - 3);
  const std::string& key = *models.openai_api_key;
  if (auto list = Fetch(ctx, root + "/v1/models", "GET", "", key)) {
    if (const json* entry = ModelEntry(*list, model)) {
      if (auto n = PositiveAt(*entry, "max_model_len")) {
        return ContextWindow{*n, "/v1/models max_model_len (vLLM)", std::nullopt};
      }
      if (auto n = PositiveAt(*entry, "context_length")) {
        return ContextWindow{*n, "/v1/models context_length", std::nullopt};
      }
    }
  }
  if (auto props = Fetch(ctx, root + "/props", "GET", "", key)) {
    std::optional<int64_t> n;
    if (auto gen = props->find("default_generation_settings");
        gen != props->end() && gen->is_object()) {
      n = PositiveAt(*gen, "n_ctx");
    }
    // The nested figure is preferred; the top-level one is read only when that is missing or not
    // positive.
    if (!n) n = PositiveAt(*props, "n_ctx");
    if (n) return ContextWindow{*n, "llama.cpp /props n_ctx", std::nullopt};
  }
  if (auto list = Fetch(ctx, root + "/api/v0/models", "GET", "", key)) {
    if (const json* entry = ModelEntry(*list, model)) {
      // The length the model was loaded with comes first, as the maximum may be more than the
      // running instance accepts.
      if (auto n = PositiveAt(*entry, "loaded_context_length")) {
        return ContextWindow{*n, "LM Studio /api/v0/models loaded_context_length", std::nullopt};
      }
      if (auto n = PositiveAt(*entry, "max_context_length")) {
        return ContextWindow{*n, "LM Studio /api/v0/models max_context_length", std::nullopt};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContextWindow> LearnContextWindow(const CancelCtx& ctx,
                                                const settings::Models& models,
                                                const std::string& model) {
  // GetBackend uses the same choice, so the server and model asked about are the ones that will
  // answer. A blank model ends here, before any request.
  BackendChoice choice = ChooseBackend(models, model);
  if (TrimSpace(choice.model).empty()) return std::nullopt;
  if (choice.kind == "ollama") return FromOllama(ctx, models, choice.model);
  return FromOpenAICompatible(ctx, models, choice.model);
}

// The reserve is an eighth of the window, held between 256 and 8192: 32768 leaves 28672, and
// 131072 leaves 122880. Below 512 the fixed minimum would take more than half, so half the window
// is the floor: 400 gives 200, not 144.
int64_t BudgetForWindow(int64_t window) {
  int64_t reserve = std::clamp<int64_t>(window / 8, 256, 8192);
  return std::max<int64_t>(window - reserve, window / 2);
}

std::string ApplyContextWindow(settings::Settings& s, const ContextWindow& window) {
  std::string line = fmt::format("context window: {} tokens from {}", window.tokens, window.source);
  if (s.agent.max_context_tokens.IsSet()) {
    line += fmt::format("; the budget set by the user ({}) stays", *s.agent.max_context_tokens);
  } else {
    s.agent.max_context_tokens.value = BudgetForWindow(window.tokens);
    s.agent.max_context_tokens.origin.where = window.source;
    line += fmt::format("; compaction budget {} tokens", *s.agent.max_context_tokens);
  }
  // `num_ctx` is filled only from Ollama's parameters or model length, so for other servers this
  // step does nothing.
  if (window.num_ctx && !s.models.ollama_num_ctx.IsSet()) {
    s.models.ollama_num_ctx.value = window.num_ctx;
    s.models.ollama_num_ctx.origin.where = window.source;
    line += fmt::format("; num_ctx {} for every request", *window.num_ctx);
  }
  return line;
}

}  // namespace mivo::ai

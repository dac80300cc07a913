/*
 * Fetches embedding vectors for a batch of texts in a single POST. Embed sends the request, turns
 * transport and status failures into errors, and hands a 200 body to DecodeEmbedResponse, which
 * checks types while it fills the response. The decoder tolerates missing fields, so Embed itself
 * compares the number of vectors with the number of inputs before returning. Unlike the chat
 * client, it reads the reply whole and posts without the retrying helper.
 */
#include "ollama/embed.h"

#include "core/json_text.h"
#include "core/strings.h"
#include "net/http_client.h"
#include "core/utf8.h"

namespace mivo::ollama {

namespace {

// Reads the reply into `out`; a text describing the first problem otherwise.
std::optional<std::string> DecodeEmbedResponse(const std::string& body, EmbedResponse& out) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line tests.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return "invalid JSON";
  if (!j.is_object()) return "reply is not an object";
  // An absent or null counter keeps its default and counts as success; nullopt means "no problem",
  // not "no value". A number such as 1.5 is refused rather than truncated.
  auto get_int = [&](const char* key, int64_t& v) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) return fmt::format("field \"{}\" is not an integer", key);
    v = it->get<int64_t>();
    return std::nullopt;
  };
  // A model name of another type is passed over, whereas a counter of the wrong type fails the
  // decoding.
  if (auto it = j.find("model"); it != j.end() && it->is_string()) out.Model = *it;
  if (auto e = get_int("total_duration", out.TotalDuration)) return e;
  if (auto e = get_int("load_duration", out.LoadDuration)) return e;
  if (auto e = get_int("prompt_eval_count", out.PromptEvalCount)) return e;
  auto embs = j.find("embeddings");
  // Not an error at this level: the list stays empty and the count check in Embed catches it, for
  // three inputs as "expected 3 embeddings, got 0".
  if (embs == j.end() || embs->is_null()) return std::nullopt;
  if (!embs->is_array()) return "field \"embeddings\" is not an array";
  for (const auto& vec : *embs) {
    if (!vec.is_array()) return "an embedding is not an array";
    // The reference into `out` stays valid because nothing else is appended to Embeddings until
    // this vector is filled.
    std::vector<double>& v = out.Embeddings.emplace_back();
    v.reserve(vec.size());
    for (const auto& x : vec) {
      // Integers count as numbers too, so [1, 0.5] is read as 1.0 and 0.5.
      if (!x.is_number()) return "an embedding holds a value that is not a number";
      v.push_back(x.get<double>());
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<EmbedResponse, Error> Embed(const CancelCtx& ctx, const std::string& baseURL,
                                          const std::string& model,
                                          const std::vector<std::string>& inputs) {
  if (inputs.empty()) return std::unexpected(Error::New("ollama embed: empty input"));
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  EmbedRequest request{model, inputs};
  net::HttpRequest http{base + "/api/embed",
                        {"Content-Type: application/json"},
                        ToJSON(nlohmann::ordered_json(request))};

  auto reply = net::HttpPost(ctx, http);
  if (!reply) {
    const net::HttpError& e = reply.error();
    switch (e.kind) {
      case net::HttpError::Kind::kCanceled:
        // Returned without added text, so the caller gets the cancellation error itself.
        return std::unexpected(e.err);
      case net::HttpError::Kind::kSend:
        return std::unexpected(Errorf(
            "ollama embed connection failed: {} (is Ollama running? try: ollama serve)", e.err));
      case net::HttpError::Kind::kRead:
        return std::unexpected(Errorf("decode response: {}", e.err));
    }
  }
  if (reply->status != 200) {
    std::string body = SanitizeUtf8(TrimSpace(reply->body));
    if (body.empty())
      return std::unexpected(Errorf("ollama embed API: status {}", reply->status_line));
    return std::unexpected(Errorf("ollama embed API: status {}: {}", reply->status_line, body));
  }
  EmbedResponse response;
  // On failure `response` may be half filled; it is dropped here and never reaches the caller.
  if (auto problem = DecodeEmbedResponse(reply->body, response)) {
    return std::unexpected(Errorf("decode response: {}", Error::New(*problem)));
  }
  // Callers match vectors to inputs by position, so a short or long list would pair texts with the
  // wrong vectors.
  if (response.Embeddings.size() != inputs.size()) {
    return std::unexpected(Errorf("ollama embed: expected {} embeddings, got {}", inputs.size(),
                                  response.Embeddings.size()));
  }
  return response;
}

}  // namespace mivo::ollama

/*
 * Turns a list of texts into embedding vectors with one POST to "embeddings". Embed sends all
 * texts in a single body, checks the reply entry by entry, and sorts the entries by their index so
 * that the vectors line up with the texts. A malformed entry fails the whole call; no partial
 * result is returned.
 */
#include "ai/openai_embeddings.h"

#include <algorithm>

#include "core/json_text.h"

namespace mivo::ai {

namespace {

using nlohmann::json;

// The index stays 0 when the server sends none or one that is not an integer.
struct Entry {
  int64_t index = 0;
  std::vector<double> embedding;
};

Error DecodeError(std::string_view what) {
  return Errorf("openai embed: decode response: {}", what);
}

}  // namespace

OpenAIEmbeddings::OpenAIEmbeddings(std::string baseURL, std::string model,
                                   OpenAICredentials credentials)
    : client_(std::move(baseURL), /*session_header=*/false, std::move(credentials)),
      model_(std::move(model)) {}

std::shared_ptr<Embeddings> NewOpenAIEmbeddings(std::string baseURL, std::string model,
                                                OpenAICredentials credentials) {
  return std::make_shared<OpenAIEmbeddings>(std::move(baseURL), std::move(model),
                                            std::move(credentials));
}

std::expected<EmbedResult, Error> OpenAIEmbeddings::Embed(const CancelCtx& ctx,
                                                          const std::vector<std::string>& texts) {
  // Refused before a request is made.
  if (texts.empty()) return std::unexpected(Error::New("ai embed: empty texts"));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["input"] = texts;
  body["model"] = model_;
  auto reply = client_.Post(ctx, "embeddings", ToJSON(body));
  if (!reply) return std::unexpected(reply.error());

  if (!reply->is_object()) return std::unexpected(DecodeError("reply is not an object"));
  std::vector<Entry> entries;
  // A missing or null "data" is not reported here; it leaves no entries, and the size check below
  // fails.
  if (auto data = reply->find("data"); data != reply->end() && !data->is_null()) {
    if (!data->is_array()) return std::unexpected(DecodeError("\"data\" is not an array"));
    for (const auto& d : *data) {
      if (!d.is_object()) return std::unexpected(DecodeError("an entry is not an object"));
      Entry& e = entries.emplace_back();
      if (auto i = d.find("index"); i != d.end() && i->is_number_integer()) e.index = *i;
      auto emb = d.find("embedding");
      if (emb == d.end() || !emb->is_array()) {
        return std::unexpected(DecodeError("an entry has no embedding list"));
      }
      e.embedding.reserve(emb->size());
      for (const auto& x : *emb) {
        if (!x.is_number()) return std::unexpected(DecodeError("an embedding holds a non-number"));
        e.embedding.push_back(x.get<double>());
      }
    }
  }
  // Callers can rely on one vector for each text.
  if (entries.size() != texts.size()) {
    return std::unexpected(Error::New("openai embed: response size mismatch"));
  }
  // Entries that arrive with indexes 2, 0, 1 are put in the order 0, 1, 2. The sort must be
  // stable: when a server sends no indexes they are all 0, and the order of the reply is kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.index < b.index; });
  EmbedResult result;
  for (auto& e : entries) result.vectors.push_back(std::move(e.embedding));
  if (auto usage = reply->find("usage"); usage != reply->end() && usage->is_object()) {
    // Usage is optional: a count that is missing or not an integer reads as 0 and does not fail
    // the call.
    auto get = [&](const char* k) -> int64_t {
      auto it = usage->find(k);
      return it != usage->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    result.stats.PromptTokens = get("prompt_tokens");
    result.stats.TotalTokens = get("total_tokens");
  }
  return result;
}

}  // namespace mivo::ai

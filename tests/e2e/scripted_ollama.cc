/*
 * Answers chat and embedding requests over HTTP from prepared data. The chat handler takes one
 * reply from the script, runs its hook, then returns either an error or a stream of JSON lines
 * built from the text, the tool calls and the token counts. Embeddings are computed from the words
 * of the input and use no script. The chat requests the server recorded can be read back as parsed
 * JSON.
 */
#include "scripted_ollama.h"

namespace mivo::e2e {

namespace {

std::string Line(const nlohmann::json& j) { return j.dump() + "\n"; }

nlohmann::json Chunk(nlohmann::json message, bool done) {
  return {{"model", "scripted"},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"message", message},
          {"done", done}};
}

// A vector from the words of a text, so that texts sharing words are near each other.
std::vector<double> WordVector(const std::string& text) {
  // The small base value keeps a text without words from giving a zero vector, which has no
  // direction to compare.
  std::vector<double> v(16, 0.01);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \n\t.,", start);
    if (end == std::string::npos) end = text.size();
    // Separators in a row give an empty range, which is skipped: "red, red" counts the word twice
    // and leaves its slot at 2.01.
    if (end > start) v[std::hash<std::string>()(text.substr(start, end - start)) % v.size()] += 1;
    start = end + 1;
  }
  return v;
}

}  // namespace

ScriptedOllama::ScriptedOllama(int port)
    : server_(std::make_unique<mivo::testing::FakeHttpServer>(port)) {
  // The handler reaches script_ and abandoned_ through this. server_ is declared after both, so it
  // is destroyed before them.
  server_->OnPost("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
    // A request the program sent just before it was stopped can reach the server after the test
    // abandoned the script; it is no fault of the program.
    std::optional<ScriptedReply> next = abandoned_ ? script_.TryNext() : script_.Next();
    ScriptedReply reply =
        std::move(next).value_or(ScriptedReply{.content = "(the script has no more replies)"});
    // Runs before the response is filled in, so a test can act while the request is still pending.
    if (reply.during) reply.during();
    if (reply.err) {
      res.status = 500;
      res.set_content(nlohmann::json({{"error", reply.err.Text()}}).dump(), "application/json");
      return;
    }
    std::vector<std::string> pieces;
    // Stream the content a few characters at a time, as a model does.
    for (size_t i = 0; i < reply.content.size(); i += 4) {
      // substr clips the last piece: ten bytes go out as 4, 4 and 2.
      pieces.push_back(
          Line(Chunk({{"role", "assistant"}, {"content", reply.content.substr(i, 4)}}, false)));
    }
    if (!reply.calls.empty()) {
      nlohmann::json calls = nlohmann::json::array();
      for (const ToolCall& call : reply.calls) {
        calls.push_back(
            {{"function", {{"name", call.Function.Name}, {"arguments", call.Function.Arguments}}}});
      }
      pieces.push_back(
          Line(Chunk({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, false)));
    }
    // Sent even for an empty reply, so the stream has at least this closing line.
    nlohmann::json done = Chunk({{"role", "assistant"}, {"content", ""}}, true);
    done["done_reason"] = "stop";
    done["prompt_eval_count"] = reply.prompt_tokens;
    done["eval_count"] = reply.completion_tokens;
    done["total_duration"] = 1000000;
    pieces.push_back(Line(done));
    mivo::testing::FakeHttpServer::Stream(res, "application/x-ndjson", pieces, reply.pause);
  });
  server_->OnPost("/api/embed", [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    nlohmann::json vectors = nlohmann::json::array();
    const nlohmann::json& input = body["input"];
    if (input.is_array()) {
      for (const auto& t : input) vectors.push_back(WordVector(t.get<std::string>()));
    } else if (input.is_string()) {
      vectors.push_back(WordVector(input.get<std::string>()));
    }
    res.set_content(nlohmann::json({{"model", "scripted"}, {"embeddings", vectors}}).dump(),
                    "application/json");
  });
}

std::vector<nlohmann::json> ScriptedOllama::ChatRequests() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : server_->Requests()) {
    // With exceptions off, a body that is not JSON becomes a discarded value and keeps its place
    // in the list.
    if (r.path == "/api/chat") out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  }
  return out;
}

}  // namespace mivo::e2e

// Replies of each backend's server built from the text fragments a model streamed, in the wire
// form that server sends: Ollama's lines, Chat Completions chunks (a usage chunk without choices
// and [DONE]), Responses events (item added, text deltas, response.completed with the whole
// text). Used to replay what a model wrote through every backend.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"

namespace mivo::ai {

struct StreamedPiece {
  std::string type;  // "content" or "reasoning"
  std::string text;
};

inline std::string OllamaReply(const std::vector<StreamedPiece>& pieces) {
  std::string out;
  for (const StreamedPiece& p : pieces) {
    nlohmann::json message = {{"role", "assistant"}, {"content", ""}};
    message[p.type == "content" ? "content" : "thinking"] = p.text;
    out += nlohmann::json{{"model", "qwen3:8b"},
                          {"created_at", "2025-06-02T09:14:05.001873Z"},
                          {"message", message},
                          {"done", false}}
               .dump() +
           "\n";
  }
  out +=
      R"({"model":"qwen3:8b","created_at":"2025-06-02T09:14:06.1Z","message":{"role":"assistant","content":""},"done_reason":"stop","done":true,"total_duration":812345678,"load_duration":2345678,"prompt_eval_count":130,"prompt_eval_duration":145678901,"eval_count":50,"eval_duration":98765432})"
      "\n";
  return out;
}

// `reasoning_key`: where the server puts reasoning deltas ("reasoning_content" for vLLM and
// llama.cpp, "reasoning" for OpenRouter and newer vLLM).
inline std::string ChatReply(const std::vector<StreamedPiece>& pieces,
                             const std::string& reasoning_key = "reasoning_content") {
  auto chunk = [](nlohmann::json delta, nlohmann::json finish) {
    return nlohmann::json{{"id", "chatcmpl-8b1f"},
                          {"object", "chat.completion.chunk"},
                          {"created", 1754031300},
                          {"model", "local"},
                          {"choices",
                           {{{"index", 0},
                             {"delta", std::move(delta)},
                             {"logprobs", nullptr},
                             {"finish_reason", std::move(finish)}}}}};
  };
  std::string out = SSE(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const StreamedPiece& p : pieces) {
    out += SSE(chunk({{p.type == "content" ? "content" : reasoning_key, p.text}}, nullptr));
  }
  out += SSE(chunk(nlohmann::json::object(), "stop"));
  out +=
      SSE({{"id", "chatcmpl-8b1f"},
           {"object", "chat.completion.chunk"},
           {"choices", nlohmann::json::array()},
           {"usage", {{"prompt_tokens", 130}, {"completion_tokens", 50}, {"total_tokens", 180}}}});
  return out + "data: [DONE]\n\n";
}

inline std::string ResponsesReply(const std::vector<StreamedPiece>& pieces) {
  std::string text;
  std::string out =
      SSE({{"type", "response.created"},
           {"response",
            {{"id", "resp_1"}, {"status", "in_progress"}, {"output", nlohmann::json::array()}}}},
          "response.created");
  out += SSE({{"type", "response.output_item.added"},
              {"output_index", 0},
              {"item",
               {{"id", "msg_1"},
                {"type", "message"},
                {"status", "in_progress"},
                {"content", nlohmann::json::array()},
                {"role", "assistant"}}}},
             "response.output_item.added");
  for (const StreamedPiece& p : pieces) {
    if (p.type != "content") continue;
    text += p.text;
    out += SSE({{"type", "response.output_text.delta"},
                {"item_id", "msg_1"},
                {"output_index", 0},
                {"content_index", 0},
                {"delta", p.text}},
               "response.output_text.delta");
  }
  nlohmann::json message = {
      {"id", "msg_1"},
      {"type", "message"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content",
       {{{"type", "output_text"}, {"annotations", nlohmann::json::array()}, {"text", text}}}}};
  out += SSE({{"type", "response.completed"},
              {"response",
               {{"id", "resp_1"},
                {"status", "completed"},
                {"output", {message}},
                {"usage", {{"input_tokens", 130}, {"output_tokens", 50}, {"total_tokens", 180}}}}}},
             "response.completed");
  return out;
}

// `text` in the pieces a tokenizer would stream: a few bytes each.
inline std::vector<StreamedPiece> Tokens(const std::string& text,
                                         const std::string& type = "content") {
  std::vector<StreamedPiece> out;
  for (size_t i = 0; i < text.size(); i += 5) out.push_back({type, text.substr(i, 5)});
  return out;
}

}  // namespace mivo::ai

// The context window as each kind of server tells it, replayed from their answers' shapes: Mivo
// once budgeted 160k tokens whatever the server had.
#include "ai/context_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using ::testing::HasSubstr;

void AnswerGet(FakeHttpServer& server, const std::string& path, const json& body) {
  server.OnGet(path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body.dump(), "application/json");
  });
}

settings::Models OpenAIAt(const FakeHttpServer& server, const std::string& model) {
  settings::Models m;
  m.openai_base_url.value = server.URL() + "/v1";
  m.openai_model.value = model;
  return m;
}

settings::Models OllamaAt(const FakeHttpServer& server, const std::string& model) {
  settings::Models m;
  m.ollama_host.value = server.URL();
  m.ollama_model.value = model;
  return m;
}

void ServeShow(FakeHttpServer& server, const json& show) {
  server.OnPost("/api/show", [show](const httplib::Request& req, httplib::Response& res) {
    if (json::parse(req.body).value("model", "") != "qwen3:8b") {
      res.status = 404;
      res.set_content(R"({"error":"model 'x' not found"})", "application/json");
      return;
    }
    res.set_content(show.dump(), "application/json");
  });
}

TEST(ContextWindowTest, OllamaModelLengthCappedAndOneNumCtxForTheRun) {
  FakeHttpServer server;
  ServeShow(server, {{"modelfile", "FROM qwen3"},
                     {"parameters", "temperature 0.6\nstop \"<|im_end|>\""},
                     {"model_info",
                      {{"general.architecture", "qwen3"},
                       {"qwen3.context_length", 40960},
                       {"qwen3.embedding_length", 4096}}}});
  auto w = LearnContextWindow(CancelCtx(), OllamaAt(server, "qwen3:8b"), "");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->tokens, kOllamaNumCtxCap);
  EXPECT_EQ(w->num_ctx, kOllamaNumCtxCap);
  EXPECT_THAT(w->source, HasSubstr("qwen3.context_length (40960)"));
}

TEST(ContextWindowTest, OllamaParametersNumCtxAndTheUsersSettingWin) {
  FakeHttpServer server;
  ServeShow(server, {{"parameters", "num_ctx                        8192\nstop \"x\""},
                     {"model_info", {{"llama.context_length", 131072}}}});
  auto w = LearnContextWindow(CancelCtx(), OllamaAt(server, "qwen3:8b"), "");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->tokens, 8192);
  EXPECT_EQ(w->num_ctx, 8192);

  settings::Models mine = OllamaAt(server, "qwen3:8b");
  mine.ollama_num_ctx = {16384, {settings::Source::kEnvironment, "OLLAMA_NUM_CTX"}};
  w = LearnContextWindow(CancelCtx(), mine, "");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->tokens, 16384);
  EXPECT_EQ(w->num_ctx, std::nullopt);  // what the user set is sent as it is
}

TEST(ContextWindowTest, OpenAICompatibleServersByTheirShapes) {
  struct Case {
    const char* name;
    std::string path;
    json body;
    int64_t want;
    const char* source;
  };
  const Case cases[] = {
      {"vLLM",
       "/v1/models",
       {{"object", "list"},
        {"data", json::array({{{"id", "Qwen/Qwen3-8B"},
                               {"object", "model"},
                               {"owned_by", "vllm"},
                               {"max_model_len", 32768}}})}},
       32768,
       "max_model_len"},
      {"OpenRouter-style gateway",
       "/v1/models",
       {{"data", json::array({{{"id", "other/model"}, {"context_length", 8000}},
                              {{"id", "Qwen/Qwen3-8B"}, {"context_length", 131072}}})}},
       131072,
       "context_length"},
      {"llama.cpp",
       "/props",
       {{"default_generation_settings", {{"n_ctx", 8192}, {"n_predict", -1}}},
        {"total_slots", 1},
        {"model_path", "/models/qwen3-8b.gguf"}},
       8192,
       "llama.cpp /props n_ctx"},
      {"LM Studio",
       "/api/v0/models",
       {{"object", "list"},
        {"data", json::array({{{"id", "Qwen/Qwen3-8B"},
                               {"type", "llm"},
                               {"state", "loaded"},
                               {"max_context_length", 40960},
                               {"loaded_context_length", 4096}}})}},
       4096,
       "loaded_context_length"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    AnswerGet(server, c.path, c.body);
    auto w = LearnContextWindow(CancelCtx(), OpenAIAt(server, "Qwen/Qwen3-8B"), "");
    ASSERT_TRUE(w.has_value()) << c.name;
    EXPECT_EQ(w->tokens, c.want) << c.name;
    EXPECT_THAT(w->source, HasSubstr(c.source)) << c.name;
    EXPECT_EQ(w->num_ctx, std::nullopt) << c.name;
  }
}

TEST(ContextWindowTest, AServerThatDoesNotSayLeavesTheBudget) {
  FakeHttpServer server;  // OpenAI's model list has no window
  AnswerGet(
      server, "/v1/models",
      {{"data", json::array({{{"id", "gpt-5"}, {"object", "model"}, {"owned_by", "openai"}}})}});
  EXPECT_FALSE(LearnContextWindow(CancelCtx(), OpenAIAt(server, "gpt-5"), "").has_value());
  EXPECT_FALSE(LearnContextWindow(CancelCtx(), OpenAIAt(server, ""), "").has_value());
}

TEST(ContextWindowTest, TheBudgetIsTheWindowLessAReserveUnlessTheUserSetOne) {
  settings::Settings s;
  std::string line = ApplyContextWindow(s, {8192, "llama.cpp /props n_ctx", std::nullopt});
  EXPECT_EQ(*s.agent.max_context_tokens, BudgetForWindow(8192));
  EXPECT_LT(*s.agent.max_context_tokens, 8192);
  EXPECT_GT(*s.agent.max_context_tokens, 6000);
  EXPECT_THAT(line, HasSubstr("8192 tokens from llama.cpp /props n_ctx"));

  settings::Settings mine;
  mine.agent.max_context_tokens = {50000, {settings::Source::kEnvironment, "X"}};
  ApplyContextWindow(mine, {8192, "llama.cpp /props n_ctx", 4096});
  EXPECT_EQ(*mine.agent.max_context_tokens, 50000);
  EXPECT_EQ(*mine.models.ollama_num_ctx, 4096);
}

}  // namespace
}  // namespace mivo::ai

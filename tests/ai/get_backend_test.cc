#include "ai/get_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "ai/openai_embeddings.h"
#include "ai/reasoning_override.h"
#include "core/log.h"
#include "support/settings_from_env.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

using testing::ModelsFromEnv;

using Env = std::vector<std::pair<std::string, std::string>>;

// What a selection produced: kind, base URL and model.
struct Chosen {
  std::string kind, base, model;
  bool operator==(const Chosen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Chosen& c) {
  return os << c.kind << " " << c.base << " " << c.model;
}

Chosen Describe(const std::shared_ptr<Backend>& b) {
  if (auto* o = dynamic_cast<OllamaBackend*>(b.get())) return {"ollama", o->BaseURL(), o->Model()};
  if (auto* r = dynamic_cast<OpenAIBackend*>(b.get())) {
    return {"responses", r->Client().BaseURL(), r->Model()};
  }
  if (auto* c = dynamic_cast<OpenAIChatBackend*>(b.get())) {
    return {"chat", c->Client().BaseURL(), c->Model()};
  }
  return {"?", "", ""};
}

Chosen Describe(const std::shared_ptr<Embeddings>& e) {
  if (auto* o = dynamic_cast<OllamaEmbeddings*>(e.get()))
    return {"ollama", o->BaseURL(), o->Model()};
  if (auto* r = dynamic_cast<OpenAIEmbeddings*>(e.get())) {
    return {"openai", r->Client().BaseURL(), r->Model()};
  }
  return {"?", "", ""};
}

TEST(GetBackendTest, SelectsFromTheEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::string model_default;
    Chosen want;
  };
  const Case cases[] = {
      {"ollama with default model",
       {{"OLLAMA_HOST", "http://h:11434"}},
       "Qwen3-Coder-Next",
       {"ollama", "http://h:11434", "Qwen3-Coder-Next"}},
      {"OLLAMA_MODEL overrides",
       {{"OLLAMA_HOST", " http://h:1 "}, {"OLLAMA_MODEL", "llama"}},
       "Qwen3-Coder-Next",
       {"ollama", " http://h:1 ", "llama"}},
      {"blank OLLAMA_HOST is unset",
       {{"OLLAMA_HOST", "   "}},
       "m",
       {"responses", "http://127.0.0.1:8080/v1/", "m"}},
      {"OPENAI_MODEL overrides",
       {{"OPENAI_MODEL", "gpt"}, {"OPENAI_BASE_URL", " http://o:1 "}},
       "m",
       {"responses", "http://o:1/v1/", "gpt"}},
      {"trailing slash doubles",
       {{"OPENAI_BASE_URL", "http://o:1/"}},
       "m",
       {"responses", "http://o:1//v1/", "m"}},
      {"chat completions TRUE",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "  TRUE "}},
       "m",
       {"chat", "http://127.0.0.1:8080/v1/", "m"}},
      {"chat completions 1",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "1"}},
       "m",
       {"chat", "http://127.0.0.1:8080/v1/", "m"}},
      {"chat completions yes",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "yes"}},
       "m",
       {"chat", "http://127.0.0.1:8080/v1/", "m"}},
      {"on is not true",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "on"}},
       "m",
       {"responses", "http://127.0.0.1:8080/v1/", "m"}},
      {"2 is not true",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "2"}},
       "m",
       {"responses", "http://127.0.0.1:8080/v1/", "m"}},
      {"y is not true",
       {{"OPENAI_USE_CHAT_COMPLETIONS", "y"}},
       "m",
       {"responses", "http://127.0.0.1:8080/v1/", "m"}},
  };
  for (const auto& c : cases) {
    auto b = GetBackend(ModelsFromEnv(c.env), c.model_default);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().Text();
    EXPECT_EQ(Describe(*b), c.want) << c.name;
  }
}

TEST(GetBackendTest, NoModelConfigured) {
  struct Case {
    Env env;
    std::string model_default;
    std::string want;
  };
  const Case cases[] = {
      {{{"OLLAMA_HOST", "http://h"}},
       "",
       "ai: no model configured (set OLLAMA_MODEL or OPENAI_MODEL)"},
      {{{"OLLAMA_HOST", "http://h"}, {"OLLAMA_MODEL", "  "}},
       "Qwen3-Coder-Next",
       "ai: no model configured (set OLLAMA_MODEL or OPENAI_MODEL)"},
      {{}, " ", "ai: no model configured (set OPENAI_MODEL)"},
      {{{"OPENAI_MODEL", "\t"}}, "m", "ai: no model configured (set OPENAI_MODEL)"},
  };
  for (const auto& c : cases) {
    auto b = GetBackend(ModelsFromEnv(c.env), c.model_default);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.want);
  }
}

TEST(GetEmbeddingsTest, SelectsFromTheEnvironmentAlone) {
  struct Case {
    const char* name;
    Env env;
    std::optional<Chosen> want;  // none: the error of the branch
    std::string error;
  };
  const Case cases[] = {
      {"ollama embed model",
       {{"OLLAMA_HOST", " http://h:1 "}, {"OLLAMA_EMBED_MODEL", " nomic "}},
       Chosen{"ollama", "http://h:1", "nomic"},
       ""},
      {"ollama falls back to OLLAMA_MODEL",
       {{"OLLAMA_HOST", "http://h:1"}, {"OLLAMA_EMBED_MODEL", "  "}, {"OLLAMA_MODEL", "qwen"}},
       Chosen{"ollama", "http://h:1", "qwen"},
       ""},
      {"ollama without model",
       {{"OLLAMA_HOST", "http://h:1"}},
       std::nullopt,
       "ai: no embedding model configured (set OLLAMA_EMBED_MODEL or OLLAMA_MODEL)"},
      {"openai embedding model",
       {{"OPENAI_EMBEDDING_MODEL", "emb"},
        {"OPENAI_MODEL", "gpt"},
        {"OPENAI_USE_CHAT_COMPLETIONS", "1"}},
       Chosen{"openai", "http://127.0.0.1:8080/v1/", "emb"},
       ""},
      {"openai falls back to OPENAI_MODEL",
       {{"OPENAI_MODEL", " gpt "}, {"OPENAI_BASE_URL", "http://o"}},
       Chosen{"openai", "http://o/v1/", "gpt"},
       ""},
      {"openai without model",
       {},
       std::nullopt,
       "ai: no embedding model configured (set OPENAI_EMBEDDING_MODEL or OPENAI_MODEL)"},
  };
  for (const auto& c : cases) {
    auto e = GetEmbeddings(ModelsFromEnv(c.env));
    if (c.want) {
      ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().Text();
      EXPECT_EQ(Describe(*e), *c.want) << c.name;
    } else {
      ASSERT_FALSE(e.has_value()) << c.name;
      EXPECT_EQ(e.error().Text(), c.error) << c.name;
    }
  }
}

TEST(GetBackendTest, LogLinesShowTheRootURLButNoCredentials) {
  testing::TempDir dir;
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  {
    Env env = {{"OPENAI_API_KEY", "sk-very-secret"},
               {"OPENAI_BASE_URL", "https://user:hunter2@o.example"}};
    ASSERT_TRUE(GetBackend(ModelsFromEnv(env), "gpt").has_value());
    env.push_back({"OPENAI_USE_CHAT_COMPLETIONS", "yes"});
    ASSERT_TRUE(GetBackend(ModelsFromEnv(env), "gpt").has_value());
    env.push_back({"OLLAMA_HOST", "http://h:11434"});
    ASSERT_TRUE(GetBackend(ModelsFromEnv(env), "qwen").has_value());
    env.push_back({"OLLAMA_EMBED_MODEL", "nomic"});
    ASSERT_TRUE(GetEmbeddings(ModelsFromEnv(env)).has_value());
  }
  CloseLog();
  std::string log = dir.Read("mivo.log");
  EXPECT_THAT(log, ::testing::HasSubstr(
                       " Using OpenAI Responses API backend at https://user:xxxxx@o.example with "
                       "model gpt\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(" Using OpenAI Chat Completions backend at "
                                        "https://user:xxxxx@o.example with model gpt\n"));
  EXPECT_THAT(log,
              ::testing::HasSubstr(" Using Ollama backend at http://h:11434 with model qwen\n"));
  EXPECT_THAT(
      log, ::testing::HasSubstr(" Using Ollama embeddings at http://h:11434 with model nomic\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("sk-very-secret")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("hunter2")));
}

// The user's per-model options reach the backend: the context size on Ollama and, when given,
// whether the model is asked for reasoning, whatever the agent asks.
TEST(GetBackendTest, ModelOptionsApply) {
  settings::Models models = ModelsFromEnv(Env{{"OLLAMA_HOST", "http://h:1"}});
  models.options["qwen"].num_ctx.value = 32768;
  models.options["quiet"].reasoning.value = false;
  auto qwen = GetBackend(models, "qwen");
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(Describe(*qwen), (Chosen{"ollama", "http://h:1", "qwen"}));
  EXPECT_EQ(dynamic_cast<OllamaBackend&>(**qwen).NumCtx(), 32768);
  EXPECT_EQ(dynamic_cast<OllamaBackend&>(**GetBackend(models, "other")).NumCtx(), std::nullopt);
  auto quiet = GetBackend(models, "quiet");
  ASSERT_TRUE(quiet.has_value());
  auto* wrapped = dynamic_cast<ReasoningOverride*>(quiet->get());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(Describe(wrapped->Inner()), (Chosen{"ollama", "http://h:1", "quiet"}));
}

}  // namespace
}  // namespace mivo::ai

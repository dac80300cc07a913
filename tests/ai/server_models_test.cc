/*
 * Checks how a server's list of models is read and how it is fetched. The first test hands reply
 * bodies straight to ParseModelList and compares either the names, in order, or the exact error
 * text. The second goes through ListServerModels against a fake HTTP server that lists a model
 * only for a request carrying the right key, so address, header and status are covered together.
 */
#include "ai/server_models.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace mivo::ai {
namespace {

TEST(ServerModelsTest, ReadsBothListings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    // Empty means the body must parse; otherwise this is the exact error text and want is not
    // looked at.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"Ollama /api/tags",
       R"({"models":[{"name":"qwen3:8b"},{"name":"gpt-oss:20b"}]})",
       {"qwen3:8b", "gpt-oss:20b"},
       ""},
      {"llama.cpp /v1/models (with its own \"models\" beside)",
       R"({"models":[{"name":"m.gguf","model":"m.gguf"}],"object":"list",)"
       R"("data":[{"id":"m.gguf","object":"model"}]})",
       {"m.gguf"},
       ""},
      {"LM Studio /v1/models",
       R"({"data":[{"id":"qwen/qwen3-coder-30b","object":"model"}]})",
       {"qwen/qwen3-coder-30b"},
       ""},
      {"entries without a name are skipped",
       R"({"data":[{"object":"model"},{"id":"a"}]})",
       {"a"},
       ""},
      {"an error object",
       R"({"error":"unauthorized"})",
       {},
       "model list: no \"models\" or \"data\" list"},
      {"not JSON", "404 page not found", {}, "model list: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseModelList(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ServerModelsTest, AsksWithTheKeyAndNamesAFailedStatus) {
  testing::FakeHttpServer server;
  server.OnGet("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("authorization") != "Bearer sk-test") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"data":[{"id":"gpt-5"}]})", "application/json");
  });
  settings::Models models;
  models.openai_base_url = {server.URL(), {}};
  // No key is set yet, so the header check above fails and the reply is a 401.
  auto refused = ListServerModels(CancelCtx(), models);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "GET \"" + server.URL() + "/v1/models\": 401 Unauthorized");
  // Only the key changes between the two requests, so the second result is due to the header
  // alone.
  models.openai_api_key = {"sk-test", {}};
  auto listed = ListServerModels(CancelCtx(), models);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(*listed, std::vector<std::string>{"gpt-5"});
}

}  // namespace
}  // namespace mivo::ai

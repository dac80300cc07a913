// With no server configured, the first address that answers its model listing is used, in the
// order given; with none answering, the notice says how to point Mivo at a server.
#include "ai/local_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace mivo::ai {
namespace {

using ::testing::HasSubstr;

std::string NotRunning() {
  testing::FakeHttpServer gone;
  return gone.URL();
}

TEST(LocalServersTest, TheFirstThatAnswersIsUsed) {
  testing::FakeHttpServer ollama, lmstudio;
  ollama.OnGet("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  lmstudio.OnGet("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "application/json");
  });
  // An Ollama port that answers only its own API does not count as an OpenAI-compatible one.
  std::vector<LocalServer> candidates = {{"default", NotRunning(), false},
                                         {"not OpenAI", ollama.URL(), false},
                                         {"Ollama", ollama.URL(), true},
                                         {"LM Studio", lmstudio.URL(), false}};
  auto found = FindLocalServer(CancelCtx(), candidates);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "Ollama");

  settings::Models models;
  EXPECT_FALSE(ServerConfigured(models));
  UseLocalServer(models, *found);
  EXPECT_EQ(*models.ollama_host, ollama.URL());
  EXPECT_THAT(LocalServerNotice(found), HasSubstr("using Ollama at " + ollama.URL()));
}

TEST(LocalServersTest, NoneAnsweringSaysHowToSetOne) {
  EXPECT_FALSE(FindLocalServer(CancelCtx(), {{"a", NotRunning(), false}, {"b", NotRunning(), true}})
                   .has_value());
  std::string notice = LocalServerNotice(std::nullopt);
  EXPECT_THAT(notice, HasSubstr("OLLAMA_HOST"));
  EXPECT_THAT(notice, HasSubstr("OPENAI_BASE_URL"));
}

TEST(LocalServersTest, ASetVariableOrAServerOfTheUserFileIsAConfiguration) {
  settings::Models env;
  env.openai_base_url = {"http://x", {settings::Source::kEnvironment, "OPENAI_BASE_URL"}};
  EXPECT_TRUE(ServerConfigured(env));
  settings::Models file;
  file.servers["work"] = {};
  EXPECT_TRUE(ServerConfigured(file));
  EXPECT_EQ(UsualLocalServers().front().url, "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace mivo::ai

// "/model" offers the models the server has, as Ollama (GET /api/tags) and the OpenAI-compatible
// servers (GET /v1/models) list them; the fixed names only when the server lists none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coding/workflow.h"
#include "core/sentinels.h"
#include "support/fake_http_server.h"
#include "support/recording_output.h"

namespace mivo::coding {
namespace {

using mivo::testing::FakeHttpServer;
using mivo::testing::RecordingOutput;
using mivo::testing::Texts;
using ::testing::ElementsAre;

// Both rows describe the same two models in the same order, so one test body can expect identical
// text whichever format the server speaks.
struct ServerKind {
  const char* name;
  const char* path;
  std::string listing;  // of qwen3:8b and llama3.2:3b
  // Must agree with path: PointedAt uses it to choose which address setting to fill, and the fake
  // server has a handler for that one path.
  bool ollama;
};

// Tests pick rows by position, [0] for Ollama and [1] for vLLM, so a new kind belongs at the end.
// The names sit under "models" and "name" in the first format, and under "data" and "id" in the
// second.
std::vector<ServerKind> ServerKinds() {
  return {
      {"Ollama", "/api/tags",
       R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b","size":5225387923,)"
       R"("details":{"family":"qwen3"}},{"name":"llama3.2:3b","model":"llama3.2:3b"}]})",
       true},
      {"vLLM", "/v1/models",
       R"({"object":"list","data":[{"id":"qwen3:8b","object":"model","owned_by":"vllm"},)"
       R"({"id":"llama3.2:3b","object":"model","owned_by":"vllm"}]})",
       false},
  };
}

// Fills just one of the two address settings and leaves the other at its default. The source is
// recorded as an environment variable, but the process environment itself is not touched.
std::shared_ptr<const settings::Settings> PointedAt(const ServerKind& kind,
                                                    const std::string& url) {
  settings::Settings s;
  if (kind.ollama) {
    s.models.ollama_host = {url, {settings::Source::kEnvironment, "OLLAMA_HOST"}};
  } else {
    s.models.openai_base_url = {url, {settings::Source::kEnvironment, "OPENAI_BASE_URL"}};
  }
  return std::make_shared<const settings::Settings>(s);
}

class ServerModelsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx = NewContext(CancelCtx(), "/p");
  RecordingOutput out;
};

TEST_F(ServerModelsTest, ListsMarksSwitchesRefusesAndCompletesTheServersModels) {
  // Server, workflow and output are built anew for each kind, so the model chosen in the first
  // pass cannot carry over into the second.
  for (const ServerKind& kind : ServerKinds()) {
    SCOPED_TRACE(kind.name);
    FakeHttpServer server;
    server.OnGet(kind.path, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(kind.listing, "application/json");
    });
    MivoAgentWorkflow wf(PointedAt(kind, server.URL()));
    wf.SetModel("qwen3:8b");
    // Hides the fixture's out on purpose of the exact match below: with a shared recorder, the
    // second pass would also see the list from the first.
    RecordingOutput out;

    // The list arrives as an output event, so the returned value is only checked for being a
    // success.
    auto listed = wf.Command(ctx, "/model", out);
    ASSERT_TRUE(listed.has_value());
    EXPECT_THAT(Texts(out.Events(KindAssistantOutput)),
                ElementsAre("Available models: qwen3:8b (current), llama3.2:3b\n\n"));

    auto set = wf.Command(ctx, "/model llama3.2:3b", out);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, "Model set to llama3.2:3b\n");
    EXPECT_EQ(wf.Model(), "llama3.2:3b");

    // An unknown name is answered with a text, not an error, and the "(current)" mark shows that
    // the switch made just before still holds.
    auto refused = wf.Command(ctx, "/model opus", out);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "Model not found. Available models: qwen3:8b, llama3.2:3b (current)\n");
    EXPECT_EQ(wf.Model(), "llama3.2:3b");

    EXPECT_EQ(wf.AutoComplete(ctx, "/model ll", ""), "/model llama3.2:3b");
    // Candidates come in alphabetical order, although the server lists qwen3:8b first.
    EXPECT_THAT(wf.CompletionCandidates(ctx, "/model "),
                ElementsAre("/model llama3.2:3b", "/model qwen3:8b"));
  }
}

TEST_F(ServerModelsTest, AServerThatListsNothingLeavesTheFixedNames) {
  FakeHttpServer server;
  server.OnGet("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[]})", "application/json");
  });
  MivoAgentWorkflow wf(PointedAt(ServerKinds()[1], server.URL()));
  // The same "opus" is refused in the test above, where the server lists models; an empty list
  // brings the fixed names back.
  auto set = wf.Command(ctx, "/model opus", out);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, "Model set to opus\n");
  EXPECT_EQ(wf.ServerModels(CancelCtx()), std::vector<std::string>{});
}

TEST_F(ServerModelsTest, TheOnlyModelOfTheServerIsUsedWhenNoneIsSet) {
  FakeHttpServer server;
  server.OnGet("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"qwen2.5-coder:7b"}]})", "application/json");
  });
  MivoAgentWorkflow wf(PointedAt(ServerKinds()[0], server.URL()));
  // The adopted name is returned and also becomes the model of each role checked below.
  EXPECT_EQ(wf.AdoptOnlyServerModel(CancelCtx()), "qwen2.5-coder:7b");
  EXPECT_EQ(wf.Model(), "qwen2.5-coder:7b");
  EXPECT_EQ(wf.ModelExplorer(), "qwen2.5-coder:7b");
  EXPECT_EQ(wf.ModelAgent(), "qwen2.5-coder:7b");
  EXPECT_EQ(wf.ModelKnowledgeDB(), "qwen2.5-coder:7b");

  // A model named by a setting stays, whatever the server has.
  settings::Settings named = *PointedAt(ServerKinds()[0], server.URL());
  named.models.ollama_model = {"mine", {settings::Source::kEnvironment, "OLLAMA_MODEL"}};
  MivoAgentWorkflow set(std::make_shared<const settings::Settings>(named));
  // An empty string means nothing was adopted, even though this server has exactly one model.
  // Model() keeps the default rather than "mine": the setting blocks adoption without changing
  // what Model() reports.
  EXPECT_EQ(set.AdoptOnlyServerModel(CancelCtx()), "");
  EXPECT_EQ(set.Model(), settings::kDefaultModel);
}

TEST_F(ServerModelsTest, TwoModelsOnTheServerChangeNothing) {
  FakeHttpServer server;
  server.OnGet("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ServerKinds()[0].listing, "application/json");
  });
  MivoAgentWorkflow wf(PointedAt(ServerKinds()[0], server.URL()));
  // With two models there is no single choice, so nothing is adopted.
  EXPECT_EQ(wf.AdoptOnlyServerModel(CancelCtx()), "");
  EXPECT_EQ(wf.Model(), settings::kDefaultModel);
}

}  // namespace
}  // namespace mivo::coding

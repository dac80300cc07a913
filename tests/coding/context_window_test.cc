// The compaction budget follows the window of the model in use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/workflow.h"
#include "support/fake_http_server.h"

namespace mivo::coding {
namespace {

using nlohmann::json;

// An Ollama server whose models have these windows.
void ServeWindows(testing::FakeHttpServer& server, const std::map<std::string, int>& windows) {
  server.OnPost("/api/show", [windows](const httplib::Request& req, httplib::Response& res) {
    auto it = windows.find(json::parse(req.body).value("model", ""));
    if (it == windows.end()) {
      res.status = 404;
      return;
    }
    json show = {{"model_info", {{"general.architecture", "q"}, {"q.context_length", it->second}}}};
    res.set_content(show.dump(), "application/json");
  });
}

// Regression: the window learned for the first model stayed the budget after /model switched to a
// model with a smaller one.
TEST(ContextWindowTest, RegressionASwitchedModelKeptTheFirstModelsWindow) {
  testing::FakeHttpServer server;
  ServeWindows(server, {{"big", 16384}, {"small", 4096}});
  auto settings = std::make_shared<settings::Settings>();
  settings->models.ollama_host.value = server.URL();
  settings->models.default_model.value = "big";
  MivoAgentWorkflow wf(settings);
  wf.LearnContextWindow(CancelCtx());
  const int64_t big = wf.ContextBudget();
  ASSERT_GT(big, 0);
  ASSERT_LT(big, 16384);
  EXPECT_EQ(wf.ContextWindow(), big) << "the status line counts against the learned budget";
  wf.SetModel("small");
  wf.LearnContextWindow(CancelCtx());
  EXPECT_LT(wf.ContextBudget(), 4096);
  wf.SetModel("small");  // the same model again asks nothing new
  EXPECT_LT(wf.ContextBudget(), 4096);
}

}  // namespace
}  // namespace mivo::coding

// What makes every common server work without settings: a server without the Responses API is
// spoken to in Chat Completions, and errors that need the user to act say what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"
#include "core/log.h"
#include "support/quick_retries.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Sets up servers that lack something, then checks where the requests go and what the error text
// tells the user. A 404 or 405 from the Responses path moves the call to Chat Completions, and a
// second run with a new backend object goes there directly. A 404 about a missing model stays an
// error instead. The last two tests go through the backend kinds and look for the hint on how to
// set the address.
TEST(ServerFallbacksTest, WithoutTheResponsesAPIChatCompletionsServeTheRestOfTheRun) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // One body is a JSON error object, one is plain text and one is JSON without an "error" key, so
  // the fallback cannot depend on a single shape of body.
  const std::vector<Case> cases = {
      {"llama.cpp before the Responses API", 404,
       R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"},
      {"Ollama before the Responses API", 404, "404 page not found"},
      {"a gateway that allows only other methods", 405, R"({"detail":"Method Not Allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
    testing::FakeHttpServer server;
    ServeReplies(server, "/v1/responses", {{c.status, c.body}}, Cuts()[0], "text/event-stream");
    ServeReplies(server, "/v1/chat/completions", {{200, Fixture("chat_openai_answer_turn.sse")}},
                 Cuts()[1], "text/event-stream");
    for (int run = 0; run < 2; ++run) {
      DeltaRecorder rec;
      auto r = NewOpenAIBackend(server.URL() + "/v1/", std::string("local, ") + c.name)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->message.Content, "It prints hello.");
      for (const Delta& d : rec.deltas) EXPECT_NE(d.type, "error") << d.text;
    }
    CloseLog();
    std::vector<std::string> paths;
    for (const auto& req : server.Requests()) paths.push_back(req.path);
    // Run 0 asks the Responses path, is turned away and falls back; run 1 goes straight to chat.
    // If nothing were remembered between the runs, there would be four paths.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/responses", "/v1/chat/completions",
                                               "/v1/chat/completions"}));
    std::string log = dir.Read("mivo.log");
    EXPECT_THAT(log, HasSubstr("has no Responses API (status " + std::to_string(c.status)));
    // The first and last positions agree when the text occurs once. They would also agree, both
    // npos, if it were absent, which the check above rules out.
    EXPECT_EQ(log.find("has no Responses API"), log.rfind("has no Responses API")) << "once";
  }
}

// The status is the same 404 as in two of the cases above, so the status alone cannot decide on
// the fallback; the body has to tell a missing model from a missing API.
TEST(ServerFallbacksTest, AMissingModelIsAnAnswerOfTheResponsesAPI) {
  testing::FakeHttpServer server;
  ServeReplies(server, "/v1/responses",
               {{404, R"({"error":{"message":"The model `gpt-9` does not exist or you do not have )"
                      R"(access to it.","type":"invalid_request_error","param":null,)"
                      R"("code":"model_not_found"}})"}},
               Cuts()[0], "text/event-stream");
  auto r = NewOpenAIBackend(server.URL() + "/v1/", "gpt-9")
               ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(),
              EndsWith("(set OPENAI_MODEL to a model the server has; /model lists them)"));
  // A fallback to Chat Completions would show up here as a second request.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// OPENAI_BASE_URL set as other OpenAI clients take it ("http://host:8000/v1") made every request
// go to "/v1/v1/..." and fail with a bare 404.
TEST(ServerFallbacksTest, ABaseURLEndingInTheVersionSaysToLeaveItOff) {
  for (const BackendKind& kind : BackendKinds()) {
    // Ollama's address is set through OLLAMA_HOST, as the next test expects, so a hint about
    // OPENAI_BASE_URL does not concern it.
    if (kind.name == std::string("ollama")) continue;
    SCOPED_TRACE(kind.name);
    testing::FakeHttpServer server;  // answers 404 to every path it does not serve
    auto r = kind.make(server.URL() + "/v1", "m")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(),
                EndsWith("(OPENAI_BASE_URL is the server's root: leave \"/v1\" off its end)"));
  }
}

TEST(ServerFallbacksTest, NoServerAtTheAddressNamesTheVariable) {
  testing::QuickRetries quick;
  for (const BackendKind& kind : BackendKinds()) {
    SCOPED_TRACE(kind.name);
    DeltaRecorder rec;
    auto r = kind.make(NotRunningURL(), "m")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, std::nullopt, rec.fn());
    ASSERT_FALSE(r.has_value());
    const std::string variable =
        kind.name == std::string("ollama") ? "OLLAMA_HOST" : "OPENAI_BASE_URL";
    EXPECT_THAT(r.error().Text(), HasSubstr(variable));
    // Has to stop the test when nothing was recorded, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(rec.deltas.empty());
    // The listener's last delta carries the same text as the returned error, so the variable's
    // name reaches the user by either way.
    EXPECT_EQ(rec.deltas.back(), (Delta{"error", r.error().Text()}));
  }
}

}  // namespace
}  // namespace mivo::ai

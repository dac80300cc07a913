// The coordinator always asks for reasoning, and servers refuse it for models that cannot
// reason: Ollama with a 400 "does not support thinking", OpenAI with a 400 naming
// "reasoning.effort" or "reasoning_effort". Such a request goes once more without the option,
// and the option is left out for that model from then on. Any other 400 is the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conformance.h"
#include "conformance_backends.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace mivo::ai {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

// Plays a server that answers 400 first and a recorded answer afterwards, then judges each backend
// by the requests the server saw. RefusalOf pairs a backend's error body with the request key that
// must vanish. The first test expects one retry and a lasting effect; the second feeds in
// unrelated 400s and expects the error back at once.
struct Refusal {
  std::string key;  // of the request body
  std::string body;
};

// Names other than "ollama" and "responses" get the Chat Completions refusal, so a new backend
// kind lands there unless it is given its own branch.
Refusal RefusalOf(const std::string& backend) {
  if (backend == "ollama")
    return {"think", R"({"error":"\"gemma3:4b\" does not support thinking"})"};
  if (backend == "responses") {
    return {"reasoning",
            R"({"error":{"message":"Unsupported parameter: 'reasoning.effort' is not supported )"
            R"(with this model.","type":"invalid_request_error","param":"reasoning.effort",)"
            R"("code":"unsupported_parameter"}})"};
  }
  return {"reasoning_effort",
          R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort",)"
          R"("type":"invalid_request_error","param":null,"code":null}})"};
}

// Searches on from one character after each hit, so overlapping matches count: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ReasoningRefusalTest, ARefusedOptionIsDroppedForThatModelFromThenOn) {
  for (const BackendKind& kind : BackendKinds()) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
    Refusal refusal = RefusalOf(kind.name);
    FakeHttpServer server;
    // Two replies stand against three expected requests, so the test counts on the 200 being
    // served again for the second call.
    ServeReplies(server, kind.path, {{400, refusal.body}, {200, Fixture(kind.answer_turn)}},
                 Cuts()[1], kind.content_type);
    std::string model = std::string("no-reasoning-") + kind.name;

    // Each pass makes a new backend, so what the first call learned has to outlive the object that
    // learned it.
    for (int call = 0; call < 2; ++call) {
      DeltaRecorder rec;
      auto r = kind.make(server.URL(), model)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, true, rec.fn());
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->message.Content, "It prints hello.");
      // The refusal is dealt with inside the call; the listener must not see an error delta for
      // it.
      for (const Delta& d : rec.deltas) EXPECT_NE(d.type, "error") << d.text;
    }
    CloseLog();

    auto requests = server.Requests();
    // Refused, sent again, then the second call. A backend that forgot the refusal would also
    // reach three, since the server answers 200 by then; the check on requests[2] is what catches
    // that.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(json::parse(requests[0].body).contains(refusal.key));
    EXPECT_FALSE(json::parse(requests[1].body).contains(refusal.key));
    EXPECT_FALSE(json::parse(requests[2].body).contains(refusal.key));
    EXPECT_EQ(Count(dir.Read("mivo.log"), "asking without it from now on"), 1u);
  }
}

TEST(ReasoningRefusalTest, AnyOther400IsNotRetried) {
  const std::pair<const char*, std::string> others[] = {
      {"ollama", R"({"error":"invalid tool call arguments"})"},
      {"responses",
       R"({"error":{"message":"Invalid schema for function 'read_file'.","type":)"
       R"("invalid_request_error","param":"tools[0].parameters","code":"invalid_function_parameters"}})"},
      {"chat", R"({"error":{"message":"Invalid schema for function 'read_file'.","type":)"
               R"("invalid_request_error","param":"tools[0].function.parameters","code":null}})"},
  };
  for (const BackendKind& kind : BackendKinds()) {
    SCOPED_TRACE(kind.name);
    std::string body;
    for (const auto& [name, text] : others) {
      if (kind.name == std::string(name)) body = text;
    }
    FakeHttpServer server;
    // The 200 behind the 400 exposes a wrong retry: it would succeed, so the call would have a
    // value and the server would have seen two requests.
    ServeReplies(server, kind.path, {{400, body}, {200, Fixture(kind.answer_turn)}}, Cuts()[0],
                 kind.content_type);
    DeltaRecorder rec;
    auto r = kind.make(server.URL(), "other-400-model")
                 ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, true, rec.fn());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("400 Bad Request"));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace mivo::ai

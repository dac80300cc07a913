// Servers refuse request options they do not know, each in its own words: an older gateway's 400
// naming stream_options, Mistral's 422 "extra_forbidden" detail for reasoning_effort, OpenAI's 400
// for reasoning summaries of an unverified organisation, a server that keeps no encrypted
// reasoning. The request goes again without that option, which stays left out afterwards.
#include <gtest/gtest.h>

#include "conformance.h"

namespace mivo::ai {
namespace {

using nlohmann::json;

struct RefusedCase {
  const char* name;
  const char* kind;
  int status;
  std::string body;
  // Where the refused option sits in the request body.
  json::json_pointer key;
};

TEST(OptionalKeysTest, ARefusedOptionGoesAndStaysGone) {
  const std::vector<RefusedCase> cases = {
      {"a gateway without stream_options", "chat", 400,
       R"({"error":{"message":"Unrecognized request argument supplied: stream_options",)"
       R"("type":"invalid_request_error","param":null,"code":null}})",
       json::json_pointer("/stream_options")},
      {"Mistral's extra_forbidden", "chat", 422,
       R"({"object":"error","message":{"detail":[{"type":"extra_forbidden","loc":["body",)"
       R"("reasoning_effort"],"msg":"Extra inputs are not permitted","input":"high"}]},)"
       R"("type":"invalid_request_message_error","param":null,"code":null})",
       json::json_pointer("/reasoning_effort")},
      {"a FastAPI server's top-level detail", "chat", 422,
       R"({"detail":[{"type":"extra_forbidden","loc":["body","stream_options"],)"
       R"("msg":"Extra inputs are not permitted"}]})",
       json::json_pointer("/stream_options")},
      {"reasoning summaries of an unverified organisation", "responses", 400,
       R"({"error":{"message":"Your organization must be verified to generate reasoning )"
       R"(summaries.","type":"invalid_request_error","param":"reasoning.summary",)"
       R"("code":"unsupported_value"}})",
       json::json_pointer("/reasoning/summary")},
      {"no encrypted reasoning", "responses", 400,
       R"({"error":{"message":"Encrypted content is not supported with this model.",)"
       R"("type":"invalid_request_error","param":"include","code":"unsupported_parameter"}})",
       json::json_pointer("/include")},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BackendKind& kind = KindNamed(c.kind);
    testing::FakeHttpServer server;
    ServeReplies(server, kind.path, {{c.status, c.body}, {200, Fixture(kind.answer_turn)}},
                 Cuts()[0], kind.content_type);
    const std::string model = std::string("refusing-") + c.name;
    for (int call = 0; call < 2; ++call) {
      auto r = kind.make(server.URL(), model)
                   ->ChatStream(CancelCtx(), {{"user", "hi", {}, ""}}, {}, true, nullptr);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->message.Content, "It prints hello.");
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(json::parse(requests[0].body).contains(c.key));
    for (size_t i = 1; i < 3; ++i) {
      json body = json::parse(requests[i].body);
      EXPECT_FALSE(body.contains(c.key)) << i;
      EXPECT_EQ(body["stream"], true) << "only the refused option goes";
    }
  }
}

}  // namespace
}  // namespace mivo::ai

// The scripted backend that the agent and workflow tests use must fail a test that asks it for
// more replies, or fewer, than were scripted.
#include "support/scripted_backend.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace mivo::testing {
namespace {

// Sends one fixed message without tools or a delta callback, so tests differ only in the script.
std::expected<ai::ChatResult, Error> Chat(ScriptedBackend& backend) {
  return backend.ChatStream(CancelCtx(), {{.Role = "user", .Content = "hi"}}, {}, std::nullopt,
                            nullptr);
}

TEST(ScriptedBackendTest, PlaysTheScriptInOrder) {
  // Counts runs of the hook attached to the second reply; it must fire once, for that call alone.
  int during = 0;
  ScriptedBackend backend({{.content = "one", .calls = {Call("grep", {{"pattern", "x"}})}},
                           {.content = "two", .prompt_tokens = 7, .during = [&] { ++during; }},
                           {.err = Error::New("server down")}});
  auto first = Chat(backend);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message.Content, "one");
  EXPECT_EQ(first->message.ToolCalls.at(0).Function.Arguments["pattern"], "x");
  auto second = Chat(backend);
  EXPECT_EQ(second->stats.PromptTokens, 7);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(Chat(backend).error().Text(), "server down");
  // The call that returned an error is recorded like the others.
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(ScriptedBackendTest, RunningOutFailsTheTestAndTheCall) {
  ScriptedBackend backend({{.content = "only"}});
  Chat(backend);
  // Declared outside the macro so that the returned error can still be checked after the expected
  // test failure has been caught.
  std::expected<ai::ChatResult, Error> extra;
  EXPECT_NONFATAL_FAILURE(extra = Chat(backend),
                          "scripted backend: the script has nothing left for call 2");
  EXPECT_EQ(extra.error().Text(), "scripted backend: no reply left");
}

TEST(ScriptedBackendTest, RepliesLeftUnusedFailTheTest) {
  ScriptedBackend backend({{.content = "used"}, {.content = "left over"}});
  Chat(backend);
  // Verify is called inside the macro, which catches the failure it reports: two replies scripted,
  // one used, one left.
  EXPECT_NONFATAL_FAILURE(backend.Verify(), "scripted backend: 1 scripted item(s) never used");
}

}  // namespace
}  // namespace mivo::testing

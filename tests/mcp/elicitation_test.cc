// A server's form questions to the user: reading the form, the answers it takes, and the whole
// exchange with an SDK-built server whose tool asks while it runs.
#include "mcp/elicitation.h"

#include <gtest/gtest.h>

#include <future>

#include "fixtures.h"
#include "support/recording_output.h"

namespace mivo::mcp {
namespace {

using testing::ElicitingServerCommand;
using testing::RecordingOutput;

const Json kBooking = Json::parse(R"({
  "message": "Book a table?",
  "requestedSchema": {
    "type": "object",
    "properties": {
      "name": {"type": "string", "title": "Name", "default": "Ada"},
      "guests": {"type": "integer", "default": 2},
      "score": {"type": "number"},
      "seating": {"type": "string", "enum": ["inside", "outside"], "default": "inside"},
      "vegan": {"type": "boolean", "description": "No animal products"}
    },
    "required": ["name", "vegan"]
  }
})");

TEST(ElicitationTest, QuestionShowsTheFieldsWithTheirDefaults) {
  auto form = ReadElicitation(kBooking);
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(ElicitationQuestion("diner", *form),
            "MCP server diner asks: Book a table?\n"
            "  name (string: Name) required [Ada]\n"
            "  guests (integer) [2]\n"
            "  score (number)\n"
            "  seating (one of inside, outside) [inside]\n"
            "  vegan (boolean: No animal products) required\n"
            "Answer name=value pairs separated by \";\" (the rest keep the values in brackets); an "
            "empty line accepts those, \"decline\" or \"cancel\" refuse.");
}

TEST(ElicitationTest, AnswersAcceptWithDefaultsDeclineOrAreRefusedWithAReason) {
  auto form = ReadElicitation(kBooking);
  ASSERT_TRUE(form.has_value());
  struct Case {
    std::string answer;
    std::string want;  // the result as JSON, or the error's text
  };
  const Case cases[] = {
      {"vegan=yes",
       R"({"action":"accept","content":{"name":"Ada","guests":2,"seating":"inside","vegan":true}})"},
      {" guests = 4 ; seating=outside; vegan=false; score=9.5 ",
       R"({"action":"accept","content":{"name":"Ada","guests":4,"seating":"outside","vegan":false,"score":9.5}})"},
      {"decline", R"({"action":"decline"})"},
      {"Cancel", R"({"action":"cancel"})"},
      {"no: no user is available to answer", R"({"action":"decline"})"},
      {"", "vegan: required"},
      {"vegan=yes; guests=many", "guests: not a whole number"},
      {"vegan=yes; seating=roof", "seating: choose one of inside, outside"},
      {"vegan=maybe", "vegan: answer true or false"},
      {"vegan=yes; colour=red", "colour: no such field"},
      {"vegan", "vegan: write name=value"},
  };
  for (const Case& c : cases) {
    auto result = ElicitationAnswer(*form, c.answer);
    EXPECT_EQ(result ? result->dump() : result.error().Text(), c.want) << c.answer;
  }
}

TEST(ElicitationTest, FormsThatCannotBeAskedAreRefused) {
  EXPECT_FALSE(ReadElicitation(Json{{"mode", "url"}, {"url", "https://x"}}).has_value());
  EXPECT_FALSE(
      ReadElicitation(Json::parse(R"({"requestedSchema":{"properties":{"a":{"type":"object"}}}})"))
          .has_value());
  auto bare = ReadElicitation(Json{{"message", "Go on?"}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(AcceptDefaults(*bare).dump(), R"({"action":"accept","content":{}})");
}

// The user answers on the screen: a question event arrives while the tool runs, its answer goes
// back to the server, and the tool's result shows what the server got. A wrong answer is asked
// again with the reason.
TEST(ElicitationTest, ServerQuestionDuringAToolCallIsAskedAndAnswered) {
  Server server(StdioConfig("diner", ElicitingServerCommand()));
  Ready(server);
  RecordingOutput out({"guests=lots", "guests=3; seating=outside"});
  auto result = server.CallTool(Bounded(), "book", Json::object(),
                                [&out](const CancelCtx& ctx, const Json& params) {
                                  return AskElicitation(ctx, out, "diner", params);
                                });
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(FormatToolResult(*result).text,
            R"({"action":"accept","content":{"name":"Ada","guests":3,"seating":"outside"}})");
  auto asked = out.Events(KindQuestion);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].Text.starts_with("MCP server diner asks: Book a table?\n")) << asked[0].Text;
  EXPECT_TRUE(asked[1].Text.starts_with("guests: not a whole number\nMCP server diner asks: "))
      << asked[1].Text;
}

// Quitting while a server's question waits for the user ends the question, and the call.
TEST(ElicitationTest, RegressionShutdownWaitedForeverForAnOpenQuestion) {
  Server server(StdioConfig("diner", ElicitingServerCommand()));
  Ready(server);
  RecordingOutput out;
  out.LeaveQuestionsUnanswered();
  auto call = std::async(std::launch::async, [&] {
    // No deadline: only the shutdown can end this call's question.
    return server.CallTool(CancelCtx(), "book", Json::object(),
                           [&out](const CancelCtx& ctx, const Json& params) {
                             return AskElicitation(ctx, out, "diner", params);
                           });
  });
  ASSERT_TRUE(Eventually([&] { return !out.Events(KindQuestion).empty(); }));
  server.Shutdown();
  EXPECT_FALSE(call.get().has_value());
}

// Without anyone to ask the server hears "decline"; an entry that says so takes the defaults.
TEST(ElicitationTest, WithoutAnAskerTheQuestionIsDeclinedOrTakesTheDefaults) {
  Server asks_nobody(StdioConfig("diner", ElicitingServerCommand()));
  Ready(asks_nobody);
  auto declined = asks_nobody.CallTool(Bounded(), "book", Json::object());
  ASSERT_TRUE(declined.has_value()) << declined.error().Text();
  EXPECT_EQ(FormatToolResult(*declined).text, R"({"action":"decline"})");

  ServerConfig config = StdioConfig("diner", ElicitingServerCommand());
  config.accept_defaults = true;
  Server defaults(config);
  Ready(defaults);
  auto accepted = defaults.CallTool(Bounded(), "book", Json::object());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(FormatToolResult(*accepted).text,
            R"({"action":"accept","content":{"name":"Ada","guests":2,"seating":"inside"}})");
}

}  // namespace
}  // namespace mivo::mcp

/*
 * Checks the template builder in its two stages. NewBuilder parses the text and rejects malformed
 * actions, and Replace fills in the names and fails on one it has no value for. Registered
 * providers are consulted during Replace and can override the caller's map.
 */
#include "prompt/builder.h"

#include <gtest/gtest.h>

namespace mivo::prompt {
namespace {

TEST(BuilderTest, FillsPlaceholdersLiterally) {
  auto b = NewBuilder("In {{.PROJECT_NAME}} at {{ .CURRENT_DIR }}.");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // An inserted value is not scanned again, so the braces in the directory survive. The empty
  // project name leaves two spaces behind "In".
  std::map<std::string, std::string> values = {{"PROJECT_NAME", ""},
                                               {"CURRENT_DIR", "/odd/{{.X}}/dir"}};
  EXPECT_EQ(b->Replace(values).value(), "In  at /odd/{{.X}}/dir.");
}

TEST(BuilderTest, MalformedActionsAreParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.X", "template: prompt:2: unclosed action"},
      {"{{X}}", "template: prompt:1: unexpected \"X\" in action"},
      {"x {{}}", "template: prompt:1: unexpected \"\" in action"},
      {"{{.A B}}", "template: prompt:1: unexpected \".A B\" in action"},
  };
  for (const Case& c : cases) {
    auto b = NewBuilder(c.text);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_EQ(b.error().Text(), c.want);
  }
}

TEST(BuilderTest, UnknownNameIsAnExecutionError) {
  auto b = NewBuilder("line\nhi {{.MISSING}}");
  ASSERT_TRUE(b.has_value());
  std::map<std::string, std::string> values;
  auto r = b->Replace(values);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "template: prompt:2:5: executing \"prompt\" at <.MISSING>: map has no entry for key "
            "\"MISSING\"");
}

TEST(BuilderTest, ProvidersOverrideValuesUnlessTheyFail) {
  auto b = NewBuilder("{{.A}}-{{.B}}");
  ASSERT_TRUE(b.has_value());
  b->Register("A", [] { return std::expected<std::string, Error>("provided"); });
  // A failing provider does not fail Replace; the map's own "b" is used.
  b->Register("B",
              [] { return std::expected<std::string, Error>(std::unexpected(Error::New("no"))); });
  std::map<std::string, std::string> values = {{"A", "a"}, {"B", "b"}};
  EXPECT_EQ(b->Replace(values).value(), "provided-b");
  // Replace also writes the provided value back into the caller's map.
  EXPECT_EQ(values["A"], "provided");
}

}  // namespace
}  // namespace mivo::prompt

#include "core/tool_arguments.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

using nlohmann::json;

ToolFuncDef ReadFile() {
  return {.Name = "read_file",
          .Parameters = JSONSchema{.Required = {"path"},
                                   .Properties = {{"path", {"string", ""}},
                                                  {"limit", {"integer", ""}},
                                                  {"all", {"boolean", ""}},
                                                  {"paths", {"array", "", "string"}}}}};
}

TEST(FitArgumentsTest, MendsPlainMistakesAndNamesTheFieldOtherwise) {
  struct Case {
    const char* name;
    json args;
    json want;        // after fitting
    std::string err;  // empty: fits
  };
  const std::vector<Case> cases = {
      {"fits as written", {{"path", "a"}, {"limit", 3}}, {{"path", "a"}, {"limit", 3}}, ""},
      {"numbers, booleans and lists written as strings",
       {{"path", "a"}, {"limit", " 12 "}, {"all", "True"}, {"paths", R"(["x","y"])"}},
       {{"path", "a"}, {"limit", 12}, {"all", true}, {"paths", {"x", "y"}}},
       ""},
      {"a whole float is an integer",
       {{"path", "a"}, {"limit", 5.0}},
       {{"path", "a"}, {"limit", 5}},
       ""},
      {"a number where text is wanted", {{"path", 7}}, {{"path", "7"}}, ""},
      {"missing required field", {{"limit", 3}}, {{"limit", 3}}, "read_file: missing path"},
      {"null required field", {{"path", nullptr}}, {{"path", nullptr}}, "read_file: missing path"},
      {"text that is no integer",
       {{"path", "a"}, {"limit", "many"}},
       {{"path", "a"}, {"limit", "many"}},
       "read_file: limit must be an integer"},
      {"a fraction is no integer",
       {{"path", "a"}, {"limit", 1.5}},
       {{"path", "a"}, {"limit", 1.5}},
       "read_file: limit must be an integer"},
      {"an object where text is wanted",
       {{"path", {{"x", 1}}}},
       {{"path", {{"x", 1}}}},
       "read_file: path must be a string"},
      {"text that is no list",
       {{"path", "a"}, {"paths", "x"}},
       {{"path", "a"}, {"paths", "x"}},
       "read_file: paths must be an array"},
      {"fields the schema does not know are left alone",
       {{"path", "a"}, {"extra", {1}}},
       {{"path", "a"}, {"extra", {1}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    Error err = FitArguments(ReadFile(), args);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    if (c.err.empty()) EXPECT_EQ(args, c.want);
  }
}

TEST(FitArgumentsTest, ReadsAServersOwnSchema) {
  ToolFuncDef def{.Name = "search",
                  .Parameters = JSONSchema{.Raw = nlohmann::ordered_json::parse(
                                               R"({"type":"object","required":["q"],
                                                   "properties":{"q":{"type":"string"},
                                                                 "n":{"type":"integer"}}})")}};
  json args = {{"n", "4"}};
  EXPECT_EQ(FitArguments(def, args).Text(), "search: missing q");
  args = {{"q", "x"}, {"n", "4"}};
  EXPECT_FALSE(FitArguments(def, args));
  EXPECT_EQ(args["n"], 4);
}

TEST(FitArgumentsTest, NoSchemaNoCheck) {
  json args = {{"anything", 1}};
  EXPECT_FALSE(FitArguments(ToolFuncDef{.Name = "t"}, args));
}

}  // namespace
}  // namespace mivo

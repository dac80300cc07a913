#include "core/tool.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/json_text.h"
#include "core/message.h"

namespace mivo {
namespace {

// A tool says what it does: a definition without its effect does not compile.
static_assert(!std::is_default_constructible_v<ToolDef>);
static_assert(!std::is_convertible_v<ToolEffect, ToolDef>);

TEST(ToolJsonTest, SchemaKeysAndOmittedFields) {
  ToolDef def(ToolEffect::kRunsFixedCommands);
  def.Function.Name = "git_add";
  def.Function.Description = "Stage paths";
  def.Function.Parameters = JSONSchema{
      .Required = {"paths"},
      .Properties = {{"paths", {"array", "Paths to stage", "string"}}, {"all", {"boolean", ""}}}};
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(def)),
            R"({"type":"function","function":{"name":"git_add","description":"Stage paths",)"
            R"("parameters":{"type":"object","required":["paths"],"properties":{"all":)"
            R"({"type":"boolean"},"paths":{"type":"array","description":"Paths to stage",)"
            R"("items":{"type":"string"}}}}}})");
  ToolDef bare(ToolEffect::kReadOnly);
  bare.Function.Name = "plan_read";
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(bare)),
            R"({"type":"function","function":{"name":"plan_read","description":""}})");
}

TEST(MessageJsonTest, RoundTripLeavesOutEmptyFields) {
  Message m{.Role = "assistant", .ToolCalls = {ToolCall{.Function = {.Name = "grep"}}}};
  std::string text = ToJSON(nlohmann::ordered_json(m));
  EXPECT_EQ(text,
            R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"grep",)"
            R"("arguments":{}}}]})");
  EXPECT_EQ(nlohmann::json::parse(text).get<Message>(), m);
}

}  // namespace
}  // namespace mivo

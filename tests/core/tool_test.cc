/*
 * Fixes the JSON in which tools and messages are exchanged with the model, and the two ways a tool
 * can report trouble. The JSON is compared as exact text, so key order and left-out fields count.
 * ModelError turns a problem into text the model can react to, with no error set; Fatal keeps its
 * text and sets an error that matches BreakLoop.
 */
#include "core/tool.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/json_text.h"
#include "core/message.h"

namespace mivo {
namespace {

// A tool says what it does: a definition without its effect does not compile.
static_assert(!std::is_default_constructible_v<ToolDef>);
// An effect alone must not turn into a definition unnoticed, for instance as an argument; the
// constructor has to be called by name.
static_assert(!std::is_convertible_v<ToolEffect, ToolDef>);

TEST(ToolJsonTest, SchemaKeysAndOmittedFields) {
  ToolDef def(ToolEffect::kRunsFixedCommands);
  def.Function.Name = "git_add";
  def.Function.Description = "Stage paths";
  // The third value of a property is the type of its items. Properties come out sorted by name,
  // "all" before "paths", and an empty description is left out of a property.
  def.Function.Parameters = JSONSchema{
      .Required = {"paths"},
      .Properties = {{"paths", {"array", "Paths to stage", "string"}}, {"all", {"boolean", ""}}}};
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(def)),
            R"({"type":"function","function":{"name":"git_add","description":"Stage paths",)"
            R"("parameters":{"type":"object","required":["paths"],"properties":{"all":)"
            R"({"type":"boolean"},"paths":{"type":"array","description":"Paths to stage",)"
            R"("items":{"type":"string"}}}}}})");
  // Without parameters that key is missing altogether, but the function's description is written
  // even when empty.
  ToolDef bare(ToolEffect::kReadOnly);
  bare.Function.Name = "plan_read";
  EXPECT_EQ(ToJSON(nlohmann::ordered_json(bare)),
            R"({"type":"function","function":{"name":"plan_read","description":""}})");
}

TEST(ToolResultTest, ModelErrorIsTextForTheModelAndNoError) {
  const Error cause = Error::New("open a.txt: no such file or directory");
  struct Case {
    ToolResult got;
    std::string want;
  } cases[] = {
      {ToolResult::ModelError("oldString not found in content"),
       "error: oldString not found in content"},
      {ToolResult::ModelError(cause), "error: open a.txt: no such file or directory"},
      {ToolResult::ModelError(""), "error: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text, c.want);
    EXPECT_TRUE(c.got.err.ok()) << c.want;
  }
}

TEST(ToolResultTest, FatalKeepsTheTextAndEndsTheRunWithTheReason) {
  const Error reason = Error::New("execute plan");
  ToolResult r = ToolResult::Fatal("switching to build mode", reason);
  EXPECT_EQ(r.text, "switching to build mode");
  // The one error matches both BreakLoop and the given reason, yet its text shows only the reason.
  EXPECT_TRUE(Is(r.err, BreakLoop));
  EXPECT_TRUE(Is(r.err, reason));
  EXPECT_EQ(r.err.Text(), "execute plan");
  // An error passed to ModelError survives as text only, so it cannot end the run.
  EXPECT_FALSE(Is(ToolResult::ModelError(reason).err, BreakLoop));
}

TEST(MessageJsonTest, RoundTripLeavesOutEmptyFields) {
  // No content is set, so the key is absent below, whereas the call's empty arguments are still
  // written as {}.
  Message m{.Role = "assistant", .ToolCalls = {ToolCall{.Function = {.Name = "grep"}}}};
  std::string text = ToJSON(nlohmann::ordered_json(m));
  EXPECT_EQ(text,
            R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"grep",)"
            R"("arguments":{}}}]})");
  EXPECT_EQ(nlohmann::json::parse(text).get<Message>(), m);
}

}  // namespace
}  // namespace mivo

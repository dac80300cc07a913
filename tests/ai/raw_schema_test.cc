// A tool whose schema came whole from another program (an MCP server) reaches every backend's
// request unchanged; the built-in tools keep the schema form they always had.
#include <gtest/gtest.h>

#include "ai/ollama_convert.h"
#include "ai/openai.h"
#include "ai/openai_chat.h"
#include "ollama/types.h"

namespace mivo::ai {
namespace {

using nlohmann::ordered_json;

// Builds one tool with a ready-made schema and one whose schema is set field by field, sends the
// pair through each converter and compares the dumped parameters as text. Index 0 is the
// ready-made one, index 1 the other. The text here must stay compact, since dump() without an
// argument writes no whitespace.
const char* kRawSchema =
    R"({"type":"object","properties":{"when":{"type":"string","format":"date-time",)"
    R"("description":"A moment"},"tags":{"type":"array","items":{"type":"string","enum":["a","b"]}}},)"
    R"("required":["when"],"additionalProperties":false,"$schema":"http://json-schema.org/draft-07/schema#"})";

std::vector<ToolDef> Tools() {
  ToolDef raw(ToolEffect::kRunsCommands);
  raw.Function.Name = "mcp__s__t";
  raw.Function.Description = "From a server";
  // Parsing into ordered_json keeps "type" first and "$schema" last; plain json would sort the
  // keys, and the dump would no longer match kRawSchema.
  raw.Function.Parameters = JSONSchema{.Raw = ordered_json::parse(kRawSchema)};
  ToolDef built_in(ToolEffect::kReadOnly);
  built_in.Function.Name = "read_file";
  built_in.Function.Description = "Reads";
  built_in.Function.Parameters =
      JSONSchema{.Required = {"path"}, .Properties = {{"path", {"string", "Path", ""}}}};
  return {raw, built_in};
}

TEST(RawSchemaTest, EveryBackendSendsAServersSchemaUnchanged) {
  // Key order counts here as well: "required" has to come out before "properties".
  const std::string built_in = R"({"type":"object","required":["path"],"properties":{"path":)"
                               R"({"type":"string","description":"Path"}}})";
  ordered_json responses = ToResponseTools(Tools());
  EXPECT_EQ(responses[0]["parameters"].dump(), kRawSchema);
  EXPECT_EQ(responses[1]["parameters"].dump(), built_in);

  ordered_json chat = ToChatCompletionTools(Tools());
  EXPECT_EQ(chat[0]["function"]["parameters"].dump(), kRawSchema);
  EXPECT_EQ(chat[1]["function"]["parameters"].dump(), built_in);

  ordered_json ollama = ToOllamaToolDefs(Tools());
  EXPECT_EQ(ollama[0]["function"]["parameters"].dump(), kRawSchema);
  EXPECT_EQ(ollama[1]["function"]["parameters"].dump(), built_in);

  // ToolDef's own conversion to JSON, with no backend's converter in between, must carry the raw
  // schema too.
  ordered_json core = Tools()[0];
  EXPECT_EQ(core["function"]["parameters"].dump(), kRawSchema);
}

}  // namespace
}  // namespace mivo::ai

/*
 * Checks the two pure text conversions around a tool call, with no server running. A result in
 * JSON becomes one text and an error flag, and a server name with a tool name becomes the single
 * name the model sees. Both are driven by literal inputs with exact expected output, so a change
 * of wording or punctuation in the formatter shows up here.
 */
#include "mcp/tool_result.h"

#include <gtest/gtest.h>

#include "mcp/tool_defs.h"

namespace mivo::mcp {
namespace {

TEST(FormatToolResultTest, TextJoinedAndOtherContentOneLineEach) {
  struct Case {
    std::string result;
    const char* text;
    bool is_error;
  };
  // Sizes are those of the decoded base64. Twelve characters with one "=" give 12 / 4 * 3 - 1 = 8
  // bytes, and 4000 characters give 3000 bytes, shown as 3.0 KB because a KB counts 1000 here
  // (1024 would give 2.9). Structured content stands in when the content list is empty, an unknown
  // type still leaves a line, and an empty object gives empty text without an error.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b\nc"}]})", "a\nb\nc",
       false},
      {R"({"content":[{"type":"text","text":"bad input"}],"isError":true})", "bad input", true},
      {R"({"content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}]})",
       "[image: image/png, 8 bytes]", false},
      {R"({"content":[{"type":"audio","data":")" + std::string(4000, 'A') +
           R"(","mimeType":"audio/wav"}]})",
       "[audio: audio/wav, 3.0 KB]", false},
      {R"({"content":[{"type":"resource_link","uri":"file:///a.txt","name":"a.txt",)"
       R"("description":"A file","mimeType":"text/plain"}]})",
       "[resource link: a.txt <file:///a.txt> - A file (text/plain)]", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"test://1","mimeType":"text/plain",)"
       R"("text":"hello"}}]})",
       "[resource: test://1 (text/plain), 5 characters of text]", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"test://2","blob":"AAAA"}}]})",
       "[resource: test://2, 3 bytes]", false},
      {R"({"content":[{"type":"hologram"}]})", "[hologram content]", false},
      {R"({"content":[],"structuredContent":{"temperature":21}})", R"({"temperature":21})", false},
      {R"({"content":[{"type":"text","text":"see"},{"type":"image","data":"","mimeType":"x/y"}]})",
       "see\n[image: x/y, 0 bytes]", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    ToolResultText got = FormatToolResult(Json::parse(c.result));
    EXPECT_EQ(got.text, c.text) << c.result;
    EXPECT_EQ(got.is_error, c.is_error) << c.result;
  }
}

TEST(ToolNameTest, PrefixedSanitizedAndShortened) {
  EXPECT_EQ(ToolName("everything", "get-sum"), "mcp__everything__get-sum");
  // The dot, slash and blank each become an underscore, while the hyphen in the case above is
  // kept.
  EXPECT_EQ(ToolName("fs", "read.file/v2 x"), "mcp__fs__read_file_v2_x");
  std::string long_tool(80, 't');
  std::string a = ToolName("srv", long_tool);
  // Differs from the other name only in its 81st character. With the ten-character prefix the full
  // names have 90 and 91 characters, so cutting both at 64 would make them equal; the shortened
  // name must depend on the part that is cut off.
  std::string b = ToolName("srv", long_tool + "u");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("mcp__srv__ttt"));
}

}  // namespace
}  // namespace mivo::mcp

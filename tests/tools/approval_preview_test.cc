/*
 * Checks what DescribeToolCall puts into a ToolApproval: a diff with line counts for edits and
 * writes, a note where no diff can be shown, the whole command for run_command, and JSON arguments
 * for a tool it has no special form for. The tests work in the fixture's project directory through
 * its ctx.
 */
#include "tools/approval_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/tool_fixture.h"

namespace mivo::tools {
namespace {

using ::testing::HasSubstr;

class ApprovalPreviewTest : public ToolTest {
 protected:
  void WriteProjectFile(const std::string& name, const std::string& text) {
    // WriteFile returns an Error that is false on success. A failed ASSERT leaves only this
    // helper, so the test itself would carry on.
    ASSERT_FALSE(ctx->FS()->WriteFile(project.path() + "/" + name, text, 0644));
  }
};

TEST_F(ApprovalPreviewTest, EditShowsThePathAndTheDiffOfTheChange) {
  WriteProjectFile("a.cc", "int a;\nint b;\nint c;\n");
  ToolApproval a = DescribeToolCall(
      ctx, "edit_file",
      {{"path", "a.cc"}, {"oldString", "int b;"}, {"newString", "long b;\nint d;"}});
  EXPECT_EQ(a.tool, "edit_file");
  EXPECT_EQ(a.target, "a.cc");
  EXPECT_EQ(a.diff, "@@ -1,3 +1,4 @@\n int a;\n-int b;\n+long b;\n+int d;\n int c;\n");
  EXPECT_EQ(a.added, 2);
  EXPECT_EQ(a.removed, 1);
  EXPECT_EQ(a.note, "");
}

TEST_F(ApprovalPreviewTest, WriteOfANewFileIsAllAddedLines) {
  ToolApproval a =
      DescribeToolCall(ctx, "write_file", {{"path", "new.txt"}, {"content", "one\ntwo\n"}});
  EXPECT_EQ(a.diff, "@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(a.added, 2);
  EXPECT_EQ(a.removed, 0);
}

TEST_F(ApprovalPreviewTest, EditThatCannotApplySaysWhyInsteadOfADiff) {
  WriteProjectFile("a.cc", "int a;\n");
  ToolApproval a = DescribeToolCall(
      ctx, "edit_file", {{"path", "a.cc"}, {"oldString", "missing"}, {"newString", "x"}});
  EXPECT_EQ(a.diff, "");
  EXPECT_NE(a.note, "");
}

TEST_F(ApprovalPreviewTest, ProtectedPathIsNotReadForThePreview) {
  // A diff against this existing file would reveal its lines as removed ones.
  ToolApproval a =
      DescribeToolCall(ctx, "write_file", {{"path", "/etc/passwd"}, {"content", "x\n"}});
  EXPECT_EQ(a.diff, "");
  EXPECT_THAT(a.note, HasSubstr("protected"));
}

TEST_F(ApprovalPreviewTest, CommandIsShownWholeWithItsDirectory) {
  std::string command = "make -j3 && ctest --output-on-failure -L tui 2>&1 | tail -n 40";
  ToolApproval a = DescribeToolCall(ctx, "run_command", {{"command", command}});
  EXPECT_EQ(a.target, command);
  EXPECT_EQ(a.work_dir, project.path());
  EXPECT_EQ(a.arguments, "");
}

TEST_F(ApprovalPreviewTest, OtherToolsShowTheirArgumentsAsIndentedJson) {
  ToolApproval a = DescribeToolCall(ctx, "mcp_issues_create", {{"title", "t"}, {"labels", {"x"}}});
  EXPECT_EQ(a.target, "");
  // Keys come out sorted, labels before title, because nlohmann::json keeps objects in key order
  // by default.
  EXPECT_EQ(a.arguments, "{\n  \"labels\": [\n    \"x\"\n  ],\n  \"title\": \"t\"\n}");
}

}  // namespace
}  // namespace mivo::tools

// `mivo mcp add|list|remove`: the user's file edited as text, its comments and other sections
// kept, and every edit read back before it is written.
#include "mcp/config_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

using testing::TempDir;

// The section is indented by four spaces, holds a comment and is followed by a blank line and
// another key, so an edit that reformats, drops a comment or inserts in the wrong place changes
// the compared text.
const char* kFile =
    "# my settings\n"
    "tools:\n"
    "  tests: {enabled: true}\n"
    "mcp_servers:\n"
    "    # keep this\n"
    "    old:\n"
    "        command: legacy\n"
    "\n"
    "other: 1\n";

// The new entry takes its depth from its neighbour: "old" sits at four spaces and its key at
// eight, so "tracker" and its keys do too. It goes before the blank line that ends the section.
// Strings are written quoted, the nested headers on one line, and "${TOKEN}" is stored literally,
// not expanded.
TEST(McpConfigEditTest, AddGoesAtTheEndOfTheSectionWithItsIndentation) {
  auto edited = AddServerEntry(kFile, "tracker",
                               {{"url", "https://t.example/mcp"},
                                {"headers", {{"Authorization", "Bearer ${TOKEN}"}}},
                                {"trust", true}});
  ASSERT_TRUE(edited.has_value()) << edited.error().Text();
  EXPECT_EQ(*edited,
            "# my settings\n"
            "tools:\n"
            "  tests: {enabled: true}\n"
            "mcp_servers:\n"
            "    # keep this\n"
            "    old:\n"
            "        command: legacy\n"
            "    tracker:\n"
            "        url: \"https://t.example/mcp\"\n"
            "        headers: {\"Authorization\":\"Bearer ${TOKEN}\"}\n"
            "        trust: true\n"
            "\n"
            "other: 1\n");
  // Feeding the result back in shows that the entry just written is recognised as a server, and
  // that a second add under its name is refused, not merged or replaced.
  auto again = AddServerEntry(*edited, "tracker", {{"url", "https://x/"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "a server named tracker is there already; remove it first");
}

TEST(McpConfigEditTest, AddMakesTheSectionAndRefusesWhatWouldNotRead) {
  // The inner braces of "args" make a list of two strings, where the doubled braces of "headers"
  // in the test above make an object. With no existing entry to copy, the indentation is two
  // spaces a level.
  auto made = AddServerEntry("tools: {}\n", "files", {{"command", "npx"}, {"args", {"-y", "x"}}});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(*made,
            "tools: {}\nmcp_servers:\n  files:\n    command: \"npx\"\n    args: [\"-y\",\"x\"]\n");
  EXPECT_EQ(AddServerEntry("", "a", {{"command", "x"}}).value_or(""),
            "mcp_servers:\n  a:\n    command: \"x\"\n");
  auto bad_name = AddServerEntry("", "bad name", {{"command", "x"}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().Text(),
            "mcp_servers.bad name: the name may hold only letters, digits, \"_\" and \"-\"");
  // A section in braces on one line has no place for an entry line, so the edit is refused and the
  // user told to make it by hand.
  auto flow = AddServerEntry("mcp_servers: {a: {command: x}}\n", "b", {{"command", "y"}});
  ASSERT_FALSE(flow.has_value());
  EXPECT_EQ(flow.error().Text(),
            "its mcp_servers section is not written one entry per line; edit it by hand");
}

// Only the lines "old:" and its "command" go. The comment above the entry and the blank line after
// it stay, as does the section key, even though no server is left under it.
TEST(McpConfigEditTest, RemoveTakesTheEntryWithItsLinesOnly) {
  auto removed = RemoveServerEntry(kFile, "old");
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(*removed,
            "# my settings\ntools:\n  tests: {enabled: true}\nmcp_servers:\n    # keep this\n"
            "\nother: 1\n");
  auto missing = RemoveServerEntry(kFile, "ol");  // a prefix of a name is not the name
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "there is no MCP server named ol");
}

TEST(McpCommandTest, AddListRemoveEditTheUsersFile) {
  TempDir dir;
  const std::string file = dir.Join("config/mivo/config.yaml");
  // What follows "--" belongs to the server's command, so "-y" is not read as an option of add.
  // The directories "config/mivo" do not exist yet, so the first add has to make them.
  McpCommandResult r = RunMcpCommand(
      {"add", "files", "--env", "LOG=warn", "--", "npx", "-y", "server", "/srv"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added MCP server files to " + file + "\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves just the permission bits: the new file must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With a URL the options come after it, and the server is listed as http, where a command gives
  // stdio.
  r = RunMcpCommand(
      {"add", "tracker", "https://t.example/mcp", "--header", "X-Team: core", "--trust"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunMcpCommand({"list"}, file);
  EXPECT_EQ(r.out,
            "files  stdio: npx -y server /srv\n"
            "tracker  http: https://t.example/mcp (trusted)\n");
  r = RunMcpCommand({"remove", "files"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunMcpCommand({"list"}, file).out, "tracker  http: https://t.example/mcp (trusted)\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  // Status 2 is for a command line that cannot be understood, 1 for a well-formed request that
  // cannot be carried out, such as removing a name the file does not have.
  const Case cases[] = {
      {{}, 2, "mivo mcp: say add, list or remove"},
      {{"add"}, 2, "mivo mcp: add needs a NAME and a COMMAND or URL"},
      {{"add", "x", "--trust"}, 2, "mivo mcp: add needs a COMMAND or URL"},
      {{"add", "x", "--env", "NOEQUALS", "cmd"}, 2, "mivo mcp: --env takes NAME=VALUE"},
      {{"add", "x", "https://h/", "extra"}, 2, "mivo mcp: only options may follow the URL"},
      {{"add", "x", "--header", "A: b", "cmd"},
       2,
       "mivo mcp: --header applies only to a server with a URL"},
      {{"remove", "nosuch"}, 1, "mivo mcp: " + file + ": there is no MCP server named nosuch"},
      {{"frobnicate"}, 2, "mivo mcp: unknown command frobnicate"},
  };
  for (const Case& c : cases) {
    McpCommandResult bad = RunMcpCommand(c.args, file);
    EXPECT_EQ(bad.status, c.status) << c.first_line;
    // Only the first line is compared, so more text may follow it. Without a newline, find gives
    // npos and substr takes the whole message.
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), c.first_line);
  }
}

}  // namespace
}  // namespace mivo::mcp

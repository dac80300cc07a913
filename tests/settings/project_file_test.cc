// The project's config.yaml: the configured checks and their commands, read as before the user
// file existed: a file that cannot be read or parsed turns every check off with one error.
#include <gtest/gtest.h>

#include "settings/load.h"
#include "support/project_settings.h"
#include "support/temp_dir.h"

namespace mivo::settings {
namespace {

using mivo::testing::TempDir;

Loaded LoadProject(const TempDir& dir) {
  return Load({.env = {{"HOME", dir.Join("home")}},
               .start_dir = dir.path(),
               .trust_project = mivo::testing::TrustEveryProject});
}

TEST(ProjectFileTest, ReadsChecksWithCommandsInFileOrder) {
  TempDir dir;
  dir.Write("config.yaml", R"(
tools:
  linter:
    enabled: true
    commands:
      - name: lint
        command: ruff check .
      - name: types
        command: mypy src
  tests:
    enabled: false
    commands:
      - name: unit
        command: pytest -q
  other:
    enabled: true
)");
  Loaded got = LoadProject(dir);
  ASSERT_FALSE(got.project_file_error) << got.project_file_error.Text();
  const Tools& tools = got.settings.tools;
  EXPECT_TRUE(tools.IsEnabled("linter"));
  ASSERT_EQ(tools.Commands("linter").size(), 2u);
  EXPECT_EQ(tools.Commands("linter")[0].Name, "lint");
  EXPECT_EQ(tools.Commands("linter")[0].Command, "ruff check .");
  EXPECT_EQ(tools.Commands("linter")[1].Name, "types");
  EXPECT_FALSE(tools.IsEnabled("tests"));
  EXPECT_EQ(tools.Commands("tests").size(), 1u);  // listed, though the check is off
  EXPECT_TRUE(tools.IsEnabled("other"));
  EXPECT_EQ(tools.checks.at("linter").origin.where, dir.Join("config.yaml") + ":3");
}

TEST(ProjectFileTest, MissingOrEmptyFileHasNoChecks) {
  TempDir missing;
  EXPECT_TRUE(LoadProject(missing).settings.tools.checks.empty());
  EXPECT_FALSE(LoadProject(missing).project_file_error);
  TempDir empty;
  empty.Write("config.yaml", "");
  EXPECT_TRUE(LoadProject(empty).settings.tools.checks.empty());
  EXPECT_FALSE(LoadProject(empty).project_file_error);
}

TEST(ProjectFileTest, ErrorsNameTheStepAndTurnEveryCheckOff) {
  for (const char* bad :
       {"tools: [unclosed", "tools:\n  linter:\n    enabled: maybe\n",
        "tools:\n  tests: {enabled: true}\n  linter:\n    commands: 3\n", "- a list\n"}) {
    TempDir dir;
    dir.Write("config.yaml", bad);
    Loaded got = LoadProject(dir);
    EXPECT_TRUE(got.project_file_error.Text().starts_with("failed to parse config file: "))
        << bad << ": " << got.project_file_error.Text();
    EXPECT_FALSE(got.settings.tools.IsEnabled("tests")) << bad;
    EXPECT_TRUE(got.problems.empty()) << bad;  // not the user's file
  }
  TempDir dir;
  dir.Write("config.yaml/inside", "");  // a directory where the file should be
  Loaded unreadable = LoadProject(dir);
  EXPECT_TRUE(unreadable.project_file_error.Text().starts_with("failed to read config file: "))
      << unreadable.project_file_error.Text();
}

}  // namespace
}  // namespace mivo::settings

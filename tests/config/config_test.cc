/*
 * Writes small YAML files into temporary directories and checks how they are loaded, both by path
 * through LoadConfig and from config.yaml in the working directory through EnsureConfig. The
 * LoadConfig tests run in the test process and look at the returned value or error. The
 * EnsureConfig tests go through RunInDir, whose child process changes directory before it makes
 * its first config call, then reports the result as its exit code.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace mivo::config {
namespace {

using mivo::testing::TempDir;

TEST(LoadConfigTest, ReadsToolsInFileOrder) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", R"(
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
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const ToolConfig& linter = cfg->Tools.at("linter");
  EXPECT_TRUE(linter.Enabled);
  ASSERT_EQ(linter.Commands.size(), 2u);
  EXPECT_EQ(linter.Commands[0].Name, "lint");
  EXPECT_EQ(linter.Commands[0].Command, "ruff check .");
  EXPECT_EQ(linter.Commands[1].Name, "types");
  // A disabled tool is still listed, so being present in Tools does not mean being enabled.
  EXPECT_FALSE(cfg->Tools.at("tests").Enabled);
  EXPECT_TRUE(cfg->Tools.at("other").Commands.empty());
}

TEST(LoadConfigTest, MissingOrEmptyFileIsEmptyConfig) {
  TempDir dir;
  // A missing file is not an error: the result is read without a check because it must hold a
  // value.
  EXPECT_TRUE(LoadConfig(dir.Join("missing.yaml"))->Tools.empty());
  EXPECT_TRUE(LoadConfig(dir.Write("empty.yaml", ""))->Tools.empty());
}

TEST(LoadConfigTest, ErrorsNameTheStep) {
  TempDir dir;
  // In order: broken YAML, a word that is not a boolean, a number where a list belongs, and a list
  // at the top level. All share the same error prefix.
  for (const char* bad : {"tools: [unclosed", "tools:\n  linter:\n    enabled: maybe\n",
                          "tools:\n  linter:\n    commands: 3\n", "- a list\n"}) {
    auto cfg = LoadConfig(dir.Write("bad.yaml", bad));
    ASSERT_FALSE(cfg.has_value()) << bad;
    EXPECT_TRUE(cfg.error().Text().starts_with("failed to parse config file: ")) << bad;
  }
  // The path exists but cannot be read as a file, so unlike a missing file it gives an error, with
  // a prefix of its own.
  auto unreadable = LoadConfig(dir.path());  // a directory
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Text().starts_with("failed to read config file: "))
      << unreadable.error().Text();
}

// EnsureConfig loads once per process, so each case runs in a child process of its own.
void RunInDir(const std::string& yaml, bool write, const std::function<bool()>& check) {
  TempDir dir;
  if (write) dir.Write("config.yaml", yaml);
  // Exit code 0 means the check held, 1 that it did not, and 2 that the directory could not be
  // entered. Changing directory in the child leaves the test process where it was.
  EXPECT_EXIT(
      {
        if (::chdir(dir.path().c_str()) != 0) std::exit(2);
        std::exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EnsureConfigTest, WithoutAFileNothingIsEnabled) {
  RunInDir("", false, [] {
    return !EnsureConfig() && !IsToolEnabled("linter") && !IsToolEnabled("tests") &&
           GetToolCommands("linter").empty() && GetToolCommands("tests").empty();
  });
}

TEST(EnsureConfigTest, EnabledToolsAndCommands) {
  RunInDir(
      "tools:\n  tests:\n    enabled: true\n    commands:\n      - name: u\n        command: make "
      "test\n"
      "  linter:\n    commands:\n      - name: l\n        command: lint\n",
      true, [] {
        // The linter has commands but no "enabled" key: it counts as off, yet its commands are
        // still returned. Callers have to ask IsToolEnabled separately.
        return !EnsureConfig() && IsToolEnabled("tests") && !IsToolEnabled("linter") &&
               GetToolCommands("linter").size() == 1 &&
               GetToolCommands("tests")[0].Command == "make test";
      });
}

TEST(EnsureConfigTest, MalformedFileKeepsItsErrorAndReportsChecksOff) {
  // The second call must return the very same error instance, not an equal one from parsing the
  // file again.
  RunInDir("tools: [\n", true, [] {
    Error first = EnsureConfig();
    Error second = EnsureConfig();
    return first && first.SameInstance(second) && !IsToolEnabled("linter") &&
           GetToolCommands("linter").empty();
  });
}

}  // namespace
}  // namespace mivo::config

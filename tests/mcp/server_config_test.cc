/*
 * Checks how YAML text and settings files become a list of server configs plus a separate list of
 * errors, so that one bad entry costs only itself. Most tests hand the text to ParseServerConfigs
 * with a lookup over an in-memory map, so the variables of the machine running them play no part.
 * Servers are then picked by index, which also fixes their order as that of the entries. One test
 * goes through settings::Load with files in temporary directories, to cover how the user's and the
 * project's servers are joined, and the last one expands references directly with ExpandEnv.
 */
#include "mcp/server_config.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/load.h"
#include "support/project_settings.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

// The lambda owns the map, so the lookup stays usable after the argument is gone. A name not in
// the map gives nullopt and a name set to "" gives an empty string; the ExpandEnv cases rely on
// that difference.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServerConfigTest, ReadsBothTransportsWithEnvironmentReferences) {
  // LEVEL is missing from the lookup on purpose, so "${LEVEL:-warn}" has to fall back to "warn",
  // while HOME and TOKEN are replaced inside longer strings. The tools section must be passed over
  // without an error.
  auto configs = ParseServerConfigs(R"(
tools:
  tests: {enabled: true}
mcp_servers:
  files:
    command: npx
    args: ["-y", "server-filesystem", "${HOME}/docs"]
    env: {LOG_LEVEL: "${LEVEL:-warn}"}
    cwd: tools
    tool_timeout_sec: 2.5
  tracker:
    url: https://tracker.example/mcp
    headers:
      Authorization: "Bearer ${TOKEN}"
    trust: true
    enabled: false
    startup_timeout_sec: 3
)",
                                    Env({{"HOME", "/home/u"}, {"TOKEN", "s3cret"}}));
  // The outer result fails only when the text as a whole can't be read; trouble in single entries
  // goes to errors, which is why both are checked.
  ASSERT_TRUE(configs.has_value()) << configs.error().Text();
  EXPECT_TRUE(configs->errors.empty());
  ASSERT_EQ(configs->servers.size(), 2u);
  const ServerConfig& files = configs->servers[0];
  EXPECT_EQ(files.name, "files");
  EXPECT_FALSE(files.IsHttp());
  EXPECT_EQ(files.command, "npx");
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "server-filesystem", "/home/u/docs"}));
  ASSERT_EQ(files.env.size(), 1u);
  EXPECT_EQ(files.env[0], (std::pair<std::string, std::string>{"LOG_LEVEL", "warn"}));
  EXPECT_EQ(files.cwd, "tools");
  EXPECT_TRUE(files.enabled);
  EXPECT_FALSE(files.trust);
  // A fraction of a second survives: 2.5 becomes 2500ms. Each server sets just one of the two
  // limits, so the other must come out as its default.
  EXPECT_EQ(files.tool_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(files.startup_timeout, kDefaultStartupTimeout);
  const ServerConfig& tracker = configs->servers[1];
  EXPECT_TRUE(tracker.IsHttp());
  EXPECT_EQ(tracker.url, "https://tracker.example/mcp");
  ASSERT_EQ(tracker.headers.size(), 1u);
  EXPECT_EQ(tracker.headers[0].second, "Bearer s3cret");
  EXPECT_TRUE(tracker.trust);
  // A disabled server stays in the list with its flag off; it is not dropped.
  EXPECT_FALSE(tracker.enabled);
  EXPECT_EQ(tracker.startup_timeout, std::chrono::seconds(3));
  EXPECT_EQ(tracker.tool_timeout, kDefaultToolTimeout);
}

// Each bad entry is left out with an error naming the server and the field; the good entry
// between them is still read.
TEST(ServerConfigTest, BadEntriesNameTheServerAndFieldAndTheOthersStillLoad) {
  // Each entry is a single line of flow-style YAML, and error is the complete message, so a change
  // of wording in the parser has to be made here too.
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"bad: {comand: x}", "mcp_servers.bad.comand: unknown setting"},
      {"bad: {}",
       "mcp_servers.bad: needs \"command\" (a program to start) or \"url\" (an HTTP "
       "endpoint)"},
      {"bad: {command: x, url: 'http://h/'}",
       "mcp_servers.bad: has both \"command\" and \"url\"; "
       "give one"},
      {"bad: {command: x, args: x}", "mcp_servers.bad.args: not a list of strings"},
      {"bad: {command: x, args: [[1]]}", "mcp_servers.bad.args[0]: not a string"},
      {"bad: {command: x, env: [1]}", "mcp_servers.bad.env: not a mapping of names to strings"},
      {"bad: {command: x, enabled: maybe}", "mcp_servers.bad.enabled: not true or false"},
      {"bad: {command: x, tool_timeout_sec: -1}",
       "mcp_servers.bad.tool_timeout_sec: not a number of seconds between 0 and 86400"},
      {"bad: {url: 'ftp://h/'}", "mcp_servers.bad.url: not an http:// or https:// URL"},
      {"bad: {url: 'http://h/', args: [a]}",
       "mcp_servers.bad.args: applies only to a server with \"command\""},
      {"bad: {command: x, headers: {A: b}}",
       "mcp_servers.bad.headers: applies only to a server with \"url\""},
      {"bad: {url: 'http://h/', headers: {Authorization: '${NOPE}'}}",
       "mcp_servers.bad.headers.Authorization: environment variable \"NOPE\" is not set"},
      {"bad: {url: 'http://h/', headers: {'Bad Name': x}}",
       "mcp_servers.bad.headers.Bad Name: not a valid header name"},
      {"bad: {url: 'http://h/', headers: {A: \"x\\r\\nInjected: y\"}}",
       "mcp_servers.bad.headers.A: holds a line break"},
      {"bad: [1]", "mcp_servers.bad: the settings are not a mapping"},
      {"bad: {command: x, accept_defaults: maybe}",
       "mcp_servers.bad.accept_defaults: not true or false"},
      {"bad: {command: x, disabled_tools: rm}",
       "mcp_servers.bad.disabled_tools: not a list of strings"},
      {"bad: {command: x, enabled_tools: [[a]]}", "mcp_servers.bad.enabled_tools[0]: not a string"},
      {"'bad name': {command: x}",
       "mcp_servers.bad name: the name may hold only letters, digits, \"_\" and \"-\""},
  };
  for (const Case& c : cases) {
    // The two blanks make the entry and "good" siblings under mcp_servers. With "bad: {}" the text
    // is "mcp_servers:", then "  bad: {}", then "  good: {command: ok}".
    std::string yaml = "mcp_servers:\n  " + c.entry + "\n  good: {command: ok}\n";
    // With no variables set at all, the "${NOPE}" case must fail.
    auto configs = ParseServerConfigs(yaml, Env({}));
    ASSERT_TRUE(configs.has_value()) << c.entry;
    // Exactly one error per entry: "bad: {comand: x}" also lacks a command, yet only the unknown
    // setting is reported.
    ASSERT_EQ(configs->errors.size(), 1u) << c.entry;
    EXPECT_EQ(configs->errors[0].err.Text(), c.error) << c.entry;
    ASSERT_EQ(configs->servers.size(), 1u) << c.entry;
    EXPECT_EQ(configs->servers[0].name, "good");
  }
}

// enabled_tools narrows the offer to the tools it names; disabled_tools takes tools away from
// whatever is offered; an empty enabled_tools offers nothing.
TEST(ServerConfigTest, EnabledAndDisabledToolsChooseTheOfferedTools) {
  auto configs = ParseServerConfigs(R"(
mcp_servers:
  all: {command: x}
  some: {command: x, enabled_tools: [read, list, write], disabled_tools: [write]}
  most: {command: x, disabled_tools: [delete]}
  none: {command: x, enabled_tools: []}
)",
                                    Env({}));
  ASSERT_TRUE(configs.has_value());
  ASSERT_EQ(configs->servers.size(), 4u);
  struct Case {
    std::string tool;
    bool all, some, most, none;
  };
  // The columns follow the order of the servers above. "write" is in both lists of "some", and the
  // disabled list wins. "delete" is refused by "some" because its enabled list lacks it, and by
  // "most" because it is disabled there.
  const Case cases[] = {{"read", true, true, true, false},
                        {"write", true, false, true, false},
                        {"delete", true, false, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(configs->servers[0].OffersTool(c.tool), c.all) << c.tool;
    EXPECT_EQ(configs->servers[1].OffersTool(c.tool), c.some) << c.tool;
    EXPECT_EQ(configs->servers[2].OffersTool(c.tool), c.most) << c.tool;
    EXPECT_EQ(configs->servers[3].OffersTool(c.tool), c.none) << c.tool;
  }
}

TEST(ServerConfigTest, SectionAbsentOrNotAMapping) {
  auto none = ParseServerConfigs("tools: {}\n", Env({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->servers.empty());
  EXPECT_TRUE(none->errors.empty());

  // A section of the wrong type is reported under the section's own name and doesn't fail the
  // whole result, unlike the malformed YAML further down.
  auto list = ParseServerConfigs("mcp_servers: [a, b]\n", Env({}));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->errors.size(), 1u);
  EXPECT_EQ(list->errors[0].name, "mcp_servers");

  auto broken = ParseServerConfigs("mcp_servers: {a: [}\n", Env({}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("failed to parse config file: "));
}

// The user's own servers come first and keep their name; the project's file adds the others.
TEST(ServerConfigTest, FromTheUserAndTheProjectFile) {
  testing::TempDir home, project;
  // Write returns the path of the file, which the error for "bad" must carry at the end.
  std::string user = home.Write(".config/mivo/config.yaml",
                                "mcp_servers:\n  a: {command: \"${TOOL}\"}\n  bad: {comand: y}\n");
  project.Write("config.yaml", "mcp_servers:\n  a: {command: other}\n  b: {url: http://h/mcp}\n");
  settings::Settings s = settings::Load({.env = {{"HOME", home.path()}, {"TOOL", "mine"}},
                                         .start_dir = project.path(),
                                         .trust_project = testing::TrustEveryProject})
                             .settings;
  ServerConfigs got = ServerConfigsFromSettings(s);
  ASSERT_EQ(got.servers.size(), 2u);
  EXPECT_EQ(got.servers[0].name, "a");
  // "mine" proves two things: the user's "a" won over the project's "other", and "${TOOL}" was
  // looked up in the environment given to Load.
  EXPECT_EQ(got.servers[0].command, "mine");
  EXPECT_EQ(got.servers[1].name, "b");
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].file, user);

  // With no config file in either place there are simply no servers.
  testing::TempDir empty;
  EXPECT_TRUE(
      ServerConfigsFromSettings(
          settings::Load({.env = {{"HOME", empty.path()}}, .start_dir = empty.path()}).settings)
          .servers.empty());
}

TEST(ExpandEnvTest, References) {
  auto env = Env({{"A", "1"}, {"EMPTY", ""}});
  // The default after ":-" also replaces a variable that is set but empty, and a "$" without
  // braces is plain text.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},       {"${A}", "1"},
      {"x${A}y${A}", "x1y1"},   {"${EMPTY}", ""},
      {"${EMPTY:-d}", "d"},     {"${UNSET:-fallback value}", "fallback value"},
      {"$A and $", "$A and $"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ExpandEnv(in, env);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(ExpandEnv("${UNSET}", env).error().Text(), "environment variable \"UNSET\" is not set");
  // A reference that is never closed is an error, even though A is set.
  EXPECT_FALSE(ExpandEnv("${A", env).has_value());
}

}  // namespace
}  // namespace mivo::mcp

/*
 * Checks which inherited variables a server process gets, and how those of its own config entry
 * are added or take the place of inherited ones.
 */
#include "mcp/server_environment.h"

#include <gtest/gtest.h>

namespace mivo::mcp {
namespace {

TEST(ServerEnvironmentTest, PassesOnlyHarmlessVariablesAndTheEntrysOwn) {
  // The list ends with a null pointer, as environ does. "PATHOLOGICAL" shows that whole names are
  // compared, not beginnings, and the string without "=" must be dropped.
  const char* inherited[] = {"PATH=/usr/bin:/bin",
                             "HOME=/home/me",
                             "OPENAI_API_KEY=sk-secret",
                             "SSH_PASSWORD=hunter2",
                             "SSH_AUTH_SOCK=/run/agent.sock",
                             "LC_TIME=de_DE.UTF-8",
                             "LANG=en_US.UTF-8",
                             "PATHOLOGICAL=not PATH",
                             "TZ=Europe/Paris",
                             "no equals sign",
                             nullptr};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entry;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing of its own",
       {},
       {"PATH=/usr/bin:/bin", "HOME=/home/me", "LC_TIME=de_DE.UTF-8", "LANG=en_US.UTF-8",
        "TZ=Europe/Paris"}},
      {"its own variables, one replacing an inherited one, one naming a secret",
       {{"TZ", "UTC"}, {"LOG_LEVEL", "warn"}, {"OPENAI_API_KEY", "its own key"}},
       {"PATH=/usr/bin:/bin", "HOME=/home/me", "LC_TIME=de_DE.UTF-8", "LANG=en_US.UTF-8", "TZ=UTC",
        "LOG_LEVEL=warn", "OPENAI_API_KEY=its own key"}},
  };
  for (const Case& c : cases) {
    // The vectors are compared in order: inherited variables come first, then new ones from the
    // entry. An entry may set OPENAI_API_KEY itself, though the inherited value is held back.
    EXPECT_EQ(ServerEnvironment(inherited, c.entry), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mivo::mcp

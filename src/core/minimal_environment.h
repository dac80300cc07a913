// The few variables of this program's environment that a program it starts on another's behalf
// (an MCP server, a command in the sandbox) is given: where programs are and where home is, who
// the user is, language and time zone, the terminal type, the temporary directory. None of them
// holds a credential or opens a way to one (no API keys, no SSH_AUTH_SOCK, no XDG_RUNTIME_DIR with
// its session bus). Pure functions: thread-safe.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// A name ending in "*" stands for every name it begins.
inline constexpr std::array<std::string_view, 11> kMinimalEnvironment = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "LC_*", "TERM", "TMPDIR", "TZ"};

// Whether kMinimalEnvironment names the variable `name`.
bool InMinimalEnvironment(std::string_view name);

// "NAME=value" for each variable of `env` that kMinimalEnvironment names, in name order.
std::vector<std::string> MinimalEnvironment(const std::map<std::string, std::string>& env);

}  // namespace mivo

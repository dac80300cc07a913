// The one Settings value of a run: built once by the program entry from the command line, the
// environment, the user's configuration file, the project's config.yaml and the defaults (in that
// order of precedence), then handed down, each package receiving the part it needs. Every value
// remembers where it came from. Plain data: immutable once built, so safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mivo::settings {

// The layers a value can come from, lowest precedence first.
enum class Source { kDefault, kProjectFile, kUserFile, kEnvironment, kFlag };

// Where a value came from: the layer and, within it, the flag, the variable or "file:line".
struct Origin {
  Source source = Source::kDefault;
  std::string where;

  bool operator==(const Origin&) const = default;
};

template <typename T>
struct Value {
  T value{};
  Origin origin;

  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
  // Set by some layer rather than left at its default.
  bool IsSet() const { return origin.source != Source::kDefault; }
};

inline const std::string kDefaultModel = "Qwen3-Coder-Next";
inline constexpr int64_t kDefaultMaxContextTokens = 160000;
inline constexpr int64_t kDefaultStreamIdleTimeout = 300;

// One model server of the user file. The key itself never sits in the file: `api_key_env` names
// the variable that holds it.
struct ModelServer {
  std::string kind;  // "ollama", "openai-responses" or "openai-chat"
  std::string url;
  std::string api_key_env;
};

// Options of one model, by its name.
struct ModelOptions {
  Value<std::optional<int64_t>> num_ctx;  // the context size asked of an Ollama server
  Value<std::optional<bool>> reasoning;   // ask for reasoning (true) or never (false)
};

// The model server and models. The server is chosen by OLLAMA_HOST (Ollama) or OPENAI_BASE_URL
// (OpenAI-compatible) when either is set; otherwise by the user file's default server. The
// fields mirror the variables they default to.
struct Models {
  Value<std::string> ollama_host;   // non-blank selects Ollama
  Value<std::string> ollama_model;  // overrides the workflow's model name
  Value<std::string> ollama_embed_model;
  Value<std::string> openai_base_url;  // root URL, without "/v1/"
  Value<std::string> openai_model;     // overrides the workflow's model name
  Value<std::string> openai_embedding_model;
  Value<bool> openai_chat_completions;  // Chat Completions instead of the Responses API
  Value<std::string> openai_api_key;    // secret
  Value<std::string> openai_org_id;
  Value<std::string> openai_project_id;
  Value<std::optional<int64_t>> ollama_num_ctx;     // OLLAMA_NUM_CTX, for every model
  Value<std::string> default_model{kDefaultModel};  // the workflow's model names at start
  Value<std::string> default_server;                // a name of `servers`
  std::map<std::string, ModelServer> servers;
  std::map<std::string, ModelOptions> options;

  // The context size to ask for with `model`: OLLAMA_NUM_CTX, else the model's num_ctx.
  std::optional<int64_t> NumCtx(const std::string& model) const;
  // Whether to ask `model` for reasoning; absent: as the caller asks.
  std::optional<bool> Reasoning(const std::string& model) const;
};

struct AgentBudget {
  Value<int64_t> max_context_tokens{kDefaultMaxContextTokens};
  // Seconds a model's reply may send nothing before it is ended with an error.
  Value<int64_t> stream_idle_timeout{kDefaultStreamIdleTimeout};
};

// The credentials /ssh uses; the user's name is the fallback login.
struct Ssh {
  Value<std::string> password;  // secret
  Value<std::string> private_key_path;
  Value<std::string> key_passphrase;  // secret
  Value<std::string> user;
  Value<std::string> agent_socket;  // SSH_AUTH_SOCK: the ssh-agent whose keys are tried first
  Value<std::string> lang;          // LANG: given to remote commands, as ssh sends it
  // The LC_* variables, one "NAME=value" a line in name order: given to remote commands beside
  // LANG, as ssh sends them.
  Value<std::string> locale;
};

// A configured check (the linter, the tests) and the commands it runs.
struct CheckCommand {
  std::string Name;
  std::string Command;  // split on white space; the first word is the program
};
struct Check {
  bool Enabled = false;
  std::vector<CheckCommand> Commands;
};
struct Tools {
  std::map<std::string, Value<Check>> checks;  // keys in use: "linter", "tests"

  bool IsEnabled(const std::string& key) const;
  std::vector<CheckCommand> Commands(const std::string& key) const;
};

// A file that may hold an "mcp_servers" section, read by the MCP package.
struct McpFile {
  std::string path;
  std::string text;
  Source source = Source::kProjectFile;
};
struct Mcp {
  std::vector<McpFile> files;  // the user file first: its servers win over the project's
};

// One prefix of permissions.commands.allow or .deny ("go test ./...").
struct CommandRule {
  std::string prefix;
  Origin origin;
};

// How the screen uses the terminal.
struct Screen {
  // Mouse reporting: the wheel scrolls the transcript; off, the terminal's own selection works
  // and the keys still scroll.
  Value<bool> mouse{true};
};

struct Permissions {
  // The --allow-tools mode: "edits", "shell", "all", or empty for none.
  Value<std::string> allow_tools;
  // Whether the user trusts the project: its config.yaml asks for nothing that runs or connects,
  // or the user trusted what it asks for. In a project not trusted, the tools that run fixed
  // commands (the checks, git) ask as the model's own commands do: those commands run what the
  // project's files say (a Makefile, git's configuration and hooks).
  bool project_trusted = true;
  // The command rules of the user file and of a trusted project's file.
  std::vector<CommandRule> allow_commands;
  std::vector<CommandRule> deny_commands;
};

// What the sandbox of the model's commands permits: --sandbox or sandbox.mode ("off",
// "workspace-write", "read-only"; empty: workspace-write where bubblewrap works, else off), and
// sandbox.network (commands may reach the network).
struct Sandbox {
  Value<std::string> mode;
  Value<bool> network;
};
inline const std::vector<std::string> kSandboxModes = {"off", "workspace-write", "read-only"};

// The checkpoints /undo and /rewind go back to: a session's are kept until it is older than
// max_age_days, or the store of the project is larger than max_size_mb (the newest is always
// kept).
struct Checkpoints {
  Value<int64_t> max_age_days{7};
  Value<int64_t> max_size_mb{2048};
};

struct Paths {
  Value<std::string> home;
  Value<std::string> config_dir;  // $XDG_CONFIG_HOME, else ~/.config
  Value<std::string> state_dir;   // $XDG_STATE_HOME, else ~/.local/state
  Value<std::string> start_dir;
  Value<std::string> project_name;  // last element of the start directory
  std::string user_file;            // <config_dir>/mivo/config.yaml
  std::string project_file;         // <start_dir>/config.yaml
};

struct Settings {
  Models models;
  AgentBudget agent;
  Ssh ssh;
  Tools tools;
  Mcp mcp;
  Permissions permissions;
  Sandbox sandbox;
  Checkpoints checkpoints;
  Screen screen;
  Paths paths;
  // The environment the settings were built from, for ${NAME} references in configuration values.
  std::map<std::string, std::string> environment;
};

}  // namespace mivo::settings

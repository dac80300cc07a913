#include "settings/load.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/local_os.h"
#include "core/path.h"
#include "core/strings.h"
#include "settings/file_layer.h"
#include "settings/positive_int.h"

namespace mivo::settings {

namespace {

// A variable that is set and not empty.
std::optional<std::string> Var(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Origin FromVar(const std::string& name) { return {Source::kEnvironment, name}; }
Origin FromFile(Source source, const std::string& path, int line) {
  return {source, fmt::format("{}:{}", path, line)};
}

template <typename T>
void Put(Value<T>& v, T value, Origin origin) {
  v.value = std::move(value);
  v.origin = std::move(origin);
}

// Sets `v` from the variable when it is set.
void FromEnv(Value<std::string>& v, const Environment& env, const std::string& name) {
  if (auto s = Var(env, name)) Put(v, *s, FromVar(name));
}

// An XDG base directory: the variable when it holds an absolute path, else the fallback under
// the home directory.
Value<std::string> XdgDir(const Environment& env, const std::string& name, const std::string& home,
                          const std::string& fallback) {
  Value<std::string> dir;
  if (auto s = Var(env, name); s && s->front() == '/') {
    Put(dir, *s, FromVar(name));
  } else {
    dir.value = PathJoin({home, fallback});
  }
  return dir;
}

Paths BuildPaths(const LoadInput& input) {
  Paths p;
  FromEnv(p.home, input.env, "HOME");
  p.config_dir = XdgDir(input.env, "XDG_CONFIG_HOME", *p.home, ".config");
  p.state_dir = XdgDir(input.env, "XDG_STATE_HOME", *p.home, ".local/state");
  p.start_dir.value = input.start_dir;
  p.project_name.value = PathBase(input.start_dir);
  p.user_file = PathJoin({*p.config_dir, "mivo", "config.yaml"});
  p.project_file = PathJoin({input.start_dir, "config.yaml"});
  return p;
}

// The text of a configuration file; none when it does not exist.
std::expected<std::optional<std::string>, Error> ReadConfigFile(const std::string& path) {
  LocalOS local;
  auto text = local.ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (Is(text.error(), ErrNotExist)) return std::optional<std::string>();
  return std::unexpected(text.error());
}

// Sets `v` from the file when the file gives a value.
template <typename T>
void PutFromFile(Value<T>& v, const std::optional<Located<T>>& given, Source source,
                 const std::string& path) {
  if (given) Put(v, given->value, FromFile(source, path, given->line));
}

// Applies one file's layer over the lower ones.
void ApplyFile(const FileLayer& layer, Source source, const std::string& path, Settings& s) {
  for (const auto& [name, check] : layer.checks) {
    Put(s.tools.checks[name], check.value, FromFile(source, path, check.line));
  }
  for (const auto& [name, server] : layer.servers) s.models.servers[name] = server.value;
  PutFromFile(s.models.default_server, layer.default_server, source, path);
  PutFromFile(s.models.default_model, layer.default_model, source, path);
  for (const auto& [name, opts] : layer.models) {
    ModelOptions& into = s.models.options[name];
    if (opts.num_ctx) {
      Put(into.num_ctx, std::optional<int64_t>(opts.num_ctx->value),
          FromFile(source, path, opts.num_ctx->line));
    }
    if (opts.reasoning) {
      Put(into.reasoning, std::optional<bool>(opts.reasoning->value),
          FromFile(source, path, opts.reasoning->line));
    }
  }
  PutFromFile(s.checkpoints.max_age_days, layer.checkpoint_max_age_days, source, path);
  PutFromFile(s.checkpoints.max_size_mb, layer.checkpoint_max_size_mb, source, path);
  PutFromFile(s.agent.stream_idle_timeout, layer.stream_idle_timeout, source, path);
  PutFromFile(s.agent.max_context_tokens, layer.max_context_tokens, source, path);
  for (const auto& rule : layer.allow_commands) {
    s.permissions.allow_commands.push_back({rule.value, FromFile(source, path, rule.line)});
  }
  for (const auto& rule : layer.deny_commands) {
    s.permissions.deny_commands.push_back({rule.value, FromFile(source, path, rule.line)});
  }
  PutFromFile(s.sandbox.mode, layer.sandbox_mode, source, path);
  PutFromFile(s.sandbox.network, layer.sandbox_network, source, path);
  PutFromFile(s.screen.mouse, layer.mouse, source, path);
}

// The user's default server, unless the environment names one: its URL, its kind and its key.
void ApplyDefaultServer(const FileLayer& layer, const std::string& path, const Environment& env,
                        Settings& s, std::vector<Problem>& problems) {
  if (!s.models.default_server.IsSet()) return;
  const std::string& name = *s.models.default_server;
  auto it = layer.servers.find(name);
  if (it == layer.servers.end()) {
    problems.push_back({path, layer.default_server->line, "default_server",
                        "no model server named \"" + name + "\" in model_servers"});
    return;
  }
  if (!TrimSpace(Var(env, "OLLAMA_HOST").value_or("")).empty() ||
      !TrimSpace(Var(env, "OPENAI_BASE_URL").value_or("")).empty()) {
    return;  // the environment chose the server
  }
  const ModelServer& server = it->second.value;
  Origin origin{Source::kUserFile,
                fmt::format("{}:{} (model_servers.{})", path, layer.default_server->line, name)};
  if (server.kind == "ollama") {
    Put(s.models.ollama_host, server.url, origin);
    return;
  }
  Put(s.models.openai_base_url, server.url, origin);
  Put(s.models.openai_chat_completions, server.kind == "openai-chat", origin);
  if (server.api_key_env.empty()) return;
  if (auto key = Var(env, server.api_key_env)) {
    Put(s.models.openai_api_key, *key,
        {Source::kUserFile,
         fmt::format("{}:{} (variable {})", path, it->second.line, server.api_key_env)});
  } else {
    problems.push_back({path, it->second.line, "model_servers." + name + ".api_key_env",
                        "variable " + server.api_key_env + " is not set"});
  }
}

// A positive integer from a variable; an invalid value is a problem and leaves `v` alone.
template <typename T>
void PositiveFromEnv(Value<T>& v, const Environment& env, const std::string& name,
                     std::vector<Problem>& problems) {
  auto it = env.find(name);
  if (it == env.end() || TrimSpace(it->second).empty()) return;
  if (auto n = ParsePositiveInt(it->second)) {
    Put(v, T(*n), FromVar(name));
  } else {
    problems.push_back(
        {"", 0, name, fmt::format("ignoring \"{}\": not a positive integer", it->second)});
  }
}

void ApplyEnvironment(const Environment& env, Settings& s, std::vector<Problem>& problems) {
  Models& m = s.models;
  FromEnv(m.ollama_host, env, "OLLAMA_HOST");
  FromEnv(m.ollama_model, env, "OLLAMA_MODEL");
  FromEnv(m.ollama_embed_model, env, "OLLAMA_EMBED_MODEL");
  FromEnv(m.openai_base_url, env, "OPENAI_BASE_URL");
  FromEnv(m.openai_model, env, "OPENAI_MODEL");
  FromEnv(m.openai_embedding_model, env, "OPENAI_EMBEDDING_MODEL");
  if (auto v = Var(env, "OPENAI_USE_CHAT_COMPLETIONS")) {
    std::string word = AsciiLower(TrimSpace(*v));
    Put(m.openai_chat_completions, word == "1" || word == "true" || word == "yes",
        FromVar("OPENAI_USE_CHAT_COMPLETIONS"));
  }
  FromEnv(m.openai_api_key, env, "OPENAI_API_KEY");
  FromEnv(m.openai_org_id, env, "OPENAI_ORG_ID");
  FromEnv(m.openai_project_id, env, "OPENAI_PROJECT_ID");
  PositiveFromEnv(m.ollama_num_ctx, env, "OLLAMA_NUM_CTX", problems);
  PositiveFromEnv(s.agent.max_context_tokens, env, "MIVO_AGENT_MAX_CONTEXT_TOKENS", problems);
  PositiveFromEnv(s.agent.stream_idle_timeout, env, "MIVO_STREAM_IDLE_TIMEOUT", problems);
  FromEnv(s.ssh.password, env, "SSH_PASSWORD");
  FromEnv(s.ssh.private_key_path, env, "SSH_PRIVATE_KEY_PATH");
  FromEnv(s.ssh.key_passphrase, env, "SSH_KEY_PASSPHRASE");
  FromEnv(s.ssh.user, env, "USER");
  FromEnv(s.ssh.agent_socket, env, "SSH_AUTH_SOCK");
  FromEnv(s.ssh.lang, env, "LANG");
  std::string locale;
  for (const auto& [name, value] : env) {
    // A value that spans lines could not be told from the next variable.
    if (name.starts_with("LC_") && !value.empty() && value.find('\n') == std::string::npos) {
      locale += name + "=" + value + "\n";
    }
  }
  if (!locale.empty()) Put(s.ssh.locale, locale, FromVar("LC_*"));
}

// The project's config.yaml: what the project asks for (its checks, its MCP servers). Kept apart
// from the other layers, for it comes with the project rather than from the user: what in it runs
// a program or connects somewhere is used only when `trust_project` says so. A file that cannot be
// read or parsed gives no checks and one error, as it always did.
void ApplyProjectFile(const LoadInput& input, Loaded& out) {
  Settings& s = out.settings;
  auto text = ReadConfigFile(s.paths.project_file);
  if (!text) {
    out.project_file_error = Errorf("failed to read config file: {}", text.error());
    return;
  }
  if (!*text) return;
  ProjectEntries entries = ReadProjectEntries(**text);
  const bool trusted =
      entries.empty() || (input.trust_project != nullptr && input.trust_project(s.paths, entries));
  if (!trusted) out.untrusted_project = std::move(entries);
  s.permissions.project_trusted = trusted;
  std::vector<Problem> problems;
  FileLayer layer = ReadFileLayer(**text, s.paths.project_file, FileKind::kProject, problems);
  if (!problems.empty()) {
    out.project_file_error = Errorf("failed to parse config file: {}", problems[0].Text());
  } else {
    if (!trusted) {  // a check without commands runs nothing: it applies all the same
      std::erase_if(layer.checks, [](const auto& c) { return !c.second.value.Commands.empty(); });
      // What lets commands run unasked or beyond the sandbox is the user's to give.
      layer.allow_commands.clear();
      layer.deny_commands.clear();
      layer.sandbox_mode.reset();
      layer.sandbox_network.reset();
    }
    ApplyFile(layer, Source::kProjectFile, s.paths.project_file, s);
  }
  if (trusted) {
    s.mcp.files.push_back({s.paths.project_file, std::move(**text), Source::kProjectFile});
  }
}

// The user's own file: every problem is reported and the rest of the file applies.
void ApplyUserFile(const Environment& env, Loaded& out) {
  Settings& s = out.settings;
  auto text = ReadConfigFile(s.paths.user_file);
  if (!text) {
    out.problems.push_back({s.paths.user_file, 0, "", text.error().Text()});
    return;
  }
  if (!*text) return;
  FileLayer layer = ReadFileLayer(**text, s.paths.user_file, FileKind::kUser, out.problems);
  ApplyFile(layer, Source::kUserFile, s.paths.user_file, s);
  ApplyDefaultServer(layer, s.paths.user_file, env, s, out.problems);
  s.mcp.files.insert(s.mcp.files.begin(),
                     McpFile{s.paths.user_file, std::move(**text), Source::kUserFile});
}

}  // namespace

std::string Problem::Text() const {
  std::string where = file.empty() ? "" : fmt::format("{}:{}: ", file, line);
  if (!key.empty()) where += key + ": ";
  return where + message;
}

std::optional<int64_t> Models::NumCtx(const std::string& model) const {
  if (*ollama_num_ctx) return *ollama_num_ctx;
  auto it = options.find(model);
  return it == options.end() ? std::nullopt : *it->second.num_ctx;
}

std::optional<bool> Models::Reasoning(const std::string& model) const {
  auto it = options.find(model);
  return it == options.end() ? std::nullopt : *it->second.reasoning;
}

bool Tools::IsEnabled(const std::string& key) const {
  auto it = checks.find(key);
  return it != checks.end() && it->second->Enabled;
}

std::vector<CheckCommand> Tools::Commands(const std::string& key) const {
  auto it = checks.find(key);
  return it == checks.end() ? std::vector<CheckCommand>{} : it->second->Commands;
}

Loaded Load(const LoadInput& input) {
  Loaded out;
  Settings& s = out.settings;
  s.environment = input.env;
  s.paths = BuildPaths(input);

  // Lowest precedence first: each layer overwrites what it sets.
  ApplyProjectFile(input, out);
  ApplyUserFile(input.env, out);
  ApplyEnvironment(input.env, s, out.problems);

  if (input.flags.allow_tools) {
    Put(s.permissions.allow_tools, *input.flags.allow_tools, {Source::kFlag, "--allow-tools"});
  }
  if (input.flags.sandbox) {
    Put(s.sandbox.mode, *input.flags.sandbox, {Source::kFlag, "--sandbox"});
  }
  return out;
}

Environment ProcessEnvironment(char** environ_list) {
  Environment env;
  for (char** e = environ_list; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace mivo::settings

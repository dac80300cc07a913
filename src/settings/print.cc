/*
 * Renders a Settings value as text, mostly as "name = value  (origin)" lines. FormatSettings walks
 * the groups in a fixed order and hands each value to a Printer, which appends to one string until
 * Take moves it out. The Printer method chosen decides how much is shown: Line prints the value
 * itself, Url redacts it first, and Secret tells only whether it is empty. A new setting that
 * holds a secret or a URL must therefore not go through Line.
 */
#include "settings/print.h"

#include <fmt/format.h>

#include "core/redact_url.h"
#include "core/text_format.h"

namespace mivo::settings {

namespace {

class Printer {
 public:
  template <typename T>
  void Line(const std::string& name, const Value<T>& v) {
    Add(name, Shown(*v), v.origin);
  }
  // A URL may carry a password in its user information.
  void Url(const std::string& name, const Value<std::string>& v) {
    Add(name, Quote(RedactURL(*v)), v.origin);
  }
  // An empty value counts as unset whatever its origin, and the value itself is not copied into
  // the text.
  void Secret(const std::string& name, const Value<std::string>& v) {
    Add(name, v->empty() ? "unset" : "set", v.origin);
  }
  // `shown` goes in as it stands, so callers quote or redact it first. A mouse setting left at a
  // default of true gives "screen.mouse = true  (default)".
  void Add(const std::string& name, const std::string& shown, const Origin& origin) {
    text_ += fmt::format("{} = {}  ({})\n", name, shown, FormatOrigin(origin));
  }
  void Plain(const std::string& line) { text_ += line + "\n"; }
  // Leaves the Printer's text moved from, so this must be the last call.
  std::string Take() { return std::move(text_); }

 private:
  static std::string Shown(const std::string& s) { return Quote(s); }
  static std::string Shown(bool b) { return b ? "true" : "false"; }
  static std::string Shown(int64_t n) { return std::to_string(n); }
  // A held value goes to the overload for its own type, so an optional 8192 prints just as a plain
  // 8192 does.
  template <typename T>
  static std::string Shown(const std::optional<T>& o) {
    return o ? Shown(*o) : "unset";
  }
  // Commands are listed for a disabled check too, so the reader sees what enabling it would run.
  static std::string Shown(const Check& c) {
    std::string out = c.Enabled ? "enabled" : "disabled";
    for (const CheckCommand& cmd : c.Commands) {
      out += fmt::format(", {}: {}", Quote(cmd.Name), Quote(cmd.Command));
    }
    return out;
  }

  std::string text_;
};

}  // namespace

std::string FormatOrigin(const Origin& origin) {
  switch (origin.source) {
    case Source::kDefault:
      return "default";
    case Source::kProjectFile:
      return "project file " + origin.where;
    case Source::kUserFile:
      return "user file " + origin.where;
    case Source::kEnvironment:
      return "environment " + origin.where;
    case Source::kFlag:
      return "flag " + origin.where;
  }
  // Reached only when the source matches none of the cases above.
  return "";
}

std::string FormatSettings(const Settings& s) {
  Printer p;
  const Models& m = s.models;
  p.Line("models.default_model", m.default_model);
  p.Line("models.default_server", m.default_server);
  p.Url("models.ollama_host", m.ollama_host);
  p.Line("models.ollama_model", m.ollama_model);
  p.Line("models.ollama_embed_model", m.ollama_embed_model);
  p.Line("models.ollama_num_ctx", m.ollama_num_ctx);
  p.Url("models.openai_base_url", m.openai_base_url);
  p.Line("models.openai_model", m.openai_model);
  p.Line("models.openai_embedding_model", m.openai_embedding_model);
  p.Line("models.openai_chat_completions", m.openai_chat_completions);
  p.Secret("models.openai_api_key", m.openai_api_key);
  p.Line("models.openai_org_id", m.openai_org_id);
  p.Line("models.openai_project_id", m.openai_project_id);
  // A ModelServer is held without an origin, so it is printed with Plain. The line names the
  // variable that holds the key, not the key.
  for (const auto& [name, server] : m.servers) {
    p.Plain(fmt::format("model_servers.{} = {} {} (key in {})", name, server.kind,
                        Quote(RedactURL(server.url)),
                        server.api_key_env.empty() ? "no variable" : server.api_key_env));
  }
  for (const auto& [name, options] : m.options) {
    p.Line("models." + name + ".num_ctx", options.num_ctx);
    p.Line("models." + name + ".reasoning", options.reasoning);
  }
  p.Line("agent.max_context_tokens", s.agent.max_context_tokens);
  p.Line("checkpoints.max_age_days", s.checkpoints.max_age_days);
  p.Line("checkpoints.max_size_mb", s.checkpoints.max_size_mb);
  p.Line("agent.stream_idle_timeout", s.agent.stream_idle_timeout);
  p.Line("screen.mouse", s.screen.mouse);
  p.Secret("ssh.password", s.ssh.password);
  p.Line("ssh.private_key_path", s.ssh.private_key_path);
  p.Secret("ssh.key_passphrase", s.ssh.key_passphrase);
  p.Line("ssh.user", s.ssh.user);
  p.Line("ssh.agent_socket", s.ssh.agent_socket);
  p.Line("ssh.lang", s.ssh.lang);
  p.Line("ssh.locale", s.ssh.locale);
  // A check missing from the map prints as a default Check with a default origin instead of being
  // skipped.
  for (const char* key : {"linter", "tests"}) {
    auto it = s.tools.checks.find(key);
    p.Line(std::string("tools.") + key, it == s.tools.checks.end() ? Value<Check>{} : it->second);
  }
  p.Line("permissions.allow_tools", s.permissions.allow_tools);
  // Each rule carries its own origin, so the same name repeats, one line a rule.
  for (const CommandRule& rule : s.permissions.allow_commands) {
    p.Add("permissions.commands.allow", Quote(rule.prefix), rule.origin);
  }
  for (const CommandRule& rule : s.permissions.deny_commands) {
    p.Add("permissions.commands.deny", Quote(rule.prefix), rule.origin);
  }
  p.Line("sandbox.mode", s.sandbox.mode);
  p.Line("sandbox.network", s.sandbox.network);
  p.Line("paths.home", s.paths.home);
  p.Line("paths.config_dir", s.paths.config_dir);
  p.Line("paths.state_dir", s.paths.state_dir);
  p.Line("paths.start_dir", s.paths.start_dir);
  p.Line("paths.project_name", s.paths.project_name);
  p.Plain("paths.user_file = " + Quote(s.paths.user_file));
  p.Plain("paths.project_file = " + Quote(s.paths.project_file));
  return p.Take();
}

}  // namespace mivo::settings

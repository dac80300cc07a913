/*
 * Turns the text of one YAML settings file into a FileLayer and a list of problems. ReadFileLayer
 * parses the text and gives the root to a LayerReader, which hands each top-level section to a
 * method of its own; these take single values through String, Bool and PositiveInt, which report a
 * wrong type and return nothing. A bad value costs the option, rule, check or server it belongs
 * to, and reading goes on with the rest. The kind of file decides which sections count and whether
 * unknown keys are reported.
 */
#include "settings/file_layer.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "core/command_rules.h"
#include "settings/positive_int.h"

namespace mivo::settings {

namespace {

// A top-level name that no branch of Read takes is looked up here before it is called unknown.
// mcp_servers is such a name: it is accepted without a report, but nothing is read from it here.
const std::set<std::string, std::less<>> kUserKeys = {
    "tools", "mcp_servers", "model_servers", "default_server", "default_model", "models",
    "agent", "permissions", "sandbox",       "checkpoints",    "screen"};
const std::set<std::string, std::less<>> kServerKinds = {"ollama", "openai-responses",
                                                         "openai-chat"};

int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// Reads one file; every problem names the key as a dotted path ("models.qwen.num_ctx").
class LayerReader {
 public:
  // Keeps references to `path` and `problems`, so both must outlive the reader.
  LayerReader(const std::string& path, FileKind kind, std::vector<Problem>& problems)
      : path_(path), strict_(kind == FileKind::kUser), problems_(problems) {}

  FileLayer Read(const YAML::Node& root) {
    FileLayer layer;
    // An empty file is a valid layer that sets nothing, so it is not reported.
    if (!root || root.IsNull()) return layer;
    if (!root.IsMap()) {
      Report(root, "", "the top level is not a mapping");
      return layer;
    }
    for (const auto& entry : root) {
      const std::string key = entry.first.Scalar();
      const YAML::Node& body = entry.second;
      // tools, permissions and sandbox are tested before strict_, so both kinds of file can set
      // them. A branch placed after the strict_ test takes effect for the user file only.
      if (key == "tools") {
        ReadTools(body, layer);
      } else if (key == "permissions") {
        ReadPermissions(body, layer);
      } else if (key == "sandbox") {
        ReadSandbox(body, layer);
      } else if (!strict_) {
        continue;  // the project file gives only the checks (and MCP servers, read elsewhere)
      } else if (key == "model_servers") {
        ReadServers(body, layer);
      } else if (key == "default_server") {
        layer.default_server = String(body, key);
      } else if (key == "default_model") {
        layer.default_model = String(body, key);
      } else if (key == "models") {
        ReadModels(body, layer);
      } else if (key == "agent") {
        ReadAgent(body, layer);
      } else if (key == "checkpoints") {
        ReadCheckpoints(body, layer);
      } else if (key == "screen") {
        ReadScreen(body, layer);
      } else if (!kUserKeys.contains(key)) {
        Report(entry.first, key, "unknown key");
      }
    }
    return layer;
  }

 private:
  void Report(const YAML::Node& at, std::string key, std::string message) {
    problems_.push_back({path_, LineOf(at), std::move(key), std::move(message)});
  }

  bool IsMapping(const YAML::Node& n, const std::string& key) {
    if (n.IsMap()) return true;
    Report(n, key, "not a mapping");
    return false;
  }

  // Takes the text of the scalar as written, whatever type it looks like: `default_model: 42`
  // gives "42". A null value returns nothing and is not reported, while a list or mapping is; a
  // caller that must tell the two apart has to check IsNull itself, as ReadCommands does.
  std::optional<Located<std::string>> String(const YAML::Node& n, const std::string& key) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsScalar()) {
      Report(n, key, "not a string");
      return std::nullopt;
    }
    return Located<std::string>{n.Scalar(), LineOf(n)};
  }

  std::optional<Located<bool>> Bool(const YAML::Node& n, const std::string& key) {
    if (n.IsNull()) return std::nullopt;
    bool b = false;
    // The yaml-cpp conversion also takes yes/no, on/off and y/n, so `enabled: off` is false and
    // not a mistake.
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) {
      Report(n, key, "not true or false");
      return std::nullopt;
    }
    return Located<bool>{b, LineOf(n)};
  }

  std::optional<Located<int64_t>> PositiveInt(const YAML::Node& n, const std::string& key) {
    if (n.IsNull()) return std::nullopt;
    // A list or mapping skips the parser and ends in the same report as bad text: `num_ctx: [8]`
    // is not a positive integer.
    std::optional<int64_t> v = n.IsScalar() ? ParsePositiveInt(n.Scalar()) : std::nullopt;
    if (!v) {
      Report(n, key, "not a positive integer");
      return std::nullopt;
    }
    return Located<int64_t>{*v, LineOf(n)};
  }

  // For the sections both kinds of file can hold: the user file gets a report, the project file
  // stays quiet. Wrong types are reported for both, since those go through Report.
  void Unknown(const YAML::Node& name, const std::string& key) {
    if (strict_) Report(name, key, "unknown key");
  }

  void ReadTools(const YAML::Node& tools, FileLayer& layer) {
    if (tools.IsNull() || !IsMapping(tools, "tools")) return;
    for (const auto& entry : tools) {
      const std::string name = entry.first.Scalar();
      const std::string key = "tools." + name;
      const YAML::Node& body = entry.second;
      // Located at the tool's name and not at its body. A tool without a body is kept too: `lint:`
      // alone makes an entry with the default values of Check.
      Located<Check> check{{}, LineOf(entry.first)};
      if (!body.IsNull()) {
        if (!IsMapping(body, key)) continue;
        // Cleared when a known field gives no usable value; the whole check is then left out, so
        // the layer never gets half of one. An unknown field does not clear it.
        bool ok = true;
        for (const auto& field : body) {
          const std::string f = field.first.Scalar();
          if (f == "enabled") {
            auto b = Bool(field.second, key + ".enabled");
            ok = ok && b.has_value();
            if (b) check.value.Enabled = b->value;
          } else if (f == "commands") {
            // ReadCommands stands left of && so that it runs, and reports its problems, even when
            // an earlier field has cleared `ok`.
            ok = ReadCommands(field.second, key + ".commands", check.value.Commands) && ok;
          } else {
            Unknown(field.first, key + "." + f);
          }
        }
        if (!ok) continue;
      }
      layer.checks[name] = std::move(check);
    }
  }

  // Stops at the first item it cannot use and returns false. `out` may then hold the items before
  // it, so the caller must discard it, as ReadTools does by dropping the check.
  bool ReadCommands(const YAML::Node& list, const std::string& key,
                    std::vector<CheckCommand>& out) {
    if (list.IsNull()) return true;
    if (!list.IsSequence()) {
      Report(list, key, "not a list");
      return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      // The index counts from 0: the first command of a tool "lint" is reported as
      // tools.lint.commands[0].
      const std::string at = key + "[" + std::to_string(i) + "]";
      const YAML::Node& c = list[i];
      if (!IsMapping(c, at)) return false;
      CheckCommand cmd;
      for (const auto& field : c) {
        const std::string f = field.first.Scalar();
        std::string* target = f == "name" ? &cmd.Name : f == "command" ? &cmd.Command : nullptr;
        if (target == nullptr) {
          Unknown(field.first, at + "." + f);
          continue;
        }
        auto s = String(field.second, at + "." + f);
        // A null value leaves the member at its default and the item stays usable; a list or
        // mapping, already reported by String, ends the reading.
        if (!s && !field.second.IsNull()) return false;
        if (s) *target = s->value;
      }
      out.push_back(std::move(cmd));
    }
    return true;
  }

  void ReadServers(const YAML::Node& servers, FileLayer& layer) {
    if (servers.IsNull() || !IsMapping(servers, "model_servers")) return;
    for (const auto& entry : servers) {
      const std::string name = entry.first.Scalar();
      const std::string key = "model_servers." + name;
      // Unlike a tool, a server needs a body: `local:` alone is reported as not a mapping.
      if (!IsMapping(entry.second, key)) continue;
      Located<ModelServer> server{{}, LineOf(entry.first)};
      bool ok = true;
      for (const auto& field : entry.second) {
        const std::string f = field.first.Scalar();
        std::string* target = f == "kind"          ? &server.value.kind
                              : f == "url"         ? &server.value.url
                              : f == "api_key_env" ? &server.value.api_key_env
                                                   : nullptr;
        if (target == nullptr) {
          Report(field.first, key + "." + f, "unknown key");
          continue;
        }
        auto s = String(field.second, key + "." + f);
        if (!s) {
          // The server is lost, but its remaining fields are still read so that their problems
          // show up in the same run.
          ok = false;
          continue;
        }
        *target = s->value;
        if (f == "api_key_env") server.line = s->line;
      }
      // Kind and url are checked after the loop because the fields may come in any order. A wrong
      // kind clears `ok`, so a missing url is not reported until the kind is right.
      if (ok && !kServerKinds.contains(server.value.kind)) {
        Report(entry.second, key + ".kind",
               "want ollama, openai-responses or openai-chat, not \"" + server.value.kind + "\"");
        ok = false;
      }
      if (ok && server.value.url.empty()) {
        Report(entry.second, key + ".url", "missing");
        ok = false;
      }
      if (ok) layer.servers[name] = std::move(server);
    }
  }

  void ReadModels(const YAML::Node& models, FileLayer& layer) {
    if (models.IsNull() || !IsMapping(models, "models")) return;
    for (const auto& entry : models) {
      const std::string name = entry.first.Scalar();
      const std::string key = "models." + name;
      if (!IsMapping(entry.second, key)) continue;
      // Options fail one by one and the model stays: `num_ctx: [8]` beside `reasoning: true` gives
      // an entry with only reasoning set.
      FileModelOptions options;
      for (const auto& field : entry.second) {
        const std::string f = field.first.Scalar();
        if (f == "num_ctx") {
          options.num_ctx = PositiveInt(field.second, key + ".num_ctx");
        } else if (f == "reasoning") {
          options.reasoning = Bool(field.second, key + ".reasoning");
        } else {
          Report(field.first, key + "." + f, "unknown key");
        }
      }
      layer.models[name] = std::move(options);
    }
  }

  void ReadPermissions(const YAML::Node& permissions, FileLayer& layer) {
    if (permissions.IsNull() || !IsMapping(permissions, "permissions")) return;
    for (const auto& field : permissions) {
      const std::string f = field.first.Scalar();
      if (f != "commands") {
        Unknown(field.first, "permissions." + f);
        continue;
      }
      const YAML::Node& commands = field.second;
      if (commands.IsNull() || !IsMapping(commands, "permissions.commands")) continue;
      for (const auto& list : commands) {
        const std::string which = list.first.Scalar();
        const std::string key = "permissions.commands." + which;
        // Points into the layer itself, so allow and deny share the code below and the rules are
        // appended in the order of the file.
        auto* into = which == "allow"  ? &layer.allow_commands
                     : which == "deny" ? &layer.deny_commands
                                       : nullptr;
        if (into == nullptr) {
          Unknown(list.first, key);
        } else if (!list.second.IsNull() && !list.second.IsSequence()) {
          Report(list.second, key, "not a list");
        } else {
          for (const auto& rule : list.second) {
            auto s = String(rule, key);
            // A rule that RuleWords finds no words in is skipped alone, and the others in the list
            // still count. The reported key names the list without an index, so it is the line
            // that tells which rule is meant.
            if (s && RuleWords(s->value).empty()) {
              Report(rule, key, "\"" + s->value + "\" is not one plain command; it is ignored");
            } else if (s) {
              into->push_back(std::move(*s));
            }
          }
        }
      }
    }
  }

  void ReadSandbox(const YAML::Node& sandbox, FileLayer& layer) {
    if (sandbox.IsNull() || !IsMapping(sandbox, "sandbox")) return;
    for (const auto& field : sandbox) {
      const std::string f = field.first.Scalar();
      if (f == "mode") {
        auto mode = String(field.second, "sandbox.mode");
        // The mode is compared as text, so an unquoted `mode: off` arrives as "off" and not as a
        // boolean. A mode outside kSandboxModes is reported and not stored.
        if (mode && std::find(kSandboxModes.begin(), kSandboxModes.end(), mode->value) ==
                        kSandboxModes.end()) {
          Report(field.second, "sandbox.mode",
                 "want off, workspace-write or read-only, not \"" + mode->value + "\"");
        } else if (mode) {
          layer.sandbox_mode = std::move(mode);
        }
      } else if (f == "network") {
        layer.sandbox_network = Bool(field.second, "sandbox.network");
      } else {
        Unknown(field.first, "sandbox." + f);
      }
    }
  }

  // The two limits do not depend on each other: when max_context_tokens is refused,
  // stream_idle_timeout is still read and kept.
  void ReadAgent(const YAML::Node& agent, FileLayer& layer) {
    if (agent.IsNull() || !IsMapping(agent, "agent")) return;
    for (const auto& field : agent) {
      const std::string f = field.first.Scalar();
      if (f == "max_context_tokens") {
        layer.max_context_tokens = PositiveInt(field.second, "agent.max_context_tokens");
      } else if (f == "stream_idle_timeout") {
        layer.stream_idle_timeout = PositiveInt(field.second, "agent.stream_idle_timeout");
      } else {
        Report(field.first, "agent." + f, "unknown key");
      }
    }
  }

  // A null limit and a refused one look the same in the layer, an empty field; only the refused
  // one also adds a problem.
  void ReadCheckpoints(const YAML::Node& section, FileLayer& layer) {
    if (section.IsNull() || !IsMapping(section, "checkpoints")) return;
    for (const auto& field : section) {
      const std::string f = field.first.Scalar();
      if (f == "max_age_days") {
        layer.checkpoint_max_age_days = PositiveInt(field.second, "checkpoints.max_age_days");
      } else if (f == "max_size_mb") {
        layer.checkpoint_max_size_mb = PositiveInt(field.second, "checkpoints.max_size_mb");
      } else {
        Report(field.first, "checkpoints." + f, "unknown key");
      }
    }
  }

  void ReadScreen(const YAML::Node& screen, FileLayer& layer) {
    if (screen.IsNull() || !IsMapping(screen, "screen")) return;
    for (const auto& field : screen) {
      const std::string f = field.first.Scalar();
      if (f == "mouse") {
        layer.mouse = Bool(field.second, "screen.mouse");
      } else {
        Report(field.first, "screen." + f, "unknown key");
      }
    }
  }

  const std::string& path_;
  const bool strict_;
  std::vector<Problem>& problems_;
};

}  // namespace

FileLayer ReadFileLayer(std::string_view text, const std::string& path, FileKind kind,
                        std::vector<Problem>& problems) {
  try {
    return LayerReader(path, kind, problems).Read(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    problems.push_back({path, e.mark.line + 1, "", e.msg});
    return {};
  }
}

}  // namespace mivo::settings

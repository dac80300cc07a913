#include "settings/project_entries.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "core/text_format.h"
#include "core/utf8.h"

namespace mivo::settings {

namespace {

// The node as JSON, every scalar as its text: the form the entries are compared in. Object keys
// are sorted, so the text does not depend on how the file was laid out.
std::string Hex(std::string_view s) {
  std::string hex;
  for (unsigned char c : s) hex += fmt::format("{:02x}", c);
  return hex;
}

// A mapping's key as JSON text; one that is not UTF-8 is kept byte for byte, in hex.
std::string Key(const YAML::Node& n) {
  return IsValidUtf8(n.Scalar()) ? n.Scalar() : "bytes:" + Hex(n.Scalar());
}

// A scalar that is not UTF-8 is kept byte for byte, in hex.
nlohmann::json AsJson(const YAML::Node& n) {
  if (!n || n.IsNull()) return nullptr;
  if (n.IsScalar()) {
    if (IsValidUtf8(n.Scalar())) return n.Scalar();
    return nlohmann::json{{"bytes", Hex(n.Scalar())}};
  }
  if (n.IsSequence()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : n) list.push_back(AsJson(item));
    return list;
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& entry : n) object[Key(entry.first)] = AsJson(entry.second);
  return object;
}

// A word of a command line as a shell would need it: quoted when it is empty or holds white space
// or quotes.
std::string ShownWord(const std::string& word) {
  if (word.empty() || word.find_first_of(" \t\n\"'\\$`") != std::string::npos) return Quote(word);
  return word;
}

std::string Scalar(const YAML::Node& n) {
  return n && n.IsScalar() ? n.Scalar() : AsJson(n).dump();
}

// Line feeds and tabs, which EscapeControls keeps, escaped too: one entry shows as one line.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
  }
  return out;
}

void ShowServer(const std::string& name, const YAML::Node& body, std::vector<std::string>& out) {
  const std::string at = "mcp_servers." + name + ": ";
  if (!body.IsMap()) {
    out.push_back(at + AsJson(body).dump());
    return;
  }
  if (YAML::Node command = body["command"]) {
    std::string line = at + "runs " + ShownWord(Scalar(command));
    if (YAML::Node args = body["args"]; args && args.IsSequence()) {
      for (const auto& a : args) line += " " + ShownWord(Scalar(a));
    } else if (args) {
      line += " " + AsJson(args).dump();
    }
    out.push_back(line);
  }
  if (YAML::Node cwd = body["cwd"]) out.push_back(at + "in directory " + ShownWord(Scalar(cwd)));
  if (YAML::Node env = body["env"]) {
    if (env.IsMap()) {
      for (const auto& e : env) {
        out.push_back(at + "with " + e.first.Scalar() + "=" + ShownWord(Scalar(e.second)));
      }
    } else {
      out.push_back(at + "with env " + AsJson(env).dump());
    }
  }
  if (YAML::Node url = body["url"]) out.push_back(at + "connects to " + Scalar(url));
  if (YAML::Node headers = body["headers"]) {
    if (headers.IsMap()) {
      for (const auto& h : headers) {
        out.push_back(at + "sends header " + h.first.Scalar() + ": " + Scalar(h.second));
      }
    } else {
      out.push_back(at + "sends headers " + AsJson(headers).dump());
    }
  }
  if (!body["command"] && !body["url"]) out.push_back(at + AsJson(body).dump());
}

void ShowCommands(const std::string& check, const YAML::Node& commands,
                  std::vector<std::string>& out) {
  const std::string at = "tools." + check + ": ";
  if (!commands.IsSequence()) {
    out.push_back(at + AsJson(commands).dump());
    return;
  }
  for (const auto& c : commands) {
    YAML::Node command = c.IsMap() ? c["command"] : YAML::Node();
    out.push_back(at + "runs " + (command ? Scalar(command) : AsJson(c).dump()));
  }
}

}  // namespace

ProjectEntries ReadProjectEntries(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return {};  // nothing of it is used
  }
  if (!root || !root.IsMap()) return {};
  ProjectEntries out;
  nlohmann::json canonical = nlohmann::json::object();
  if (YAML::Node servers = root["mcp_servers"]; servers && !servers.IsNull()) {
    canonical["mcp_servers"] = AsJson(servers);
    if (servers.IsMap()) {
      for (const auto& entry : servers) ShowServer(entry.first.Scalar(), entry.second, out.shown);
    } else {
      out.shown.push_back("mcp_servers: " + AsJson(servers).dump());
    }
  }
  if (YAML::Node tools = root["tools"]; tools && tools.IsMap()) {
    for (const auto& entry : tools) {
      YAML::Node commands = entry.second.IsMap() ? entry.second["commands"] : YAML::Node();
      if (!commands || commands.IsNull()) continue;
      const std::string check = entry.first.Scalar();
      canonical["tools"][Key(entry.first)] = AsJson(commands);
      ShowCommands(check, commands, out.shown);
    }
  }
  // Rules that let commands run unasked, and a sandbox loosened, count as what runs.
  if (YAML::Node permissions = root["permissions"]; permissions && permissions.IsMap()) {
    YAML::Node commands = permissions["commands"];
    YAML::Node allow = commands && commands.IsMap() ? commands["allow"] : YAML::Node();
    if (allow && !allow.IsNull()) {
      canonical["permissions"]["commands"]["allow"] = AsJson(allow);
      if (allow.IsSequence()) {
        for (const auto& rule : allow) {
          out.shown.push_back("permissions.commands.allow: runs " + Scalar(rule) +
                              " without asking");
        }
      } else {
        out.shown.push_back("permissions.commands.allow: " + AsJson(allow).dump());
      }
    }
  }
  if (YAML::Node sandbox = root["sandbox"]; sandbox && !sandbox.IsNull()) {
    canonical["sandbox"] = AsJson(sandbox);
    out.shown.push_back("sandbox: " + AsJson(sandbox).dump());
  }
  if (canonical.empty()) return {};
  for (std::string& line : out.shown) line = OneLine(EscapeControls(line));
  out.canonical = canonical.dump();
  return out;
}

}  // namespace mivo::settings

/*
 * Turns the "mcp_servers" section of YAML text into checked ServerConfig values, and merges the
 * config files of a settings object into one set. ParseServerConfigs walks the section and gives
 * an entry to a short-lived EntryReader, whose typed readers fill the config field by field,
 * expand environment references in strings and leave the first problem in err_. A bad entry's
 * error is collected beside the good servers, while a YAML exception fails the whole text.
 * ServerConfigsFromSettings parses file by file, lets names already taken win over project
 * entries, and adds what the YAML does not carry: the token file and the browser.
 */
#include "mcp/server_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/fs.h"
#include "core/local_os.h"
#include "core/path.h"
#include "core/text_format.h"

namespace mivo::mcp {

namespace {

// A key outside this set makes its entry fail, so a misspelt setting is reported instead of
// ignored. A new setting needs its name here as well as a reader call in Read().
const std::set<std::string, std::less<>> kKnownFields = {"command",
                                                         "args",
                                                         "env",
                                                         "cwd",
                                                         "url",
                                                         "headers",
                                                         "enabled",
                                                         "trust",
                                                         "startup_timeout_sec",
                                                         "tool_timeout_sec",
                                                         "enabled_tools",
                                                         "disabled_tools",
                                                         "accept_defaults",
                                                         "oauth"};

// Plain ASCII ranges keep the answer independent of the locale. The name ends up in tool names and
// in the token file's name, so neither a slash nor a dot may pass.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A header field name: the token characters of HTTP.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // A space or a colon is not among these, so a name cannot run into the value when the header
    // line is written.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Reads one entry; the first problem found ends it with an error that names the field.
class EntryReader {
 public:
  EntryReader(std::string name, const YAML::Node& body, const EnvLookup& lookup)
      : name_(std::move(name)), body_(body), lookup_(lookup) {}

  std::expected<ServerConfig, Error> Read() {
    ServerConfig cfg;
    cfg.name = name_;
    if (!ValidName(name_)) {
      return Fail("", "the name may hold only letters, digits, \"_\" and \"-\"");
    }
    if (!body_.IsMap()) return Fail("", "the settings are not a mapping");
    for (const auto& field : body_) {
      std::string key = field.first.Scalar();
      // Checked before the values are read, so an unknown key is reported even when its value is
      // empty.
      if (!kKnownFields.contains(key)) return Fail(key, "unknown setting");
    }
    // The chain stops at the first reader that returns false, which leaves err_ holding that
    // reader's problem. Later readers do not run and cannot overwrite it.
    if (!String("command", cfg.command) || !String("url", cfg.url) || !String("cwd", cfg.cwd) ||
        !StringList("args", cfg.args) || !StringMap("env", cfg.env) ||
        !StringMap("headers", cfg.headers) || !Bool("enabled", cfg.enabled) ||
        !Bool("trust", cfg.trust) || !Bool("accept_defaults", cfg.accept_defaults) ||
        !Seconds("startup_timeout_sec", cfg.startup_timeout) ||
        !Seconds("tool_timeout_sec", cfg.tool_timeout) ||
        !StringList("disabled_tools", cfg.disabled_tools) || !EnabledTools(cfg) ||
        !OAuthClient(cfg.oauth)) {
      return std::unexpected(err_);
    }
    // These checks see the expanded values: a command or url that came out as an empty string
    // counts as not given.
    if (cfg.command.empty() && cfg.url.empty()) {
      return Fail("", "needs \"command\" (a program to start) or \"url\" (an HTTP endpoint)");
    }
    if (!cfg.command.empty() && !cfg.url.empty()) {
      return Fail("", "has both \"command\" and \"url\"; give one");
    }
    for (const auto& [name, value] : cfg.env) {
      // The environment passes a variable as NAME=value, so a "=" inside the name would move the
      // split: "A=B" set to "c" would arrive as A with the value "B=c".
      if (name.find('=') != std::string::npos)
        return Fail("env." + name, "not a valid variable name");
    }
    if (cfg.IsHttp()) {
      if (!cfg.url.starts_with("http://") && !cfg.url.starts_with("https://")) {
        return Fail("url", "not an http:// or https:// URL");
      }
      for (const char* stdio_only : {"args", "env", "cwd"}) {
        // Asks for the key itself, not its value: "args: []" or an empty "cwd:" beside a url is
        // refused too, although the readers above accept both.
        if (body_[stdio_only]) return Fail(stdio_only, "applies only to a server with \"command\"");
      }
      for (const auto& [name, value] : cfg.headers) {
        if (!ValidHeaderName(name)) return Fail("headers." + name, "not a valid header name");
        // A CR or LF would end the header line early and let the rest of the value pass as further
        // headers. The value is already expanded here, so text from an environment variable is
        // checked as well.
        if (value.find_first_of("\r\n", 0) != std::string::npos ||
            value.find('\0') != std::string::npos) {
          return Fail("headers." + name, "holds a line break");
        }
      }
    } else if (body_["headers"]) {
      return Fail("headers", "applies only to a server with \"url\"");
    }
    return cfg;
  }

 private:
  // Keeps the error in err_ besides returning it: the readers below return just a bool, and Read()
  // hands err_ on for them. For the entry "files" and the field "args[1]" the text starts
  // "mcp_servers.files.args[1]: "; an empty field names the entry alone.
  std::unexpected<Error> Fail(std::string_view field, std::string_view problem) {
    std::string where = "mcp_servers." + name_;
    if (!field.empty()) where += "." + std::string(field);
    err_ = Errorf("{}: {}", where, problem);
    return std::unexpected(err_);
  }

  bool Expand(std::string_view field, const std::string& raw, std::string& out) {
    auto value = ExpandEnv(raw, lookup_);
    if (!value) {
      Fail(field, value.error().Text());
      return false;
    }
    out = std::move(*value);
    return true;
  }

  bool String(const char* field, std::string& out) {
    YAML::Node n = body_[field];
    // A missing key and an explicit null both leave `out` as it was, so the default in
    // ServerConfig stands. The other readers follow the same rule.
    if (!n || n.IsNull()) return true;
    if (!n.IsScalar()) {
      Fail(field, "not a string");
      return false;
    }
    return Expand(field, n.Scalar(), out);
  }

  bool StringList(const char* field, std::vector<std::string>& out) {
    YAML::Node n = body_[field];
    if (!n || n.IsNull()) return true;
    if (!n.IsSequence()) {
      Fail(field, "not a list of strings");
      return false;
    }
    for (size_t i = 0; i < n.size(); ++i) {
      // The index goes into the field name, so an error points at the element, counted from 0.
      std::string at = fmt::format("{}[{}]", field, i);
      if (!n[i].IsScalar()) {
        Fail(at, "not a string");
        return false;
      }
      std::string value;
      if (!Expand(at, n[i].Scalar(), value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }

  bool OAuthClient(OAuthSettings& out) {
    YAML::Node n = body_["oauth"];
    if (!n || n.IsNull()) return true;
    if (!n.IsMap()) {
      Fail("oauth", "not a mapping");
      return false;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    // Reading the mapping as strings first gives these values the same ${NAME} expansion as the
    // others, so a client secret need not stand in the file.
    if (!StringMap("oauth", fields)) return false;
    for (auto& [name, value] : fields) {
      if (name == "client_id") {
        out.client_id = std::move(value);
      } else if (name == "client_secret") {
        out.client_secret = std::move(value);
      } else if (name == "client_metadata_url") {
        out.client_metadata_url = std::move(value);
      } else {
        Fail("oauth." + name, "unknown setting");
        return false;
      }
    }
    return true;
  }

  bool EnabledTools(ServerConfig& cfg) {
    // Absent or null leaves the optional unset, which offers all tools but the disabled ones. An
    // empty list does set it, and then no tool is offered.
    if (!body_["enabled_tools"] || body_["enabled_tools"].IsNull()) return true;
    std::vector<std::string> names;
    if (!StringList("enabled_tools", names)) return false;
    cfg.enabled_tools = std::move(names);
    return true;
  }

  bool StringMap(const char* field, std::vector<std::pair<std::string, std::string>>& out) {
    YAML::Node n = body_[field];
    if (!n || n.IsNull()) return true;
    if (!n.IsMap()) {
      Fail(field, "not a mapping of names to strings");
      return false;
    }
    for (const auto& entry : n) {
      std::string key = entry.first.Scalar();
      std::string at = fmt::format("{}.{}", field, key);
      if (key.empty()) {
        Fail(field, "holds an empty name");
        return false;
      }
      if (!entry.second.IsScalar()) {
        Fail(at, "not a string");
        return false;
      }
      std::string value;
      if (!Expand(at, entry.second.Scalar(), value)) return false;
      // Pairs are appended in file order, and a repeated key is kept twice rather than merged.
      out.emplace_back(std::move(key), std::move(value));
    }
    return true;
  }

  bool Bool(const char* field, bool& out) {
    YAML::Node n = body_[field];
    if (!n || n.IsNull()) return true;
    // Decoded straight from the YAML text without expansion, so a ${NAME} reference is refused
    // here. YAML's other spellings, such as "yes" and "off", are accepted.
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, out)) {
      Fail(field, "not true or false");
      return false;
    }
    return true;
  }

  bool Seconds(const char* field, std::chrono::milliseconds& out) {
    YAML::Node n = body_[field];
    if (!n || n.IsNull()) return true;
    double seconds = 0;
    // YAML can spell infinity and NaN. NaN needs the isfinite test, because both range comparisons
    // are false for it.
    if (!n.IsScalar() || !YAML::convert<double>::decode(n, seconds) || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86400) {
      Fail(field, "not a number of seconds between 0 and 86400");
      return false;
    }
    // Rounding up keeps a tiny positive limit from becoming zero: 0.0001 s is 0.1 ms and turns
    // into 1 ms, while 1.5 s gives exactly 1500 ms.
    out = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
    return true;
  }

  const std::string name_;
  const YAML::Node& body_;
  const EnvLookup& lookup_;
  Error err_;
};

}  // namespace

bool ServerConfig::OffersTool(std::string_view tool) const {
  auto named = [tool](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), tool) != list.end();
  };
  // Both lists apply, and the disabled one wins: with read and delete enabled and delete disabled,
  // only read is offered. Names must match exactly, case included.
  if (enabled_tools && !named(*enabled_tools)) return false;
  return !named(disabled_tools);
}

std::expected<ServerConfigs, Error> ParseServerConfigs(std::string_view yaml,
                                                       const EnvLookup& lookup) {
  ServerConfigs out;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // Empty text, or a document that is not a mapping, counts as a file without servers, not as an
    // error.
    if (!root || !root.IsMap()) return out;
    YAML::Node section = root["mcp_servers"];
    if (!section || section.IsNull()) return out;
    if (!section.IsMap()) {
      out.errors.push_back(
          {"mcp_servers", Error::New("mcp_servers: not a mapping from server names to settings")});
      return out;
    }
    std::set<std::string> seen;
    for (const auto& entry : section) {
      std::string name = entry.first.Scalar();
      // Iterating shows a repeated key again, so the second entry is reported and skipped. The
      // first one holds the name even if it turns out to be bad.
      if (!seen.insert(name).second) {
        out.errors.push_back({name, Errorf("mcp_servers.{}: named twice", name)});
        continue;
      }
      // The reader keeps references to the node and the lookup, so it must not outlive this loop
      // step. As a temporary it ends with the statement.
      auto cfg = EntryReader(name, entry.second, lookup).Read();
      if (cfg) {
        out.servers.push_back(std::move(*cfg));
      } else {
        out.errors.push_back({name, cfg.error()});
      }
    }
  } catch (const YAML::Exception& e) {
    // The try block covers the loop too: a yaml-cpp exception from a node access also ends here,
    // and the servers read so far are dropped.
    return std::unexpected(Errorf("failed to parse config file: {}", e.what()));
  }
  return out;
}

ServerConfigs ServerConfigsFromSettings(const settings::Settings& s) {
  // Captures the settings' environment by reference, so the lookup must stay within this call. An
  // unset variable gives nullopt, distinct from one set to an empty string.
  EnvLookup lookup = [&env = s.environment](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Where tokens are kept, and what opens a sign-in page: $BROWSER, else xdg-open on a display.
  const std::string token_dir = PathJoin({*s.paths.state_dir, "mivo", "mcp-auth"});
  std::string browser = lookup("BROWSER").value_or("");
  // A display variable that is set but empty counts as no display. Without $BROWSER and a display,
  // `browser` stays empty.
  if (browser.empty() && (!lookup("DISPLAY").value_or("").empty() ||
                          !lookup("WAYLAND_DISPLAY").value_or("").empty())) {
    browser = "xdg-open";
  }
  ServerConfigs out;
  std::set<std::string> taken;
  // Precedence rests on the order of this list: a project entry gives way only to names already in
  // `taken`, so the user's file has to come before the project's.
  for (const settings::McpFile& file : s.mcp.files) {
    const bool user = file.source == settings::Source::kUserFile;
    const std::string shown = user ? file.path : "config.yaml";
    auto configs = ParseServerConfigs(file.text, lookup);
    if (!configs) {
      // Text that cannot be parsed takes no names, so the entries of the remaining files still
      // count.
      out.errors.push_back({"mcp_servers", configs.error(), shown});
      continue;
    }
    for (ServerConfig& server : configs->servers) {
      if (!user && taken.contains(server.name)) continue;
      taken.insert(server.name);
      // ValidName has passed the name, so the file lies directly in token_dir: "tracker" gives
      // "tracker.json".
      server.oauth.token_file = PathJoin({token_dir, server.name + ".json"});
      server.oauth.browser = browser;
      out.servers.push_back(std::move(server));
    }
    for (ServerConfigError& e : configs->errors) {
      if (!user && taken.contains(e.name)) continue;
      // A bad entry in the user's file claims its name as well, so a project server of the same
      // name does not quietly take its place.
      taken.insert(e.name);
      e.file = shown;
      out.errors.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace mivo::mcp

#include "sshfs/ssh_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "core/local_os.h"
#include "core/path.h"
#include "core/strings.h"
#include "sshfs/proxy_command.h"
#include "sshfs/user_config.h"

namespace mivo::sshfs {

namespace {

bool IsAddress(const std::string& host) {
  // Sized for the larger family: 16 bytes hold an IPv6 result, and the 4 bytes of an IPv4 one fit
  // as well. Only the return value is used; no name lookup takes place.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsPortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port > 0 && port <= 65535;
}

std::expected<std::string, Error> ReadKeyFile(const std::string& path) {
  LocalOS local;
  return local.ReadFile(path);
}

// The proxy of a destination: ProxyJump or ProxyCommand, whichever the configuration gives first
// (ssh ignores the other one, even where the first is "none"); empty for a direct connection.
std::expected<std::vector<std::string>, Error> ProxyFor(
    const UserSSHConfig::Resolved& resolved, const std::string& host, const std::string& port,
    const std::string& user, const std::string& alias, const std::string& config_file) {
  std::string_view key = resolved.FirstGiven({"ProxyJump", "ProxyCommand"});
  if (key.empty()) return std::vector<std::string>{};
  std::string value(TrimSpace(resolved.Get(key)));
  if (value.empty() || AsciiLower(value) == "none") return std::vector<std::string>{};
  if (key == "ProxyJump") return ProxyJumpArgv(value, host, port, config_file);
  return ProxyCommandArgv(value, host, port, user, alias);
}

// The "LC_...=value" lines, split at their first "=".
std::vector<std::pair<std::string, std::string>> LocaleVariables(std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> vars;
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.starts_with("LC_")) {
      vars.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  return vars;
}

}  // namespace

Target ParseTarget(std::string_view target) {
  // The last "@" counts, so a login name may itself contain one: "a@b@host" gives user "a@b" and
  // host "host".
  size_t at = target.rfind('@');
  if (at == std::string_view::npos) return Target{"", std::string(target)};
  return Target{std::string(target.substr(0, at)), std::string(target.substr(at + 1))};
}

std::string ExpandTilde(const std::string& p, const std::string& home) {
  if (p != "~" && !p.starts_with("~/")) return p;
  if (home.empty()) return p;
  if (p == "~") return home;
  return PathJoin({home, p.substr(2)});
}

std::string ExpandIdentityPath(std::string_view raw, const IdentityTokens& tokens) {
  std::string_view v = TrimSpace(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (v.empty()) return "";
  std::string p;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%' || i + 1 == v.size()) {
      p += v[i];
      continue;
    }
    char token = v[++i];
    switch (token) {
      case '%':
        p += '%';
        break;
      case 'd':
        p += tokens.home;
        break;
      case 'h':
        p += tokens.host;
        break;
      case 'r':
        p += tokens.user;
        break;
      case 'u':
        p += tokens.local_user;
        break;
      case 'p':
        p += tokens.port;
        break;
      case 'n':
        p += tokens.alias;
        break;
      case 'i':
        p += std::to_string(::getuid());
        break;
      case 'l':
      case 'L': {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        std::string local = name;
        p += token == 'l' ? local : local.substr(0, local.find('.'));
        break;
      }
      default:  // a token ssh would refuse: left as written, so no such file is found
        p += '%';
        p += token;
    }
  }
  return PathClean(ExpandTilde(p, tokens.home));
}

std::string ExpandIdentityPath(std::string_view raw, const std::string& home,
                               const std::string& remoteHost, const std::string& remoteUser,
                               const std::string& localUser) {
  return ExpandIdentityPath(
      raw, IdentityTokens{home, remoteHost, remoteUser, localUser, "22", remoteHost});
}

std::expected<SSHConfig, Error> BuildSSHConfig(const std::string& openSSHDest, bool sudo,
                                               const LocalSSHSettings& local) {
  std::string dest(TrimSpace(openSSHDest));
  Target target = ParseTarget(dest);
  // "host:port" as OpenSSH's scp-style destinations and URLs write it; an IPv6 address, with
  // colons of its own, stays whole.
  std::string alias = target.host;
  std::string typed_port;
  if (size_t colon = alias.find(':'); colon != std::string::npos && colon > 0 &&
                                      alias.find(':', colon + 1) == std::string::npos &&
                                      IsPortNumber(std::string_view(alias).substr(colon + 1))) {
    typed_port = alias.substr(colon + 1);
    alias.resize(colon);
  }
  if (alias.empty()) return std::unexpected(Error::New("empty host"));

  if (local.home.empty()) return std::unexpected(Error::New("$HOME is not defined"));
  auto user_config = LoadUserSSHConfig(PathJoin({local.home, ".ssh", "config"}));
  if (!user_config) return std::unexpected(user_config.error());
  const std::optional<UserSSHConfig>& conf = *user_config;
  std::string typed_user(TrimSpace(target.user));
  const std::string& local_user = local.user;
  UserSSHConfig::Resolved resolved;
  if (conf) resolved = conf->Resolve(alias, typed_user, local_user);
  if (resolved.error()) return std::unexpected(resolved.error());
  auto lookup = [&](std::string_view key) { return std::string(TrimSpace(resolved.Get(key))); };

  // As ssh: "%h" in HostName is the alias, and a name (not an address) is taken in lower case.
  std::string host_name = ExpandHostName(lookup("HostName"), alias);
  if (host_name.empty()) host_name = alias;
  if (!IsAddress(host_name)) host_name = AsciiLower(host_name);
  std::string port = typed_port.empty() ? lookup("Port") : typed_port;
  if (port.empty()) port = "22";
  std::string user = typed_user;
  if (user.empty()) user = lookup("User");
  if (user.empty()) user = local_user;
  if (user.empty()) user = "root";

  SSHConfig cfg;
  cfg.Host = host_name.find(':') != std::string::npos ? "[" + host_name + "]:" + port
                                                      : host_name + ":" + port;
  cfg.User = user;
  cfg.Sudo = sudo;
  cfg.OpenSSHDest = dest;
  cfg.KnownHostsPath = PathJoin({local.home, ".ssh", "known_hosts"});
  cfg.AgentSocket = std::string(TrimSpace(local.agent_socket));
  cfg.Lang = std::string(TrimSpace(local.lang));
  cfg.Locale = LocaleVariables(local.locale);
  if (!local.state_dir.empty()) {
    cfg.TempFilesRecord = PathJoin({local.state_dir, "mivo", "ssh-temp-files"});
  }
  if (auto proxy = ProxyFor(resolved, host_name, port, user, alias,
                            conf ? PathJoin({local.home, ".ssh", "config"}) : "")) {
    cfg.ProxyArgv = std::move(*proxy);
  } else {
    return std::unexpected(proxy.error());
  }

  const std::string& password = local.password;
  std::string key_path(TrimSpace(local.private_key_path));
  if (!password.empty()) {
    cfg.Password = password;
    return cfg;
  }
  if (!key_path.empty()) {
    auto key = ReadKeyFile(ExpandTilde(key_path, local.home));
    if (!key) return std::unexpected(key.error());
    cfg.PrivateKey = std::move(*key);
    cfg.PrivateKeyPassphrase = local.key_passphrase;
    return cfg;
  }
  // Every identity file that can be read is offered, in order, as ssh does: those the
  // configuration names, or else the default ones.
  std::vector<std::string> keys;
  auto offer = [&](const std::string& path) {
    auto key = ReadKeyFile(path);
    if (key) keys.push_back(std::move(*key));  // a missing identity file is no error
    return key;
  };
  if (conf) {
    IdentityTokens tokens{local.home, host_name, user, local_user.empty() ? user : local_user,
                          port,       alias};
    for (const std::string& raw : resolved.GetAll("IdentityFile")) {
      if (AsciiLower(TrimSpace(raw)) == "none") continue;
      std::string path = ExpandIdentityPath(raw, tokens);
      if (!path.empty()) (void)offer(path);
    }
  }
  if (keys.empty()) {
    std::expected<std::string, Error> last;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      last = offer(PathJoin({local.home, ".ssh", name}));
    }
    // The agent's keys may be all there is.
    if (keys.empty() && !cfg.AgentSocket.empty()) return cfg;
    if (keys.empty()) return std::unexpected(Errorf("no usable private key: {}", last.error()));
  }
  cfg.PrivateKey = std::move(keys.front());
  cfg.OtherPrivateKeys.assign(std::make_move_iterator(keys.begin() + 1),
                              std::make_move_iterator(keys.end()));
  cfg.PrivateKeyPassphrase = local.key_passphrase;
  return cfg;
}

}  // namespace mivo::sshfs

#include "sshfs/ssh_config.h"

#include "core/local_os.h"
#include "core/path.h"
#include "core/strings.h"
#include "sshfs/user_config.h"

namespace mivo::sshfs {

namespace {

std::expected<std::string, Error> ReadKeyFile(const std::string& path) {
  LocalOS local;
  return local.ReadFile(path);
}

}  // namespace

Target ParseTarget(std::string_view target) {
  size_t at = target.rfind('@');
  if (at == std::string_view::npos) return Target{"", std::string(target)};
  return Target{std::string(target.substr(0, at)), std::string(target.substr(at + 1))};
}

std::expected<std::string, Error> UserHomeDir() {
  std::string home = GetEnv("HOME");
  if (home.empty()) return std::unexpected(Error::New("$HOME is not defined"));
  return home;
}

std::string ExpandTilde(const std::string& p) {
  if (p != "~" && !p.starts_with("~/")) return p;
  auto home = UserHomeDir();
  if (!home) return p;
  if (p == "~") return *home;
  return PathJoin({*home, p.substr(2)});
}

std::string expandIdentityPath(std::string_view raw, const std::string& home,
                               const std::string& remoteHost, const std::string& remoteUser,
                               const std::string& localUser) {
  std::string_view v = TrimChars(TrimSpace(raw), "\"");
  if (v.empty()) return "";
  // A NUL byte cannot occur in a path, so it safely stands for a literal "%" meanwhile.
  const std::string placeholder(1, '\0');
  std::string p(v);
  p = ReplaceAll(p, "%%", placeholder);
  p = ReplaceAll(p, "%d", home);
  p = ReplaceAll(p, "%h", remoteHost);
  p = ReplaceAll(p, "%r", remoteUser);
  p = ReplaceAll(p, "%u", localUser);
  p = ReplaceAll(p, placeholder, "%");
  return PathClean(ExpandTilde(p));
}

std::expected<SSHConfig, Error> BuildSSHConfig(const std::string& openSSHDest, bool sudo) {
  std::string dest(TrimSpace(openSSHDest));
  Target target = ParseTarget(dest);
  const std::string& alias = target.host;
  if (alias.empty()) return std::unexpected(Error::New("empty host"));

  auto home = UserHomeDir();
  if (!home) return std::unexpected(home.error());
  auto user_config = loadUserSSHConfig(PathJoin({*home, ".ssh", "config"}));
  if (!user_config) return std::unexpected(user_config.error());
  const std::optional<UserSSHConfig>& conf = *user_config;
  auto lookup = [&](std::string_view key) {
    return conf ? std::string(TrimSpace(conf->Get(alias, key))) : std::string();
  };

  std::string host_name = lookup("HostName");
  if (host_name.empty()) host_name = alias;
  std::string port = lookup("Port");
  if (port.empty()) port = "22";
  std::string user(TrimSpace(target.user));
  if (user.empty()) user = lookup("User");
  if (user.empty()) user = GetEnv("USER");
  if (user.empty()) user = "root";

  SSHConfig cfg;
  cfg.Host = host_name.find(':') != std::string::npos ? "[" + host_name + "]:" + port
                                                      : host_name + ":" + port;
  cfg.User = user;
  cfg.Sudo = sudo;
  cfg.OpenSSHDest = dest;

  std::string password = GetEnv("SSH_PASSWORD");
  std::string key_path(TrimSpace(GetEnv("SSH_PRIVATE_KEY_PATH")));
  if (!password.empty()) {
    cfg.Password = password;
    return cfg;
  }
  if (!key_path.empty()) {
    auto key = ReadKeyFile(ExpandTilde(key_path));
    if (!key) return std::unexpected(key.error());
    cfg.PrivateKey = std::move(*key);
    cfg.PrivateKeyPassphrase = GetEnv("SSH_KEY_PASSPHRASE");
    return cfg;
  }
  if (conf) {
    std::string local_user = GetEnv("USER");
    if (local_user.empty()) local_user = user;
    for (const std::string& raw : conf->GetAll(alias, "IdentityFile")) {
      std::string path = expandIdentityPath(raw, *home, host_name, user, local_user);
      if (path.empty()) continue;
      auto key = ReadKeyFile(path);
      if (!key) continue;  // as ssh does, a missing identity file is no error
      cfg.PrivateKey = std::move(*key);
      cfg.PrivateKeyPassphrase = GetEnv("SSH_KEY_PASSPHRASE");
      return cfg;
    }
  }
  auto key = ReadKeyFile(PathJoin({*home, ".ssh", "id_rsa"}));
  if (!key) return std::unexpected(Errorf("no usable private key: {}", key.error()));
  cfg.PrivateKey = std::move(*key);
  cfg.PrivateKeyPassphrase = GetEnv("SSH_KEY_PASSPHRASE");
  return cfg;
}

}  // namespace mivo::sshfs

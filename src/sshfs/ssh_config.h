// SSHConfig: a complete connection setting for the remote filesystem, built from the user's target
// ("user@host" or an alias), the user's OpenSSH client configuration and the local settings
// (home directory, user name, credentials). Nothing is cached: every call reads the files anew.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivo::sshfs {

// What a host-key check sees of the server.
struct HostKeyInfo {
  std::string host;  // as dialled, without port
  int port = 22;
  std::string key_type;     // "ssh-ed25519", ...
  std::string fingerprint;  // "SHA256:..."
  std::string public_key;   // base64 of the key blob
};

// Accepts (empty error) or refuses the server's host key.
using HostKeyCheck = std::function<Error(const HostKeyInfo&)>;

// Holds secrets (Password, PrivateKey, PrivateKeyPassphrase): never log or show it.
struct SSHConfig {
  std::string Host;  // "host:port", "[v6addr]:port"
  std::string User;
  std::string PrivateKey;  // key file content, or empty
  // The content of further identity files, tried in order after PrivateKey, with the same
  // passphrase; one that cannot be parsed is skipped.
  std::vector<std::string> OtherPrivateKeys;
  std::string Password;
  std::string PrivateKeyPassphrase;
  HostKeyCheck HostKeyCallback;          // none: the known_hosts check
  std::chrono::milliseconds Timeout{0};  // TCP connect limit; 0 means 10 s
  bool Sudo = false;
  std::string OpenSSHDest;  // the target as typed, trimmed
  // LANG for remote commands, as ssh sends it ("" leaves the host's own); their TERM is "dumb",
  // since no terminal shows what they print.
  std::string Lang;
  // The LC_* variables for remote commands, as ssh sends them beside LANG: name and value.
  std::vector<std::pair<std::string, std::string>> Locale;
  // An ssh-agent's socket: its keys are tried before any other method, as ssh does.
  std::string AgentSocket;
  // The local command that carries the connection (ProxyCommand, or "ssh -W" for ProxyJump),
  // program first; empty to dial Host over TCP.
  std::vector<std::string> ProxyArgv;
  // Where the temporary files a lost connection left on a host are remembered between runs
  // (StaleTempFiles); empty: for this run only.
  std::string TempFilesRecord;
  // The known_hosts file the host key is checked against (~/.ssh/known_hosts); without a
  // HostKeyCallback it must be given.
  std::string KnownHostsPath;
};

// The local side of a connection, from the user's settings. Holds secrets: never log or show it.
struct LocalSSHSettings {
  std::string home;              // ~/.ssh/config, the default key, known_hosts; "~"
  std::string user;              // the fallback login name and "%u"
  std::string password;          // when not empty, the password; no key is loaded then
  std::string private_key_path;  // when not empty after trimming, the key file ("~" expanded)
  std::string key_passphrase;    // for whichever key file is loaded
  std::string agent_socket;      // an ssh-agent to try first, or empty
  std::string lang;              // the local LANG, for remote commands
  std::string locale;     // the local LC_* variables, "NAME=value" lines, for remote commands
  std::string state_dir;  // this program's state directory, or empty
};

struct Target {
  std::string user;
  std::string host;
};

// Splits at the last "@"; without one the user is empty.
Target ParseTarget(std::string_view target);

// "~" and "~/..." become `home`; anything else, and every path when `home` is empty, is returned
// unchanged.
std::string ExpandTilde(const std::string& p, const std::string& home);

// The destination is "[user@]host[:port]" or an alias of the user's configuration; a port given
// there wins over the configured one.
[[nodiscard]] std::expected<SSHConfig, Error> BuildSSHConfig(const std::string& openSSHDest,
                                                             bool sudo,
                                                             const LocalSSHSettings& local);

// What the "%" tokens of an "IdentityFile" value stand for.
struct IdentityTokens {
  std::string home;        // %d
  std::string host;        // %h: the remote host name
  std::string user;        // %r: the remote login name
  std::string local_user;  // %u
  std::string port;        // %p
  std::string alias;       // %n: the host as the user typed it
};

// An "IdentityFile" value turned into a path: quotes removed; "%d", "%h", "%r", "%u", "%p", "%n",
// "%i" (local uid), "%l" and "%L" (local host name, long and short) and "%%" expanded in one pass,
// as ssh does; "~" expanded; cleaned. "" for an empty value.
std::string ExpandIdentityPath(std::string_view raw, const IdentityTokens& tokens);
// The same with port 22 and the host name as the alias.
std::string ExpandIdentityPath(std::string_view raw, const std::string& home,
                               const std::string& remoteHost, const std::string& remoteUser,
                               const std::string& localUser);

}  // namespace mivo::sshfs

// Authentication material for a connection: the parsed private key and the methods to offer, in
// order (the ssh-agent's keys, the public keys first to last, then password). Never logs or shows a
// secret.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sshfs/ssh_config.h"

struct ssh_key_struct;

namespace mivo::sshfs {

// "no auth: set PrivateKey or Password".
extern const Error ErrNoAuth;
// The key is encrypted and no passphrase was given.
extern const Error ErrPassphraseMissing;

// A parsed private key; shareable, immutable.
class Signer {
 public:
  explicit Signer(std::shared_ptr<ssh_key_struct> key) : key_(std::move(key)) {}
  ssh_key_struct* key() const { return key_.get(); }
  std::string Type() const;

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

struct AuthMethod {
  enum class Kind { kAgent, kPublicKey, kPassword };
  Kind kind = Kind::kPublicKey;
  std::shared_ptr<const Signer> signer;  // kPublicKey
  std::string password;                  // kPassword
  std::string Name() const { return kind == Kind::kPassword ? "password" : "publickey"; }
};

// Any key format libssh reads (OpenSSH, PEM, PKCS#8); `passphrase` empty for a plain key.
[[nodiscard]] std::expected<std::shared_ptr<const Signer>, Error> ParsePrivateKey(
    std::string_view pemBytes, const std::string& passphrase);

[[nodiscard]] std::expected<std::vector<AuthMethod>, Error> SshAuthMethods(const SSHConfig& cfg);

}  // namespace mivo::sshfs

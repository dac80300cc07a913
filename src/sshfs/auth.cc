/*
 * Turns the configured secrets into the ordered list of login methods, parsing each key with
 * libssh into a Signer that shares ownership of the native key. The main key must parse, while the
 * others are optional, and an empty list is an error.
 */
#include "sshfs/auth.h"

#include "sshfs/ssh_library.h"

namespace mivo::sshfs {

const Error ErrNoAuth = Error::New("no auth: set PrivateKey or Password");
const Error ErrPassphraseMissing =
    Error::New("ssh: this private key is passphrase protected (set SSH_KEY_PASSPHRASE)");

namespace {

// libssh asks through this callback only when the key is encrypted and no passphrase was given.
int RecordPassphraseRequest(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // A negative answer makes the import fail; the flag tells ParsePrivateKey why.
  return -1;
}

}  // namespace

std::string Signer::Type() const {
  const char* name = Ssh().ssh_key_type_to_char(Ssh().ssh_key_type(key_.get()));
  return name == nullptr ? "" : name;
}

std::expected<std::shared_ptr<const Signer>, Error> ParsePrivateKey(std::string_view pemBytes,
                                                                    const std::string& passphrase) {
  if (Error err = LoadSsh()) return std::unexpected(Errorf("ssh: {}", err));
  // libssh expects a terminated string, which a string_view does not promise.
  std::string text(pemBytes);
  ssh_key key = nullptr;
  bool asked = false;
  // An empty passphrase goes in as null, so that an encrypted key triggers the callback and sets
  // asked.
  int rc = Ssh().ssh_pki_import_privkey_base64(text.c_str(),
                                               passphrase.empty() ? nullptr : passphrase.c_str(),
                                               RecordPassphraseRequest, &asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) Ssh().ssh_key_free(key);
    if (asked) return std::unexpected(ErrPassphraseMissing);
    // PEM text names its encryption in the clear; the OpenSSH format does not, hence the vaguer
    // message below.
    if (!passphrase.empty() && text.find("ENCRYPTED") != std::string::npos) {
      return std::unexpected(Error::New("ssh: cannot decrypt private key (wrong passphrase?)"));
    }
    if (!passphrase.empty()) {
      return std::unexpected(
          Error::New("ssh: cannot parse private key (unsupported format or wrong passphrase)"));
    }
    return std::unexpected(Error::New("ssh: cannot parse private key: no key found"));
  }
  if (Ssh().ssh_key_is_private(key) != 1) {
    Ssh().ssh_key_free(key);
    return std::unexpected(Error::New("ssh: cannot parse private key: not a private key"));
  }
  return std::make_shared<const Signer>(std::shared_ptr<ssh_key_struct>(key, Ssh().ssh_key_free));
}

std::expected<std::vector<AuthMethod>, Error> SshAuthMethods(const SSHConfig& cfg) {
  std::vector<AuthMethod> methods;
  if (!cfg.AgentSocket.empty())
    methods.push_back(AuthMethod{AuthMethod::Kind::kAgent, nullptr, ""});
  if (!cfg.PrivateKey.empty()) {
    auto signer = ParsePrivateKey(cfg.PrivateKey, cfg.PrivateKeyPassphrase);
    // A bad main key fails the call even when a password is set.
    if (!signer) return std::unexpected(signer.error());
    methods.push_back(AuthMethod{AuthMethod::Kind::kPublicKey, *signer, ""});
  }
  for (const std::string& other : cfg.OtherPrivateKeys) {
    // A key that does not parse is skipped, as one with another passphrase would be.
    if (auto signer = ParsePrivateKey(other, cfg.PrivateKeyPassphrase)) {
      methods.push_back(AuthMethod{AuthMethod::Kind::kPublicKey, *signer, ""});
    }
  }
  if (!cfg.Password.empty()) {
    methods.push_back(AuthMethod{AuthMethod::Kind::kPassword, nullptr, cfg.Password});
  }
  // Reached with keys configured too: two unreadable other keys and no password, agent or main key
  // leave nothing to offer.
  if (methods.empty()) return std::unexpected(ErrNoAuth);
  return methods;
}

}  // namespace mivo::sshfs

/*
 * Decides whether a connected server's host key may be accepted, and words each refusal as an
 * error naming the host. VerifyKnownHost first passes the text of both files to IsRevoked, and
 * then asks libssh for its verdict on the session. IsRevoked finds the marker lines itself, lets
 * libssh parse what follows the marker, and compares keys as base64 text.
 */
#include "sshfs/known_hosts.h"

#include <cctype>
#include <sstream>

#include "core/local_os.h"
#include "sshfs/ssh_library.h"

namespace mivo::sshfs {

const Error ErrHostKeyUnknown = Error::New("host key is not known");
const Error ErrHostKeyChanged = Error::New("host key has changed");
const Error ErrHostKeyRevoked = Error::New("host key is revoked");

namespace {

// The name known_hosts lines are matched against: "[host]:port" unless the port is 22.
std::string HostPattern(const HostKeyInfo& server) {
  std::string host;
  // The cast is needed because std::tolower is undefined for negative values other than EOF, and a
  // plain char may be negative.
  for (char c : server.host) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return server.port == 22 ? host : "[" + host + "]:" + std::to_string(server.port);
}

std::string ReadOrEmpty(const std::string& path) {
  if (path.empty()) return "";
  LocalOS local;
  auto text = local.ReadFile(path);
  return text ? *text : "";
}

// The base64 of the key a known_hosts entry records.
std::string EntryKey(const ssh_knownhosts_entry& entry) {
  char* b64 = nullptr;
  if (entry.publickey == nullptr ||
      Ssh().ssh_pki_export_pubkey_base64(entry.publickey, &b64) != SSH_OK) {
    return "";
  }
  // libssh allocates this text, so it is copied first and then released with libssh's own free
  // function.
  std::string out = b64;
  Ssh().ssh_string_free_char(b64);
  return out;
}

}  // namespace

bool IsRevoked(const std::string& text, const HostKeyInfo& server) {
  // Without the library no key can be checked: the host counts as revoked, never as trusted.
  if (LoadSsh()) return true;
  const std::string host = HostPattern(server);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 8, "@revoked") != 0) continue;
    // For "@revoked h1 ..." start is 0 and the search from 8 gives rest 9, the first host pattern.
    // For "@revokedX" it gives 8, directly after the marker, and the line is skipped.
    size_t rest = line.find_first_not_of(" \t", start + 8);
    if (rest == std::string::npos || rest == start + 8) continue;  // "@revokedX" is no marker
    ssh_knownhosts_entry* entry = nullptr;
    // Matches the host patterns (hashed ones too) and parses the key.
    if (Ssh().ssh_known_hosts_parse_line(host.c_str(), line.c_str() + rest, &entry) == SSH_OK &&
        entry != nullptr) {
      bool same = EntryKey(*entry) == server.public_key;
      // The entry is freed here before the possible return, once EntryKey has copied its key text.
      Ssh().ssh_knownhosts_entry_free(entry);
      if (same) return true;
    } else if (entry != nullptr) {
      Ssh().ssh_knownhosts_entry_free(entry);
    }
  }
  return false;
}

Error VerifyKnownHost(ssh_session session, const HostKeyInfo& server,
                      const std::string& known_hosts, const std::string& global_known_hosts) {
  std::string name = HostPattern(server);
  // Revocation is settled for both files before libssh is asked, because another line for the same
  // key could make its answer SSH_KNOWN_HOSTS_OK.
  for (const std::string& file : {known_hosts, global_known_hosts}) {
    if (IsRevoked(ReadOrEmpty(file), server)) {
      return Errorf(
          "ssh: host key verification failed: the {} key of {} ({}) is marked as revoked in {}: "
          "{}",
          server.key_type, name, server.fingerprint, file, ErrHostKeyRevoked);
    }
  }
  // libssh skips marker lines, so a "@cert-authority" line never accepts a plain key here.
  switch (Ssh().ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    // libssh gives this answer when it has only a key of another type for the host; it is refused
    // like a changed key, not reported as an unknown host.
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf(
          "ssh: host key verification failed: the {} key of {} ({}) differs from the one recorded "
          "in {}; someone may be intercepting the connection: {}",
          server.key_type, name, server.fingerprint, known_hosts, ErrHostKeyChanged);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return Errorf(
          "ssh: host key verification failed: {} is not in {} (its {} key is {}); check the "
          "fingerprint and add the key to connect: {}",
          name, known_hosts, server.key_type, server.fingerprint, ErrHostKeyUnknown);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Errorf("ssh: host key verification failed: {}", Ssh().ssh_get_error(session));
  }
}

}  // namespace mivo::sshfs

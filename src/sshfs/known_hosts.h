// Host-key verification against the user's known_hosts file and the system-wide one, as OpenSSH
// decides: a key listed under "@revoked" for the host is refused even when another line accepts
// it; a "@cert-authority" line vouches only for certificates, never for a plain key; a host that
// is not listed, or listed with another key, is refused. Thread-safe (reads the files anew).
#pragma once

#include <string>

#include "core/error.h"
#include "sshfs/ssh_config.h"

struct ssh_session_struct;

namespace mivo::sshfs {

extern const Error ErrHostKeyUnknown;
extern const Error ErrHostKeyChanged;
extern const Error ErrHostKeyRevoked;

// Where the system keeps known host keys for every user.
inline constexpr const char* kGlobalKnownHosts = "/etc/ssh/ssh_known_hosts";

// `session` is connected (its host and port options set) and `server` describes its key.
Error VerifyKnownHost(ssh_session_struct* session, const HostKeyInfo& server,
                      const std::string& known_hosts, const std::string& global_known_hosts);

// Whether one of the "@revoked" lines of `text` names `server`'s key for its host.
bool IsRevoked(const std::string& text, const HostKeyInfo& server);

}  // namespace mivo::sshfs

// libssh, loaded when the first remote connection or key needs it rather than at program start:
// with the crypto and Kerberos libraries it pulls in, it would cost the start as much CPU as the
// rest of the program's own work. Every libssh function mivo calls is reached through Ssh().
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/error.h"

namespace mivo::sshfs {

// The libssh functions mivo uses; each becomes a member of SshLibrary of the same name and type.
#define MIVO_SSH_FUNCTIONS(X)        \
  X(ssh_channel_close)               \
  X(ssh_channel_free)                \
  X(ssh_channel_get_session)         \
  X(ssh_channel_is_open)             \
  X(ssh_channel_new)                 \
  X(ssh_channel_open_session)        \
  X(ssh_channel_request_exec)        \
  X(ssh_channel_request_subsystem)   \
  X(ssh_channel_write)               \
  X(ssh_clean_pubkey_hash)           \
  X(ssh_connect)                     \
  X(ssh_disconnect)                  \
  X(ssh_event_add_session)           \
  X(ssh_event_dopoll)                \
  X(ssh_event_free)                  \
  X(ssh_event_new)                   \
  X(ssh_free)                        \
  X(ssh_get_error)                   \
  X(ssh_get_fd)                      \
  X(ssh_get_fingerprint_hash)        \
  X(ssh_get_poll_flags)              \
  X(ssh_get_publickey_hash)          \
  X(ssh_get_server_publickey)        \
  X(ssh_get_status)                  \
  X(ssh_is_connected)                \
  X(ssh_key_free)                    \
  X(ssh_key_is_private)              \
  X(ssh_key_type)                    \
  X(ssh_key_type_to_char)            \
  X(ssh_known_hosts_parse_line)      \
  X(ssh_knownhosts_entry_free)       \
  X(ssh_new)                         \
  X(ssh_options_set)                 \
  X(ssh_pki_export_pubkey_base64)    \
  X(ssh_pki_import_privkey_base64)   \
  X(ssh_remove_channel_callbacks)    \
  X(ssh_session_is_known_server)     \
  X(ssh_set_blocking)                \
  X(ssh_set_channel_callbacks)       \
  X(ssh_set_counters)                \
  X(ssh_set_log_callback)            \
  X(ssh_set_log_level)               \
  X(ssh_string_free_char)            \
  X(ssh_userauth_agent)              \
  X(ssh_userauth_kbdint)             \
  X(ssh_userauth_kbdint_getnprompts) \
  X(ssh_userauth_kbdint_getprompt)   \
  X(ssh_userauth_kbdint_setanswer)   \
  X(ssh_userauth_password)           \
  X(ssh_userauth_publickey)

struct SshLibrary {
#define MIVO_SSH_MEMBER(name) decltype(&::name) name;
  MIVO_SSH_FUNCTIONS(MIVO_SSH_MEMBER)
#undef MIVO_SSH_MEMBER
};

// Loads libssh once, by whichever thread comes first (the others wait). The error, "load
// libssh: ..." with the loader's reason, stays: a library that could not be loaded is not tried
// again. Every way into the remote filesystem calls it before anything else of libssh.
Error LoadSsh();

// The loaded library. Only after LoadSsh() returned no error: a session, channel or key exists
// only then. Ends the program with a message in the log if called before.
const SshLibrary& Ssh();

}  // namespace mivo::sshfs

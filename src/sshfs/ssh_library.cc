/*
 * Loads libssh on first use and keeps the outcome, either the filled function table or the error,
 * for the rest of the process; both public functions read that one stored result.
 */
#include "sshfs/ssh_library.h"

#include <cstdlib>
#include <expected>

#include "core/log.h"
#include "core/shared_library.h"

namespace mivo::sshfs {

namespace {

// The library's ABI name: the one its development package links programs against.
constexpr const char* kSshSoname = "libssh.so.4";

std::expected<SshLibrary, Error> Load() {
  auto so = SharedLibrary::Open(kSshSoname, "libssh");
  if (!so) return std::unexpected(so.error());
  SshLibrary lib{};
// Expands to one Bind per listed function, pairing each member with the symbol of the same name.
// Missing symbols are checked once, after all the binds.
#define MIVO_SSH_BIND(name) so->Bind(lib.name, #name);
  MIVO_SSH_FUNCTIONS(MIVO_SSH_BIND)
#undef MIVO_SSH_BIND
  if (so->Missing()) return std::unexpected(so->Missing());
  return lib;
}

const std::expected<SshLibrary, Error>& Loaded() {
  static const std::expected<SshLibrary, Error> loaded = Load();
  return loaded;
}

}  // namespace

Error LoadSsh() { return Loaded() ? Error() : Loaded().error(); }

const SshLibrary& Ssh() {
  const auto& loaded = Loaded();
  if (!loaded) {
    Logf("panic: libssh used although it could not be loaded: {}", loaded.error());
    std::abort();
  }
  return *loaded;
}

}  // namespace mivo::sshfs

// The projects the user has trusted to run what their config.yaml asks for (see
// project_entries.h): one file of this program's own, "<state dir>/mivo/trusted-projects.json",
// mode 0600, mapping each project's real path to the exact canonical text of the entries it was
// trusted with. An entry that changed since is not trusted: the user is asked again. Only "yes" is
// stored; a project the user declined is asked about at its next start.
//
// The file is opened without following a symbolic link and only when it is a regular file of the
// user's, and is replaced as a whole (a temporary file renamed over it), so a failed write leaves
// the old one. Two programs trusting at the same moment may lose one of the two answers (it is then
// asked again); nothing else is lost. Thread-safe: no state of its own.
#pragma once

#include <expected>
#include <string>

#include "core/error.h"
#include "settings/settings.h"

namespace mivo::settings {

// "<state dir>/mivo/trusted-projects.json"
std::string TrustStorePath(const Paths& paths);

// Whether `project` (a real path) was trusted with exactly `entries`. A missing store trusts
// nothing; a store that cannot be read or parsed is an error (and trusts nothing).
[[nodiscard]] std::expected<bool, Error> IsTrusted(const std::string& store,
                                                   const std::string& project,
                                                   const std::string& entries);

// Records that `project` is trusted with `entries`, in place of what it was trusted with before.
// The other projects' entries stay; a store that cannot be parsed is left alone and is an error.
Error Trust(const std::string& store, const std::string& project, const std::string& entries);

}  // namespace mivo::settings

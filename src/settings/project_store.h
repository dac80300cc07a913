// A small JSON file of this program's own in the user's state directory that keeps something per
// project: {"projects": {"<project key>": {...}}}. The file is opened without following a symbolic
// link and only when it is a regular file of the user's, and is replaced as a whole (a temporary
// file of mode 0600 renamed over it), so a failed write leaves the old one; the directories made
// for it are private to the user. Thread-safe: no state of its own; changes from several processes
// are serialized by a lock file beside the store.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace mivo::settings {

inline constexpr const char* kProjects = "projects";

// The store's content; an empty object when there is no store yet. A file that is not such a store
// is an error naming it as `what` ("a store of trusted projects").
[[nodiscard]] std::expected<nlohmann::json, Error> ReadProjectStore(const std::string& store,
                                                                    const std::string& what);

// Changes one project's entry: reads the store, lets `change` edit the entry of `project` (null
// when there was none) and replaces the store with the result, creating its directory when
// missing. Another run of the program changing the same store waits meanwhile (StoreUpdateLock),
// so neither loses the other's change.
Error UpdateProjectStore(const std::string& store, const std::string& what,
                         const std::string& project,
                         const std::function<void(nlohmann::json& entry)>& change);

// A project's key in a store: its path, or, for a path that is not UTF-8, its bytes in hex.
std::string ProjectKey(const std::string& project);

}  // namespace mivo::settings

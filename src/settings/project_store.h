// A small JSON file of this program's own in the user's state directory that keeps something per
// project: {"projects": {"<project key>": {...}}}. The file is opened without following a symbolic
// link and only when it is a regular file of the user's, and is replaced as a whole (a temporary
// file of mode 0600 renamed over it), so a failed write leaves the old one; the directories made
// for it are private to the user. Thread-safe: no state of its own.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace mivo::settings {

inline constexpr const char* kProjects = "projects";

// The store's content; an empty object when there is no store yet. A file that is not such a store
// is an error naming it as `what` ("a store of trusted projects").
[[nodiscard]] std::expected<nlohmann::json, Error> ReadProjectStore(const std::string& store,
                                                                    const std::string& what);

// Replaces the store with `doc`, creating its directory when missing.
Error WriteProjectStore(const std::string& store, const nlohmann::json& doc);

// A project's key in a store: its path, or, for a path that is not UTF-8, its bytes in hex.
std::string ProjectKey(const std::string& project);

}  // namespace mivo::settings

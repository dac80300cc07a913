/*
 * Reads and extends a project's list of allowed command prefixes in a JSON store, where the
 * project's entry holds them in an "allow" array.
 */
#include "settings/allowed_commands.h"

#include <algorithm>

#include "core/path.h"
#include "settings/project_store.h"

namespace mivo::settings {

namespace {

constexpr const char* kWhat = "a store of allowed commands";
constexpr const char* kAllow = "allow";

}  // namespace

// paths.state_dir must hold a value when this is called.
std::string AllowedCommandsPath(const Paths& paths) {
  return PathJoin({*paths.state_dir, "mivo", "allowed-commands.json"});
}

std::expected<std::vector<std::string>, Error> AllowedCommands(const std::string& store,
                                                               const std::string& project) {
  auto doc = ReadProjectStore(store, kWhat);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> out;
  // From here on a missing or wrongly typed part means no prefixes, not an error; find returns
  // end() on a value that is not an object.
  auto projects = doc->find(kProjects);
  if (projects == doc->end()) return out;
  auto it = projects->find(ProjectKey(project));
  if (it == projects->end() || !it->is_object()) return out;
  auto allow = it->find(kAllow);
  if (allow == it->end() || !allow->is_array()) return out;
  for (const auto& prefix : *allow) {
    if (prefix.is_string()) out.push_back(prefix.get<std::string>());
  }
  return out;
}

Error AllowCommand(const std::string& store, const std::string& project,
                   const std::string& prefix) {
  return UpdateProjectStore(store, kWhat, project, [&](nlohmann::json& entry) {
    // A value of the wrong type is replaced by an empty one, while an existing list is extended.
    // Adding "go test" twice keeps it once.
    if (!entry.is_object()) entry = nlohmann::json::object();
    nlohmann::json& allow = entry[kAllow];
    if (!allow.is_array()) allow = nlohmann::json::array();
    if (std::find(allow.begin(), allow.end(), prefix) == allow.end()) allow.push_back(prefix);
  });
}

}  // namespace mivo::settings

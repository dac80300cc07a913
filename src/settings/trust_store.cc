/*
 * Trust here is a text comparison: Trust writes the entries' text under the project's key, and
 * IsTrusted reads the file again to compare, with nothing cached between calls.
 */
#include "settings/trust_store.h"

#include "core/path.h"
#include "settings/project_store.h"

namespace mivo::settings {

namespace {

constexpr const char* kEntries = "entries";
constexpr const char* kTrustStoreWhat = "a store of trusted projects";

}  // namespace

std::string TrustStorePath(const Paths& paths) {
  return PathJoin({*paths.state_dir, "mivo", "trusted-projects.json"});
}

std::expected<bool, Error> IsTrusted(const std::string& store, const std::string& project,
                                     const std::string& entries) {
  auto doc = ReadProjectStore(store, kTrustStoreWhat);
  if (!doc) return std::unexpected(doc.error());
  auto projects = doc->find(kProjects);
  if (projects == doc->end()) return false;
  auto it = projects->find(ProjectKey(project));
  // A missing or misshapen entry means not trusted, not an error.
  if (it == projects->end() || !it->is_object()) return false;
  auto trusted = it->find(kEntries);
  // The type is checked first because get throws on a value that is not a string.
  return trusted != it->end() && trusted->is_string() && trusted->get<std::string>() == entries;
}

Error Trust(const std::string& store, const std::string& project, const std::string& entries) {
  return UpdateProjectStore(store, kTrustStoreWhat, project, [&](nlohmann::json& entry) {
    // Replaces the whole entry, so no earlier field survives.
    entry = {{kEntries, entries}};
  });
}

}  // namespace mivo::settings

/*
 * Keeps one JSON entry per project under kProjects in a store file. UpdateProjectStore holds its
 * lock from before the read until the file is replaced, so the change applies to what was just
 * read.
 */
#include "settings/project_store.h"

#include <fmt/format.h>

#include "core/own_file.h"
#include "core/store_update_lock.h"
#include "core/utf8.h"

namespace mivo::settings {

std::expected<nlohmann::json, Error> ReadProjectStore(const std::string& store,
                                                      const std::string& what) {
  auto content = ReadOwnFile(store);
  if (!content) return std::unexpected(content.error());
  if (!*content) return nlohmann::json::object();
  const std::string& text = **content;
  // Without exceptions, text that does not parse yields a discarded value, which is_object()
  // refuses below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || (doc.contains(kProjects) && !doc[kProjects].is_object())) {
    return std::unexpected(Errorf("{}: not {}", store, what));
  }
  return doc;
}

// JSON strings must be UTF-8, so other paths become hex: a lone byte 0xff gives "bytes:ff".
std::string ProjectKey(const std::string& project) {
  if (IsValidUtf8(project)) return project;
  std::string key = "bytes:";
  for (unsigned char c : project) key += fmt::format("{:02x}", c);
  return key;
}

Error UpdateProjectStore(const std::string& store, const std::string& what,
                         const std::string& project,
                         const std::function<void(nlohmann::json& entry)>& change) {
  StoreUpdateLock lock(store);
  auto doc = ReadProjectStore(store, what);
  if (!doc) return doc.error();
  // A project not yet stored reaches `change` as a null entry.
  change((*doc)[kProjects][ProjectKey(project)]);
  return ReplaceOwnFile(store, doc->dump(2) + "\n");
}

}  // namespace mivo::settings

#include "settings/trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/own_file.h"
#include "core/path.h"
#include "core/utf8.h"

namespace mivo::settings {

namespace {

constexpr const char* kProjects = "projects";
constexpr const char* kEntries = "entries";

Error SystemError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Creates `dir` and its missing parents; the ones made here are private to the user.
Error MakePrivateDirs(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (Error err = MakePrivateDirs(PathDir(dir))) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir " + dir);
  return {};
}

// The store's content; an empty object when there is no store yet.
std::expected<nlohmann::json, Error> ReadStore(const std::string& store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
  auto fd = OpenOwnFile(store, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read " + store));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || (doc.contains(kProjects) && !doc[kProjects].is_object())) {
    return std::unexpected(Errorf("{}: not a store of trusted projects", store));
  }
  return doc;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `text` to a new file beside `store` (mode 0600) and renames it over `store`.
Error ReplaceStore(const std::string& store, const std::string& text) {
  std::string name = store + ".XXXXXX";
  std::vector<char> tmp(name.begin(), name.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return SystemError("create a file beside " + store);
  const std::string tmp_path(tmp.data());
  Error err = WriteAll(fd, text, tmp_path);
  if (!err && ::fsync(fd) != 0) err = SystemError("sync " + tmp_path);
  if (::close(fd) != 0 && !err) err = SystemError("close " + tmp_path);
  if (!err && ::rename(tmp_path.c_str(), store.c_str()) != 0) err = SystemError("rename " + store);
  if (err) ::unlink(tmp_path.c_str());
  return err;
}

// A project's key in the store: its path, or, for a path that is not UTF-8, its bytes in hex.
std::string ProjectKey(const std::string& project) {
  if (IsValidUtf8(project)) return project;
  std::string key = "bytes:";
  for (unsigned char c : project) key += fmt::format("{:02x}", c);
  return key;
}

}  // namespace

std::string TrustStorePath(const Paths& paths) {
  return PathJoin({*paths.state_dir, "mivo", "trusted-projects.json"});
}

std::expected<bool, Error> IsTrusted(const std::string& store, const std::string& project,
                                     const std::string& entries) {
  auto doc = ReadStore(store);
  if (!doc) return std::unexpected(doc.error());
  auto projects = doc->find(kProjects);
  if (projects == doc->end()) return false;
  auto it = projects->find(ProjectKey(project));
  if (it == projects->end() || !it->is_object()) return false;
  auto trusted = it->find(kEntries);
  return trusted != it->end() && trusted->is_string() && trusted->get<std::string>() == entries;
}

Error Trust(const std::string& store, const std::string& project, const std::string& entries) {
  auto doc = ReadStore(store);
  if (!doc) return doc.error();
  (*doc)[kProjects][ProjectKey(project)] = {{kEntries, entries}};
  if (Error err = MakePrivateDirs(PathDir(store))) return err;
  return ReplaceStore(store, doc->dump(2) + "\n");
}

}  // namespace mivo::settings

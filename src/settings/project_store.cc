#include "settings/project_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/own_file.h"
#include "core/path.h"
#include "core/utf8.h"

namespace mivo::settings {

namespace {

Error SystemError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::expected<nlohmann::json, Error> ReadProjectStore(const std::string& store,
                                                      const std::string& what) {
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
    return std::unexpected(Errorf("{}: not {}", store, what));
  }
  return doc;
}

namespace {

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

}  // namespace

std::string ProjectKey(const std::string& project) {
  if (IsValidUtf8(project)) return project;
  std::string key = "bytes:";
  for (unsigned char c : project) key += fmt::format("{:02x}", c);
  return key;
}

Error WriteProjectStore(const std::string& store, const nlohmann::json& doc) {
  if (Error err = MakePrivateDirs(PathDir(store))) return err;
  return ReplaceStore(store, doc.dump(2) + "\n");
}

}  // namespace mivo::settings

#include "mcp/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mivo::mcp {

namespace {

using nlohmann::json;

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Makes every missing directory of `dir`, each only for the user.
Error MakeDirs(const std::string& dir) {
  std::string at;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    at = dir.substr(0, i);
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", at, std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

std::optional<StoredTokens> TokenStore::Load(const std::string& url) const {
  if (path_.empty()) return std::nullopt;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("url", "") != url) return std::nullopt;
  StoredTokens t;
  t.url = url;
  t.access_token = j.value("access_token", "");
  t.refresh_token = j.value("refresh_token", "");
  t.expires_at = j.value("expires_at", int64_t{0});
  t.scope = j.value("scope", "");
  t.client_id = j.value("client_id", "");
  t.client_secret = j.value("client_secret", "");
  t.auth_method = j.value("auth_method", "");
  t.token_endpoint = j.value("token_endpoint", "");
  t.resource = j.value("resource", "");
  return t;
}

Error TokenStore::Save(const StoredTokens& t) const {
  if (path_.empty()) return {};
  if (Error err = MakeDirs(Dir(path_))) return err;
  json j = {{"url", t.url},
            {"access_token", t.access_token},
            {"refresh_token", t.refresh_token},
            {"expires_at", t.expires_at},
            {"scope", t.scope},
            {"client_id", t.client_id},
            {"client_secret", t.client_secret},
            {"auth_method", t.auth_method},
            {"token_endpoint", t.token_endpoint},
            {"resource", t.resource}};
  std::string text = j.dump(2) + "\n";
  std::string temp = path_ + ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("saving the sign-in: {}", std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    Error err = Errorf("saving the sign-in: {}", std::strerror(errno));
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

bool TokenStore::Remove() const { return !path_.empty() && ::unlink(path_.c_str()) == 0; }

}  // namespace mivo::mcp

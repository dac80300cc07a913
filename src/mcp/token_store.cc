/*
 * Keeps one server's sign-in as a JSON object in a single file. Load treats a file it can't open,
 * parse or match to the URL as nothing stored, so the caller sees one kind of miss. Save writes a
 * temporary file beside the real one and renames it over, so a reader finds either the old
 * contents or the new.
 */
#include "mcp/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/own_file.h"
#include "core/path.h"

namespace mivo::mcp {

using nlohmann::json;

std::optional<StoredTokens> TokenStore::Load(const std::string& url) const {
  if (path_.empty()) return std::nullopt;
  // With O_NOFOLLOW a symbolic link in the file's place fails to open and counts as nothing
  // stored.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Parsing without exceptions turns broken or empty text into a discarded value, which the object
  // check below refuses.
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
  if (Error err = MakePrivateDirs(PathDir(path_))) return err;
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
  // O_EXCL demands a new file, so a leftover one has to be unlinked first; the mode then applies
  // from creation, before a token is written.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("saving the sign-in: {}", std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call stands before "&& ok" so that it runs even after a failed write; likewise the close,
  // which must not be skipped.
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

// TokenStore: the OAuth tokens and client registration of one MCP server, kept in a file of the
// user's state directory that only the user may read (mode 0600, directory 0700), replaced
// whole by a rename. The server's URL is stored with them, and tokens stored for another URL are
// never used: an entry of the same name that points elsewhere gets nothing. Not thread-safe: the
// owner serializes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace mivo::mcp {

struct StoredTokens {
  std::string url;  // the server these tokens are for
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // seconds since the epoch; 0: not said
  std::string scope;
  // The client as registered (or configured) at the authorization server.
  std::string client_id;
  std::string client_secret;
  std::string auth_method;  // "none", "client_secret_basic", "client_secret_post"
  std::string token_endpoint;
  std::string resource;
};

class TokenStore {
 public:
  // `path`: the file; empty keeps nothing.
  explicit TokenStore(std::string path) : path_(std::move(path)) {}

  // The tokens stored for `url`; nothing when there are none or they are for another URL.
  std::optional<StoredTokens> Load(const std::string& url) const;
  Error Save(const StoredTokens& tokens) const;
  // Forgets them; true when there were any.
  bool Remove() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace mivo::mcp

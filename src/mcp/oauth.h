// OAuth: signing in to a remote MCP server that asks for authorization (a 401 with
// WWW-Authenticate), as MCP's authorization flow has it: the server's protected-resource
// metadata (from the header, else the well-known places), the authorization server's metadata
// (RFC 8414 and OpenID discovery, and for servers of the 2025-03-26 revision the server's own
// origin and its default endpoints), a client (configured, a client ID metadata document, or
// dynamic registration), PKCE with S256, the `resource` parameter, the scopes the challenge or
// the metadata name, the browser step with a loopback redirect, and refresh. A 403 with
// "insufficient_scope" signs in again for the scopes it names.
//
// Tokens live in a TokenStore (0600) and are never logged. Thread-safe: concurrent challenges
// share one sign-in, which runs without holding a lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "mcp/token_store.h"

namespace mivo::mcp {

struct OAuthSettings {
  // A client registered beforehand with the authorization server.
  std::string client_id;
  std::string client_secret;
  // The URL of this client's metadata document, used as its client id where the authorization
  // server takes such documents.
  std::string client_metadata_url;
  // The program that opens the sign-in page; empty: the address is only shown.
  std::string browser;
  // Where the tokens are kept; empty: only in memory.
  std::string token_file;
};

class OAuth {
 public:
  // `tell_user` shows the sign-in address (and why nothing was opened); may be empty.
  OAuth(std::string server, std::string url, OAuthSettings settings,
        std::function<void(const std::string&)> tell_user);

  // "Bearer <token>" when there is a token, else "".
  std::string AuthorizationHeader();

  // The server refused a request: `status` 401 (or 403) and its WWW-Authenticate value. Gets a
  // token that may do better (refresh first, then a sign-in); `used` is the header the request
  // carried, so that a challenge another request already answered is not answered twice.
  Error Challenge(const CancelCtx& ctx, long status, const std::string& www_authenticate,
                  const std::string& used);

  // Signs in anew (forgetting what is stored), as /mcp login does.
  Error Login(const CancelCtx& ctx);
  // Forgets the tokens; true when there were any.
  bool Logout();

 private:
  struct Endpoints;
  Error SignIn(const CancelCtx& ctx, const std::string& www_authenticate, bool step_up);
  Error Refresh(const CancelCtx& ctx, StoredTokens tokens);
  // Runs `step` unless another thread is signing in; then waits for that one instead.
  Error Exclusive(const CancelCtx& ctx, const std::function<Error()>& step);

  const std::string server_;
  const std::string url_;
  const OAuthSettings settings_;
  const std::function<void(const std::string&)> tell_user_;
  const TokenStore store_;

  std::mutex mu_;
  std::condition_variable_any done_;
  std::optional<StoredTokens> tokens_;  // guarded by mu_
  bool loaded_ = false;                 // guarded by mu_
  bool busy_ = false;                   // guarded by mu_: a sign-in runs
};

// The parameters of a WWW-Authenticate "Bearer" challenge (resource_metadata, scope, error),
// names in lower case.
std::map<std::string, std::string> ParseBearerChallenge(std::string_view header);

}  // namespace mivo::mcp

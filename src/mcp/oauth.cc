/*
 * Obtains, keeps and renews the OAuth tokens for one MCP server. AuthorizationHeader supplies the
 * token for a request; when the server refuses it, Challenge either renews it through Refresh or
 * runs the whole browser login in SignIn. Both finish the same way: the tokens go to the store and
 * are then swapped into tokens_ under mu_. Exclusive lets one such step run at a time and makes
 * the others wait for it. mu_ is not held during network requests or while the user is at the
 * browser.
 */
#include "mcp/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/strings.h"
#include "mcp/browser.h"
#include "mcp/jsonrpc.h"
#include "mcp/loopback_listener.h"
#include "mcp/oauth_encoding.h"
#include "net/http_client.h"

namespace mivo::mcp {

namespace {

using net::HttpPost;
using net::HttpRequest;

// How long one metadata, registration or token request may take.
constexpr std::chrono::seconds kRequestTimeout{30};

// Wall-clock seconds, so that an expiry computed from them still means something after a restart,
// which a steady clock's would not.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The JSON object at `url`, when it answers 200 with one.
std::optional<Json> GetJson(const CancelCtx& ctx, const std::string& url) {
  // HttpPost sends a GET here because the request names that method. An unreachable URL, another
  // status and a malformed body all give nullopt, which lets callers simply try the next address.
  HttpRequest request{url, {"Accept: application/json"}, "", "GET"};
  auto reply = HttpPost(ctx.WithTimeout(kRequestTimeout), request);
  if (!reply || reply->status != 200) return std::nullopt;
  Json j = Json::parse(reply->body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Makes a space-separated scope string: ["read", "write"] gives "read write". Entries that are not
// strings are skipped, and anything but an array gives "".
std::string Join(const Json& list) {
  std::vector<std::string> words;
  if (list.is_array()) {
    for (const Json& w : list) {
      if (w.is_string()) words.push_back(w.get<std::string>());
    }
  }
  return fmt::format("{}", fmt::join(words, " "));
}

bool Lists(const Json& list, std::string_view value) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& v) { return v.is_string() && v.get<std::string>() == value; });
}

// The authorization server's metadata for `issuer`: RFC 8414 with the path inserted after the
// well-known prefix, then OpenID discovery both ways.
std::optional<Json> AuthServerMetadata(const CancelCtx& ctx, const std::string& issuer) {
  UrlParts at = SplitUrl(issuer);
  if (at.origin.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  // For an issuer with the path "/t1" the places tried are
  // "/.well-known/oauth-authorization-server/t1", "/.well-known/openid-configuration/t1" and
  // "/t1/.well-known/openid-configuration", in that order; the first JSON object wins.
  if (at.path.empty()) {
    candidates = {at.origin + "/.well-known/oauth-authorization-server",
                  at.origin + "/.well-known/openid-configuration"};
  } else {
    candidates = {at.origin + "/.well-known/oauth-authorization-server" + at.path,
                  at.origin + "/.well-known/openid-configuration" + at.path,
                  at.origin + at.path + "/.well-known/openid-configuration"};
  }
  for (const std::string& url : candidates) {
    if (auto j = GetJson(ctx, url)) return j;
  }
  return std::nullopt;
}

// What the token endpoint answered: the new tokens, or its error.
std::expected<Json, Error> TokenReply(const net::HttpReply& reply) {
  Json j = Json::parse(reply.body, nullptr, false);
  // A 200 without a string access_token is an error too, so TakeTokens can read that member
  // without checking it again.
  if (reply.status == 200 && j.is_object() && j.contains("access_token") &&
      j["access_token"].is_string()) {
    return j;
  }
  std::string why = j.is_object() ? StringField(j, "error") : "";
  std::string more = j.is_object() ? StringField(j, "error_description") : "";
  if (why.empty())
    return std::unexpected(Errorf("the token endpoint answered HTTP {}", reply.status_line));
  return std::unexpected(
      Errorf("the token endpoint refused: {}{}", why, more.empty() ? "" : ": " + more));
}

// A request to the token endpoint, with the client's authentication as it was registered.
HttpRequest TokenRequest(const StoredTokens& t,
                         std::vector<std::pair<std::string, std::string>> form) {
  HttpRequest request{
      t.token_endpoint,
      {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"},
      ""};
  // Basic puts the id and secret in the header alone. Both are URL-encoded first, so a colon
  // inside the id cannot be mistaken for the separator. Otherwise the id goes in the form, and the
  // secret joins it only for "client_secret_post".
  if (t.auth_method == "client_secret_basic") {
    request.headers.push_back("Authorization: Basic " +
                              Base64(UrlEncode(t.client_id) + ":" + UrlEncode(t.client_secret)));
  } else {
    form.emplace_back("client_id", t.client_id);
    if (t.auth_method == "client_secret_post") form.emplace_back("client_secret", t.client_secret);
  }
  request.body = FormEncode(form);
  return request;
}

// Takes what the token endpoint gave; a refresh token or scope it left out stays as it was.
void TakeTokens(StoredTokens& t, const Json& got) {
  t.access_token = got["access_token"].get<std::string>();
  if (std::string r = StringField(got, "refresh_token"); !r.empty()) t.refresh_token = r;
  auto expires = got.find("expires_in");
  // An expires_in of 3600 gives the time one hour from now; 0 means the server named no lifetime.
  t.expires_at =
      expires != got.end() && expires->is_number_integer() ? Now() + expires->get<int64_t>() : 0;
  if (std::string scope = StringField(got, "scope"); !scope.empty()) t.scope = scope;
}

}  // namespace

// Turns `Bearer error="insufficient_scope", scope="a b"` into two entries, with names in lower
// case. Another scheme gives an empty map, a part without "=" ends the parsing with what was read
// so far, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseBearerChallenge(std::string_view header) {
  std::map<std::string, std::string> out;
  std::string_view rest = TrimSpace(header);
  if (AsciiLower(rest.substr(0, 6)) != "bearer") return out;
  rest.remove_prefix(6);
  while (true) {
    rest = TrimChars(rest, " ,\t");
    if (rest.empty()) return out;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return out;
    std::string name = AsciiLower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      // Starts behind the opening quote. A backslash takes the next character as it is, so \" does
      // not end the value. The cut below also drops the closing quote, and min covers a value that
      // lacks one.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      rest.remove_prefix(std::min(rest.size(), i + 1));
    } else {
      // An unquoted value runs to the next comma, which stays in rest and is trimmed off in the
      // next round.
      size_t end = rest.find(',');
      value = std::string(TrimSpace(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    out[name] = value;
  }
}

// store_ is built from settings_, not from the moved-from parameter, so settings_ has to be
// declared before store_ in the class.
OAuth::OAuth(std::string server, std::string url, OAuthSettings settings,
             std::function<void(const std::string&)> tell_user)
    : server_(std::move(server)),
      url_(std::move(url)),
      settings_(std::move(settings)),
      tell_user_(std::move(tell_user)),
      store_(settings_.token_file) {}

// Reads the store on first use only. The expiry is not looked at: a token is sent until Challenge
// or Logout replaces it. Takes mu_ itself, so it must not be called with mu_ held.
std::string OAuth::AuthorizationHeader() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    tokens_ = store_.Load(url_);
    loaded_ = true;
  }
  if (!tokens_ || tokens_->access_token.empty()) return "";
  return "Bearer " + tokens_->access_token;
}

Error OAuth::Exclusive(const CancelCtx& ctx, const std::function<Error()>& step) {
  std::unique_lock lock(mu_);
  // A waiter does not run its own step and does not learn how the other one ended. It gets only
  // its own ctx.Err(), which is empty unless its context ended, and then goes on with whatever
  // token is there.
  if (busy_) {
    // The sign-in that runs serves this request too.
    done_.wait(lock, ctx.StopToken(), [&] { return !busy_; });
    return ctx.Err();
  }
  busy_ = true;
  // The step locks mu_ itself, in AuthorizationHeader and when storing new tokens, so holding it
  // here would deadlock. busy_ keeps other steps out instead.
  lock.unlock();
  Error err = step();
  lock.lock();
  busy_ = false;
  done_.notify_all();
  return err;
}

// `used` is the Authorization value the refused request carried. An empty Error means the request
// is worth sending again.
Error OAuth::Challenge(const CancelCtx& ctx, long status, const std::string& www_authenticate,
                       const std::string& used) {
  return Exclusive(ctx, [&]() -> Error {
    if (AuthorizationHeader() != used) return {};  // another request got a new token meanwhile
    auto params = ParseBearerChallenge(www_authenticate);
    // Only a 403 that says insufficient_scope can be cured by signing in. A refresh would bring no
    // wider scope, so this case skips it below.
    bool step_up = status == 403 && params["error"] == "insufficient_scope";
    if (status == 403 && !step_up) return Error::New("the server refused the request (HTTP 403)");
    std::optional<StoredTokens> tokens;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock, because Refresh works on its own copy while mu_ is free.
      tokens = tokens_;
    }
    if (!step_up && tokens && !tokens->refresh_token.empty()) {
      Error refreshed = Refresh(ctx, *tokens);
      // An empty Error is false, so this is the success case; a failed refresh falls through to
      // the browser.
      if (!refreshed) return {};
      Logf("mcp {}: refreshing the token failed, signing in again: {}", server_, refreshed);
    }
    return SignIn(ctx, www_authenticate, step_up);
  });
}

Error OAuth::Login(const CancelCtx& ctx) {
  // With no challenge to go by, SignIn looks in the well-known places. If another step is already
  // running, this waits for that one instead of opening a second login.
  return Exclusive(ctx, [&] { return SignIn(ctx, "", false); });
}

bool OAuth::Logout() {
  std::lock_guard lock(mu_);
  bool had = tokens_.has_value() && !tokens_->access_token.empty();
  tokens_.reset();
  // Without this the next AuthorizationHeader would go back to the store.
  loaded_ = true;
  // Remove() stands first so that || cannot skip it when a token was in memory.
  return store_.Remove() || had;
}

// Works on a copy and replaces tokens_ only after success, so a failed refresh leaves the old
// tokens in place. The copy also carries over the client's identity, the endpoint and a refresh
// token the reply does not repeat.
Error OAuth::Refresh(const CancelCtx& ctx, StoredTokens tokens) {
  HttpRequest request = TokenRequest(tokens, {{"grant_type", "refresh_token"},
                                              {"refresh_token", tokens.refresh_token},
                                              {"resource", tokens.resource}});
  auto reply = HttpPost(ctx.WithTimeout(kRequestTimeout), request);
  if (!reply) return reply.error().err;
  auto got = TokenReply(*reply);
  if (!got) return got.error();
  TakeTokens(tokens, *got);
  // A failed save is only logged: the new token still serves this run.
  if (Error saved = store_.Save(tokens)) Logf("mcp {}: {}", server_, saved);
  std::lock_guard lock(mu_);
  tokens_ = std::move(tokens);
  Logf("mcp {}: the access token was refreshed", server_);
  return {};
}

// Runs the authorization code flow from discovery to tokens: resource metadata, authorization
// server metadata, scope, client, browser, code exchange. Each stage feeds the next through local
// variables, and tokens_ changes only at the very end, so an error on the way leaves the earlier
// sign-in as it was. `step_up` changes only what the user is told.
Error OAuth::SignIn(const CancelCtx& ctx, const std::string& www_authenticate, bool step_up) {
  auto challenge = ParseBearerChallenge(www_authenticate);
  UrlParts server = SplitUrl(url_);
  if (server.origin.empty()) return Error::New("the server's URL is not http(s)");

  // The protected resource's metadata: where the challenge says, else the well-known places.
  std::vector<std::string> prm_urls;
  // operator[] adds an empty entry for a missing name, so absent and empty parameters are treated
  // alike.
  if (!challenge["resource_metadata"].empty()) prm_urls.push_back(challenge["resource_metadata"]);
  if (!server.path.empty()) {
    prm_urls.push_back(server.origin + "/.well-known/oauth-protected-resource" + server.path);
  }
  prm_urls.push_back(server.origin + "/.well-known/oauth-protected-resource");
  std::optional<Json> prm;
  for (const std::string& u : prm_urls) {
    if ((prm = GetJson(ctx, u))) break;
  }
  // A cancelled lookup looks just like missing metadata; without this check the fallback below
  // would be taken for the wrong reason.
  if (Error err = ctx.Err()) return err;
  // Without one (a server of the 2025-03-26 revision) the server's origin is the issuer.
  std::string issuer = server.origin;
  std::string resource = url_;
  if (prm) {
    auto servers = prm->find("authorization_servers");
    // Only the first authorization server listed is used; without a usable one the server's origin
    // stays the issuer.
    if (servers != prm->end() && servers->is_array() && !servers->empty() &&
        (*servers)[0].is_string()) {
      issuer = (*servers)[0].get<std::string>();
    }
    if (std::string r = StringField(*prm, "resource"); !r.empty()) {
      // Metadata that names another resource would get a token meant for something else.
      UrlParts named = SplitUrl(r);
      // The added slashes make the comparison work on whole path segments: metadata for "/mcp"
      // covers a server at "/mcp/v1", since "/mcp/v1/" starts with "/mcp/", but not one at
      // "/mcpx".
      if (named.origin != server.origin || !(server.path + "/").starts_with(named.path + "/")) {
        return Errorf("the server's metadata is for another resource ({})", r);
      }
      resource = r;
    }
  }
  std::optional<Json> meta = AuthServerMetadata(ctx, issuer);
  if (Error err = ctx.Err()) return err;
  UrlParts issuer_at = SplitUrl(issuer);
  // Fixed paths at the issuer's origin, used when no metadata was found; a path in the issuer is
  // dropped.
  std::string authorization_endpoint = issuer_at.origin + "/authorize";
  std::string token_endpoint = issuer_at.origin + "/token";
  std::string registration_endpoint = issuer_at.origin + "/register";
  Json auth_methods = Json::array();
  bool takes_metadata_documents = false;
  if (meta) {
    authorization_endpoint = StringField(*meta, "authorization_endpoint");
    token_endpoint = StringField(*meta, "token_endpoint");
    // Metadata replaces the defaults even where it names nothing. An empty registration endpoint
    // then means that clients cannot register, which the client selection below relies on.
    registration_endpoint = StringField(*meta, "registration_endpoint");
    if (meta->contains("token_endpoint_auth_methods_supported")) {
      auth_methods = (*meta)["token_endpoint_auth_methods_supported"];
    }
    takes_metadata_documents = meta->value("client_id_metadata_document_supported", false);
    // Only a list that lacks S256 is refused; metadata without the list passes.
    if (meta->contains("code_challenge_methods_supported") &&
        !Lists((*meta)["code_challenge_methods_supported"], "S256")) {
      return Error::New("the authorization server does not offer PKCE with S256");
    }
  }
  if (authorization_endpoint.empty() || token_endpoint.empty()) {
    return Error::New("the authorization server's metadata names no endpoints");
  }

  // The scopes: what the challenge asks for, else what the resource supports, else none.
  std::string scope = challenge["scope"];
  if (scope.empty() && prm && prm->contains("scopes_supported")) {
    scope = Join((*prm)["scopes_supported"]);
  }

  // Opened before the client is registered, because the redirect address contains the port the
  // system picks. The same string has to appear in the registration, the browser address and the
  // code exchange. It also means the socket is listening before the browser can be sent back.
  auto listener = LoopbackListener::Open();
  if (!listener) return listener.error();
  const std::string redirect = listener->RedirectUri();

  // The client: configured, a metadata document, or registered now.
  StoredTokens tokens;
  tokens.url = url_;
  tokens.resource = resource;
  tokens.token_endpoint = token_endpoint;
  // Basic is the standard's default when the server lists no methods. With a list, Basic is used
  // if it is there, and post otherwise.
  auto secret_method = [&] {
    return auth_methods.empty() || Lists(auth_methods, "client_secret_basic")
               ? "client_secret_basic"
               : "client_secret_post";
  };
  // A configured client comes before the other two ways; it counts as public ("none") when it has
  // no secret.
  if (!settings_.client_id.empty()) {
    tokens.client_id = settings_.client_id;
    tokens.client_secret = settings_.client_secret;
    tokens.auth_method = tokens.client_secret.empty() ? "none" : secret_method();
  } else if (takes_metadata_documents && !settings_.client_metadata_url.empty()) {
    // The address of the metadata document itself serves as the client id, so nothing is
    // registered and there is no secret.
    tokens.client_id = settings_.client_metadata_url;
    tokens.auth_method = "none";
  } else if (!registration_endpoint.empty()) {
    // Asks to be a client without a secret where that is allowed or nothing is listed. A list of
    // just "client_secret_post" leads to that method.
    std::string wanted = auth_methods.empty() || Lists(auth_methods, "none")
                             ? "none"
                             : (Lists(auth_methods, "client_secret_basic") ? "client_secret_basic"
                                                                           : "client_secret_post");
    Json body = {{"client_name", "Mivo"},
                 {"redirect_uris", {redirect}},
                 {"grant_types", {"authorization_code", "refresh_token"}},
                 {"response_types", {"code"}},
                 {"token_endpoint_auth_method", wanted}};
    if (!scope.empty()) body["scope"] = scope;
    HttpRequest request{registration_endpoint,
                        {"Accept: application/json", "Content-Type: application/json"},
                        body.dump()};
    auto reply = HttpPost(ctx.WithTimeout(kRequestTimeout), request);
    if (!reply) return Errorf("registering with the authorization server: {}", reply.error().err);
    Json reg = Json::parse(reply->body, nullptr, false);
    // Registration normally answers 201, but 200 is taken as well; either way a client id must be
    // in the reply.
    if ((reply->status != 200 && reply->status != 201) || !reg.is_object() ||
        StringField(reg, "client_id").empty()) {
      return Errorf("registering with the authorization server: HTTP {}", reply->status_line);
    }
    tokens.client_id = StringField(reg, "client_id");
    tokens.client_secret = StringField(reg, "client_secret");
    // The server may assign another method than the one wanted, and its answer decides. If it
    // names none, receiving a secret means the secret must be used.
    tokens.auth_method = StringField(reg, "token_endpoint_auth_method");
    if (tokens.auth_method.empty()) {
      tokens.auth_method = tokens.client_secret.empty() ? "none" : secret_method();
    }
  } else {
    return Error::New(
        "the authorization server takes no registration; configure a client (oauth.client_id)");
  }

  // The browser step.
  const std::string state = RandomToken(16);
  // Only the hash of the verifier goes into the browser address. The verifier itself is first
  // shown in the code exchange, so a code alone cannot be turned into tokens.
  const std::string verifier = RandomToken(32);
  // An endpoint that already has a query is extended with "&", since a second "?" would break it.
  std::string address = authorization_endpoint +
                        (authorization_endpoint.find('?') == std::string::npos ? "?" : "&") +
                        FormEncode({{"response_type", "code"},
                                    {"client_id", tokens.client_id},
                                    {"redirect_uri", redirect},
                                    {"code_challenge", PkceChallenge(verifier)},
                                    {"code_challenge_method", "S256"},
                                    {"state", state},
                                    {"scope", scope},
                                    {"resource", resource}});
  std::string why = step_up ? "needs more permissions (" + scope + ")" : "asks you to sign in";
  // The user gets the address before the browser is tried, so the login can still be finished by
  // hand when opening it fails; that is why the failure below is only logged.
  if (tell_user_) {
    tell_user_(fmt::format("MCP server {} {}: open {}", server_, why, address));
  }
  Logf("mcp {}: signing in at {}", server_, authorization_endpoint);
  if (Error err = OpenInBrowser(settings_.browser, address)) {
    Logf("mcp {}: opening the browser: {}", server_, err);
  }
  // Blocks until the redirect arrives or ctx ends; there is no time limit of its own here.
  auto callback = listener->Wait(ctx);
  if (!callback) return callback.error();
  // Compared before the error or code is believed, since any local program can send a request to
  // this port. A missing state reads as "" and fails as well.
  if ((*callback)["state"] != state) return Error::New("the sign-in came back with a wrong state");
  if (auto e = callback->find("error"); e != callback->end()) {
    return Errorf("the sign-in was refused: {}", e->second);
  }
  std::string code = (*callback)["code"];
  if (code.empty()) return Error::New("the sign-in came back without a code");

  // The code for tokens.
  HttpRequest request = TokenRequest(tokens, {{"grant_type", "authorization_code"},
                                              {"code", code},
                                              {"redirect_uri", redirect},
                                              {"code_verifier", verifier},
                                              {"resource", resource}});
  // The request repeats the redirect address the code was issued for, and TokenRequest
  // authenticates with the client chosen above.
  auto reply = HttpPost(ctx.WithTimeout(kRequestTimeout), request);
  if (!reply) return reply.error().err;
  auto got = TokenReply(*reply);
  if (!got) return got.error();
  // Set before TakeTokens, which overwrites it if the reply names a scope. A reply without one
  // means the requested scope was granted.
  tokens.scope = scope;
  TakeTokens(tokens, *got);
  if (Error saved = store_.Save(tokens)) Logf("mcp {}: {}", server_, saved);
  std::lock_guard lock(mu_);
  tokens_ = std::move(tokens);
  // Keeps AuthorizationHeader from loading the store over these tokens, which matters when the
  // save failed or nothing was loaded before.
  loaded_ = true;
  Logf("mcp {}: signed in", server_);
  return {};
}

}  // namespace mivo::mcp

// Signing in to MCP servers: the encodings PKCE needs, reading a challenge, where tokens are
// kept, the loopback redirect, and a whole sign-in with refresh against an in-process server.
#include "mcp/oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/log.h"
#include "fixtures.h"
#include "mcp/connection.h"
#include "mcp/http_transport.h"
#include "mcp/loopback_listener.h"
#include "mcp/oauth_encoding.h"
#include "mcp/token_store.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace mivo::mcp {
namespace {

using testing::FakeHttpServer;
using testing::TempDir;

// Two digits a byte, zero-padded, so 32 bytes always give 64 characters. The byte 0x01 in the
// digest of "abc" must come out as "01"; without the padding it would be "1" and every later digit
// would shift.
std::string Hex(const std::array<uint8_t, 32>& digest) {
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

TEST(OAuthEncodingTest, Sha256AndPkceMatchTheirStandardsExamples) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 56 bytes: the padding needs a second block.
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // RFC 7636, appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Nine bytes make exactly twelve characters, so no "=" padding comes into this case.
  EXPECT_EQ(Base64("id:s3cr t"), "aWQ6czNjciB0");
  // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet.
  // Plain Base64 would give "+/8=", so this one case covers both replaced characters and the
  // dropped padding.
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  EXPECT_NE(RandomToken(32), RandomToken(32));
  // 32 bytes are 256 bits, and at six bits a character without padding that rounds up to 43.
  EXPECT_EQ(RandomToken(32).size(), 43u);
}

TEST(OAuthEncodingTest, FormsQueriesAndUrls) {
  // A pair with an empty value is left out altogether, and a space becomes %20, not "+".
  EXPECT_EQ(FormEncode({{"scope", "a b"}, {"empty", ""}, {"uri", "http://x/?q=1&r"}}),
            "scope=a%20b&uri=http%3A%2F%2Fx%2F%3Fq%3D1%26r");
  // Reading is more lenient than writing: "+" and percent escapes are both decoded, and a name
  // without "=" still counts as present.
  auto q = ParseQuery("code=abc%2F1&state=x+y&flag");
  EXPECT_EQ(q["code"], "abc/1");
  EXPECT_EQ(q["state"], "x y");
  EXPECT_TRUE(q.contains("flag"));
  struct Case {
    std::string url, origin, path;
  };
  const Case cases[] = {{"https://h.example:8443/mcp/v1?x=1", "https://h.example:8443", "/mcp/v1"},
                        {"http://h/", "http://h", ""},
                        {"http://h", "http://h", ""},
                        {"ftp://h/x", "", ""}};
  for (const Case& c : cases) {
    UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.origin, c.origin) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}

TEST(OAuthTest, BearerChallengeParameters) {
  // The two raw strings join into one header value. It mixes quoted values, one with a space
  // inside, with the bare word of realm.
  auto p = ParseBearerChallenge(
      R"(Bearer error="insufficient_scope", scope="files:read files:write",)"
      R"( resource_metadata="https://h/.well-known/oauth-protected-resource", realm=x)");
  EXPECT_EQ(p["error"], "insufficient_scope");
  EXPECT_EQ(p["scope"], "files:read files:write");
  EXPECT_EQ(p["resource_metadata"], "https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(p["realm"], "x");
  EXPECT_TRUE(ParseBearerChallenge("Basic realm=\"x\"").empty());
  // The scheme matches in lower case too, and an escaped quote belongs to the value instead of
  // ending it.
  EXPECT_EQ(ParseBearerChallenge(R"(bearer scope="a \"b\"")")["scope"], "a \"b\"");
}

// Tokens are for the user alone, and only for the server they were given for.
TEST(TokenStoreTest, KeptForTheUserAloneAndOnlyForTheirServer) {
  TempDir dir;
  // None of these directories exist yet: Save has to create them, and the mode of the last one is
  // checked below.
  TokenStore store(dir.Join("state/mivo/mcp-auth/tracker.json"));
  StoredTokens t{.url = "https://tracker.example/mcp", .access_token = "at", .refresh_token = "rt"};
  // Save returns an error, so false means that it worked.
  ASSERT_FALSE(store.Save(t));
  struct stat st;
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state/mivo/mcp-auth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = store.Load("https://tracker.example/mcp");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->access_token, "at");
  EXPECT_EQ(loaded->refresh_token, "rt");
  // The file is the same one; the url stored in it decides. A server entry whose address was
  // changed must not be sent the old server's tokens.
  EXPECT_FALSE(store.Load("https://elsewhere.example/mcp").has_value());
  EXPECT_TRUE(store.Remove());
  EXPECT_FALSE(store.Load("https://tracker.example/mcp").has_value());
  // Remove tells whether there was anything to remove, so the second call gives false.
  EXPECT_FALSE(store.Remove());
}

TEST(LoopbackListenerTest, TakesTheCallbackAndIgnoresOtherRequests) {
  auto listener = LoopbackListener::Open();
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  std::string redirect = listener->RedirectUri();
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  // The requests run on another thread because Wait below blocks this one until the callback
  // arrives.
  auto browser = std::async(std::launch::async, [&] {
    std::string base = redirect.substr(0, redirect.size() - std::string("/callback").size());
    // The stray request goes first and is answered before the callback is sent, so Wait has to get
    // past it. The last field makes these GET requests in spite of the function's name.
    auto other = net::HttpPost(Bounded(), {base + "/favicon.ico", {}, "", "GET"});
    auto back = net::HttpPost(Bounded(), {redirect + "?code=c%2F1&state=s", {}, "", "GET"});
    return std::make_pair(other ? other->status : 0, back ? back->status : 0);
  });
  auto params = listener->Wait(Bounded());
  ASSERT_TRUE(params.has_value()) << params.error().Text();
  EXPECT_EQ((*params)["code"], "c/1");
  EXPECT_EQ((*params)["state"], "s");
  // A request that got no answer shows up as status 0. The long literals give the pair the type of
  // the status fields.
  EXPECT_EQ(browser.get(), std::make_pair(404L, 200L));

  CancelCtx cancelled = CancelCtx().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(listener->Wait(cancelled).has_value());
}

// A server that asks for authorization, with its authorization server beside it: discovery,
// registration, the browser's visit (done here by following the redirect), the code for tokens,
// then a refresh when the server no longer takes the first token. Tokens never reach the log.
TEST(OAuthTest, SignInThenRefreshAgainstAProtectedServer) {
  TempDir dir;
  ASSERT_FALSE(OpenLog(dir.Join("mivo.log")));
  FakeHttpServer srv;
  const std::string base = srv.URL();
  // Guards the variables below, which both the server's handlers and the test body read and write.
  std::mutex mu;
  // No token with this value is ever handed out, so the first request is bound to get a 401.
  std::string valid = "none";  // the token the server takes now
  std::string challenge;       // the PKCE challenge of the authorization request
  std::map<std::string, std::string> authorize_query, token_form;
  srv.OnGet("/.well-known/oauth-protected-resource/mcp", [&](const auto&, auto& res) {
    res.set_content(Json{{"resource", base + "/mcp"},
                         {"authorization_servers", {base}},
                         {"scopes_supported", {"read", "write"}}}
                        .dump(),
                    "application/json");
  });
  srv.OnGet("/.well-known/oauth-authorization-server", [&](const auto&, auto& res) {
    res.set_content(Json{{"issuer", base},
                         {"authorization_endpoint", base + "/authorize"},
                         {"token_endpoint", base + "/token"},
                         {"registration_endpoint", base + "/register"},
                         {"code_challenge_methods_supported", {"S256"}}}
                        .dump(),
                    "application/json");
  });
  srv.OnPost("/register", [&](const auto&, auto& res) {
    res.status = 201;
    res.set_content(R"({"client_id":"client-1"})", "application/json");
  });
  // Stands in for the user's consent: it redirects at once, with the state handed back as it came.
  // The challenge is kept so that /token can check the verifier against it.
  srv.OnGet("/authorize", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : req.params) authorize_query[k] = v;
    challenge = req.get_param_value("code_challenge");
    res.status = 302;
    res.set_header("Location", req.get_param_value("redirect_uri") +
                                   "?code=code-1&state=" + req.get_param_value("state"));
  });
  srv.OnPost("/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    token_form = ParseQuery(req.body);
    // The code alone is not enough: the verifier sent here must hash to the challenge seen at
    // /authorize, which ties both requests to the same sign-in.
    if (token_form["grant_type"] == "authorization_code" && token_form["code"] == "code-1" &&
        PkceChallenge(token_form["code_verifier"]) == challenge) {
      valid = "at-1";
      res.set_content(R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":60})",
                      "application/json");
    } else if (token_form["grant_type"] == "refresh_token" &&
               token_form["refresh_token"] == "rt-1") {
      // This answer has no refresh token, so the client must go on keeping rt-1; the stored file
      // is checked for that at the end.
      valid = "at-2";
      res.set_content(R"({"access_token":"at-2","token_type":"Bearer"})", "application/json");
    } else {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
    }
  });
  srv.OnPost("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.get_header_value("Authorization") != "Bearer " + valid) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + base +
                                             "/.well-known/oauth-protected-resource/mcp\"");
      return;
    }
    Json m = Json::parse(req.body);
    res.set_content(ResultMessage(m["id"], Json{{"ok", true}}).dump(), "application/json");
  });

  // Keeps the futures alive: the destructor of a future from std::async waits for its task, so
  // dropping one inside the callback would hold the callback up until the whole visit was over.
  std::vector<std::future<void>> browser;
  int visits = 0;
  auto oauth = std::make_shared<OAuth>(
      "tracker", base + "/mcp", OAuthSettings{.token_file = dir.Join("auth/tracker.json")},
      [&](const std::string& text) {
        ++visits;
        // Everything after "open " is taken as the address, so the message must end with it.
        std::string address = text.substr(text.find("open ") + 5);
        browser.push_back(std::async(std::launch::async, [address] {
          // The redirect is not followed automatically, hence the 302. The second request then
          // visits the Location, which brings the code and state to the client's redirect address.
          auto page = net::HttpPost(Bounded(), {address, {}, "", "GET"});
          ASSERT_TRUE(page.has_value());
          ASSERT_EQ(page->status, 302);
          net::HttpPost(Bounded(), {page->Header("location"), {}, "", "GET"});
        }));
      });
  auto conn = std::make_shared<Connection>(
      std::make_shared<HttpTransport>("tracker", base + "/mcp",
                                      std::vector<std::pair<std::string, std::string>>{}, oauth),
      Connection::Handlers{});
  ASSERT_FALSE(conn->Start(Bounded()));
  // This single request goes through the 401, the discovery, the registration and the sign-in, and
  // is then sent again with at-1.
  auto first = conn->Request(Bounded(), "initialize", Json::object());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  {
    // The lock must end with this block: the handlers take the same mutex, so holding it during
    // the next request would block them.
    std::lock_guard lock(mu);
    EXPECT_EQ(authorize_query["resource"], base + "/mcp");
    EXPECT_EQ(authorize_query["scope"], "read write");
    EXPECT_EQ(authorize_query["client_id"], "client-1");
    EXPECT_EQ(authorize_query["code_challenge_method"], "S256");
    EXPECT_EQ(token_form["resource"], base + "/mcp");
    // Matches no token either, so at-1 gets a 401; the refresh with rt-1 then sets it to at-2, and
    // the repeated request passes.
    valid = "only-after-refresh";  // the server no longer takes at-1
  }
  auto second = conn->Request(Bounded(), "tools/list", Json());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(visits, 1);  // refreshed, not signed in again
  EXPECT_EQ(oauth->AuthorizationHeader(), "Bearer at-2");
  EXPECT_EQ(TokenStore(dir.Join("auth/tracker.json")).Load(base + "/mcp")->refresh_token, "rt-1");
  conn->Close();
  CloseLog();
  std::string log = dir.Read("mivo.log");
  for (const char* secret : {"at-1", "at-2", "rt-1", "code-1"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
}

// Metadata that names another resource than the server is refused before anything is asked
// of the user: a token obtained with it would be meant for that other resource.
TEST(OAuthTest, MetadataForAnotherResourceIsRefused) {
  FakeHttpServer srv;
  srv.OnGet("/.well-known/oauth-protected-resource/mcp", [&](const auto&, auto& res) {
    // A working authorization server is offered on purpose, so only the foreign resource can be
    // the reason to refuse.
    res.set_content(
        Json{{"resource", "https://elsewhere.example/mcp"}, {"authorization_servers", {srv.URL()}}}
            .dump(),
        "application/json");
  });
  int told = 0;
  OAuth oauth("t", srv.URL() + "/mcp", OAuthSettings{}, [&](const std::string&) { ++told; });
  // The challenge names no metadata address, yet the error quotes the metadata: it was found at
  // the well-known path for /mcp.
  Error err = oauth.Challenge(Bounded(), 401, "Bearer", "");
  EXPECT_EQ(err.Text(),
            "the server's metadata is for another resource (https://elsewhere.example/mcp)");
  EXPECT_EQ(told, 0);
  // The check comes before the authorization server is contacted, so its metadata must not have
  // been requested.
  for (const auto& r : srv.Requests()) EXPECT_NE(r.path, "/.well-known/oauth-authorization-server");
}

}  // namespace
}  // namespace mivo::mcp

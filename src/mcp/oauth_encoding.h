// The small encodings of OAuth: SHA-256 and base64url for PKCE, random tokens, percent-encoding
// for query strings and form bodies, and the parts of a URL that discovery needs. Pure functions
// (RandomToken reads the system's random source); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::mcp {

std::array<uint8_t, 32> Sha256(std::string_view data);
// base64url without padding (RFC 4648 section 5).
std::string Base64Url(std::string_view bytes);
std::string Base64(std::string_view bytes);
// `bytes` random bytes from the system, base64url-encoded.
std::string RandomToken(size_t bytes);
// The PKCE S256 challenge of a verifier.
std::string PkceChallenge(std::string_view verifier);

// Percent-encodes everything but the unreserved characters.
std::string UrlEncode(std::string_view text);
std::string UrlDecode(std::string_view text);
// "a=1&b=2" from the pairs, each encoded; pairs with an empty value are left out.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The pairs of a query string ("a=1&b=2"), decoded ("+" is a space).
std::map<std::string, std::string> ParseQuery(std::string_view query);

struct UrlParts {
  std::string origin;  // "https://host:port"
  std::string path;    // "/mcp", "" for none (a lone "/" counts as none)
};
// The origin and path of an http(s) URL, without query and fragment; empty origin when it is not
// one.
UrlParts SplitUrl(std::string_view url);

}  // namespace mivo::mcp

// Taking a secret (an API key) out of texts that are shown or logged, such as a server's error
// message: a gateway that echoes the credentials it was sent must not get them onto the screen or
// into the log. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivo::net {

inline constexpr std::string_view kRedacted = "[redacted]";
// A shorter secret is a placeholder that local servers take ("x", "none"), not a credential;
// replacing it would garble every message that happens to contain it.
inline constexpr size_t kMinRedactedSecret = 8;

// `text` with every occurrence of `secret` replaced by kRedacted.
std::string RedactSecret(std::string_view text, std::string_view secret);

// `err` with `secret` taken out of its text and the texts of its causes. An error that does not
// contain it is returned as it is; otherwise causes that do not contain it are kept, so Is() still
// finds them.
Error RedactSecret(const Error& err, std::string_view secret);

}  // namespace mivo::net

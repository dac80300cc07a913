// Hiding the password a URL may carry in its user information, so the URL can go into logs and
// error texts. Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// The URL with the password of its user information replaced by "xxxxx"; any other URL as it is.
std::string RedactURL(std::string_view url);

}  // namespace mivo

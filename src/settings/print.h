// The text of `mivo --print-settings` and "/settings": every effective value, one a line, with
// where it came from. Secrets (the API key, the SSH password and passphrase) show only as "set"
// or "unset", and a URL without the password of its user information. Thread-safe: a pure
// function.
#pragma once

#include <string>

#include "settings/settings.h"

namespace mivo::settings {

std::string FormatSettings(const Settings& s);

// "default", "flag --allow-tools", "environment OLLAMA_HOST", "user file PATH:LINE" or
// "project file PATH:LINE".
std::string FormatOrigin(const Origin& origin);

}  // namespace mivo::settings

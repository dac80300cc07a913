// Opening a URL in the user's browser, for a sign-in: the program runs on its own (not a child
// of this process, so it outlives nothing and is never waited for), with the URL as its one
// argument and no shell. Only http and https URLs are opened.
#pragma once

#include <string>

#include "core/error.h"

namespace mivo::mcp {

// `browser`: the program ($BROWSER, or xdg-open when there is a display); empty opens nothing.
Error OpenInBrowser(const std::string& browser, const std::string& url);

}  // namespace mivo::mcp

// Text helpers every package shares: white space, case, replacement.
//
// White space is Unicode's, the one definition of the whole system: the ASCII blanks (space, \t,
// \n, \v, \f, \r), U+0085, U+00A0 and the Unicode space separators U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Invalid UTF-8 is never white space. Thread-safe:
// pure functions; the views returned point into the argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivo {

bool IsSpace(char32_t c);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// `s` without trailing white space.
std::string_view TrimRightSpace(std::string_view s);
// `s` without any leading and trailing run of the bytes in `chars`.
std::string_view TrimChars(std::string_view s, std::string_view chars);
// `s` without `suffix` at its end, when it ends with it.
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// The words of `s`: the non-empty runs between white space, in order.
std::vector<std::string_view> Fields(std::string_view s);

// `s` with A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);
// `s` with every occurrence of `old` replaced by `with`, left to right, not overlapping. An empty
// `old` occurs nowhere.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with);

}  // namespace mivo

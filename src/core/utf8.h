// Small UTF-8 helpers on byte strings.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// Length of the valid UTF-8 sequence at the start of s (1-4), or 0 when it is invalid or cut.
size_t Utf8SequenceLength(std::string_view s);
// The code point of one valid sequence.
char32_t DecodeUtf8(std::string_view seq);
// Appends the encoding of cp.
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view s);
// A byte that continues a character: a cut right before it splits the character in two.
inline bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// s with every invalid sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t CountCodePoints(std::string_view s);
// The code points of s; each invalid byte becomes U+FFFD.
std::u32string DecodeCodePoints(std::string_view s);

}  // namespace mivo

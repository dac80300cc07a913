// Pure path functions on "/"-separated paths, by text rules only (nothing touches the disk).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivo {

// Shortest equivalent path: repeated "/" collapsed, "." removed, ".." removed with the element
// before it (and directly after the root), no trailing "/"; "" becomes ".".
std::string PathClean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string PathJoin(const std::vector<std::string>& elems);
bool PathIsAbs(std::string_view path);
// `target` relative to `base`, after cleaning both.
[[nodiscard]] std::expected<std::string, Error> PathRel(std::string_view base,
                                                        std::string_view target);
// All but the last element, cleaned.
std::string PathDir(std::string_view path);
// The last element; "." for "", "/" for slashes only.
std::string PathBase(std::string_view path);
// The elements of a slash-separated path in order, empty ones included ("a//b" gives "a", "",
// "b").
std::vector<std::string> PathElements(std::string_view path);
// Whether a depth-first walk in lexical order (FS::WalkDir) meets `a` before `b`, for clean paths
// below one root: element by element, each compared byte by byte ("a/x" comes before "a-b").
bool PathWalksBefore(std::string_view a, std::string_view b);
// Whether all of `name` matches the shell pattern ("*", "?", "[...]" with ranges and "^", "\"
// quoting). ErrBadPattern for a malformed pattern.
[[nodiscard]] std::expected<bool, Error> PathMatch(std::string_view pattern, std::string_view name);
// Whether the pattern has any of the characters that make it a pattern.
bool PathHasMeta(std::string_view pattern);

}  // namespace mivo

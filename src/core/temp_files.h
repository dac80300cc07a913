// The temporary file a write fills beside its target before renaming it over the target:
// ".<name>.mivo-" and a random suffix. Such files exist only for the moment of a write, and the
// file and search tools never show them.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

inline constexpr std::string_view kTempFileInfix = ".mivo-";

// A template for mkstemp: the target's directory, ".<base>.mivo-XXXXXX".
std::string TempFileTemplate(const std::string& target);

// Whether a file name (no directory) is such a temporary file's, with a suffix of six to eight
// letters and digits.
bool IsTemporaryWriteName(std::string_view name);

}  // namespace mivo

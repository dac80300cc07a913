#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivo {

// The first option, in list order, that begins with `prefix`; ErrEmptyResult when none does.
// Logs its inputs and each comparison.
[[nodiscard]] std::expected<std::string, Error> FindFirstMatch(
    const std::string& prefix, const std::vector<std::string>& options);

}  // namespace mivo

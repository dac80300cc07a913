// What of a long tool result the model gets: its head and its tail within a byte budget, with a
// line that says how much was left out between them. Tool results are cut so, since a single
// result of megabytes would not fit any model's window. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// What one read of a file may return to the model.
inline constexpr size_t kReadFileBudget = 64 * 1024;
// What a command's output, or an MCP tool's result, may give the model.
inline constexpr size_t kToolOutputBudget = 32 * 1024;

// `text` itself when it fits `budget`; otherwise its first and last budget/2 bytes (never a
// character cut in two) around the line "[... N bytes of output left out ...]".
std::string CutToBudget(std::string_view text, size_t budget);

}  // namespace mivo

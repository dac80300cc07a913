// Where the whole output of a command is kept when the model was given only its head and tail:
// files in the project's ".mivo-output" folder, written through the context's filesystem (so
// on the remote host after /ssh), which the file tools can read and page. The folder holds at
// most kOutputStoreSlots files: each new output takes the next slot and overwrites what was
// there, so the folder never grows past that many outputs. The folder is kept out of git
// (coding/git_exclude.h). Thread-safe: concurrent calls take different slots.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace mivo {

inline constexpr std::string_view kOutputStoreDir = ".mivo-output";
inline constexpr int kOutputStoreSlots = 20;

struct KeptOutput {
  std::string path;     // relative to the base path: ".mivo-output/output-07.txt"
  bool folded = false;  // lines too long for the file tools were broken in two or more
};

// Writes `text` to the next slot, with lines longer than 16 KiB broken (the file tools read
// lines of up to 64 KiB); returns the path in the form the model passes to read_file.
[[nodiscard]] std::expected<KeptOutput, Error> KeepWholeOutput(const std::shared_ptr<Context>& ctx,
                                                               std::string_view text);

// The model's copy of a tool's output: the output itself when it fits kToolOutputBudget, else its
// head and tail (core/output_budget.h) and a last line naming the file that keeps it whole, for
// read_file to page through (or why it could not be kept).
std::string OutputForModel(const std::shared_ptr<Context>& ctx, const std::string& output);

}  // namespace mivo

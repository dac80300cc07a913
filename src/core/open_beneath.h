// Opening a file below a directory in one step, so that neither a symbolic link nor ".." leads out
// of it, not even when someone swaps a link for another while the file is being opened. Links that
// stay below the directory are followed. Uses openat2(2) with RESOLVE_BENEATH where the kernel has
// it (Linux 5.6 and later), otherwise (or where a system-call filter refuses it) a walk that opens
// one element at a time without following links. Thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "core/unique_fd.h"

namespace mivo {

// Opens `rel`, a clean relative path ("." for `root` itself), below the directory `root` with
// `flags` as for openat(2) (O_CLOEXEC is added; `mode` applies with O_CREAT). A final symbolic link
// is followed only as far as it stays below `root`. On failure the errno value: EXDEV when the
// path leads out of `root`, also through a link swapped in while the file was opened.
[[nodiscard]] std::expected<UniqueFd, int> OpenBeneath(const std::string& root,
                                                       const std::string& rel, int flags,
                                                       mode_t mode = 0);

namespace internal {
// Makes OpenBeneath behave as on a kernel without openat2(2); for tests.
void SetOpenat2UnavailableForTesting(bool unavailable);
}  // namespace internal

}  // namespace mivo

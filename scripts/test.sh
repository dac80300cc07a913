#!/usr/bin/env bash
# Builds Mivo and runs every test.
#   MIVO_BUILD_DIR   build directory (default: build)
#   MIVO_BUILD_TYPE  CMake build type (default: Release)
#   MIVO_CMAKE_ARGS  extra CMake arguments (for example -DMIVO_SANITIZE=ON)
#   MIVO_TARGETS     build only these targets (default: everything)
#   MIVO_CTEST_ARGS  extra CTest arguments (for example -LE e2e)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="${MIVO_BUILD_DIR:-$root/build}"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${MIVO_BUILD_TYPE:-Release}" \
  ${MIVO_CMAKE_ARGS:-} >/dev/null
targets=()
for t in ${MIVO_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}"
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure --timeout 600 -j "$(nproc)" ${MIVO_CTEST_ARGS:-}

#!/usr/bin/env bash
# Soak: SIGINT and SIGTERM at random moments of a scripted session, 100 times (CI runs the same
# test 10 times). Builds what it needs first.
#   MIVO_BUILD_DIR   build directory (default: build)
#   MIVO_SOAK_RUNS   number of runs (default: 100)
#   MIVO_SOAK_SEED   seed of the random moments, to play a failing soak again (default: the clock)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MIVO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${MIVO_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target mivo headless_e2e_test
MIVO_SOAK_RUNS="${MIVO_SOAK_RUNS:-100}" \
  "$build/tests/e2e/headless_e2e_test" --gtest_filter='SignalSoak.*'

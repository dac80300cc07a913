#!/usr/bin/env bash
# Compiles everything with clang and its thread-safety analysis, whose findings are errors.
# Nothing runs; the build only has to succeed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 -DMIVO_THREAD_SAFETY=ON -DMIVO_BENCH=ON >/dev/null
cmake --build build-clang

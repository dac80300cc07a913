#!/usr/bin/env bash
# Compiles the program with clang and its thread-safety analysis, whose findings are errors.
# Nothing runs and the tests are not built: the lock annotations live in the program's code. A unity
# build (batches of files compiled as one) makes the same findings in a third of the time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 -DMIVO_THREAD_SAFETY=ON -DMIVO_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-clang --target mivo

# The analysis has to be on: a guarded field read without its lock must be refused.
if clang++-19 -std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -Isrc -x c++ - \
  2>/dev/null <<'SNIPPET'; then
#include "core/mutex.h"
struct Counter {
  mivo::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  int Get() { return n; }
};
SNIPPET
  echo "check-thread-safety: clang did not refuse an unguarded read; the analysis is off" >&2
  exit 1
fi

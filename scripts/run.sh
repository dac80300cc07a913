#!/usr/bin/env bash
# Builds Mivo (release) and starts it in the current directory, passing the arguments on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVO_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target mivo
exec "$root/build-release/mivo" "$@"

#!/usr/bin/env bash
# Builds Mivo, packages it and installs the package with apt-get (which brings the libraries it
# needs), so that `mivo` is on the PATH. Needs root or sudo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVO_TESTS=OFF >/dev/null
"$root/scripts/package.sh" "$build"
deb="$(ls -t "$build"/mivo_*.deb | head -n 1)"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get install -y -qq "$deb"
echo "installed: $(command -v mivo)"

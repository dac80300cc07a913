#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it: its files, its
# dependencies, and that the binary taken out of it runs.
#   scripts/package.sh [build directory, default: build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target mivo mivo_man
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/mivo_*.deb | head -n 1)"
echo "package: $deb"

contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/mivo ./usr/share/man/man1/mivo.1.gz; do
  grep -q " $f\$" <<<"$contents" || { echo "missing from the package: $f" >&2; exit 1; }
done
depends="$(dpkg-deb -f "$deb" Depends)"
echo "depends: $depends"
for lib in libcurl4 libssh-4 libsqlite3-0 libre2-9 libstdc++6; do
  grep -q "$lib" <<<"$depends" || { echo "dependency missing: $lib" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
version="$("$tmp/usr/bin/mivo" --version)"
[[ "$version" == mivo\ * ]] || { echo "unexpected --version: $version" >&2; exit 1; }
echo "extracted binary: $version"

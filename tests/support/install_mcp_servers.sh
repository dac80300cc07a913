#!/usr/bin/env bash
# Installs the MCP servers the tests run (pinned in mcp_servers/package-lock.json) with npm into
# the directory given, once: later calls find them installed and return at once. Safe to call
# from several test processes at the same time.
set -euo pipefail
src="$(cd "$(dirname "$0")/mcp_servers" && pwd)"
dest="$1"
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
# Other test processes may be starting these servers right now: a file is replaced only when it
# changed, and by a rename, so that nobody reads it half written.
for f in "$src"/*.mjs; do
  name="$(basename "$f")"
  if ! cmp -s "$f" "$dest/$name"; then
    cp -f "$f" "$dest/.$name.$$"
    mv -f "$dest/.$name.$$" "$dest/$name"
  fi
done
want="$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)"
if [ -d "$dest/node_modules" ] && [ "$(cat "$dest/.installed" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
cp -f "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error >&2
echo "$want" >"$dest/.installed"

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
cp -f "$src"/*.mjs "$dest/"
want="$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)"
if [ -d "$dest/node_modules" ] && [ "$(cat "$dest/.installed" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
cp -f "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error >&2
echo "$want" >"$dest/.installed"

#!/usr/bin/env bash
# Runs the MCP conformance suite's client scenarios against mivo: every scenario of the
# 2025-11-25 revision and the 2025-03-26 back-compatibility ones, each with client.sh as the
# client. Prints one line per scenario and exits 1 when any failed.
#   tests/conformance/run.sh BUILD_DIR [SCENARIO...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [SCENARIO...]}" && pwd)"
shift
servers="$build/mcp-servers"
bash "$here/../support/install_mcp_servers.sh" "$servers" || exit 1
suite="$servers/node_modules/@modelcontextprotocol/conformance/dist/index.js"
export MIVO_BINARY="$build/mivo"
# Node 20 lacks fs.globSync, which the suite imports only to gather earlier results.
conformance() { node --import "$here/node20_shim.mjs" "$suite" "$@"; }
scenarios=("$@")
if [ ${#scenarios[@]} -eq 0 ]; then
  mapfile -t scenarios < <(conformance list 2>/dev/null |
    sed -n '/^Client scenarios/,$p' | grep -E '^\s+- .*\[[^]]*(2025-11-25|2025-03-26)' |
    sed -E 's/^\s+- ([^ ]+).*/\1/')
fi
failed=0
for s in "${scenarios[@]}"; do
  out="$(conformance client --command "$here/client.sh" --scenario "$s" --timeout 60000 2>&1)"
  if grep -q "OVERALL: PASSED" <<<"$out"; then
    echo "pass  $s"
  else
    echo "FAIL  $s"
    failed=1
    if [ -n "${CONFORMANCE_VERBOSE:-}" ]; then echo "$out" | tail -40; fi
  fi
done
exit $failed

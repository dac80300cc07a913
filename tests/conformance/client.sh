#!/usr/bin/env bash
# The MCP client of one conformance scenario: mivo headless, with the scenario's server (the last
# argument, its URL) as a trusted server of a fresh user configuration, and a fake model that
# calls its first tool. Pre-registered client credentials come from MCP_CONFORMANCE_CONTEXT.
set -euo pipefail
url="${!#}"
here="$(cd "$(dirname "$0")" && pwd)"
mivo="${MIVO_BINARY:?MIVO_BINARY names the mivo program}"
work="$(mktemp -d)"
model_pid=""
cleanup() {
  if [ -n "$model_pid" ]; then kill "$model_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
node "$here/fake_model.mjs" >"$work/port" &
model_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
mkdir -p "$work/config/mivo" "$work/state" "$work/project"
{
  echo "mcp_servers:"
  echo "  conformance:"
  echo "    url: \"$url\""
  echo "    trust: true"
  echo "    accept_defaults: true"
  echo "    oauth:"
  # The metadata document the suite's authorization servers know this client by.
  echo "      client_metadata_url: https://conformance-test.local/client-metadata.json"
  if [ -n "${MCP_CONFORMANCE_CONTEXT:-}" ]; then
    node -e '
      const c = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT);
      if (c.client_id) console.log("      client_id: " + JSON.stringify(c.client_id));
      if (c.client_secret) console.log("      client_secret: " + JSON.stringify(c.client_secret));'
  fi
} >"$work/config/mivo/config.yaml"
cd "$work/project"
env XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  OLLAMA_HOST="http://127.0.0.1:$(cat "$work/port")" OLLAMA_MODEL=fake \
  BROWSER="$here/browser.sh" "$mivo" -p "Call the MCP tool once." </dev/null

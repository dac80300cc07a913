#!/usr/bin/env bash
# The "browser" of the conformance runs: follows the authorization URL's redirects, as a user who
# approves at once would, which takes it to mivo's loopback listener with the code.
exec curl -sS -L -o /dev/null --max-time 20 "$1"

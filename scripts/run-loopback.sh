#!/usr/bin/env bash
# Runs the agent with tests/agent.loopback.toml beside a local vtr-speedserver
# held to VTR_LOOPBACK_RATE megabits per second (default 100), so that every
# measurement stays on this machine and the speed test has a link of known
# speed to measure. Ctrl-C (or SIGTERM to this script) stops both. Every run keeps its
# database in a fresh folder /tmp/vantor-loopback-XXXXXX, named on the first line.
# Usage: run-loopback.sh BUILD_DIR [agent options]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
cd "$(dirname "$0")/.."
DATA=$(mktemp -d /tmp/vantor-loopback-XXXXXX)
echo "Data folder of this run: $DATA"
"$BUILD/vtr-speedserver" --listen 127.0.0.1:8780 --rate "${VTR_LOOPBACK_RATE:-100}" &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true' EXIT
"$BUILD/vtragent" --config tests/agent.loopback.toml --data-dir "$DATA" "$@" &
AGENT=$!
trap 'kill -TERM "$AGENT" 2>/dev/null || true' INT TERM
# A trapped signal interrupts wait; the agent is waited for until it has stopped.
set +e
wait "$AGENT"
STATUS=$?
while kill -0 "$AGENT" 2>/dev/null; do
  wait "$AGENT"
  STATUS=$?
done
exit "$STATUS"

#!/usr/bin/env bash
# The agent under attack from other loopback addresses: peak resident memory, a
# console's latency and the password guesses allowed per attack. Usage:
# attack.sh BUILD_DIR [--seconds S]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_Attack" "$@"

#!/usr/bin/env bash
# Command protocol benchmark: period-command latency over a year of data, 64
# keep-alive consoles polling the status, and requests per second against a
# minimal server of the same HTTP library. Usage: protocol.sh BUILD_DIR [options]
# (options of bench_Protocol: --consoles N --rate R --seconds S --rate-seconds T).
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_Protocol" "$@"

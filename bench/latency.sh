#!/usr/bin/env bash
# Shape of latency: cost per echo of recording, database growth for a simulated year
# of six targets, time to answer a month of hourly percentiles. Usage: latency.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_Latency" "$@"

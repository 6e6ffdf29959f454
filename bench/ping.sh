#!/usr/bin/env bash
# Uptime monitor accuracy against a scripted ICMP responder in network namespaces.
# Usage: bench/ping.sh BUILD_DIR [--cycles N]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_Ping" "$@"

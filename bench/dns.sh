#!/usr/bin/env bash
# What the DNS probe costs a cycle, and the bytes of its queries, against DNS responders
# on loopback. Usage: bench/dns.sh BUILD_DIR [--cycles N]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_DnsProbe" "$@"

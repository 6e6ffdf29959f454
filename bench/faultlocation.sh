#!/usr/bin/env bash
# Where the fault is, on the fault lab's home connection with the real agent: the probes'
# extra traffic an hour at the default interval, the verdicts of the lab's faults, and
# the idle footprint with the probes on and off. Needs root (network namespaces), nft and
# dnsmasq; says so and succeeds without them. Usage: faultlocation.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
if [ ! -x "$BUILD/bench/bench_FaultLocation" ]; then
  echo "fault location: skipped (built without the tests' support library)"
  exit 0
fi
exec "$BUILD/bench/bench_FaultLocation" "$@"

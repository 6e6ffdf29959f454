#!/usr/bin/env bash
# Speed-test accuracy and cost, printed as tables:
#  - speed tests over a veth pair between two network namespaces, both directions
#    shaped with tbf at 10, 100 and 500 Mbit/s, SPEED_RUNS runs each (default 5), with a
#    single-stream iperf3 over the same link beside them (needs root);
#  - unshaped loopback HTTPS: the speed test's client against curl downloading the same
#    URL from one vtr-speedserver, and the peak memory of a 500 MiB download and upload.
# Usage: bench/speed.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BENCH="$BUILD/bench/bench_Core_Speed"
RUNS=${SPEED_RUNS:-5}
status=0

echo "Shaped links (HTTP): rates in Mbit/s; expected goodput = rate x 1448/1514."
echo "A run passes when upload and download Avg are within +-2 % of it and Max is at most +2 %."
for rate in 10 100 500; do
  echo
  # A raised priority keeps the per-second counts of a busy machine honest: a
  # measuring process that waits for a CPU counts late.
  nice -n -15 "$BENCH" lab "$rate" "$RUNS" 2>/dev/null || status=1
done

echo
nice -n -15 "$BENCH" loopback 524288000 3 2>/dev/null || status=1
exit $status

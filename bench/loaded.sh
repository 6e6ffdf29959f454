#!/usr/bin/env bash
# Latency under load on a line with a deep queue (a router namespace shaping both
# directions with tbf 50 Mbit/s, latency 300 ms; needs root, skips itself otherwise):
#  - the loaded echoes of the agent's probes against `ping -i 0.1` run beside them over the
#    same counted transfers (medians within 5 % or 2 ms);
#  - the throughput cost of measuring: speed tests with and without the probes, taking
#    turns, LOADED_RUNS of each (default 3; medians within 1 %).
# LOADED_SAMPLE_MS sets the speed test's sampling window (default 10000, as the agent's).
# Usage: bench/loaded.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BENCH="$BUILD/bench/bench_Core_Speed_Loaded"
[ -x "$BENCH" ] || { echo "no $BENCH; build the target bench_all first" >&2; exit 1; }
# A raised priority keeps the per-second counts of a busy machine honest.
exec nice -n -15 "$BENCH" "${LOADED_RUNS:-3}" "${LOADED_SAMPLE_MS:-10000}"

#!/usr/bin/env bash
# vtr-speedserver at the link's limit, beside iperf3 on the same link: a veth pair between
# two network namespaces, bare and then shaped with tbf (both directions) at each rate of
# SPEEDLINK_RATES (Mbit/s, default "100 1000"). Upload and download go through the speed
# test's own client (bench_Core_Speed put/get, libcurl, one transfer per process) to one
# vtr-speedserver for about SPEEDLINK_SECONDS (default 10) per direction; iperf3 moves one
# stream for as long. SPEEDLINK_RUNS rounds (default 3) in turns, best of each. Needs root.
# Usage: bench/speedlink.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
CLIENT="$BUILD/bench/bench_Core_Speed"
SERVER_BIN=${SPEEDLINK_SERVER:-$BUILD/vtr-speedserver} # another build's, for a comparison
RATES=${SPEEDLINK_RATES-100 1000}
SECONDS_EACH=${SPEEDLINK_SECONDS:-10}
RUNS=${SPEEDLINK_RUNS:-3}
if [ "$(id -u)" != 0 ] || ! command -v iperf3 >/dev/null || [ ! -x "$CLIENT" ]; then
  echo "speedlink skipped: needs root, iperf3 and an optimised build with benchmarks"
  exit 0
fi
# The lab's naming (tests/Support/NetLab.h): a lab that finds these left by a crashed
# run removes them.
NSC="vtrlab-$$-0-linkc"
NSS="vtrlab-$$-1-links"
ADDRESS=10.77.250.2
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$NSC" 2>/dev/null
  ip netns del "$NSS" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$NSC" && ip netns add "$NSS" || exit 1
ip -n "$NSC" link set lo up
ip -n "$NSS" link set lo up
ip -n "$NSC" link add veth0 type veth peer name veth1 netns "$NSS"
ip -n "$NSC" addr add 10.77.250.1/24 dev veth0
ip -n "$NSS" addr add "$ADDRESS/24" dev veth1
ip -n "$NSC" link set veth0 up
ip -n "$NSS" link set veth1 up

ip netns exec "$NSS" "$SERVER_BIN" --listen "$ADDRESS:8780" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NSS" iperf3 -s -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
URL="http://$ADDRESS:8780"

shape() { # shape MBIT: tbf on both ends, as bench_Core_Speed lab does (300 ms queue)
  local bits=$(($1 * 1000000))
  local burst=$((bits / 8 / 250 > 16384 ? bits / 8 / 250 : 16384))
  tc -n "$NSC" qdisc replace dev veth0 root tbf rate "${bits}bit" burst "$burst" latency 300ms
  tc -n "$NSS" qdisc replace dev veth1 root tbf rate "${bits}bit" burst "$burst" latency 300ms
}

# ours get|put BYTES: transfers of BYTES until 80 % of SECONDS_EACH have passed (one
# transfer on a shaped link); Mbit/s over all of them.
ours() {
  local bytes=0 wall=0 out
  while awk -v w="$wall" -v s="$SECONDS_EACH" 'BEGIN { exit !(w < s * 0.8) }'; do
    out=$(ip netns exec "$NSC" "$CLIENT" "$1" "$URL" "$2") || { echo 0; return; }
    bytes=$((bytes + $(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$out")))
    wall=$(awk -v w="$wall" -v a="$(sed -n 's/.*wall=\([0-9.]*\).*/\1/p' <<<"$out")" \
      'BEGIN { print w + a }')
  done
  awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.1f", b * 8 / w / 1e6 }'
}

iperf() { # iperf [-R]: received Mbit/s of one stream
  ip netns exec "$NSC" iperf3 -c "$ADDRESS" -p 5201 -t "$SECONDS_EACH" -J "$@" |
    jq -r '.end.sum_received.bits_per_second / 1e5 | round / 10'
}

max() { awk -v a="$1" -v b="$2" 'BEGIN { print ((b > a) ? b : a) }'; }

row() { # row LINK DIRECTION OURS IPERF
  printf '%-16s %-9s %16s %10s %7s\n' "$1" "$2" "$3" "$4" \
    "$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
}

measure() { # measure LINK BYTES: best of RUNS rounds, the two programs taking turns
  local up=0 down=0 iperf_up=0 iperf_down=0
  for _ in $(seq "$RUNS"); do
    up=$(max "$up" "$(ours put "$2")")
    iperf_up=$(max "$iperf_up" "$(iperf)")
    down=$(max "$down" "$(ours get "$2")")
    iperf_down=$(max "$iperf_down" "$(iperf -R)")
  done
  row "$1" upload "$up" "$iperf_up"
  row "$1" download "$down" "$iperf_down"
}

printf '%-16s %-9s %16s %10s %7s\n' "Link" "Direction" "vtr-speedserver" "iperf3" "ratio"
printf '%-16s %-9s %16s %10s %7s\n' "" "" "Mbit/s" "Mbit/s" ""
measure "bare veth" 1073741824
for rate in $RATES; do
  shape "$rate"
  # One transfer lasts about SECONDS_EACH at the rate (1 GiB at most, the server's limit).
  bytes=$((rate * 1000000 / 8 * SECONDS_EACH))
  measure "tbf $rate Mbit/s" $((bytes < 1073741824 ? bytes : 1073741824))
done

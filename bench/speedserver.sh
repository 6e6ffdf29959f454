#!/usr/bin/env bash
# vtr-speedserver under slow clients: the rate of a real 1 GiB download over loopback
# alone, then while 100 clients hold connections in the middle of their request
# headers (each sends one more header line every 2 s) and while 100 idle clients hold
# connections without sending anything. RUNS downloads each (default 3); best rate.
# Usage: bench/speedserver.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${SPEEDSERVER_RUNS:-3}
WORK=$(mktemp -d)
trap 'kill $SERVER $HOLDER 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

"$BUILD/vtr-speedserver" --listen 127.0.0.1:0 >"$WORK/server.out" 2>&1 &
SERVER=$!
HOLDER=
for _ in $(seq 50); do grep -q ' port ' "$WORK/server.out" && break; sleep 0.1; done
PORT=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$WORK/server.out")
URL="http://127.0.0.1:$PORT/__down?bytes=1073741824"

best_rate() {
  local best=0 rate
  for _ in $(seq "$RUNS"); do
    rate=$(curl -s -o /dev/null --max-time 60 -w '%{speed_download}' "$URL")
    best=$(awk -v a="$best" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v r="$best" 'BEGIN { printf "%.0f", r * 8 / 1e6 }'
}

hold() { # hold MODE: 100 connections, "slow" (a header line every 2 s) or "idle"
  python3 - "$PORT" "$1" <<'PY' &
import socket, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "slow":
        s.sendall(b"GET /__down?bytes=1 HTTP/1.1\r\n")
    conns.append(s)
while True:
    time.sleep(2)
    if mode == "slow":
        for s in conns:
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass
PY
  HOLDER=$!
  sleep 1
}

printf '%-40s %12s\n' "Condition" "Mbit/s"
printf '%-40s %12s\n' "alone" "$(best_rate)"
hold slow
printf '%-40s %12s\n' "100 slow clients (header every 2 s)" "$(best_rate)"
kill $HOLDER; wait $HOLDER 2>/dev/null
hold idle
printf '%-40s %12s\n' "100 idle connections" "$(best_rate)"

#!/usr/bin/env bash
# The console at fleet size, against real agents on loopback (bench/lib/fleet.sh):
#  - FLEET_AGENTS (300) agents: the time until every row's figures are final (< 10 s), the
#    time to switch the charts to another device (< 200 ms), the console's CPU while it
#    idles and polls over FLEET_IDLE_SECONDS (65, one minute poll; < 5 % of a core) and its
#    resident memory (< 300 MiB); how many connections the minute poll opened;
#  - Prometheus scraping those agents every 10 s for FLEET_SCRAPE_SECONDS (60): its CPU and
#    memory, as a guide;
#  - FLEET_BIG (1000) agents with `ulimit -n 1024`: the console starts and shows every row.
# Usage: bench/fleet.sh BUILD_DIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FLEET_METRICS=1
source "$HERE/lib/fleet.sh" "${1:-build}"
fleet_isolate "$@"
CONSOLE="$BUILD/vtrconsole"
[ -x "$CONSOLE" ] || { echo "no $CONSOLE; build it first" >&2; exit 1; }
AGENTS=${FLEET_AGENTS:-300}
BIG=${FLEET_BIG:-1000}
IDLE_SECONDS=${FLEET_IDLE_SECONDS:-65}
SCRAPE_SECONDS=${FLEET_SCRAPE_SECONDS:-60}
STATUS=0

verdict() { # value limit -> ok / OVER
  awk -v v="$1" -v l="$2" 'BEGIN { print (v < l ? "ok" : "OVER") }'
}
row() { # label value unit limit
  local result=""
  [ -n "$4" ] && result=$(verdict "$2" "$4")
  [ "$result" = OVER ] && STATUS=1
  printf "%-48s %10s %-4s %10s  %s\n" "$1" "$2" "$3" "${4:+< $4}" "$result"
}

CONSOLE_PID=
# Starts the console on the fleet's settings with the open-files limit $2 and waits until
# the timings hook reports it idle (every row final, the chart switches done).
start_console() { # name nofile
  local home="$FLEET_WORK/console-$1"
  fleet_console_settings "$home/config/Quillon/Vantor.ini"
  (
    ulimit -n "$2"
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
      DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=offscreen VTR_CONSOLE_TIMINGS=1 \
      exec "$CONSOLE"
  ) >"$home/out.txt" 2>&1 &
  CONSOLE_PID=$!
  for _ in $(seq 1200); do
    grep -q "timings: idle" "$home/out.txt" && return 0
    kill -0 "$CONSOLE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the console did not settle:" >&2
  tail -5 "$home/out.txt" >&2
  return 1
}
stop_console() {
  kill -TERM "$CONSOLE_PID" 2>/dev/null || true
  wait "$CONSOLE_PID" 2>/dev/null || true
}
console_connections() { # established connections of the console to the agents
  ss -tnpH state established "dport >= :$FLEET_AGENT_PORT" 2>/dev/null |
    grep -c "pid=$CONSOLE_PID," || true
}

echo "starting $AGENTS agents..."
fleet_start "$AGENTS"
printf "%-48s %10s %-4s %10s  %s\n" "console with $AGENTS agents" "measured" "" "target" "result"
start_console small 1024 || exit 1
OUT="$FLEET_WORK/console-small/out.txt"
FINAL_MS=$(awk '/final/ { ms = $(NF - 1) } END { print ms }' "$OUT")
row "every row's figures final" "$(awk -v ms="$FINAL_MS" 'BEGIN { printf "%.2f", ms / 1000 }')" s 10
SWITCH_MS=$(awk '/chart switch/ { if ($4 > max) max = $4 } END { printf "%.1f", max }' "$OUT")
row "chart switch, slowest of 5" "$SWITCH_MS" ms 200
CONNECTS_BEFORE=$(awk '/connections opened/ { n = $NF } END { print n + 0 }' "$OUT")
# One agent's waits in 5 s while the console's connection to it is idle (its ping cycles
# every 5 s included).
AGENT0=$(ss -tlnpH "sport = :$FLEET_AGENT_PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
CPU0=$(fleet_cpu_seconds "$CONSOLE_PID")
T0=$(date +%s%N)
timeout -s INT 5 strace -f -c -e trace=poll,ppoll,select,pselect6,epoll_wait,clock_nanosleep,nanosleep \
  -p "$AGENT0" -o "$FLEET_WORK/strace.txt" >/dev/null 2>&1 || true
sleep "$((IDLE_SECONDS - 5))"
CPU1=$(fleet_cpu_seconds "$CONSOLE_PID")
T1=$(date +%s%N)
row "idle CPU while polling ($IDLE_SECONDS s)" \
  "$(awk -v a="$CPU0" -v b="$CPU1" -v t0="$T0" -v t1="$T1" \
    'BEGIN { printf "%.2f", (b - a) / ((t1 - t0) / 1e9) * 100 }')" "%" 5
row "resident memory" "$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$CONSOLE_PID/status")" MiB 300
row "threads" "$(awk '/^Threads:/ { print $2 }' "/proc/$CONSOLE_PID/status")" "" ""
row "open files" "$(ls "/proc/$CONSOLE_PID/fd" | wc -l)" "" ""
row "connections kept to agents" "$(console_connections)" "" ""
row "agent's poll/sleep calls in 5 s, conn. idle" \
  "$(awk '$NF ~ /poll|sleep|select|epoll/ && $4 ~ /^[0-9]+$/ { n += $4 } END { print n + 0 }' \
    "$FLEET_WORK/strace.txt")" "" ""
CONNECTS_AFTER=$(awk '/connections opened/ { n = $NF } END { print n + 0 }' "$OUT")
row "connections opened while idle-polling" "$((CONNECTS_AFTER - CONNECTS_BEFORE))" "" ""
# The agents count the connections they accepted in their metrics.
stop_console

# Prometheus scraping every agent's metrics endpoint.
PROM_DIR="$FLEET_WORK/prometheus"
mkdir -p "$PROM_DIR/data"
{
  echo "global: { scrape_interval: 10s, scrape_timeout: 5s }"
  echo "scrape_configs:"
  echo "  - job_name: vantor"
  echo "    static_configs:"
  echo "      - targets:"
  for ((i = 0; i < AGENTS; i++)); do echo "        - 127.0.0.1:$((FLEET_METRICS_PORT + i))"; done
} >"$PROM_DIR/prometheus.yml"
prometheus --config.file="$PROM_DIR/prometheus.yml" --storage.tsdb.path="$PROM_DIR/data" \
  --web.listen-address=127.0.0.1:9090 >"$PROM_DIR/out.txt" 2>&1 &
PROM_PID=$!
sleep 5
P0=$(fleet_cpu_seconds "$PROM_PID")
T0=$(date +%s%N)
sleep "$SCRAPE_SECONDS"
P1=$(fleet_cpu_seconds "$PROM_PID")
T1=$(date +%s%N)
UP=$(curl -s 'http://127.0.0.1:9090/api/v1/query?query=sum(up)' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["result"][0]["value"][1])' ||
  echo "?")
echo
printf "%-48s %10s\n" "prometheus scraping $AGENTS agents every 10 s" "measured"
printf "%-48s %10s\n" "targets up" "$UP"
printf "%-48s %10s %%\n" "CPU of one core ($SCRAPE_SECONDS s)" \
  "$(awk -v a="$P0" -v b="$P1" -v t0="$T0" -v t1="$T1" \
    'BEGIN { printf "%.2f", (b - a) / ((t1 - t0) / 1e9) * 100 }')"
printf "%-48s %10s MiB\n" "resident memory" \
  "$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$PROM_PID/status")"
kill -TERM "$PROM_PID"
wait "$PROM_PID" || true

echo
echo "starting $((BIG - AGENTS)) more agents..."
fleet_start "$BIG"
printf "%-48s %10s %-4s %10s  %s\n" "console with $BIG agents, ulimit -n 1024" "measured" "" "target" "result"
if start_console big 1024; then
  OUT="$FLEET_WORK/console-big/out.txt"
  ROWS=$(awk '/final/ { r = $3; f = $7 } END { print f "/" r }' "$OUT")
  printf "%-48s %10s\n" "rows with final figures" "$ROWS"
  row "every row's figures final" \
    "$(awk '/final/ { ms = $(NF - 1) } END { printf "%.2f", ms / 1000 }' "$OUT")" s ""
  row "open files" "$(ls "/proc/$CONSOLE_PID/fd" | wc -l)" "" 1024
  row "resident memory" "$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$CONSOLE_PID/status")" MiB ""
  stop_console
else
  STATUS=1
fi
exit $STATUS

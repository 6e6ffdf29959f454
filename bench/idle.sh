#!/usr/bin/env bash
# Idle footprint of the agent: resident memory and CPU over IDLE_SECONDS (60 by default),
# with a loopback configuration (targets 127.0.0.1 and ::1, speed test switched off in the
# database, no mail). Usage: bench/idle.sh BUILD_DIR; IDLE_WEB=0 leaves out the page.
set -euo pipefail
BENCH_NAME=idle
source "$(dirname "$0")/lib/agent-setup.sh" "${1:-build}"
SECONDS_TO_WATCH=${IDLE_SECONDS:-60}
PORT=$(free_port)
DEAD_PORT=$(free_port)
# The page listens as it does by default: an idle agent's figures include it
# (IDLE_WEB=0: without the page, for comparison).
WEB_LISTEN="127.0.0.1:$(free_port)"
[ "${IDLE_WEB:-1}" = 0 ] && WEB_LISTEN=""
mkdir -p "$WORK/data"
cat >"$WORK/agent.toml" <<TOML
[Parameters]
LocalOnly = 1
[storage]
data_dir = "$WORK/data"
[network]
port = $PORT
[web]
listen = "$WEB_LISTEN"
[uptime]
targets = ["127.0.0.1", "::1"]
[path]
enabled = false
[speedtest]
url = "http://127.0.0.1:$DEAD_PORT"
[path]
dns = false
[mail]
host = ""
TOML
# Idle means no speed test: the setting is off before the first start.
sqlite3 "$WORK/data/Vantor.DB" \
  "CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);
   INSERT INTO CONFIG VALUES ('speed.enabled', 0);"
chmod 600 "$WORK/data/Vantor.DB"

"$AGENT" --config "$WORK/agent.toml" >"$WORK/out.txt" 2>&1 &
PID=$!
for _ in $(seq 100); do
  started=$(sqlite3 "$WORK/data/Vantor.DB" \
    "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Vantor has started'" 2>/dev/null || true)
  [ "${started:-0}" = 1 ] && break
  kill -0 "$PID" 2>/dev/null || { cat "$WORK/out.txt" >&2; exit 1; }
  sleep 0.1
done

ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
START_TICKS=$(ticks)
START_NS=$(date +%s%N)
sleep "$SECONDS_TO_WATCH"
END_TICKS=$(ticks)
END_NS=$(date +%s%N)
RSS_KB=$(awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status")
HWM_KB=$(awk '/^VmHWM:/ { print $2 }' "/proc/$PID/status")
ANON_KB=$(awk '/^RssAnon:/ { print $2 }' "/proc/$PID/status")
LIBS=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$PID/maps" | sort -u | wc -l)
THREADS=$(awk '/^Threads:/ { print $2 }' "/proc/$PID/status")
# Shared library pages count fully in the resident size; PSS splits them among the
# processes that map them. Private pages include library pages that no other process
# happens to map; anonymous memory (heap, stacks, relocated library data) is what the
# agent itself allocates.
PSS_KB=$(awk '/^Pss:/ { print $2 }' "/proc/$PID/smaps_rollup")
PRIVATE_KB=$(awk '/^Private_(Clean|Dirty):/ { sum += $2 } END { print sum }' "/proc/$PID/smaps_rollup")

kill -TERM "$PID"
STATUS=0
wait "$PID" || STATUS=$?
PID=

awk -v rss="$RSS_KB" -v hwm="$HWM_KB" -v t0="$START_TICKS" -v t1="$END_TICKS" -v hz="$HZ" \
    -v n0="$START_NS" -v n1="$END_NS" -v threads="$THREADS" -v status="$STATUS" -v pss="$PSS_KB" -v private="$PRIVATE_KB" -v anon="$ANON_KB" -v libs="$LIBS" 'BEGIN {
  secs = (n1 - n0) / 1e9
  cpu = (t1 - t0) / hz / secs * 100
  printf "%-28s %12s %10s %s\n", "agent idle", "measured", "target", "result"
  printf "%-28s %8.2f MiB %10s %s\n", "resident memory", rss / 1024, "< 8 MiB", (rss < 8192 ? "ok" : "OVER")
  printf "%-28s %8.2f MiB\n", "peak resident memory", hwm / 1024
  printf "%-28s %8.2f MiB\n", "proportional (PSS)", pss / 1024
  printf "%-28s %8.2f MiB\n", "private pages", private / 1024
  printf "%-28s %8.2f MiB\n", "anonymous (heap, stacks)", anon / 1024
  printf "%-28s %12d\n", "shared libraries mapped", libs
  printf "%-28s %10.3f %% %10s %s\n", sprintf("CPU of one core (%.0f s)", secs), cpu, "< 0.2 %", (cpu < 0.2 ? "ok" : "OVER")
  printf "%-28s %12d\n", "threads", threads
  printf "%-28s %12d\n", "exit status after SIGTERM", status
}'

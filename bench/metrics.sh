#!/usr/bin/env bash
# Cost of a Prometheus scrape: bytes per scrape and the agent's CPU per scrape, with six
# loopback ping targets (five IPv4, one IPv6), over SCRAPES scrapes (1000 by default),
# each on a new connection as the endpoint closes it after the answer.
# Usage: bench/metrics.sh BUILD_DIR
set -euo pipefail
BENCH_NAME=metrics
source "$(dirname "$0")/lib/agent-setup.sh" "${1:-build}"
SCRAPES=${SCRAPES:-1000}
PORT=$(free_port)
METRICS_PORT=$(free_port)
DEAD_PORT=$(free_port)
mkdir -p "$WORK/data"
cat >"$WORK/agent.toml" <<TOML
[Parameters]
LocalOnly = 1
[storage]
data_dir = "$WORK/data"
[network]
port = $PORT
[uptime]
targets = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "::1"]
[speedtest]
url = "http://127.0.0.1:$DEAD_PORT"
[metrics]
listen = "127.0.0.1:$METRICS_PORT"
TOML
"$AGENT" --config "$WORK/agent.toml" 2>"$WORK/agent.log" &
PID=$!
URL="http://127.0.0.1:$METRICS_PORT/metrics"
# Wait until the first cycle has been counted for every target.
for _ in $(seq 100); do
  if [ "$(curl -s "$URL" | grep -c '^vantor_echoes_total{.*result="reply"')" -ge 6 ]; then break; fi
  sleep 0.1
done
BYTES=$(curl -s "$URL" | wc -c)
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
BEFORE=$(ticks)
START=$(date +%s.%N)
URLS=()
for _ in $(seq "$SCRAPES"); do URLS+=(-o /dev/null "$URL"); done
curl -s "${URLS[@]}"
END=$(date +%s.%N)
AFTER=$(ticks)
awk -v bytes="$BYTES" -v n="$SCRAPES" -v t="$((AFTER - BEFORE))" -v hz="$HZ" \
  -v start="$START" -v end="$END" 'BEGIN {
  wall = end - start
  printf "| measure | value |\n|---|---|\n"
  printf "| bytes per scrape (6 targets) | %d |\n", bytes
  printf "| agent CPU per scrape | %.3f ms |\n", t * 1000 / hz / n
  printf "| scrapes per second, one client | %.0f |\n", n / wall
}'

#!/usr/bin/env bash
# Cost of a Prometheus scrape: bytes per scrape and the agent's CPU per scrape, with six
# loopback ping targets (five IPv4, one IPv6), over SCRAPES scrapes (1000 by default),
# each on a new connection as the endpoint closes it after the answer: in the text
# format, in OpenMetrics (what Prometheus asks for), and in OpenMetrics over HTTPS with a
# throw-away certificate (a TLS handshake per scrape).
# Usage: bench/metrics.sh BUILD_DIR
set -euo pipefail
BENCH_NAME=metrics
source "$(dirname "$0")/lib/agent-setup.sh" "${1:-build}"
SCRAPES=${SCRAPES:-1000}
PORT=$(free_port)
METRICS_PORT=$(free_port)
TLS_PORT=$(free_port)
DEAD_PORT=$(free_port)
OPENMETRICS='application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5'
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# start_agent NAME METRICS_PORT EXTRA_METRICS_LINES: starts an agent, sets PID.
start_agent() {
  mkdir -p "$WORK/$1"
  cat >"$WORK/$1/agent.toml" <<TOML
[Parameters]
LocalOnly = 1
[storage]
data_dir = "$WORK/$1"
[network]
port = $(free_port)
[web]
listen = ""
[uptime]
targets = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "::1"]
[path]
enabled = false
[speedtest]
url = "http://127.0.0.1:$DEAD_PORT"
[path]
dns = false
[metrics]
listen = "127.0.0.1:$2"
$3
TOML
  "$AGENT" --config "$WORK/$1/agent.toml" 2>"$WORK/$1/agent.log" &
  PID=$!
}

# measure LABEL URL [CURL OPTION...]: one table row per figure.
measure() {
  local label=$1 url=$2
  shift 2
  # Wait until the first cycle has been counted for every target.
  for _ in $(seq 100); do
    if [ "$(curl -s "$@" "$url" | grep -c '^vantor_echoes_total{.*result="reply"')" -ge 6 ]; then
      break
    fi
    sleep 0.1
  done
  local bytes before after start end urls=()
  bytes=$(curl -s "$@" "$url" | wc -c)
  before=$(ticks)
  start=$(date +%s.%N)
  for _ in $(seq "$SCRAPES"); do urls+=(-o /dev/null "$url"); done
  curl -s "$@" "${urls[@]}"
  end=$(date +%s.%N)
  after=$(ticks)
  awk -v label="$label" -v bytes="$bytes" -v n="$SCRAPES" -v t="$((after - before))" \
    -v hz="$(getconf CLK_TCK)" -v start="$start" -v end="$end" 'BEGIN {
    printf "| %s | %d | %.3f ms | %.0f |\n", label, bytes, t * 1000 / hz / n, n / (end - start)
  }'
}
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

echo "| format (6 targets) | bytes per scrape | agent CPU per scrape | scrapes per second, one client |"
echo "|---|---|---|---|"
start_agent plain "$METRICS_PORT" ""
measure "text" "http://127.0.0.1:$METRICS_PORT/metrics"
measure "OpenMetrics" "http://127.0.0.1:$METRICS_PORT/metrics" -H "Accept: $OPENMETRICS"
kill -TERM "$PID" && wait "$PID" || true
start_agent tls "$TLS_PORT" "tls_cert = \"$WORK/cert.pem\"
tls_key = \"$WORK/key.pem\""
measure "OpenMetrics over HTTPS" "https://127.0.0.1:$TLS_PORT/metrics" --cacert "$WORK/cert.pem" \
  -H "Accept: $OPENMETRICS"

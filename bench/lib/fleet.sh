# Sourced by benchmarks that need a fleet of real agents. Usage:
#   source bench/lib/fleet.sh BUILD_DIR   (re-runs the calling script in its own network and
#                                          process namespaces first, see fleet_isolate)
#   fleet_start N        (more) agents until there are N, on 127.0.0.1 ports 20000.., a month of data each, pings
#                        every 5 s to 127.0.0.1 and ::1, speed tests pointed at a local
#                        vtr-speedserver but switched off; metrics on 30000.. when
#                        FLEET_METRICS=1
#   fleet_console_settings FILE   writes a console settings file listing every agent
# Everything runs in a network namespace of its own with only loopback, and in a process
# namespace whose end stops every agent: nothing can reach another machine, nothing outlives
# the benchmark.
BUILD=$(cd "${1:-build}" && pwd)
AGENT="$BUILD/vtragent"
SPEEDSERVER="$BUILD/vtr-speedserver"
for binary in "$AGENT" "$SPEEDSERVER"; do
  [ -x "$binary" ] || { echo "no $binary; build it first" >&2; exit 1; }
done

FLEET_AGENT_PORT=20000
FLEET_METRICS_PORT=30000
FLEET_SPEED_PORT=8780
FLEET_COUNT=0

# Runs the calling script again as process 1 of new network and process namespaces.
fleet_isolate() {
  if [ "${FLEET_ISOLATED:-}" != 1 ]; then
    rm -rf "$FLEET_WORK" # the run inside makes its own
    exec unshare --net --pid --fork --mount-proc env FLEET_ISOLATED=1 bash "$0" "$@"
  fi
  ip link set lo up
  # Pings from ICMP datagram sockets, as on a desktop that allows them.
  sysctl -qw net.ipv4.ping_group_range="0 2147483647"
}

FLEET_WORK=$(mktemp -d "${TMPDIR:-/tmp}/vtr-fleet-XXXXXX")
fleet_cleanup() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  wait 2>/dev/null
  rm -rf "$FLEET_WORK"
}
trap fleet_cleanup EXIT

fleet_config() { # index data_dir
  local metrics=""
  [ "${FLEET_METRICS:-0}" = 1 ] && metrics="[metrics]
listen = \"127.0.0.1:$((FLEET_METRICS_PORT + $1))\""
  cat <<TOML
[Parameters]
LocalOnly = 1
[storage]
data_dir = "$2"
[network]
port = $((FLEET_AGENT_PORT + $1))
[web]
listen = ""
[uptime]
targets = ["127.0.0.1", "::1"]
[path]
enabled = false
[speedtest]
url = "http://127.0.0.1:$FLEET_SPEED_PORT"
[path]
dns = false
[mail]
host = ""
$metrics
TOML
}

# One database with the last 30 days of pings, speed tests and outages: the agent creates
# the file, sqlite3 fills it, and every agent gets a copy.
fleet_fixture() {
  local dir="$FLEET_WORK/fixture"
  mkdir -p "$dir/data"
  fleet_config 999 "$dir/data" | sed "s/^port = .*/port = 19999/" >"$dir/agent.toml"
  "$AGENT" --config "$dir/agent.toml" >"$dir/out.txt" 2>&1 &
  local pid=$!
  for _ in $(seq 200); do
    [ "$(sqlite3 "$dir/data/Vantor.DB" \
      "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Vantor has started'" 2>/dev/null)" = 1 ] &&
      break
    sleep 0.05
  done
  kill -TERM $pid
  wait $pid
  sqlite3 -bail "$dir/data/Vantor.DB" <<'SQL'
BEGIN;
DELETE FROM UPTIME; DELETE FROM SPEED; DELETE FROM DOWNTIME;
WITH RECURSIVE D(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM D WHERE N < 29),
  H(X) AS (SELECT 0 UNION ALL SELECT X + 1 FROM H WHERE X < 23)
INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL, LOST_COUNT)
  SELECT date('now', 'localtime', '-' || N || ' days'), X, 7, 360 * (9 + (N + X) % 5), 360,
         359 * (1 + X % 3), CASE WHEN (N * 31 + X * 17) % 23 = 0 THEN 4 ELSE 0 END FROM D, H;
WITH RECURSIVE D(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM D WHERE N < 29),
  H(X) AS (SELECT 0 UNION ALL SELECT X + 1 FROM H WHERE X < 47)
INSERT INTO SPEED SELECT datetime(date('now', 'localtime', '-' || N || ' days'),
                                  '+' || (X * 30) || ' minutes', '+5 seconds'),
         11000000 + X * 10000, 2600000 + N * 1000, 12500000 + X * 10000, 3000000 + N * 1000
  FROM D, H;
WITH RECURSIVE D(N) AS (SELECT 0 UNION ALL SELECT N + 1 FROM D WHERE N < 29)
INSERT INTO DOWNTIME SELECT date('now', 'localtime', '-' || N || ' days'),
         printf('%02d:%02d:00', (N * 5) % 24, (N * 13) % 60), 40 + (N * 397) % 2600
  FROM D WHERE N % 4 = 2;
INSERT OR REPLACE INTO CONFIG VALUES ('speed.enabled', 0);
INSERT OR REPLACE INTO CONFIG VALUES ('uptime.interval', 5);
COMMIT;
SQL
  chmod 600 "$dir/data/Vantor.DB"
}

# Waits until every port of the list accepts connections (at most Timeout seconds).
fleet_wait_ports() { # first count timeout
  python3 - "$@" <<'PY'
import socket, sys, time
first, count, timeout = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
waiting = set(range(first, first + count))
deadline = time.time() + timeout
while waiting and time.time() < deadline:
    for port in list(waiting):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            waiting.discard(port)
        except OSError:
            pass
        finally:
            s.close()
    if waiting:
        time.sleep(0.2)
if waiting:
    sys.exit("%d agents did not start (ports %s...)" % (len(waiting), sorted(waiting)[:5]))
PY
}

fleet_start() { # count: starts agents until there are that many
  [ -f "$FLEET_WORK/fixture/data/Vantor.DB" ] || {
    fleet_fixture
    "$SPEEDSERVER" --listen "127.0.0.1:$FLEET_SPEED_PORT" >"$FLEET_WORK/speed.txt" 2>&1 &
  }
  local i first=$FLEET_COUNT
  for ((i = first; i < $1; i++)); do
    local dir="$FLEET_WORK/agents/$i"
    mkdir -p "$dir/data"
    cp "$FLEET_WORK/fixture/data/Vantor.DB" "$dir/data/"
    fleet_config "$i" "$dir/data" >"$dir/agent.toml"
    "$AGENT" --config "$dir/agent.toml" >"$dir/out.txt" 2>&1 &
  done
  FLEET_COUNT=$1
  fleet_wait_ports "$((FLEET_AGENT_PORT + first))" "$((FLEET_COUNT - first))" 180
}

fleet_console_settings() { # file
  mkdir -p "$(dirname "$1")"
  {
    echo "[Auto]"
    echo "Count=$FLEET_COUNT"
    local i
    for ((i = 0; i < FLEET_COUNT; i++)); do
      echo "Name$i=127.0.0.1:$((FLEET_AGENT_PORT + i))"
      echo "Pass$i="
    done
  } >"$1"
}

# CPU seconds (user + system) of a process so far.
fleet_cpu_seconds() { # pid
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"
}

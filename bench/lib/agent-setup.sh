# Sourced by benchmarks that start a real agent: sets BUILD, AGENT and WORK (a scratch
# folder named after BENCH_NAME, removed on exit after the agent whose pid is in PID has
# stopped) and defines free_port. Usage: BENCH_NAME=idle; source agent-setup.sh BUILD_DIR
BUILD=$(cd "${1:-build}" && pwd)
AGENT="$BUILD/vtragent"
[ -x "$AGENT" ] || { echo "no $AGENT; build it first" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vtr-$BENCH_NAME-XXXXXX")
PID=
cleanup() {
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

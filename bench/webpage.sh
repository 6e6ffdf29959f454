#!/usr/bin/env bash
# The agent's page for a month of data: render time and bytes for a day, a week and a
# month. Usage: webpage.sh BUILD_DIR [benchmark options]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_Web_Page" "$@"

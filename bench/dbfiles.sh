#!/usr/bin/env bash
# A lost database: cost of the file check, time to save a year's database to a recovery
# file and to read it back at the next start. Usage: dbfiles.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
exec "$BUILD/bench/bench_DBFiles" "$@"

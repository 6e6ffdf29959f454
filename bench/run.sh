#!/usr/bin/env bash
# Runs every benchmark script in bench/ against the build folder given as $1.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$HERE"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo
  echo "=== $(basename "$script" .sh) ==="
  bash "$script" "$BUILD" || status=1
done
exit $status

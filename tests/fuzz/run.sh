#!/usr/bin/env bash
# Runs every fuzz target of the build folder $1 for $2 seconds each, starting
# from the seeds in tests/fuzz/corpus/<Name> and keeping what it finds in
# $1/fuzz-corpus/<Name>. Crashes are written to $1/fuzz-artifacts/.
set -uo pipefail
BUILD=$(cd "${1:-build-fuzz}" && pwd)
SECONDS_EACH=${2:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$BUILD/fuzz-artifacts"
status=0
printf '%-16s %8s %10s %8s %s\n' target seconds runs corpus result
for binary in "$BUILD"/tests/fuzz/fuzz_*; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary" | sed 's/^fuzz_//')
  corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus"
  log="$BUILD/fuzz-artifacts/$name.log"
  dict=()
  [ -f "$HERE/$name.dict" ] && dict=(-dict="$HERE/$name.dict")
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$binary" "$corpus" "$HERE/corpus/$name" "${dict[@]}" -max_total_time="$SECONDS_EACH" \
    -max_len=4194304 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$name-" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  if [ $rc -eq 0 ]; then result=ok; else result="FAILED (see $log)"; status=1; fi
  printf '%-16s %8s %10s %8s %s\n' "$name" "$SECONDS_EACH" "${runs:-?}" "$files" "$result"
done
exit $status

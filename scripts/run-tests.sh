#!/usr/bin/env bash
# Runs every test of a build folder through ctest. A test that fails is run once more, but
# never silently: the output ends by naming each test that needed its second try, so that a
# flaky test shows in every log. Extra arguments go to ctest.
# Usage: run-tests.sh BUILD_DIR [CTEST_ARGS...]
set -uo pipefail
BUILD=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

cd "$BUILD" || exit 1
ctest --output-on-failure --repeat until-pass:2 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# "  12/456 Test  #34: Suite.Name ......***Failed  1.2 sec" (or ***Timeout, ***Exception)
failed_once=$(grep -v '\*\*\*Skipped' "$log" |
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' | sort -u)
failed_finally=$(sed -n '/^The following tests FAILED:/,$p' "$log" |
  sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
needed_second_try=$(comm -23 <(printf '%s\n' "$failed_once" | sed '/^$/d') \
  <(printf '%s\n' "$failed_finally" | sed '/^$/d'))

echo
if [ -n "$needed_second_try" ]; then
  echo "Tests that failed once and passed on their second try (flaky; first failure above):"
  printf '  %s\n' $needed_second_try
else
  echo "No test needed a second try."
fi
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
[ -n "$summary" ] && echo "$summary"
exit "$status"

#!/usr/bin/env bash
# The four programs in the build folder: their --version and --help, their manual
# pages, and where `make run` puts the agent's data without root.
# Usage: check-programs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
VERSION=$(sed -n 's/^project(Vantor VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
[ -n "$VERSION" ] || fail "no version in CMakeLists.txt"

for program in vtragent vtrconsole vtr-speedserver vtrctl; do
  [ -x "$BUILD/$program" ] || fail "$BUILD/$program missing"
  out=$("$BUILD/$program" --version 2>/dev/null)
  [[ "$out" == "$program $VERSION"* ]] || fail "$program --version printed: $out"
  help=$("$BUILD/$program" --help 2>/dev/null)
  grep -q "^Usage: $program " <<<"$help" || fail "$program --help: no usage line: $help"
  if grep -qF "$BUILD" <<<"$help"; then fail "$program --help names the build folder"; fi
  if [ -e "$BUILD/man" ]; then
    page=$(zcat "$BUILD/man/$program.1.gz") || fail "no manual page for $program"
    grep -q "^\.TH ${program^^} \"1\"" <<<"$page" || fail "$program.1: no title"
    grep -q '^\.SH OPTIONS' <<<"$page" || fail "$program.1: no options"
  fi
done
"$BUILD/vtrconsole" --help 2>/dev/null | grep -q -- '-auto' || fail "vtrconsole --help omits -auto"

# make run without root: a stand-in agent prints the options it was given.
if command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/build" "$scratch/home"
  printf '#!/bin/sh\necho "$@"\n' >"$scratch/build/vtragent"
  printf '[storage]\ndata_dir = "/srv/vantor"\n' >"$scratch/with-dir.toml"
  printf '[network]\nport = 18703\n' >"$scratch/without-dir.toml"
  chmod +x "$scratch/build/vtragent"
  chmod -R a+rwX "$scratch"
  run() {
    setpriv --reuid 65534 --regid 65534 --clear-groups env HOME="$scratch/home" \
      bash "$SOURCE/scripts/run-agent.sh" "$scratch/build" "$@"
  }
  home_dir="--data-dir $scratch/home/.local/share/Quillon/Vantor"
  [ "$(run --config "$scratch/with-dir.toml")" = "--config $scratch/with-dir.toml" ] ||
    fail "make run: the configuration's data folder does not win"
  [ "$(run --config "$scratch/without-dir.toml")" = "$home_dir --config $scratch/without-dir.toml" ] ||
    fail "make run: no home data folder: $(run --config "$scratch/without-dir.toml")"
  [ "$(run --data-dir /x)" = "--data-dir /x" ] || fail "make run: --data-dir of ARGS"
else
  echo "make run without root: not checked (needs root and setpriv)"
fi
echo "programs OK"

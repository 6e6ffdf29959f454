#!/usr/bin/env bash
# Runs every shell block of README.md marked as runnable (a fence opened with "```sh runnable")
# from a scratch folder whose build/, tests/ and scripts/ are those of this build and source
# tree, so that the commands the README shows keep working. Each block runs with bash -e and
# pipefail inside a network namespace of its own (only loopback) with a private /tmp, so that
# nothing it starts can reach beyond this machine or meet the user's files, and in a PID
# namespace of its own, so that a block that fails half-way leaves no agent running.
# The build and source folders may themselves lie under /tmp: they are mounted again into
# the private /tmp at their own paths. Without root (no namespaces) it skips (exit 77).
# Usage: run-readme.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd -P)
SOURCE=$(cd "$2" && pwd -P)
if ! unshare -n -m true 2>/dev/null; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
scratch=$(mktemp -d "$BUILD/readme-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
ln -s "$BUILD" "$scratch/build"
ln -s "$SOURCE/tests" "$scratch/tests"
ln -s "$SOURCE/scripts" "$scratch/scripts"

# Writes block N to $scratch/block-N.sh and prints the count.
count=$(awk -v dir="$scratch" '
  /^```sh runnable[[:space:]]*$/ { n++; file = dir "/block-" n ".sh"; inside = 1; next }
  inside && /^```[[:space:]]*$/ { inside = 0; close(file); next }
  inside { print > file }
  END { print n + 0 }' "$SOURCE/README.md")
[ "$count" -gt 0 ] || { echo "FAIL: no runnable block in README.md" >&2; exit 1; }

status=0
for ((n = 1; n <= count; n++)); do
  echo "=== README block $n"
  sed 's/^/  | /' "$scratch/block-$n.sh"
  if ! (cd "$scratch" && env XDG_RUNTIME_DIR="$scratch" ASAN_OPTIONS=detect_leaks=0 \
    timeout 120 unshare -n -m -p --fork --kill-child --propagation private bash -c '
      set -e
      # The old /tmp stays reachable through descriptor 3 once the fresh one covers it
      # (-c: mount must not resolve the /proc link to the covered path by name).
      exec 3</tmp
      mount -t tmpfs tmpfs /tmp
      for folder in "$2" "$3"; do
        case $folder in
          /tmp/*) mkdir -p "$folder" && mount -c --bind "/proc/self/fd/3/${folder#/tmp/}" "$folder" ;;
        esac
      done
      exec 3<&-
      ip link set lo up
      exec bash -e -o pipefail "$1"' \
    _ "$scratch/block-$n.sh" "$SOURCE" "$BUILD"); then
    echo "FAIL: README block $n" >&2
    status=1
  fi
done
exit $status

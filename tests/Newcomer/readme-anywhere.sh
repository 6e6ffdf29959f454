#!/usr/bin/env bash
# Runs the README's blocks (run-readme.sh) as a newcomer who cloned into an awkward place
# would: the source tree under /tmp in a folder whose name holds a space, mounted
# read-only, and the programs in a separate build folder beside it, also named with a
# space. Without root (no namespaces) it skips (exit 77).
# Usage: readme-anywhere.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd -P)
SOURCE=$(cd "$2" && pwd -P)
if ! unshare -n -m true 2>/dev/null; then
  echo "SKIP: network namespaces need root"
  exit 77
fi

place=$(mktemp -d "/tmp/vantor newcomer.XXXXXX")
trap 'rm -rf "$place"' EXIT
source_tree="$place/source tree"
build_dir="$place/build dir"
mkdir -p "$source_tree" "$build_dir"
# What the README's blocks and the runner use of a clone.
cp -a "$SOURCE/README.md" "$SOURCE/tests" "$SOURCE/scripts" "$source_tree/"
for program in vtragent vtrctl; do
  cp "$BUILD/$program" "$build_dir/"
done
echo "Source tree (read-only): $source_tree"
echo "Build folder: $build_dir"

# Root writes through permission bits, so the source tree is made read-only by a mount.
unshare -m --propagation private bash -c '
  set -e
  mount --bind "$1" "$1"
  mount -o remount,bind,ro "$1"
  if touch "$1/write-probe" 2>/dev/null; then
    echo "FAIL: the source tree could be written" >&2
    exit 1
  fi
  exec bash "$1/tests/Newcomer/run-readme.sh" "$2" "$1"' _ "$source_tree" "$build_dir"

#!/bin/bash
# The layer check must catch a call up a layer, an include up a layer and a loop (on a small
# tree made here), and find none in the agent as built.
#   layer-check.sh SOURCE_DIR BUILD_DIR CXX
set -euo pipefail
Source=$1 Build=$2 Cxx=$3
Graph="$Source/scripts/unit-graph.py"
Scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantor layers.XXXXXX")
trap 'rm -rf "$Scratch"' EXIT

# base/Core.Low calls store/Core.High (up a layer) and includes its header; store/Core.High
# calls Core.Low back: a loop.
mkdir -p "$Scratch/src/Core/base" "$Scratch/src/Core/store" "$Scratch/build"
echo 'int High();' >"$Scratch/src/Core/store/Core.High.h"
printf '#include "Core.High.h"\nint Low() { return High(); }\n' >"$Scratch/src/Core/base/Core.Low.cpp"
printf 'int Low();\nint High() { return Low() + 1; }\n' >"$Scratch/src/Core/store/Core.High.cpp"
"$Cxx" -c "$Scratch/src/Core/base/Core.Low.cpp" -I "$Scratch/src/Core/store" \
  -o "$Scratch/build/Core.Low.cpp.o"
"$Cxx" -c "$Scratch/src/Core/store/Core.High.cpp" -o "$Scratch/build/Core.High.cpp.o"
# A stale object of a removed unit beside them: only the archives' members count.
cp "$Scratch/build/Core.Low.cpp.o" "$Scratch/build/Core.Removed.cpp.o"
(cd "$Scratch/build" && ar rcs libvtr_base.a Core.Low.cpp.o && ar rcs libvtr_store.a Core.High.cpp.o)

if Output=$(python3 "$Graph" "$Scratch/build" --check --source "$Scratch/src"); then
  echo "the check passed a tree with a call up a layer and a loop:"; echo "$Output"; exit 1
fi
for Expected in "call up a layer: Core.Low (base) calls Core.High (store)" \
                "include up a layer: Core/base/Core.Low.cpp:1 includes Core.High.h (store)" \
                "loop: Core.High <-> Core.Low"; do
  grep -qF "$Expected" <<<"$Output" || { echo "missing: $Expected"; echo "$Output"; exit 1; }
done
if grep -qF "Core.Removed" <<<"$Output"; then
  echo "a stale object was read:"; echo "$Output"; exit 1
fi

python3 "$Graph" "$Build" --check --source "$Source" | tail -n 3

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
mkdir -p "$Scratch/src/Core/base" "$Scratch/src/Core/store" \
  "$Scratch/build/CMakeFiles/vtr_base.dir" "$Scratch/build/CMakeFiles/vtr_store.dir"
echo 'int High();' >"$Scratch/src/Core/store/Core.High.h"
printf '#include "Core.High.h"\nint Low() { return High(); }\n' >"$Scratch/src/Core/base/Core.Low.cpp"
printf 'int Low();\nint High() { return Low() + 1; }\n' >"$Scratch/src/Core/store/Core.High.cpp"
"$Cxx" -c "$Scratch/src/Core/base/Core.Low.cpp" -I "$Scratch/src/Core/store" \
  -o "$Scratch/build/CMakeFiles/vtr_base.dir/Core.Low.cpp.o"
"$Cxx" -c "$Scratch/src/Core/store/Core.High.cpp" \
  -o "$Scratch/build/CMakeFiles/vtr_store.dir/Core.High.cpp.o"

if Output=$(python3 "$Graph" "$Scratch/build" --check --source "$Scratch/src"); then
  echo "the check passed a tree with a call up a layer and a loop:"; echo "$Output"; exit 1
fi
for Expected in "call up a layer: Core.Low (base) calls Core.High (store)" \
                "include up a layer: Core/base/Core.Low.cpp:1 includes Core.High.h (store)" \
                "loop: Core.High <-> Core.Low"; do
  grep -qF "$Expected" <<<"$Output" || { echo "missing: $Expected"; echo "$Output"; exit 1; }
done

python3 "$Graph" "$Build" --check --source "$Source" | tail -n 3

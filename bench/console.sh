#!/usr/bin/env bash
# Console main window: 1000 devices (sort, filter, repaint under 16 ms each; resident memory
# under 200 MiB) and a period of 10 000 ping and 3 000 speed points (load and draw under 100 ms).
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BIN="$BUILD/bench/bench_GUI_Main"
if [ ! -x "$BIN" ]; then
  echo "console: $BIN not built (cmake --build $BUILD --target bench_GUI_Main)" >&2
  exit 1
fi
OUT=$(QT_QPA_PLATFORM=offscreen "$BIN" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null)
echo "$OUT" | python3 -c '
import json, re, sys
text = sys.stdin.read()
start = text.index("{")
memory = text[:start]
data = json.loads(text[start:])
limits = {"BM_SortDevices": 16, "BM_FilterDevices": 16, "BM_RepaintDevices": 16,
          "BM_LoadAndDrawPeriod": 100}
labels = {"BM_SortDevices": "sort 1000 devices", "BM_FilterDevices": "filter 1000 devices",
          "BM_RepaintDevices": "repaint 1000-device table",
          "BM_LoadAndDrawPeriod": "load + draw 10000 ping, 3000 speed points"}
print("%-44s %10s %10s  %s" % ("case", "ms", "limit", "verdict"))
ok = True
for b in data["benchmarks"]:
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    limit = limits[b["name"]]
    good = ms < limit
    ok = ok and good
    print("%-44s %10.2f %10d  %s" % (labels[b["name"]], ms, limit, "ok" if good else "TOO SLOW"))
rss = re.findall(r"([0-9.]+) MiB with", memory)
if rss:
    value = float(rss[0])
    good = value < 200
    ok = ok and good
    print("%-44s %10.1f %10d  %s" % ("resident MiB with 1000 devices", value, 200, "ok" if good else "TOO BIG"))
sys.exit(0 if ok else 1)
'

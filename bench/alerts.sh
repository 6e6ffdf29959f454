#!/usr/bin/env bash
# Alert evaluation: cost per result with 100 alerts of Count 100 (target: under
# 50 us), and buffer memory over one simulated year (target: flat).
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/bench_Alerts"
[ -x "$BIN" ] || BIN="$BUILD/bench_Alerts"
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
"$BIN" --benchmark_format=json --benchmark_out="$OUT" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$OUT" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
# CPU time is the cost; wall time also shows how busy the machine was.
def us(name, kind):
    b = runs[name]
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b[kind] * scale
print(f"{'measure':<52} {'CPU':>10} {'wall':>10} {'target':>10}")
worst = 0
for name, text in [("BM_EvaluateSlowPing", "per ping result, 100 alerts Count 100, all slow"),
                   ("BM_EvaluateGoodPing", "per ping result, 100 alerts Count 100, all good"),
                   ("BM_EvaluateSlowSpeedTest", "per speed result, 100 alerts Count 100, slow")]:
    worst = max(worst, us(name, "cpu_time"))
    print(f"{text:<52} {us(name, 'cpu_time'):>7.2f} us {us(name, 'real_time'):>7.2f} us {'< 50 us':>10}")
y = runs["BM_SimulatedYear"]
print(f"{'results in the simulated year':<52} {int(y['results']):>12}")
print(f"{'e-mails built in the year':<52} {int(y['mails']):>12}")
print(f"{'ping / speed items held after the year':<52} {int(y['ping_items']):>5} / {int(y['speed_items']):<5}{'bounded':>14}")
print(f"{'RSS after month 1 / month 12 (KiB)':<52} {int(y['rss_month1_kib']):>5} / {int(y['rss_month12_kib']):<5}{'flat':>14}")
ok = worst < 50 and y["rss_month12_kib"] <= y["rss_month1_kib"] * 1.05 + 512
print("result:", "PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY

#!/usr/bin/env bash
# Draws the matrix product benchmark's JSON output as a PNG: GFLOP/s against size, one line per
# contender, one panel per transpose setting. Needs python3 and gnuplot (Debian: gnuplot-nox).
# Usage: scripts/bench_plot.sh results.json [plot.png]
set -euo pipefail
json=${1:?usage: bench_plot.sh results.json [plot.png]}
png=${2:-"${json%.json}.png"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One table per transpose setting: size label, then the median GFLOP/s of each contender
# (the mean of the repetitions when the run has no median).
python3 - "$json" "$work" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
contenders = ["dot", "openblas", "plain"]
medians, runs = {}, {}
for b in data["benchmarks"]:
    parts = b.get("run_name", b["name"]).split("/")
    if len(parts) < 4 or parts[0] != "gemm" or "FLOP" not in b or b.get("error_occurred"):
        continue
    key = (parts[3], parts[2], parts[1])  # transpose, shape, contender
    if b["run_type"] == "aggregate" and b.get("aggregate_name") == "median":
        medians[key] = b["FLOP"] * 1e-9
    elif b["run_type"] == "iteration":
        runs.setdefault(key, []).append(b["FLOP"] * 1e-9)
for key, values in runs.items():
    medians.setdefault(key, statistics.mean(values))

def order(shape):
    m, n, k = (int(x) for x in shape.split("x"))
    return (not (m == n == k), m * n * k)

for transpose in ("T", "N"):
    shapes = sorted({s for (t, s, _) in medians if t == transpose}, key=order)
    with open(f"{sys.argv[2]}/{transpose}.dat", "w") as out:
        out.write('size "project dot" "OpenBLAS sgemm" "plain loop"\n')
        for s in shapes:
            m, n, k = s.split("x")
            label = m if m == n == k else s
            cells = [f"{medians[(transpose, s, c)]:.3f}" if (transpose, s, c) in medians else "NaN" for c in contenders]
            out.write(f"{label} " + " ".join(cells) + "\n")
PY

gnuplot <<GP
set terminal pngcairo size 1400,560 font ",11"
set output "$png"
set multiplot layout 1,2 title "Single-thread matrix product (float), GFLOP/s = 2MNK / time"
set logscale y
set yrange [0.1:300]
set grid ytics xtics
set key center right box opaque
set ylabel "GFLOP/s"
set xlabel "size (M = N = K, or M x N x K)"
set offsets 0.3, 0.6, 0, 0
set style data linespoints
set datafile missing "NaN"
set title "B transposed (the network's call)"
plot for [col=2:4] "$work/T.dat" using col:xtic(1) title columnheader(col) lw 2 pt 7
set title "B as stored"
plot for [col=2:4] "$work/N.dat" using col:xtic(1) title columnheader(col) lw 2 pt 7
unset multiplot
GP
echo "$png"

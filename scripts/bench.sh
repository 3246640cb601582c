#!/usr/bin/env bash
# Builds the benchmarks, runs the matrix product benchmark (one thread and several) and reports it.
# Results: <build-dir>/bench.json, bench.md (the ratio table) and bench.png. Takes about half an hour.
# Usage: scripts/bench.sh [build-dir [benchmark options ...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build-bench"}
shift || true
"$root/scripts/setup.sh" bench python3-matplotlib
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNNCORE_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nncore_bench
"$dir/bench/nncore_bench" --benchmark_out="$dir/bench.json" --benchmark_out_format=json "$@"
"$root/scripts/bench_report.sh" "$dir/bench.json" "$dir/bench.png"

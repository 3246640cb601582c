#!/usr/bin/env bash
# Builds the benchmarks, runs the matrix product benchmark single-threaded and plots it.
# Results: <build-dir>/bench.json and <build-dir>/bench.png. Takes about three minutes.
# Usage: scripts/bench.sh [build-dir [benchmark options ...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build-bench"}
shift || true
"$root/scripts/setup.sh" bench
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNNCORE_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nncore_bench
OPENBLAS_NUM_THREADS=1 "$dir/bench/nncore_bench" --benchmark_out="$dir/bench.json" --benchmark_out_format=json "$@"
"$root/scripts/bench_plot.sh" "$dir/bench.json" "$dir/bench.png"

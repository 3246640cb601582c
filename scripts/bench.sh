#!/usr/bin/env bash
# Builds the benchmarks, runs the matrix product benchmark (one thread and several) and reports it.
# Results: <build-dir>/bench.json, bench.md (the ratio table) and bench.png. Takes about half an hour.
# Usage: scripts/bench.sh [build-dir [benchmark options ...]]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=${1:-"$root/build-bench"}
shift || true
"$root/scripts/setup.sh" bench plot
configure "$dir" -DNNCORE_BUILD_BENCH=ON
cmake --build "$dir" -j "$jobs" --target nncore_bench
"$dir/bench/nncore_bench" --benchmark_out="$dir/bench.json" --benchmark_out_format=json "$@"
"$root/scripts/bench_report.sh" "$dir/bench.json" "$dir/bench.png"

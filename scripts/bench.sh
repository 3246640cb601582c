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
# OpenBLAS's best kernel here; the benchmark checks its results and prints the core that ran.
core=$(best_openblas_core)
if [ -n "$core" ]; then export OPENBLAS_CORETYPE=$core; else unset OPENBLAS_CORETYPE; fi
echo "OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-(unset: OpenBLAS chooses)}"
"$dir/bench/nncore_bench" --benchmark_out="$dir/bench.json" --benchmark_out_format=json "$@"
"$root/scripts/bench_report.sh" "$dir/bench.json" "$dir/bench.png"

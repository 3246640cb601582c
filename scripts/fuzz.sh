#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer and runs each for a
# fixed number of executions, starting from its committed seed corpus. Any finding fails the script.
#
# Usage: scripts/fuzz.sh [build-dir]        (default build-fuzz/, or $FUZZ_BUILD_DIR)
# Environment: FUZZ_RUNS executions of the API target (default 150000), FUZZ_MODEL_RUNS and FUZZ_IDX_RUNS
#              of the network file and IDX targets (default 300000 and 100000: each some 5-30 s), FUZZ_SEED libFuzzer seed (default 1, 0 = random),
#              FUZZ_MAX_LEN longest input in bytes (default 4096).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=${1:-${FUZZ_BUILD_DIR:-"$root/build-fuzz"}}
runs=${FUZZ_RUNS:-150000}
modelRuns=${FUZZ_MODEL_RUNS:-300000}
idxRuns=${FUZZ_IDX_RUNS:-100000}
seed=${FUZZ_SEED:-1}
maxLen=${FUZZ_MAX_LEN:-4096}

"$root/scripts/setup.sh" fuzz

CC=clang CXX=clang++ configure "$dir" -DNNCORE_SANITIZE=ON -DNNCORE_BUILD_FUZZ=ON \
  -DNNCORE_BUILD_TESTS=OFF -DNNCORE_BUILD_OPENCL=OFF -DNNCORE_BUILD_BENCH=OFF
cmake --build "$dir" --target api_fuzzer model_fuzzer idx_fuzzer -j "$jobs"
sanitizer_options

# Runs one target from its committed seeds for a number of executions; a finding fails the script.
fuzz() {
  local name=$1 seeds=$2 count=$3
  # The fuzzer adds to its corpus as it goes: give it a copy, never the committed seeds.
  local work="$dir/fuzz-work/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$seeds"/* "$work/corpus/"
  local log="$work/fuzz.log"
  echo "fuzz.sh: $name, $count executions, seed $seed, inputs up to $maxLen bytes; log in $log"
  local status=0
  "$dir/fuzz/$name" -runs="$count" -seed="$seed" -max_len="$maxLen" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?

  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true

  local findings
  findings=$(find "$work/artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "fuzz.sh: $name FAILED (exit status $status, $findings finding(s) in $work/artifacts)" >&2
    tail -n 60 "$log" >&2
    for f in "$work"/artifacts/*; do
      [ -e "$f" ] && echo "fuzz.sh: replay with: NNCORE_FUZZ_TRACE=1 $dir/fuzz/$name $f" >&2
    done
    exit 1
  fi
}

rm -rf "$dir/fuzz-work"
fuzz api_fuzzer "$root/fuzz/corpus" "$runs"
fuzz model_fuzzer "$root/fuzz/corpus_model" "$modelRuns"
fuzz idx_fuzzer "$root/fuzz/corpus_idx" "$idxRuns"
echo "fuzz.sh: clean"

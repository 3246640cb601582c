#!/usr/bin/env bash
# Builds the libFuzzer target with AddressSanitizer and UndefinedBehaviorSanitizer and runs it for a
# fixed number of executions, starting from the committed seed corpus. Any finding fails the script.
#
# Usage: scripts/fuzz.sh [build-dir]        (default build-fuzz/, or $FUZZ_BUILD_DIR)
# Environment: FUZZ_RUNS executions (default 150000), FUZZ_SEED libFuzzer seed (default 1, 0 = random),
#              FUZZ_MAX_LEN longest input in bytes (default 4096).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${FUZZ_BUILD_DIR:-"$root/build-fuzz"}}
runs=${FUZZ_RUNS:-150000}
seed=${FUZZ_SEED:-1}
maxLen=${FUZZ_MAX_LEN:-4096}

"$root/scripts/setup.sh" fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
  -DNNCORE_SANITIZE=ON -DNNCORE_BUILD_FUZZ=ON \
  -DNNCORE_BUILD_TESTS=OFF -DNNCORE_BUILD_OPENCL=OFF -DNNCORE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target api_fuzzer -j "$(nproc)"

# The fuzzer adds to its corpus as it goes: give it a copy, never the committed seeds.
work="$dir/fuzz-work"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/* "$work/corpus/"

# Every sanitizer report is fatal and ends in abort, which libFuzzer turns into a saved crash input.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

log="$work/fuzz.log"
echo "fuzz.sh: $runs executions, seed $seed, inputs up to $maxLen bytes; log in $log"
status=0
"$dir/fuzz/api_fuzzer" -runs="$runs" -seed="$seed" -max_len="$maxLen" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?

grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true

findings=$(find "$work/artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  echo "fuzz.sh: FAILED (exit status $status, $findings finding(s) in $work/artifacts)" >&2
  tail -n 60 "$log" >&2
  for f in "$work"/artifacts/*; do
    [ -e "$f" ] && echo "fuzz.sh: replay with: NNCORE_FUZZ_TRACE=1 $dir/fuzz/api_fuzzer $f" >&2
  done
  exit 1
fi
echo "fuzz.sh: clean"

#!/usr/bin/env bash
# One build of the flag matrix: compiles the workload straight with COMPILER and FLAGS (no CMake
# target, so none of its flags), runs it, and compares its output with the reference build's.
# With NNCORE_FLAGS_NO_FUSED=1 the binary must also hold no fused multiply-add (fused.sh's check, on
# the same build rather than a second compile).
# Usage: cell.sh COMPILER SOURCE_ROOT WORK_DIR NAME REFERENCE|- FLAGS...
# Exit 77 (skipped) when the compiler is not installed, the reference build left no output, or the
# flags ask for AVX-512 on a processor without it.
set -euo pipefail
compiler=$1 root=$2 work=$3 name=$4 reference=$5
shift 5
. "$(dirname "$0")/fused_lib.sh"
if ! command -v "$compiler" >/dev/null; then
  echo "$compiler not installed: skipped (scripts/test.sh installs GCC, clang 14 and clang 15)"
  exit 77
fi
# A build for AVX-512 runs only where the processor has it.
for flag in "$@"; do
  if [[ $flag == -mavx512* ]] && ! grep -qw avx512f /proc/cpuinfo; then
    echo "$flag: this processor has no AVX-512F: skipped"
    exit 77
  fi
done
mkdir -p "$work"
binary="$work/$name"
rm -f "$binary.txt"
if [ "$reference" != "-" ] && [ ! -f "$work/$reference.txt" ]; then
  echo "no output of the reference build $reference (its compiler is missing or it failed): skipped"
  exit 77
fi
echo "$compiler $* -I$root/src tests/flags/workload.cpp"
"$compiler" -std=gnu++17 "$@" -I"$root/src" "$root/tests/flags/workload.cpp" -o "$binary"
"$binary" >"$binary.txt"
if [ "${NNCORE_FLAGS_NO_FUSED:-0}" = 1 ]; then
  require_fused_check "$compiler" "$work/$name" "$@"
  if ! no_fused_in "$binary" tests/flags/workload.cpp; then
    rm -f "$binary"
    exit 1
  fi
fi
rm -f "$binary"
if [ "$reference" = "-" ]; then
  cat "$binary.txt"
  exit 0
fi
if ! diff -u "$work/$reference.txt" "$binary.txt"; then
  echo "$name: result bits differ from the reference build $reference in the sections marked above"
  exit 1
fi
echo "$name: same bits as $reference"

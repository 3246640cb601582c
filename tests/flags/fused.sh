#!/usr/bin/env bash
# The generated code, read: the consumer and the training program built with COMPILER and FLAGS (FMA
# instructions available, contraction allowed) must hold no fused multiply-add or multiply-subtract.
# A plain a * b + c built the same way must hold one, so that the check cannot pass by not seeing it.
# Usage: fused.sh COMPILER SOURCE_ROOT WORK_DIR NAME FLAGS...
# Exit 77 (skipped) when the compiler or objdump is not installed.
set -euo pipefail
compiler=$1 root=$2 work=$3 name=$4
shift 4
for tool in "$compiler" objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not installed: skipped (scripts/test.sh installs GCC, clang 14 and clang 15)"
    exit 77
  fi
done
mkdir -p "$work"
fused=$'\tvf(n)?m(add|sub)'

# Functions of a binary that hold fused instructions, with their count.
fused_functions() {
  objdump -d --no-show-raw-insn -C "$1" |
    awk -v pattern="$fused" '/^[0-9a-f]+ <.*>:$/ { name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name) }
                             $0 ~ pattern { count[name]++ }
                             END { for (f in count) print count[f] "\t" f }'
}

control="$work/$name-control.o"
echo 'float control(float a, float b, float c) { return a * b + c; }' |
  "$compiler" -x c++ "$@" -O2 -ffp-contract=fast -c - -o "$control"
if [ -z "$(fused_functions "$control")" ]; then
  echo "$compiler $*: a plain a * b + c shows no fused instruction; the check cannot see them"
  exit 1
fi
rm -f "$control"

status=0
for source in tests/flags/workload.cpp src/main.cpp; do
  binary="$work/$name-$(basename "$source" .cpp)"
  echo "$compiler $* -I$root/src $source"
  "$compiler" -std=gnu++17 "$@" -I"$root/src" "$root/$source" -o "$binary"
  found=$(fused_functions "$binary")
  rm -f "$binary"
  if [ -n "$found" ]; then
    echo "fused instructions in $source (count, function):"
    echo "$found"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$name: no fused multiply-add in the generated code"
exit $status

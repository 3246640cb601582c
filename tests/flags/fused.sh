#!/usr/bin/env bash
# The generated code, read: the training program built with COMPILER and FLAGS (FMA instructions
# available, contraction allowed) must hold no fused multiply-add or multiply-subtract. A plain
# a * b + c built the same way must hold one, so that the check cannot pass by not seeing it. (The
# consumer workload's cell with the same flags checks its own binary the same way.)
# Usage: fused.sh COMPILER SOURCE_ROOT WORK_DIR NAME FLAGS...
# Exit 77 (skipped) when the compiler or objdump is not installed.
set -euo pipefail
compiler=$1 root=$2 work=$3 name=$4
shift 4
. "$(dirname "$0")/fused_lib.sh"
if ! command -v "$compiler" >/dev/null; then
  echo "$compiler not installed: skipped (scripts/test.sh installs GCC, clang 14 and clang 15)"
  exit 77
fi
mkdir -p "$work"
require_fused_check "$compiler" "$work/$name" "$@"

binary="$work/$name-main"
echo "$compiler $* -I$root/src src/main.cpp"
"$compiler" -std=gnu++17 "$@" -I"$root/src" "$root/src/main.cpp" -o "$binary"
status=0
no_fused_in "$binary" src/main.cpp || status=1
rm -f "$binary"
[ $status -eq 0 ] && echo "$name: no fused multiply-add in the training program"
exit $status

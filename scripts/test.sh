#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite.
# With --all (what CI runs) the robustness checks run too, before the suite's own summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all=0
[ "${1:-}" = "--all" ] && all=1

# The flag matrix builds its consumer with GCC, clang 14 and clang 15.
"$root/scripts/setup.sh" clang clang-15
"$root/scripts/build.sh" "$root/build"
if [ $all -eq 1 ]; then
  "$root/scripts/robustness.sh"
fi
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$(nproc)"

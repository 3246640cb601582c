#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite.
# With --all (what CI runs) the robustness checks run too, before the suite's own summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all=0
[ "${1:-}" = "--all" ] && all=1

# One set-up for everything this run needs.
if [ $all -eq 1 ]; then
  "$root/scripts/setup.sh" test robustness
else
  "$root/scripts/setup.sh" test
fi
"$root/scripts/build.sh" "$root/build"
if [ $all -eq 1 ]; then
  "$root/scripts/robustness.sh"
fi
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$(nproc)"

#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite.
# With --all (what CI runs) the robustness checks follow the suite; the run fails if either fails.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
all=0
[ "${1:-}" = "--all" ] && all=1

# One set-up for everything this run needs.
if [ $all -eq 1 ]; then
  "$root/scripts/setup.sh" test robustness
else
  "$root/scripts/setup.sh" test
fi
"$root/scripts/build.sh" "$root/build"
if [ $all -eq 0 ]; then
  exec ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$jobs"
fi

suite=0 robustness=0
step "Test suite"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j "$jobs" || suite=$?
"$root/scripts/robustness.sh" || robustness=$?
step "Summary"
[ $suite -eq 0 ] && echo "test suite: passed" || echo "test suite: FAILED (ctest status $suite, see its output above)"
[ $robustness -eq 0 ] && echo "robustness checks: passed" || echo "robustness checks: FAILED (status $robustness)"
[ $suite -eq 0 ] && [ $robustness -eq 0 ]

#!/usr/bin/env bash
# Robustness checks: the suite under ASan+UBSan, the suite built with clang, the fuzz target, memcheck
# of the programs, clang-tidy and cppcheck. Any finding fails the script.
# Expects the normal build in build/ (scripts/test.sh makes it first).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"

"$root/scripts/setup.sh" robustness

# The fuzzers run one thread each from the start, beside the sanitizer build and suite, memcheck and
# the linters (on two cores they would otherwise run on alone at the end); their report follows those.
fuzzlog=$(mktemp)
"$root/scripts/fuzz.sh" >"$fuzzlog" 2>&1 &
fuzzer=$!
trap '{ pkill -P "$fuzzer"; kill "$fuzzer"; } 2>/dev/null || true; rm -f "$fuzzlog"' EXIT

# One build serves two checks: the sanitizers, and the whole suite built with clang (GCC builds build/).
step "clang with AddressSanitizer + UndefinedBehaviorSanitizer: whole suite and the training run (the flag matrix runs in build/)"
# Line tables are all a report's stack needs, and compile faster than full debug information; -O1
# (what the sanitizers' documentation suggests) compiles 7% faster than -O2 and runs the suite as
# fast. A unity build optimises the shared headers once per batch of test files rather than once per
# file: 40% less compile time, most of this step on two cores. Any clang warning fails the build.
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-asan" -DNNCORE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS=-Werror
sanitizer_options
ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j "$jobs" -LE "flags|mpi"
# Open MPI's own allocations are never freed (ompi_op_base_op_select and the like): the mpi tests run
# with every check but the leak check.
ASAN_OPTIONS=${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0} \
  ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j "$jobs" -L mpi
"$root/build-asan/nn" >/dev/null

memcheck_status=0 lint_status=0 fuzz_status=0
step "valgrind memcheck: the training run and the OpenCL example"
memcheck=(valgrind -q --error-exitcode=1 --suppressions="$root/scripts/valgrind.supp" --leak-check=full
          --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect)
{ "${memcheck[@]}" "$root/build/nn" >/dev/null &&
  "${memcheck[@]}" "$root/build/examples/device_info" >/dev/null &&
  echo "memcheck: no errors, nothing definitely or indirectly lost"; } || memcheck_status=$?

step "clang-tidy and cppcheck"
"$root/scripts/lint.sh" || lint_status=$?

step "Fuzzing"
wait "$fuzzer" || fuzz_status=$?
cat "$fuzzlog"
[ $memcheck_status -eq 0 ] && [ $lint_status -eq 0 ] && [ $fuzz_status -eq 0 ]

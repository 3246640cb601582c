#!/usr/bin/env bash
# Robustness checks: the suite under ASan+UBSan, the suite built with clang, the fuzz target, memcheck
# of the programs, clang-tidy and cppcheck. Any finding fails the script.
# Expects the normal build in build/ (scripts/test.sh makes it first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/setup.sh" robustness

step() { printf '\n==== %s\n' "$*"; }

# One build serves two checks: the sanitizers, and the whole suite built with clang (GCC builds build/).
step "clang with AddressSanitizer + UndefinedBehaviorSanitizer: whole suite and the training run (the flag matrix runs in build/)"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-asan" -DNNCORE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j "$jobs" -LE flags
"$root/build-asan/nn" >/dev/null

step "Fuzzing"
"$root/scripts/fuzz.sh"

step "valgrind memcheck: the training run and the OpenCL example"
memcheck=(valgrind -q --error-exitcode=1 --suppressions="$root/scripts/valgrind.supp" --leak-check=full
          --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect)
"${memcheck[@]}" "$root/build/nn" >/dev/null
"${memcheck[@]}" "$root/build/examples/device_info" >/dev/null
echo "memcheck: no errors, nothing definitely or indirectly lost"

step "clang-tidy and cppcheck"
"$root/scripts/lint.sh"

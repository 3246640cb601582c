#!/usr/bin/env bash
# clang-tidy and cppcheck over the project's sources; any finding fails.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"
db="$root/build-lint"

# A configure with every optional part on, for a complete compile database.
configure "$db" -DNNCORE_BUILD_BENCH=ON

# cppcheck runs beside clang-tidy: alone it keeps two cores only half busy.
# accessMoved: the tests use moved-from objects on purpose; clang-tidy's use-after-move check,
# with its explicit exemptions, covers the same ground.
cppcheck_log="$db/cppcheck.log"
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --inline-suppr \
  --library=googletest --library=posix \
  --enable=warning,performance,portability --suppress=missingIncludeSystem \
  --suppress=accessMoved \
  -I src -I tests -I apps/fashion -j "$jobs" src apps tests bench examples >"$cppcheck_log" 2>&1 &
cppcheck_pid=$!
trap 'kill "$cppcheck_pid" 2>/dev/null || true' EXIT

mapfile -t sources < <(git ls-files 'src/*.cpp' 'apps/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'examples/*.cpp')
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
"$tidy" -quiet -p "$db" -j "$jobs" "${sources[@]}" > "$db/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$db/clang-tidy.log" | grep -E 'warning:|error:' | sort -u
  echo "clang-tidy: findings above"
  exit 1
}
echo "clang-tidy: clean (${#sources[@]} files)"

cppcheck_status=0
wait "$cppcheck_pid" || cppcheck_status=$?
trap - EXIT
cat "$cppcheck_log"
if [ $cppcheck_status -ne 0 ]; then
  echo "cppcheck: findings above"
  exit 1
fi
echo "cppcheck: clean"

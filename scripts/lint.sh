#!/usr/bin/env bash
# clang-tidy and cppcheck over the project's sources; any finding fails.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"
db="$root/build-lint"

# A configure with every optional part on, for a complete compile database.
configure "$db" -DNNCORE_BUILD_BENCH=ON

mapfile -t sources < <(git ls-files 'src/*.cpp' 'apps/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'examples/*.cpp')
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
"$tidy" -quiet -p "$db" -j "$jobs" "${sources[@]}" > "$db/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$db/clang-tidy.log" | grep -E 'warning:|error:' | sort -u
  echo "clang-tidy: findings above"
  exit 1
}
echo "clang-tidy: clean (${#sources[@]} files)"

# accessMoved: the tests use moved-from objects on purpose; clang-tidy's use-after-move check,
# with its explicit exemptions, covers the same ground.
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --inline-suppr \
  --library=googletest --library=posix \
  --enable=warning,performance,portability --suppress=missingIncludeSystem \
  --suppress=accessMoved \
  -I src -I tests -I apps/fashion -j "$jobs" src apps tests bench examples
echo "cppcheck: clean"

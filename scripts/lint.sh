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

# clang-tidy reads the translation units of a compile database, and run-clang-tidy silently skips a
# named file that has none. So: every unit the build compiles (test files inside CMake's unity
# batches, which include them by design), plus the sources that the tests compile by hand (the flag
# matrix's workload, the package consumers) and the fuzzers; any tracked source in none of them fails.
printf '%s\n' '# Written by scripts/lint.sh: the unity batches include their test files by design.' \
  'InheritParentConfig: true' "Checks: '-bugprone-suspicious-include'" >"$db/.clang-tidy"
mapfile -t sources < <(git ls-files '*.cpp')
units=$("$python" - "$root" "$db" "${sources[@]}" <<'PY'
import json, os, re, shlex, sys
root, db, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
# A source that two targets compile (the OpenCL class, again against the tests' stand-in runtime)
# is read once, as the library builds it.
entries, seen = [], set()
for e in json.load(open(os.path.join(db, "compile_commands.json"))):
    if e["file"] not in seen:
        seen.add(e["file"])
        entries.append(e)
flags = ["-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-ffp-contract=off", "-I" + os.path.join(root, "src")]
extra = {
    "tests/flags/workload.cpp": [],
    "tests/package/consumer.cpp": ["-I" + os.path.join(db, "include")],
    "tests/package/consumer_opencl.cpp": ["-I" + os.path.join(db, "include"), '-DNNCORE_KERNEL_DIR="kernels"'],
    "fuzz/api_fuzzer.cpp": ["-I" + os.path.join(root, "tests")],
    "fuzz/model_fuzzer.cpp": [],
    "fuzz/idx_fuzzer.cpp": [],
}
for name, more in extra.items():
    path = os.path.join(root, name)
    entries.append({"directory": root, "file": path,
                    "command": " ".join(shlex.quote(a) for a in ["c++"] + flags + more + ["-c", path])})
covered = set()
for e in entries:
    covered.add(os.path.realpath(e["file"]))
    if "/Unity/" in e["file"]:
        for line in open(e["file"]):
            m = re.match(r'#include "(.*)"', line)
            if m:
                covered.add(os.path.realpath(m.group(1)))
missing = [s for s in sources if os.path.realpath(os.path.join(root, s)) not in covered]
if missing:
    sys.exit("lint: in no translation unit that clang-tidy reads: " + " ".join(missing))
os.makedirs(os.path.join(db, "all"), exist_ok=True)
json.dump(entries, open(os.path.join(db, "all", "compile_commands.json"), "w"), indent=1)
print(len(entries))
PY
)
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
"$tidy" -quiet -p "$db/all" -j "$jobs" > "$db/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$db/clang-tidy.log" | grep -E 'warning:|error:' | sort -u
  echo "clang-tidy: findings above"
  exit 1
}
echo "clang-tidy: clean (${#sources[@]} source files in $units translation units)"

cppcheck_status=0
wait "$cppcheck_pid" || cppcheck_status=$?
trap - EXIT
cat "$cppcheck_log"
if [ $cppcheck_status -ne 0 ]; then
  echo "cppcheck: findings above"
  exit 1
fi
echo "cppcheck: clean"

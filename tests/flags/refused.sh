#!/usr/bin/env bash
# A consumer compiled with a flag that changes values by design must fail with the library's message.
# Usage: refused.sh COMPILER SOURCE_ROOT EXPECTED_TEXT FLAGS...
# Exit 77 (skipped) when the compiler is not installed.
set -euo pipefail
compiler=$1 root=$2 expected=$3
shift 3
if ! command -v "$compiler" >/dev/null; then
  echo "$compiler not installed: skipped (scripts/test.sh installs GCC, clang 14 and clang 15)"
  exit 77
fi
# -Wfatal-errors: the refusal must be the first error, and nothing is parsed after it.
if output=$("$compiler" -std=gnu++17 "$@" -fsyntax-only -Wfatal-errors -I"$root/src" "$root/tests/flags/workload.cpp" 2>&1); then
  echo "$compiler $*: compiled, but the headers must refuse these flags"
  exit 1
fi
if ! grep -qF -- "$expected" <<<"$output"; then
  echo "$compiler $*: failed without the expected message '$expected':"
  echo "$output" | head -n 20
  exit 1
fi
echo "$compiler $*: refused: $(grep -m1 -F -- "$expected" <<<"$output")"

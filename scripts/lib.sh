# What the scripts share: the project root, one configure step, one Python, the sanitizer settings.
# Sourced by the scripts: . "$(dirname "$0")/lib.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# nproc would follow OMP_NUM_THREADS, which the benchmarks set for their peers.
jobs=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)

# Debian's interpreter, which sees Debian's packages (matplotlib, torch) even where another python3
# comes first in PATH. PYTHON names another.
python=${PYTHON:-/usr/bin/python3}

# configure DIR [cmake options ...]: a Release build unless the options say otherwise.
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# Every sanitizer report is fatal and ends in abort, which libFuzzer turns into a saved input.
sanitizer_options() {
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
}

step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

# The most capable core OpenBLAS offers for this processor, for the benchmarks only (tests and CI keep
# OPENBLAS_CORETYPE as the environment sets it): SkylakeX, its AVX-512 kernels, where AVX-512F, BW,
# DQ and VL are all present; else Haswell, its AVX2 kernels, where AVX2 and FMA are; else OpenBLAS's
# own choice. OPENBLAS_BENCH_CORETYPE names another.
best_openblas_core() {
  if [ -n "${OPENBLAS_BENCH_CORETYPE:-}" ]; then
    echo "$OPENBLAS_BENCH_CORETYPE"
    return
  fi
  local flags
  flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true)
  has() { [[ " $flags " == *" $1 "* ]]; }
  if has avx512f && has avx512bw && has avx512dq && has avx512vl; then
    echo SkylakeX
  elif has avx2 && has fma; then
    echo Haswell
  fi
}

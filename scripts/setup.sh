#!/usr/bin/env bash
# Installs the Debian packages the named commands need when they are missing, with one apt-get update.
# Usage: scripts/setup.sh [build|run|test|fuzz|robustness|bench|plot ...] [extra package ...]
# Run as another user, it prints the line to run instead.
set -euo pipefail

# The default build: the training run, fashion (CLI11, zlib), the tests (GoogleTest) and the OpenCL
# runtime (headers and loader).
build=(cmake make g++ libgtest-dev opencl-clhpp-headers opencl-c-headers ocl-icd-opencl-dev libcli11-dev zlib1g-dev)
# Open MPI: fashion's training across processes and machines, and its tests under mpirun.
mpi=(libopenmpi-dev openmpi-bin)

packages=()
for want in "$@"; do
  case "$want" in
    build | run) packages+=("${build[@]}") ;;
    # An OpenCL platform for the OpenCL tests; the flag matrix builds with GCC, clang 14 and clang 15.
    test) packages+=("${build[@]}" "${mpi[@]}" pocl-opencl-icd clang clang-15) ;;
    # The fuzz build leaves out the tests and the OpenCL parts, not fashion.
    fuzz) packages+=(cmake make clang libclang-rt-14-dev libcli11-dev zlib1g-dev) ;;
    # The sanitizer suite and memcheck run the OpenCL parts too; lint configures the benchmarks.
    robustness)
      packages+=("${build[@]}" pocl-opencl-icd clang libclang-rt-14-dev valgrind clang-tidy cppcheck git
                 libbenchmark-dev libopenblas-dev pkg-config) ;;
    bench) packages+=("${build[@]}" libbenchmark-dev libopenblas-dev pkg-config) ;;
    # The report and training plots.
    plot) packages+=(python3 python3-matplotlib) ;;
    *) packages+=("$want") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Each package once, in the order first named.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages a command needs when they are missing, with one apt-get update.
# Usage: scripts/setup.sh [run|test|fuzz|robustness|bench ...] [extra package ...]
# Every command needs what the default build needs (it has the tests and the OpenCL runtime); each
# command name adds what that command needs beyond it. Run as another user, it prints the line to run.
set -euo pipefail

packages=(cmake g++ make libgtest-dev opencl-clhpp-headers opencl-c-headers ocl-icd-opencl-dev libcli11-dev zlib1g-dev)
for want in "$@"; do
  case "$want" in
    run) ;;
    # An OpenCL platform for the OpenCL tests; the flag matrix builds with GCC, clang 14 and clang 15.
    test) packages+=(pocl-opencl-icd clang clang-15) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # The sanitizer suite and memcheck run the OpenCL parts too; lint configures the benchmark.
    robustness)
      packages+=(pocl-opencl-icd clang clang-15 libclang-rt-14-dev valgrind clang-tidy cppcheck git
                 libbenchmark-dev libopenblas-dev pkg-config) ;;
    bench) packages+=(libbenchmark-dev libopenblas-dev pkg-config python3) ;;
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

#!/usr/bin/env bash
# Configures and builds into a build directory (default: build/).
# Usage: scripts/build.sh [build-dir [cmake options ...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"

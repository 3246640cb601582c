#!/usr/bin/env bash
# Configures and builds into a build directory (default: build/).
# Usage: scripts/build.sh [build-dir [cmake options ...]]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=${1:-"$root/build"}
shift || true
configure "$dir" "$@"
cmake --build "$dir" -j "$jobs"

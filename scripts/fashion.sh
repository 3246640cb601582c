#!/usr/bin/env bash
# Installs what the Fashion-MNIST trainer needs (the build's packages and Debian's data set), builds it
# and runs it with the given flags. Usage: scripts/fashion.sh [fashion flags ...]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
"$root/scripts/setup.sh" build dataset-fashion-mnist
configure "$root/build"
cmake --build "$root/build" -j "$jobs" --target fashion >/dev/null
exec "$root/build/fashion" "$@"

#!/usr/bin/env bash
# Installs what the Fashion-MNIST trainer needs (the build's packages and Debian's data set), builds it
# and runs it with the given flags. Usage: scripts/fashion.sh [fashion flags ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" dataset-fashion-mnist
"$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/fashion" "$@"

#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the training run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" run
"$root/scripts/build.sh" "$root/build" >/dev/null
cd "$root"
exec "$root/build/nn"

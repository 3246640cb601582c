#!/usr/bin/env bash
# Sets up what is missing, builds the training run, and runs it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
"$root/scripts/setup.sh" run
configure "$root/build"
cmake --build "$root/build" -j "$jobs" --target nn >/dev/null
cd "$root"
exec "$root/build/nn"

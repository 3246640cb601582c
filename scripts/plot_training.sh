#!/usr/bin/env bash
# Draws a training log of fashion --log as a PNG: loss and both accuracies per epoch
# (scripts/plot_training.py). Usage: scripts/plot_training.sh FILE.csv OUT.png
set -euo pipefail
. "$(dirname "$0")/lib.sh"
csv=${1:?usage: plot_training.sh FILE.csv OUT.png}
png=${2:?usage: plot_training.sh FILE.csv OUT.png}
"$root/scripts/setup.sh" plot
"$python" "$root/scripts/plot_training.py" "$csv" "$png"
echo "$png"

#!/usr/bin/env bash
# Draws a training log of fashion --log (one CSV row per epoch) as a PNG: the mean loss, and the training
# and test accuracy, per epoch. Needs matplotlib (Debian: python3-matplotlib).
# Usage: scripts/plot_training.sh FILE.csv OUT.png
set -euo pipefail
csv=${1:?usage: plot_training.sh FILE.csv OUT.png}
png=${2:?usage: plot_training.sh FILE.csv OUT.png}
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" python3-matplotlib
python=${PYTHON:-/usr/bin/python3}
"$python" - "$csv" "$png" <<'PY'
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.ticker import MaxNLocator

with open(sys.argv[1], newline="") as f:
    rows = list(csv.DictReader(f))
if not rows:
    sys.exit(f"{sys.argv[1]}: no epochs to plot")
epoch = [int(r["epoch"]) for r in rows]
fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
left.plot(epoch, [float(r["loss"]) for r in rows], marker="o", color="tab:red")
left.set(title="mean training loss (MSE)", xlabel="epoch", ylabel="loss")
right.plot(epoch, [float(r["train_accuracy"]) for r in rows], marker="o", label="train")
right.plot(epoch, [float(r["test_accuracy"]) for r in rows], marker="o", label="test")
right.set(title="accuracy", xlabel="epoch", ylabel="%")
right.legend()
for axis in (left, right):
    axis.grid(True, alpha=0.3)
    axis.xaxis.set_major_locator(MaxNLocator(integer=True))
fig.suptitle("fashion: Fashion-MNIST training")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
PY
echo "$png"

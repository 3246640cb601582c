"""A training log of fashion --log (one CSV row per epoch) as a PNG: the mean loss, and the training
and test accuracy, per epoch.

Usage: plot_training.py FILE.csv OUT.png
"""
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

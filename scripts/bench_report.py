"""The product benchmark's JSON output as the ratio table (Markdown, printed and written to TABLE) and
the plot: GFLOP/s per size on one thread for both forms of B, and GFLOP/s per thread count.

Usage: bench_report.py results.json plot.png table.md
"""
import collections, json, statistics, sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

data = json.load(open(sys.argv[1]))

# Case names are group/contender/MxNxK/form/threads:T; the median of the repetitions (their mean when
# a run has none) of the FLOP rate, and of the paired cases' per-pair ratio.
rates, pairs = {}, {}
samples = collections.defaultdict(list)
for b in data["benchmarks"]:
    if b.get("error_occurred"):
        continue
    parts = b.get("run_name", b["name"]).split("/")
    if len(parts) < 5 or not parts[4].startswith("threads:"):
        continue
    group, contender, shape, form = parts[:4]
    key = (group, contender, shape, form, int(parts[4].split(":")[1]))
    if b["run_type"] == "aggregate":
        if b.get("aggregate_name") != "median":
            continue
        if group == "paired" and "vs_openblas" in b:
            pairs[key] = b["vs_openblas"]
        elif "FLOP" in b:
            rates[key] = b["FLOP"] * 1e-9
    else:
        samples[key].append(b.get("vs_openblas" if group == "paired" else "FLOP", 0.0))
for key, values in samples.items():
    target = pairs if key[0] == "paired" else rates
    if key not in target and values:
        target[key] = statistics.mean(values) * (1.0 if key[0] == "paired" else 1e-9)


def volume(shape):
    m, n, k = (int(x) for x in shape.split("x"))
    return (not (m == n == k), m * n * k)


lines = ["| group | shape | form | threads | dot GFLOP/s | OpenBLAS GFLOP/s | dot/OpenBLAS (medians) | paired ratio | "
         "product alone, paired | dot/plain |",
         "|---|---|---|---|---|---|---|---|---|---|"]
cases = sorted({k[0:1] + k[2:] for k in rates if k[1] == "dot"}, key=lambda k: (k[0], k[3], k[2], volume(k[1])))
for group, shape, form, threads in cases:
    mine = rates.get((group, "dot", shape, form, threads))
    blas = rates.get((group, "openblas", shape, form, threads))
    plain = rates.get((group, "plain", shape, form, threads))
    # The paired cases time dot itself, or its product into a kept buffer: they belong with the gemm
    # rows only.
    paired = pairs.get(("paired", "dot:openblas", shape, form, threads)) if group == "gemm" else None
    alone = pairs.get(("paired", "product:openblas", shape, form, threads)) if group == "gemm" else None
    cell = lambda v, f="{:.2f}": f.format(v) if v is not None else ""
    lines.append(f"| {group} | {shape} | {form} | {threads} | {cell(mine, '{:.3g}')} | {cell(blas, '{:.3g}')} | "
                 f"{cell(mine / blas if mine and blas else None)} | {cell(paired)} | {cell(alone)} | "
                 f"{cell(mine / plain if mine and plain else None, '{:.1f}')} |")
text = "\n".join(lines) + "\n"
print(text, end="")
open(sys.argv[3], "w").write(text)

figure, axes = plt.subplots(1, 3, figsize=(18, 5.5))
figure.suptitle("Matrix product (float), GFLOP/s = 2MNK / time, medians of one run")
styles = {"dot": ("project dot", "tab:blue"), "openblas": ("OpenBLAS sgemm", "tab:orange"),
          "plain": ("plain loop", "tab:gray")}
for axis, form, title in ((axes[0], "T", "one thread, B transposed (the forward pass)"),
                          (axes[1], "N", "one thread, B as stored (the weight gradient)")):
    shapes = sorted({k[2] for k in rates if k[0] == "gemm" and k[3] == form and k[4] == 1}, key=volume)
    for contender, (label, colour) in styles.items():
        values = [rates.get(("gemm", contender, s, form, 1), float("nan")) for s in shapes]
        axis.plot(range(len(shapes)), values, "o-", label=label, color=colour)
    axis.set_xticks(range(len(shapes)), [s.split("x")[0] if len(set(s.split("x"))) == 1 else s for s in shapes])
    axis.set_yscale("log")
    axis.set_xlabel("size (M = N = K, or M x N x K)")
    axis.set_ylabel("GFLOP/s")
    axis.set_title(title)
    axis.grid(True, which="both", alpha=0.3)
    if axis.get_legend_handles_labels()[0]:
        axis.legend()

axis = axes[2]
for shape, marker in (("1024x1024x1024", "o"), ("2048x2048x2048", "s"), ("4096x4096x4096", "^")):
    for contender, (label, colour) in styles.items():
        points = sorted((k[4], v) for k, v in rates.items() if k[:4] == ("gemm", contender, shape, "T"))
        if len(points) > 1:
            axis.plot([p[0] for p in points], [p[1] for p in points], marker + "-", color=colour,
                      label=f"{label} {shape.split('x')[0]}")
axis.set_xlabel("threads")
axis.set_ylabel("GFLOP/s")
axis.set_title("speed-up with threads, B transposed")
axis.grid(True, alpha=0.3)
if axis.get_legend_handles_labels()[0]:
    axis.legend(fontsize=8)
figure.tight_layout()
figure.savefig(sys.argv[2], dpi=100)
print(sys.argv[2])

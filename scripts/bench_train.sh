#!/usr/bin/env bash
# One training epoch of fashion against PyTorch on the same network and data: 784-128 RELU-10 SIGMOID,
# mean squared error, plain SGD, rate 1.0, batch 32, one thread each, the data in memory before the
# clock starts. Runs both in turn, RUNS times each (default 5), and prints both medians and the ratio.
# A second case, the classifier's: 784-256-128 RELU-10 linear, softmax cross-entropy, Adam, rate 0.001,
# batch 32. A third, the convolutional one: conv 5x5x16 (padding 2) RELU, max pool 2x2, conv 5x5x32
# RELU, max pool 2x2, 128 RELU, 10 linear, cross-entropy, Adam 0.001, batch 32.
# Usage: scripts/bench_train.sh [data-dir]        Environment: RUNS, THREADS (default 1), PYTHON,
#   CASES (mse, cross-entropy, conv, comma separated; all three by default), TORCH_OPENBLAS_CORE.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
data=${1:-/usr/share/datasets/fashion-mnist}
runs=${RUNS:-5}
threads=${THREADS:-1}
cases=${CASES:-mse,cross-entropy,conv}
# PyTorch's OpenMP and OpenBLAS pools size themselves from these when they load.
export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads
# PyTorch's OpenBLAS on its best core here (TORCH_OPENBLAS_CORE names another, "unset" leaves the
# choice to OpenBLAS), printed with the results.
torch_core=${TORCH_OPENBLAS_CORE:-$(best_openblas_core)}
if [ "$torch_core" = unset ]; then torch_core=""; fi
echo "pytorch's OPENBLAS_CORETYPE: ${torch_core:-(unset: OpenBLAS chooses)}"
"$root/scripts/setup.sh" build python3-torch python3-numpy dataset-fashion-mnist
"$root/scripts/build.sh" "$root/build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The command with PyTorch's OpenBLAS core set (or unset).
torch_env() {
  if [ -n "$torch_core" ]; then
    OPENBLAS_CORETYPE=$torch_core "$@"
  else
    env -u OPENBLAS_CORETYPE "$@"
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench_case NAME FASHION-FLAGS -- TORCH-FLAGS: the medians of both and their ratio.
bench_case() {
  local name=$1
  shift
  local mine=() torch=()
  while [ "$1" != "--" ]; do
    mine+=("$1")
    shift
  done
  shift
  torch=("$@")
  local ours=() theirs=()
  for ((run = 1; run <= runs; run++)); do
    # The epoch's seconds count the training only, not reading the data or the test evaluation.
    "$root/build/fashion" --data "$data" --epochs 1 "${mine[@]}" --batch 32 --threads "$threads" \
      --seed "$run" --log "$work/log.csv" >/dev/null
    ours+=("$(tail -n 1 "$work/log.csv" | cut -d, -f5)")
    theirs+=("$(torch_env "$python" "$root/bench/train_torch.py" --data "$data" "${torch[@]}" --batch 32 \
      --threads "$threads" --seed "$run")")
    echo "$name run $run: fashion ${ours[-1]} s  pytorch ${theirs[-1]} s" >&2
  done
  local a b
  a=$(median "${ours[@]}")
  b=$(median "${theirs[@]}")
  printf '%s: fashion epoch: median %.3f s of %d runs\n' "$name" "$a" "$runs"
  printf '%s: pytorch epoch: median %.3f s of %d runs\n' "$name" "$b" "$runs"
  awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN { printf "%s: ratio fashion / pytorch: %.2f\n", n, a / b }'
}

wanted() { [[ ",$cases," == *",$1,"* ]]; }
if wanted mse; then
  bench_case "mse sgd 784-128-10" --hidden 128 --rate 1 -- --hidden 128 --rate 1
fi
if wanted cross-entropy; then
  bench_case "cross-entropy adam 784-256-128-10" --hidden 256,128 --rate 0.001 --loss cross-entropy \
    --optimizer adam -- --hidden 256,128 --rate 0.001 --loss cross-entropy --optimizer adam
fi
if wanted conv; then
  bench_case "cross-entropy adam conv16-conv32-128-10" --conv 16,32 --hidden 128 --rate 0.001 --loss cross-entropy \
    --optimizer adam -- --conv 16,32 --hidden 128 --rate 0.001 --loss cross-entropy --optimizer adam
fi

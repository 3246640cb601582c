"""One training epoch of the fashion benchmark's network in PyTorch, for comparison.

784-128 RELU-10 SIGMOID, mean squared error (mean reduction) against one-hot targets, plain SGD,
shuffled mini-batches; the data set is read and converted before the clock starts. With
--loss cross-entropy the last layer is linear and the loss the softmax cross-entropy (mean over the
batch); --optimizer momentum or adam takes torch.optim's SGD with momentum or Adam (its defaults).
--conv 16,32 puts in front of the hidden layers, per entry, a 5 x 5 convolution of that many filters
(padding 2), RELU and a 2 x 2 max pooling, as fashion --conv does.
Prints the seconds of the epoch on one line (and the test accuracy with --accuracy).
"""
import argparse
import gzip
import os
import time



def read_idx(path):
    import numpy as np

    opener = gzip.open if open(path, "rb").read(2) == b"\x1f\x8b" else open
    with opener(path, "rb") as f:
        data = f.read()
    dims = data[3]
    shape = [int.from_bytes(data[4 + 4 * i:8 + 4 * i], "big") for i in range(dims)]
    return np.frombuffer(data, dtype=np.uint8, offset=4 + 4 * dims).reshape(shape)


def load(folder, prefix):
    import numpy as np
    import torch

    def find(name):
        path = os.path.join(folder, name)
        return path + ".gz" if os.path.exists(path + ".gz") else path

    images = read_idx(find(f"{prefix}-images-idx3-ubyte")).reshape(-1, 784).astype(np.float32) / 255.0
    labels = read_idx(find(f"{prefix}-labels-idx1-ubyte")).astype(np.int64)
    return torch.from_numpy(images), torch.from_numpy(labels)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="/usr/share/datasets/fashion-mnist")
    parser.add_argument("--hidden", default="128", help="hidden widths, comma separated")
    parser.add_argument("--conv", default="", help="convolution filter counts, comma separated")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--rate", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loss", choices=["mse", "cross-entropy"], default="mse")
    parser.add_argument("--optimizer", choices=["sgd", "momentum", "adam"], default="sgd")
    parser.add_argument("--momentum", type=float, default=0.9)
    parser.add_argument("--accuracy", action="store_true")
    parser.add_argument("--init", choices=["default", "he"], default="default",
                        help="he: He uniform weights and zero biases, as fashion draws them")
    args = parser.parse_args()

    # The BLAS and OpenMP pools read these when numpy or torch first loads them; set_num_threads alone
    # leaves an OpenBLAS pool of one thread per core spinning.
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(args.threads)
    import torch

    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    torch.manual_seed(args.seed)
    x, y = load(args.data, "train")
    cross_entropy = args.loss == "cross-entropy"
    targets = y if cross_entropy else torch.nn.functional.one_hot(y, 10).float()
    layers, width = [], 784
    if args.conv:
        x = x.reshape(-1, 1, 28, 28)
        channels, side = 1, 28
        for filters in (int(f) for f in args.conv.split(",")):
            layers += [torch.nn.Conv2d(channels, filters, 5, padding=2), torch.nn.ReLU(), torch.nn.MaxPool2d(2)]
            channels, side = filters, side // 2
        layers.append(torch.nn.Flatten())
        width = channels * side * side
    for hidden in (int(w) for w in args.hidden.split(",")):
        layers += [torch.nn.Linear(width, hidden), torch.nn.ReLU()]
        width = hidden
    layers.append(torch.nn.Linear(width, 10))
    if not cross_entropy:
        layers.append(torch.nn.Sigmoid())
    model = torch.nn.Sequential(*layers)
    if args.init == "he":
        for layer in model:
            if isinstance(layer, (torch.nn.Linear, torch.nn.Conv2d)):
                torch.nn.init.kaiming_uniform_(layer.weight, nonlinearity="relu")
                torch.nn.init.zeros_(layer.bias)
    if args.optimizer == "adam":
        optimiser = torch.optim.Adam(model.parameters(), lr=args.rate)
    else:
        momentum = args.momentum if args.optimizer == "momentum" else 0.0
        optimiser = torch.optim.SGD(model.parameters(), lr=args.rate, momentum=momentum)
    loss_fn = torch.nn.CrossEntropyLoss() if cross_entropy else torch.nn.MSELoss()
    for _ in range(args.epochs):
        start = time.perf_counter()
        order = torch.randperm(x.shape[0])
        for first in range(0, x.shape[0], args.batch):
            rows = order[first:first + args.batch]
            optimiser.zero_grad()
            loss = loss_fn(model(x[rows]), targets[rows])
            loss.backward()
            optimiser.step()
        print(f"{time.perf_counter() - start:.3f}", flush=True)
    if args.accuracy:
        tx, ty = load(args.data, "t10k")
        if args.conv:
            tx = tx.reshape(-1, 1, 28, 28)
        with torch.no_grad():
            correct = (model(tx).argmax(1) == ty).sum().item()
        print(f"test accuracy: {100.0 * correct / ty.shape[0]:.2f}%")


if __name__ == "__main__":
    main()

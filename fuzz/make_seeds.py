#!/usr/bin/env python3
"""Writes the seed corpus of api_fuzzer: one small input per area of the API.

Each input is a sequence of steps in the byte layout api_fuzzer.cpp reads (class Input and the step
functions). The seeds only give the fuzzer a start in every operation; it mutates from there. Values
are given by their float bits, never by a position in the fuzzer's table of edge values, so the table
can change without the seeds.
copies_print is not written here: it is a finding, kept as found.
Usage: fuzz/make_seeds.py [output-dir]   (default: fuzz/corpus next to this script)
"""
import os
import struct
import sys

# Step numbers (the step byte modulo 10).
MATRIX, VECTOR, COPIES, MATH, DOT, LOSS, OTHER, VECTOR_MATH, PRINT, NETWORK = range(10)

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)
NAN = float("nan")
INF = float("inf")


def extent(e):
    """An extent as Input::extent reads it: small, negative down to -8, INT_MIN, or one of the large ones."""
    if e == INT_MIN:
        return [0xFF]
    if e < 0:
        return [0xF8 + (-1 - e)]
    for i in range(4):
        if e == 1 << (30 - 8 * i):
            return [0xF0 + i]
        if e == INT_MAX >> (8 * i):
            return [0xF4 + i]
    if e >= 0xF0:
        raise ValueError(e)
    return [e]


def activation(code):
    if 0 <= code <= 5:
        return [code]
    if 6 <= code <= 29:
        return [208 + code - 6]
    if -22 <= code <= -1:
        return [232 - 1 - code]
    raise ValueError(code)


def loss(code):
    if code == 0:
        return [0]
    return [193 + 2 * (code - 1)] if code > 0 else [192 + 2 * (-1 - code)]


class Bits(int):
    """A float given by its bits: signalling NaNs, NaN payloads, subnormals."""


def bits(value):
    return struct.pack("<I", value) if isinstance(value, Bits) else struct.pack("<f", value)


def scalar(value):
    return [0xC0] + list(bits(value))


def raw_values(values):
    return [0] + list(b"".join(bits(v) for v in values))


def quarter_values(quarters):
    """Values q / 4 for int8 q."""
    return [2] + [q & 0xFF for q in quarters]


def generated_values(seed, finite=False):
    """A stream from a 16-bit seed: mixed with edge values, or finite only."""
    return [4 if finite else 3, seed & 0xFF, seed >> 8]


def shape(extents):
    return [len(extents)] + [b for e in extents for b in extent(e)]


def matrix_values(slot, rows, cols, values, delta=0):
    """Tensor2(rows, cols, values), `delta` entries more or fewer than rows x cols."""
    return [MATRIX, slot, 5] + extent(rows) + extent(cols) + [delta + 2] + values


# Values where the arithmetic changes character.
EDGES = [0.0, -0.0, 1.0, -1.0, NAN, INF, -INF, Bits(0x00000001), 3.4e38, 100.0, -100.0, Bits(0x7F800001)]


def seeds():
    s = {}

    s["matrix_forms"] = (
        [MATRIX, 0, 0] + extent(2) + extent(3)                          # random 2x3
        + [MATRIX, 1, 1] + extent(3) + extent(2) + scalar(0.5)         # 3x2 of 0.5
        + [MATRIX, 2, 2] + shape([2, 3]) + scalar(1.5)                 # shape and value
        + [MATRIX, 2, 2] + shape([6]) + scalar(0.0)                    # one extent: rejected
        + [MATRIX, 3, 3] + shape([]) + scalar(0.0)                     # braced {}: rejected
        + [MATRIX, 3, 3] + shape([1, 2, 3]) + scalar(0.0)              # braced three extents: rejected
        + [MATRIX, 3, 4] + shape([4, 1]) + scalar(0.0)                 # random from a shape
        + matrix_values(0, 2, 2, raw_values([1, 2, 3, 4]))
        + matrix_values(1, 1, 2, raw_values([7, 8, 9]), delta=1)       # extra value never read
        + matrix_values(1, 2, 2, raw_values([1, 2, 3]), delta=-1)      # one short: rejected
        + [MATRIX, 2, 6, 2, 3, 1, 0] + raw_values([1, 2, 3]) + raw_values([-1, -2, -3])  # nested rows
        + [MATRIX, 2, 6, 3, 2, 0, 1, 3] + quarter_values([4, 8]) + quarter_values([1, 2, 3]) + quarter_values([5, 6])
    )

    s["large_extents"] = (
        [MATRIX, 0, 0] + extent(INT_MAX) + extent(0)                   # long sides of an empty matrix
        + [MATRIX, 1, 1] + extent(0) + extent(1 << 30) + scalar(1.0)
        + [DOT, 1, 1, 1, 1, 0, 0] + activation(0) + scalar(0.0) + [2]  # inner extent 2^30 and nothing else
        + [OTHER, 2, 3] + extent(1 << 30) + extent(1 << 30) + extent(1 << 22) + scalar(0.0)  # wraps to 0
        + [OTHER, 0] + shape([1 << 22, 1 << 22, 1 << 22, 1 << 14, 1 << 6]) + [1] + scalar(1.0) + [0]
        + [MATRIX, 2, 2] + shape([INT_MAX, INT_MAX, 5]) + scalar(0.0)  # wraps, and of the wrong rank
        + [VECTOR, 0, 1] + extent(INT_MAX >> 8) + scalar(2.0)          # fits, but far beyond any test
        + [NETWORK, 1] + extent(1 << 30) + extent(0) + activation(1) + scalar(0.0) + [0, 0, 0, 0, 1, 0, 0, 0, 0, 0]
    )

    s["negative_extents"] = (
        [MATRIX, 0, 0] + extent(-1) + extent(3)
        + [MATRIX, 0, 1] + extent(2) + extent(INT_MIN) + scalar(1.0)
        + [MATRIX, 0, 2] + shape([0, -3]) + scalar(1.0)
        + [MATRIX, 0, 4] + shape([-7]) + scalar(0.0)
        + [MATRIX, 0, 5] + extent(-2) + extent(3) + [2, 2] + raw_values([1, 2])    # two values, a negative extent
        + [VECTOR, 0, 0] + extent(-1)
        + [VECTOR, 0, 3] + shape([INT_MIN]) + scalar(1.0)
        + [OTHER, 0] + shape([2, -1, 3]) + [0, 0]
        + [OTHER, 2, 2] + extent(1) + extent(-5) + extent(2)
        + [NETWORK, 1] + extent(2) + extent(-3) + activation(1) + scalar(0.0)
        + [NETWORK, 1] + extent(-2) + extent(3) + activation(1) + scalar(0.0)
    )

    s["vectors"] = (
        [VECTOR, 0, 0] + extent(4)
        + [VECTOR, 1, 1] + extent(3) + scalar(NAN)
        + [VECTOR, 0, 2] + shape([5])
        + [VECTOR, 0, 2] + shape([2, 2])                               # rank 2: rejected
        + [VECTOR, 1, 3] + shape([3]) + scalar(-INF)
        + [VECTOR, 1, 4, 4] + raw_values([1.0, -0.0, Bits(0x00000001), Bits(0x7F800001)])
        + [VECTOR_MATH, 1, 1, 0, 0, 0] + activation(1) + scalar(0.0) + [0]
        + [VECTOR_MATH, 1, 0, 1] + raw_values([2, 3, 4, 5]) + [0] + scalar(-2.0) + [0]
        + [VECTOR_MATH, 0, 0, 0, 2] + raw_values([2, 3]) + [1] + scalar(1.0)  # other length
        + [PRINT, 0, 1]
    )

    s["elementwise"] = (
        matrix_values(0, 3, 4, raw_values(EDGES))
        + [MATH, 0, 1, 0, 0, 0] + activation(1) + scalar(0.0) + [1]    # sigmoid
        + [MATH, 0, 1, 1, 0, 0] + activation(2) + scalar(0.0) + [1]    # tanh, through the interface
        + [MATH, 0, 1, 0, 0, 0] + activation(3) + scalar(0.0) + [1]    # relu
        + [MATH, 0, 1, 0, 0, 0] + activation(4) + scalar(0.1) + [1]
        + [MATH, 0, 1, 0, 0, 0] + activation(5) + scalar(1.0) + [1]    # elu
        + [MATH, 1, 1, 0, 0, 1] + activation(1) + scalar(0.0) + [2]    # derivative of the sigmoid output
        + [MATH, 0, 1, 0, 1, 1] + activation(5) + scalar(-1.0) + [2]
        + [MATH, 0, 1, 0, 0, 0] + activation(6) + scalar(0.0)          # unknown type
        + [MATH, 0, 1, 0, 0, 1] + activation(-1) + scalar(0.0)
        + [MATH, 0, 1, 0, 2, 0, 3] + [MATH, 0, 1, 0, 2, 1, 3]          # default arguments
        + [MATH, 0, 1, 0, 3] + scalar(0.0) + [3]                       # mult by 0: inf gives NaN
        + [MATH, 0, 1, 1, 4] + scalar(0.5) + [3]
        + [MATH, 0, 0, 1, 0] + raw_values(EDGES[::-1]) + [0] + scalar(-1.0) + [2]
        + [MATH, 0, 0, 1, 3] + quarter_values(range(12)) + [0] + scalar(0.5)    # transposed: shape
        + [MATH, 0, 0, 1, 4, 2, 5] + generated_values(7) + [0] + scalar(1.0)   # other size
        + [MATRIX, 3, 1] + extent(0) + extent(4) + scalar(1.0)
        + [MATH, 3, 1, 0, 0, 0] + activation(9) + scalar(0.0) + [3]    # empty: no type check
    )

    def fresh_dot(m, k, n, transpose, a, b, bias=None, via=0, act=0, alpha=0.0, kb=None, out=None):
        """dot on fresh operands; `out` is the pool slot for a result, None where the call fails."""
        wrong = kb is not None
        head = [DOT, 0, transpose, m, k, n, 1] + ([0, kb] if wrong else [1]) + a + b
        tail = [0] if bias is None else bias
        return head + tail + [via] + ([] if via == 2 else activation(act) + scalar(alpha)) + ([] if out is None else [out])

    s["dot_small"] = (
        # 2x3 by 3x4 with a bias of 4, relu
        fresh_dot(2, 3, 4, 0, quarter_values([4, -8, 12, 0, 2, -2]), quarter_values(range(-6, 6)),
                  [1] + quarter_values([4, -4, 8, 0]), act=3, out=0)
        # 2x3 by (4x3)^T through the interface, sigmoid
        + fresh_dot(2, 3, 4, 1, raw_values([1, 2, 3, 4, 5, 6]), generated_values(99), via=1, act=1, out=1)
        # inner extent 0: the bias alone
        + fresh_dot(3, 0, 2, 0, [1], [1], [1] + raw_values([-0.0, 1.0]), out=2)
        # default arguments, then a product of pool results
        + fresh_dot(3, 3, 3, 0, generated_values(5), generated_values(6), via=2, out=3)
        + [DOT, 1, 0, 3, 3, 0, 0] + activation(4) + scalar(0.1) + [0]
    )

    s["dot_errors"] = (
        fresh_dot(2, 3, 4, 0, generated_values(1), generated_values(2), kb=4)          # inner extents differ
        + fresh_dot(2, 3, 4, 0, generated_values(1), generated_values(2), [3, 3] + generated_values(3), kb=4)
        + fresh_dot(2, 3, 4, 1, generated_values(1), generated_values(2), [3, 3] + generated_values(3))  # bias
        + fresh_dot(2, 3, 4, 0, generated_values(1), generated_values(2), act=9)       # unknown activation
        + fresh_dot(0, 3, 4, 0, generated_values(1), generated_values(2), act=9)       # no rows: no type check
    )

    def wide(m, k, n, transpose, seed, finite=True):
        return ([DOT, 0, transpose, 0, 0, 0, 0] + list(struct.pack("<HHH", m, k, n)) + [1]
                + generated_values(seed, finite) + generated_values(seed + 1, finite) + [1]
                + generated_values(seed + 2, finite) + [0] + activation(0) + scalar(0.0) + [0])

    s["dot_blocks"] = (
        wide(6, 500, 17, 0, 10)             # more than one depth block
        + wide(4, 1100, 5, 1, 15)           # three depth blocks, transposed
        + wide(170, 3, 20, 1, 20)           # crosses the row block
        + wide(13, 9, 33, 0, 30, False)     # edge tiles both ways, edge values
        + wide(1, 1, 4100, 0, 40)           # crosses the column block
        + wide(8, 40, 32, 0, 50)            # whole column tiles only
    )

    s["loss"] = (
        matrix_values(0, 1, 4, raw_values([1, 2, 3, 4]))
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(0) + [1]      # mse
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [1, 1] + loss(0) + [2]      # gradient
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(1)            # unknown loss
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 1] + loss(-1)
        + [LOSS, 0, 1, 3] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(1)            # shape before type
        + [LOSS, 0, 1, 4, 2, 2] + raw_values([NAN, INF, -0.0, 3.4e38]) + [1, 0] + loss(0)
        + [LOSS, 0, 1, 0] + raw_values([-0.0, INF, NAN, 3.4e38]) + [1, 2] + [3]
        + [MATRIX, 1, 1] + extent(3) + extent(0) + scalar(0.0)
        + [LOSS, 1, 0, 1, 1, 0] + loss(0) + [0]                                        # no columns
    )

    s["other_ranks"] = (
        [OTHER, 0] + shape([2, 3]) + [0, 0]                            # plain tensor, random
        + [OTHER, 0] + shape([2, 1, 2, 1]) + [1] + scalar(NAN) + [0]   # four extents: no type
        + [OTHER, 0] + shape([]) + [2, 1]
        + [OTHER, 1, 0] + scalar(0.0)
        + [OTHER, 1, 1] + scalar(-INF)
        + [OTHER, 1, 2] + shape([]) + scalar(0.0)
        + [OTHER, 1, 3] + shape([3]) + scalar(1.0)                     # rank 1: rejected
        + [OTHER, 2, 0] + shape([2, 2, 2]) + scalar(0.0)
        + [OTHER, 2, 1] + shape([2, 2]) + scalar(0.0)                  # rank 2: rejected
        + [OTHER, 2, 3] + extent(1) + extent(2) + extent(3) + scalar(0.5)
        + [OTHER, 2, 4] + extent(2) + extent(2) + extent(1) + [1] + quarter_values([1, 2, 3])  # one short
        + [OTHER, 2, 5, 2, 2, 1] + raw_values([2]) + raw_values([3]) + raw_values([4]) + raw_values([5]) + [1]
        + [OTHER, 2, 5, 2, 1, 2] + raw_values([2, 3]) + raw_values([4, 5]) + [0, 1, 0, 1, 1] + raw_values([6])
        + [OTHER, 3] + shape([2, 3]) + generated_values(4) + [1, 0, 0, 0] + activation(2) + scalar(0.0)
        + [OTHER, 3] + shape([2, 3]) + generated_values(4) + [0, 3] + generated_values(5) + [0] + scalar(1.0)
    )

    s["copies_moves"] = (
        [MATRIX, 0, 0] + extent(3) + extent(3)
        + [MATRIX, 1, 1] + extent(1) + extent(3) + scalar(2.0)
        + [COPIES, 1, 0, 1, 0] + [COPIES, 1, 1, 0, 0] + [COPIES, 1, 2, 2, 0]   # copies and self-assignment
        + [VECTOR, 0, 0] + extent(5)
        + [COPIES, 0, 0, 1, 0] + [COPIES, 0, 1, 0, 1]                           # vectors; a pool move
        + [COPIES, 1, 0, 3, 1] + [COPIES, 1, 1, 2, 2]                           # matrices moved from
        + [PRINT, 0, 0] + [PRINT, 1, 1]                                         # moved-from tensors used
        + [MATH, 1, 1, 0, 3] + scalar(2.0) + [2] + [DOT, 1, 0, 0, 1, 0, 0] + activation(0) + scalar(0.0) + [3]
    )

    s["base_assignment"] = (
        [MATRIX, 0, 1] + extent(2) + extent(3) + scalar(1.0)
        + [VECTOR, 0, 4, 3] + raw_values([1, 2, 3])
        + [COPIES, 2, 0, 0, 0] + shape([24, 24])                       # the shape alone, through ITensor
        + [COPIES, 2, 0, 0, 1]                                          # a vector into a matrix
        + [COPIES, 2, 0, 0, 2]                                          # a matrix into a vector
        + [PRINT, 0, 0] + [MATH, 0, 1, 0, 3] + scalar(2.0) + [1]
    )

    def learn(rows, cols_ok, target_mode, inputs, target, target_extents=(), copied_layer=0):
        return [rows, 1 if cols_ok else 0] + ([] if cols_ok else [3]) + [target_mode] + list(target_extents) \
            + inputs + target + [copied_layer]

    # The training run: two inputs, two layers of three sigmoid units, the four two-bit samples.
    s["network"] = (
        [NETWORK, 2] + extent(2) + extent(3) + activation(1) + scalar(0.0) + extent(3) + activation(1)
        + scalar(0.0) + [0, 0, 2]
        + learn(1, True, 0, raw_values([0, 1]), raw_values([1, 0, 1]))
        + learn(1, True, 0, raw_values([1, 1]), raw_values([0, 1, 1]), copied_layer=1)
        + learn(2, True, 0, raw_values([0, 0, 1, 0]), quarter_values([0, 0, 0, 4, 0, 4]))
        + [1, 2] + raw_values([1, 0])                                  # learn on a moved-from network
    )

    s["network_errors"] = (
        [NETWORK, 0] + extent(2)                                       # no description
        + [NETWORK, 3] + extent(4) + extent(2) + activation(4) + scalar(0.1) + extent(0) + activation(2)
        + scalar(0.0) + extent(2) + activation(5) + scalar(1.0) + [1, 1, 2]
        + learn(1, False, 0, quarter_values([1, 2, 3]), quarter_values([1, 2]))          # wrong input width
        + learn(1, True, 4, generated_values(8), generated_values(9))                    # transposed target
        + learn(1, True, 5, generated_values(8), generated_values(9), (2, 3))            # other target
        + [0]
        + [NETWORK, 2] + extent(3) + extent(2) + activation(7) + scalar(0.0) + extent(1) + activation(0)
        + scalar(0.0) + [0, 0, 0]
        + learn(1, True, 0, generated_values(3), generated_values(4))                    # unknown activation
    )
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(data))
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()

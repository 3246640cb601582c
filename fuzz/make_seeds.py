#!/usr/bin/env python3
"""Writes the seed corpus of api_fuzzer: one small input per area of the API.

Each input is a sequence of steps in the byte layout api_fuzzer.cpp reads (class Input and the step
functions). The seeds only give the fuzzer a start in every operation; it mutates from there.
Usage: fuzz/make_seeds.py [output-dir]   (default: fuzz/corpus next to this script)
"""
import os
import struct
import sys

# Step numbers (the step byte modulo 12).
MATRIX, VECTOR, COPIES, UNARY, ADD, DOT_POOL, DOT_FRESH, LOSS, OTHER, VECTOR_MATH, PRINT, NETWORK = range(12)

# Indices into the fuzzer's table of edge values.
T_ZERO, T_NEG_ZERO, T_ONE, T_MINUS_ONE, T_HALF = 0, 1, 2, 3, 4
T_TWO, T_MINUS_TWO, T_POINT_ONE, T_HUNDRED, T_MINUS_HUNDRED = 6, 7, 10, 12, 13
T_INF, T_MINUS_INF, T_NAN, T_FLT_MIN, T_DENORM, T_FLT_MAX = 22, 23, 24, 26, 28, 30
T_SNAN, T_NAN_PAYLOAD, T_BIG_DENORM = 36, 37, 38


def extent(e):
    """An extent as Input::extent reads it; negatives down to -7, and INT_MIN as None."""
    if e is None:
        return [0xFF]
    if e < 0:
        return [0xF8 + (-1 - e)]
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


def table(i):
    """A scalar from the table of edge values."""
    return [i]


def raw(f):
    """A scalar given by its float bits."""
    return [0xC0] + list(struct.pack("<f", f))


def table_values(indices):
    return [1] + list(indices)


def raw_values(floats):
    return [0] + list(b"".join(struct.pack("<f", f) for f in floats))


def quarter_values(quarters):
    """Values q / 4 for int8 q."""
    return [2] + [q & 0xFF for q in quarters]


def generated_values(seed, finite=False):
    """A stream from a 16-bit seed: mixed with edge values, or finite only."""
    return [4 if finite else 3, seed & 0xFF, seed >> 8]


def shape(extents):
    out = [len(extents)]
    for e in extents:
        out += extent(e)
    return out


def matrix_values(slot, rows, cols, values, delta=0):
    """Tensor2(rows, cols, values), `delta` entries more or fewer than rows x cols."""
    return [MATRIX, slot, 5] + extent(rows) + extent(cols) + [delta + 2, 0] + values


def seeds():
    s = {}

    s["matrix_forms"] = (
        [MATRIX, 0, 0] + extent(2) + extent(3)                          # random 2x3
        + [MATRIX, 1, 1] + extent(3) + extent(2) + table(T_HALF)       # 3x2 of 0.5
        + [MATRIX, 2, 2] + shape([2, 3]) + raw(1.5)                    # shape and value
        + [MATRIX, 2, 2] + shape([6]) + table(T_ZERO)                  # one extent: rejected
        + [MATRIX, 3, 3] + shape([]) + table(T_ZERO)                   # braced {}: rejected
        + [MATRIX, 3, 3] + shape([1, 2, 3]) + table(T_ZERO)            # braced three extents: rejected
        + [MATRIX, 3, 4] + shape([4, 1])                               # random from a shape
        + matrix_values(0, 2, 2, raw_values([1, 2, 3, 4]))
        + matrix_values(1, 1, 2, raw_values([7, 8, 9]), delta=1)       # extra value never read
        + matrix_values(1, 2, 2, raw_values([1, 2, 3]), delta=-1)      # one short: rejected
        + [MATRIX, 2, 6, 2, 3, 1, 0, 0] + table_values([2, 6, 8]) + table_values([3, 7, 9])  # nested rows
        + [MATRIX, 2, 6, 3, 2, 0, 1, 3] + quarter_values([4, 8]) + quarter_values([1, 2, 3]) + quarter_values([5, 6])
    )

    s["negative_extents"] = (
        [MATRIX, 0, 0] + extent(-1) + extent(3)
        + [MATRIX, 0, 1] + extent(2) + extent(None) + table(T_ONE)
        + [MATRIX, 0, 2] + shape([0, -3]) + table(T_ONE)
        + [MATRIX, 0, 4] + shape([-7])
        + [MATRIX, 0, 5] + extent(-2) + extent(3) + [2, 2] + raw_values([1, 2])    # two values, a negative extent
        + [VECTOR, 0, 0] + extent(-1)
        + [VECTOR, 0, 3] + shape([None]) + table(T_ONE)
        + [OTHER, 0] + shape([2, -1, 3]) + [0, 0]
        + [OTHER, 2, 2] + extent(1) + extent(-5) + extent(2)
        + [NETWORK, 1] + extent(2) + extent(-3) + activation(1) + table(T_ZERO)
        + [NETWORK, 1] + extent(-2) + extent(3) + activation(1) + table(T_ZERO)
    )

    s["vectors"] = (
        [VECTOR, 0, 0] + extent(4)
        + [VECTOR, 1, 1] + extent(3) + table(T_NAN)
        + [VECTOR, 0, 2] + shape([5])
        + [VECTOR, 0, 2] + shape([2, 2])                               # rank 2: rejected
        + [VECTOR, 1, 3] + shape([3]) + table(T_MINUS_INF)
        + [VECTOR, 1, 4, 4] + table_values([T_ONE, T_NEG_ZERO, T_DENORM, T_SNAN])
        + [VECTOR_MATH, 1, 1, 0, 0, 0] + activation(1) + table(T_ZERO) + [0]
        + [VECTOR_MATH, 1, 0, 1] + table_values([2, 3, 4, 5]) + [0] + table(T_MINUS_TWO) + [0]
        + [VECTOR_MATH, 0, 0, 0, 2] + table_values([2, 3]) + [1] + table(T_ONE) + [1]  # other length
        + [PRINT, 0, 1]
    )

    edge = [T_ZERO, T_NEG_ZERO, T_ONE, T_MINUS_ONE, T_NAN, T_INF, T_MINUS_INF, T_DENORM, T_FLT_MAX,
            T_HUNDRED, T_MINUS_HUNDRED, T_SNAN]
    s["elementwise"] = (
        matrix_values(0, 3, 4, table_values(edge))
        + [UNARY, 0, 1, 0, 0, 0] + activation(1) + table(T_ZERO)      # sigmoid
        + [UNARY, 0, 1, 1, 0, 0] + activation(2) + table(T_ZERO)      # tanh, through the interface
        + [UNARY, 0, 1, 0, 0, 0] + activation(3) + table(T_ZERO)      # relu
        + [UNARY, 0, 1, 0, 0, 0] + activation(4) + table(T_POINT_ONE)
        + [UNARY, 0, 1, 0, 0, 0] + activation(5) + table(T_ONE)       # elu
        + [UNARY, 1, 2, 0, 0, 1] + activation(1) + table(T_ZERO)      # derivative of the sigmoid output
        + [UNARY, 0, 2, 0, 1, 1] + activation(5) + table(T_MINUS_ONE)
        + [UNARY, 0, 3, 0, 0, 0] + activation(6) + table(T_ZERO)      # unknown type
        + [UNARY, 0, 3, 0, 0, 1] + activation(-1) + table(T_ZERO)
        + [UNARY, 0, 3, 0, 2, 0] + [UNARY, 0, 3, 0, 2, 1]             # default arguments
        + [UNARY, 0, 3, 0, 3] + table(T_ZERO)                         # mult by 0: inf gives NaN
        + [UNARY, 0, 3, 1, 4] + table(T_HALF)
        + [ADD, 0, 1, 0] + table_values(edge[::-1]) + [2, 0] + table(T_MINUS_ONE)
        + [ADD, 0, 1, 3] + quarter_values(range(12)) + [2, 0] + table(T_HALF)   # transposed: shape
        + [ADD, 0, 1, 4, 2, 5] + generated_values(7) + [2, 0] + table(T_ONE)    # other size
        + [MATRIX, 3, 1] + extent(0) + extent(4) + table(T_ONE)
        + [UNARY, 3, 3, 0, 0, 0] + activation(9) + table(T_ZERO)      # empty: no type check
    )

    s["dot_small"] = (
        # 2x3 by 3x4 with a bias of 4, relu
        [DOT_FRESH, 2, 3, 4, 1, 0, 1] + quarter_values([4, -8, 12, 0, 2, -2])
        + quarter_values(range(-6, 6)) + [1] + quarter_values([4, -4, 8, 0]) + [0] + activation(3) + table(T_ZERO) + [0]
        # 2x3 by (4x3)^T through the interface, sigmoid
        + [DOT_FRESH, 2, 3, 4, 1, 1, 1] + table_values([2, 3, 4, 5, 6, 7])
        + generated_values(99) + [0, 1] + activation(1) + table(T_ZERO) + [1]
        # inner extent 0: the bias alone
        + [DOT_FRESH, 3, 0, 2, 1, 0, 1] + [1] + [1] + [1] + table_values([T_NEG_ZERO, T_ONE]) + [0] + activation(0)
        + table(T_ZERO) + [2]
        # default arguments, then a product of pool results
        + [DOT_FRESH, 3, 3, 3, 1, 0, 1] + generated_values(5) + generated_values(6) + [0, 2] + activation(0)
        + table(T_ZERO) + [3]
        + [DOT_POOL, 3, 3, 0, 1, 0, 0] + activation(4) + table(T_POINT_ONE)
    )

    s["dot_errors"] = (
        [DOT_FRESH, 2, 3, 4, 1, 0, 0, 4] + generated_values(1) + generated_values(2) + [0, 0] + activation(0)
        + table(T_ZERO)                                                # inner extents differ
        + [DOT_FRESH, 2, 3, 4, 1, 0, 0, 4] + generated_values(1) + generated_values(2) + [3, 3]
        + generated_values(3) + [0] + activation(0) + table(T_ZERO)    # both wrong: dimensions first
        + [DOT_FRESH, 2, 3, 4, 1, 1, 1] + generated_values(1) + generated_values(2) + [3, 3]
        + generated_values(3) + [0] + activation(0) + table(T_ZERO)    # bias of 3 for 4 columns
        + [DOT_FRESH, 2, 3, 4, 1, 0, 1] + generated_values(1) + generated_values(2) + [0, 0] + activation(9)
        + table(T_ZERO)                                                # unknown activation
        + [DOT_FRESH, 0, 3, 4, 1, 0, 1] + generated_values(1) + generated_values(2) + [0, 0] + activation(9)
        + table(T_ZERO) + [0]                                          # no rows: no type check
    )

    def wide(m, k, n, transpose, seed, finite=True):
        b = [DOT_FRESH, 0, 0, 0, 0] + list(struct.pack("<HHH", m, k, n)) + [transpose, 1]
        return b + generated_values(seed, finite) + generated_values(seed + 1, finite) + [1] \
            + generated_values(seed + 2, finite) + [0] + activation(0) + table(T_ZERO) + [0]

    s["dot_blocks"] = (
        wide(6, 500, 17, 0, 10)             # more than one depth block
        + wide(4, 1100, 5, 1, 15)           # three depth blocks, transposed
        + wide(170, 3, 20, 1, 20)           # crosses the row block
        + wide(13, 9, 33, 0, 30, False)     # edge tiles both ways, edge values
        + wide(1, 1, 4100, 0, 40)           # crosses the column block
    )

    s["loss"] = (
        matrix_values(0, 1, 4, raw_values([1, 2, 3, 4]))
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(0) + [1]      # mse
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [1, 1] + loss(0) + [2]      # gradient
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(1)            # unknown loss
        + [LOSS, 0, 1, 0] + quarter_values([0, 0, 0, 0]) + [0, 1] + loss(-1)
        + [LOSS, 0, 1, 3] + quarter_values([0, 0, 0, 0]) + [0, 0] + loss(1)            # shape before type
        + [LOSS, 0, 1, 4, 2, 2] + table_values([T_NAN, T_INF, T_NEG_ZERO, T_FLT_MAX]) + [1, 0] + loss(0)
        + [LOSS, 0, 1, 0] + table_values([T_NEG_ZERO, T_INF, T_NAN, T_FLT_MAX]) + [1, 2] + [3]
        + [MATRIX, 1, 1] + extent(3) + extent(0) + table(T_ZERO)
        + [LOSS, 1, 0, 1, 1, 0] + loss(0) + [0]                                        # no columns
    )

    s["other_ranks"] = (
        [OTHER, 0] + shape([2, 3]) + [0, 0]                            # plain tensor, random
        + [OTHER, 0] + shape([2, 1, 2, 1]) + [1] + table(T_NAN) + [0]  # four extents: no type
        + [OTHER, 0] + shape([]) + [2, 1]
        + [OTHER, 1, 0] + table(T_ZERO)
        + [OTHER, 1, 1] + table(T_MINUS_INF)
        + [OTHER, 1, 2] + shape([]) + table(T_ZERO)
        + [OTHER, 1, 3] + shape([3]) + table(T_ONE)                    # rank 1: rejected
        + [OTHER, 2, 0] + shape([2, 2, 2]) + table(T_ZERO)
        + [OTHER, 2, 1] + shape([2, 2]) + table(T_ZERO)                # rank 2: rejected
        + [OTHER, 2, 3] + extent(1) + extent(2) + extent(3) + table(T_HALF)
        + [OTHER, 2, 4] + extent(2) + extent(2) + extent(1) + [1, 0] + quarter_values([1, 2, 3])  # one short
        + [OTHER, 2, 5, 2, 2, 1] + table_values([2]) + table_values([3]) + table_values([4]) + table_values([5]) + [1]
        + [OTHER, 2, 5, 2, 1, 2] + table_values([2, 3]) + table_values([4, 5]) + [0, 1, 0, 1, 1] + table_values([6])
        + [OTHER, 3] + shape([2, 3]) + generated_values(4) + [1, 0, 0, 0] + activation(2) + table(T_ZERO)
        + [OTHER, 3] + shape([2, 3]) + generated_values(4) + [0, 3] + generated_values(5) + [0] + table(T_ONE)
    )

    s["copies_print"] = (
        [MATRIX, 0, 0] + extent(3) + extent(3)
        + [MATRIX, 1, 1] + extent(1) + extent(3) + table(T_TWO)
        + [COPIES, 0, 0, 1] + [COPIES, 0, 1, 1] + [COPIES, 0, 2, 0]
        + [VECTOR, 0, 0] + extent(5)
        + [COPIES, 1, 0, 1] + [COPIES, 1, 1, 1]
        + [PRINT, 0, 0] + [PRINT, 1, 0] + [PRINT, 2, 1]
    )

    def learn(rows, cols_ok, target_mode, inputs, target, target_extents=(), copied_layer=0):
        return [rows, 1 if cols_ok else 0] + ([] if cols_ok else [3]) + [target_mode] + list(target_extents) \
            + inputs + target + [copied_layer]

    # The training run: two inputs, two layers of three sigmoid units, the four two-bit samples.
    s["network"] = (
        [NETWORK, 2] + extent(2) + extent(3) + activation(1) + table(T_ZERO) + extent(3) + activation(1)
        + table(T_ZERO) + [0, 0, 2]
        + learn(1, True, 0, table_values([T_ZERO, T_ONE]), table_values([T_ONE, T_ZERO, T_ONE]))
        + learn(1, True, 0, table_values([T_ONE, T_ONE]), table_values([T_ZERO, T_ONE, T_ONE]), copied_layer=1)
        + learn(2, True, 0, table_values([T_ZERO, T_ZERO, T_ONE, T_ZERO]), quarter_values([0, 0, 0, 4, 0, 4]))
    )

    s["network_errors"] = (
        [NETWORK, 0] + extent(2)                                       # no description
        + [NETWORK, 3] + extent(4) + extent(2) + activation(4) + table(T_POINT_ONE) + extent(0) + activation(2)
        + table(T_ZERO) + extent(2) + activation(5) + table(T_ONE) + [1, 1, 2]
        + learn(1, False, 0, quarter_values([1, 2, 3]), quarter_values([1, 2]))          # wrong input width
        + learn(1, True, 4, generated_values(8), generated_values(9))                    # transposed target
        + learn(1, True, 5, generated_values(8), generated_values(9), (2, 3))            # other target
        + [NETWORK, 2] + extent(3) + extent(2) + activation(7) + table(T_ZERO) + extent(1) + activation(0)
        + table(T_ZERO) + [0, 0, 0]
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

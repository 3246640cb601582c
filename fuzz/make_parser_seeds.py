#!/usr/bin/env python3
"""Writes the seed corpora of model_fuzzer and idx_fuzzer: a few small valid files and near misses.

Every input starts with the fuzzer's switch byte (see each fuzzer's header comment), then the file.
Usage: fuzz/make_parser_seeds.py [output-dir]   (default: fuzz/ next to this script; writes
corpus_model/ and corpus_idx/ in it)
"""
import os
import struct
import sys
import zlib

MAGIC = b"\x89NNC\r\n\x1a\n"


def network(inputs, layers):
    """A network file: layers are (width, activation, alpha); weights and biases count up in quarters."""
    out = MAGIC + struct.pack("<III", 1, inputs, len(layers))
    for width, activation, alpha in layers:
        out += struct.pack("<Iif", width, activation, alpha)
    n, value = inputs, 0
    for width, _, _ in layers:
        for _ in range(width * n + width):
            out += struct.pack("<f", value * 0.25 - 1.0)
            value += 1
        n = width
    return out + struct.pack("<I", zlib.crc32(out))


def gzipped(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    return packer.compress(data) + packer.flush()


def images(count, rows, cols):
    pixels = bytes((i * 37 + 11) % 256 for i in range(count * rows * cols))
    return struct.pack(">IIII", 0x803, count, rows, cols) + pixels


def labels(values):
    return struct.pack(">II", 0x801, len(values)) + bytes(values)


def shape(is_images, rows=1, cols=1):
    return bytes([(1 if is_images else 0) | (rows - 1) << 1 | (cols - 1) << 4])


def model_seeds():
    small = network(2, [(3, 2, 0.0), (1, 4, 0.25)])
    every = network(1, [(1, a, 0.5) for a in range(6)])
    return {
        "small": b"\x00" + small,
        "every_activation": b"\x00" + every,
        "one_unit": b"\x00" + network(1, [(1, 0, 0.0)]),
        "wide": b"\x00" + network(3, [(5, 5, 1.0), (2, 1, 0.0)]),
        # Resealed by the fuzzer: an unknown activation behind a good checksum.
        "bad_activation": b"\x01" + small[:24] + struct.pack("<i", 6) + small[28:],
        "truncated": b"\x00" + small[:30],
    }


def idx_seeds():
    two = images(2, 2, 3)
    return {
        "images_plain": shape(True, 2, 3) + two,
        "images_gzip": shape(True, 2, 3) + gzipped(two),
        "images_members": shape(True, 2, 3) + gzipped(two[:10]) + gzipped(two[10:]),
        "images_blank_gzip": shape(True, 8, 8) + gzipped(struct.pack(">IIII", 0x803, 40, 8, 8) + bytes(40 * 64)),
        "labels_plain": shape(False) + labels([0, 9, 3, 4]),
        "labels_gzip": shape(False) + gzipped(labels([1, 2, 3])),
        "labels_above_nine": shape(False) + labels([2, 10]),
        "labels_cut_trailer": shape(False) + gzipped(labels([5, 6, 7]))[:-3],
    }


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for folder, seeds in (("corpus_model", model_seeds()), ("corpus_idx", idx_seeds())):
        out = os.path.join(base, folder)
        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            print(f"{folder}/{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()

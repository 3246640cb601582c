/*
 * Builds IDX image and label files as byte vectors: a big-endian header, then the payload appended
 * as given. The vectors can then be compressed, concatenated and written to disk in whatever
 * combination a test needs. Header counts are not compared with the payload, so a file whose
 * header disagrees with its data can be built too.
 */
#pragma once

// IDX data files made in memory, plain or gzipped, for the reader's and the trainer's tests.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace idx_files {

using Bytes = std::vector<std::uint8_t>;

inline void putBigEndian(Bytes& bytes, std::uint32_t v) {
    // Highest byte first: 0x803 is appended as 00 00 08 03.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline Bytes imageFile(std::uint32_t count, std::uint32_t rows, std::uint32_t cols, const Bytes& pixels,
                       std::uint32_t magic = 0x803) {
    Bytes bytes;
    for (const std::uint32_t v : {magic, count, rows, cols}) putBigEndian(bytes, v);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

inline Bytes labelFile(std::uint32_t count, const Bytes& labels) {
    Bytes bytes;
    putBigEndian(bytes, 0x801);
    putBigEndian(bytes, count);
    bytes.insert(bytes.end(), labels.begin(), labels.end());
    return bytes;
}

// One gzip member holding bytes, at the strongest compression (window bits 16 + 15 ask zlib for the
// gzip wrapper).
inline Bytes gzipped(const Bytes& bytes) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked for after deflateInit2; a buffer
    // of that size lets the single Z_FINISH call below take the whole input.
    Bytes result(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = result.data();
    stream.avail_out = static_cast<uInt>(result.size());
    deflate(&stream, Z_FINISH);
    // Cuts the worst-case buffer down to the bytes actually produced.
    result.resize(stream.total_out);
    deflateEnd(&stream);
    return result;
}

// Taking a by value leaves the caller's vector unchanged. Joining two gzipped results gives a file
// of two gzip members.
inline Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace idx_files

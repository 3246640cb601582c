#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/model_file.hpp"

// Little-endian fields of a network or checkpoint file, edited in place by the damage tests.
inline void putU32(std::vector<unsigned char>& bytes, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t getU32(const std::vector<unsigned char>& bytes, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[at + static_cast<size_t>(i)];
    return v;
}

// The trailing checksum recomputed, as a forger who knows the format would.
inline void reseal(std::vector<unsigned char>& bytes) {
    putU32(bytes, bytes.size() - 4, nn::format::crc32(bytes.data(), bytes.size() - 4));
}

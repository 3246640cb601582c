#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float fromBits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Element-wise bit equality, reporting the first index that differs.
inline ::testing::AssertionResult sameBits(const std::vector<float>& expected, const std::vector<float>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " vs " << actual.size();
    for (size_t i = 0; i < expected.size(); ++i)
        if (bits(expected[i]) != bits(actual[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": expected " << expected[i] << " (0x" << std::hex << bits(expected[i])
                   << "), got " << actual[i] << " (0x" << bits(actual[i]) << ")";
    return ::testing::AssertionSuccess();
}

// Seeded generator for randomised tests; the seed goes into the failure message.
struct SeededRandom {
    explicit SeededRandom(std::uint32_t seed) : seed(seed), engine(seed) {}
    // Signed values with a spread of magnitudes, so that a changed summation order shows.
    float signedValue() {
        std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-6, 6);
        return std::ldexp(mantissa(engine), exponent(engine));
    }
    std::vector<float> values(size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = signedValue();
        return v;
    }
    std::uint32_t seed;
    std::mt19937 engine;
};

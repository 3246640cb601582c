#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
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

// Equal bits. Two NaNs also match: which operand's payload a NaN result carries depends on the
// operand order the compiler picks for a commutative multiply or add, not on the summation order.
inline bool sameFloat(float expected, float actual) {
    return bits(expected) == bits(actual) || (std::isnan(expected) && std::isnan(actual));
}

inline std::string showFloat(float f) {
    std::ostringstream out;
    out << f << " (0x" << std::hex << bits(f) << ")";
    return out.str();
}

// Element-wise bit equality, reporting the first index that differs.
inline ::testing::AssertionResult sameBits(const float* expected, const float* actual, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!sameFloat(expected[i], actual[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": expected " << showFloat(expected[i]) << ", got " << showFloat(actual[i]);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameBits(const std::vector<float>& expected, const std::vector<float>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " vs " << actual.size();
    return sameBits(expected.data(), actual.data(), expected.size());
}

// Signed values with exponents from -6 to 6: a changed summation order changes the bits.
inline std::vector<float> signedValues(std::mt19937& engine, size_t count) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> values(count);
    for (float& v : values) v = std::ldexp(mantissa(engine), exponent(engine));
    return values;
}

// Seeded generator for randomised tests; the seed goes into the failure message.
struct SeededRandom {
    explicit SeededRandom(std::uint32_t seed) : seed(seed), engine(seed) {}
    std::vector<float> values(size_t n) { return signedValues(engine, n); }
    std::uint32_t seed;
    std::mt19937 engine;
};

#pragma once

// Floats by their bits: bit-for-bit comparison with the first differing element named.

#include <cmath>
#include <cstdint>
#include <cstring>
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

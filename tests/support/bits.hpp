#pragma once

// Floats by their bits: bit-for-bit comparison with the first differing element named.

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "support/float_bits.hpp"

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

#pragma once

// The one seeded source of random operands for the tests; its seed is in every failure message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Signed values with exponents from -6 to 6: a changed summation order changes the bits.
inline std::vector<float> signedValues(std::mt19937& engine, std::size_t count) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> values(count);
    for (float& v : values) v = std::ldexp(mantissa(engine), exponent(engine));
    return values;
}

// While it lives, every failure in the test names its seed.
class SeededRandom {
public:
    explicit SeededRandom(std::uint32_t seed)
        : seed(seed), engine(seed), trace(__FILE__, __LINE__, "random operands from seed " + std::to_string(seed)) {}

    std::vector<float> values(std::size_t n) { return signedValues(engine, n); }

    const std::uint32_t seed;
    std::mt19937 engine;

private:
    ::testing::ScopedTrace trace;
};

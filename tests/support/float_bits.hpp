#pragma once

// Floats by their bits, free of the test framework so that the fuzz target uses them too.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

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
    out.precision(9);
    out << f << " (0x" << std::hex << bits(f) << ")";
    return out.str();
}

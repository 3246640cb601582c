#pragma once

// The arithmetic as it is defined, written the plain way: the tests and the fuzz target compare the
// library's results with these, bit for bit. Free of the test framework, so the fuzz target can use it.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/math.hpp"

// Plain, but with every product rounded before the add that uses it, whatever the tests' flags.
NNCORE_EXACT_BEGIN

namespace oracle {

// A product's extents: a is m x k, the result m x n.
struct Shape {
    int m, n, k;
};

// a (m x k) times b (k x n, or n x k read as its transpose) plus bias (n entries, or none); all
// row-major. Each sum starts at +0 and runs p upward, every product is rounded before it is added,
// and the bias comes after the sum.
inline std::vector<float> product(const float* a, const float* b, const float* bias, int m, int k, int n,
                                  bool transpose) {
    const auto at = [](int row, int col, int width) {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(col);
    };
    std::vector<float> c(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < k; ++p) {
                const float product = CPU::exact::mul(a[at(i, p, k)], transpose ? b[at(j, p, k)] : b[at(p, j, n)]);
                sum = sum + product;
            }
            if (bias) sum = sum + bias[j];
            c[at(i, j, n)] = sum;
        }
    return c;
}

// The activations written out again, not expanded from NNCORE_ACTIVATIONS: a reference made from
// the table would agree with any mistake in it. -Wswitch names a row these switches lack, and the
// tests run every row of activationTable through them.
inline float activation(float x, Activation type, float alpha) {
    switch (type) {
    case Activation::LINEAR: return x;
    case Activation::SIGMOID: return 1.0f / (1.0f + expf(-x));
    case Activation::TANH: return tanhf(x);
    case Activation::RELU: return x > 0.0f ? x : 0.0f;
    case Activation::LEAKY_RELU: return x > 0.0f ? x : x * alpha;
    // The plain exponential minus one, not expm1.
    case Activation::ELU: return x > 0.0f ? x : (expf(x) - 1.0f) * alpha;
    }
    throw std::invalid_argument("oracle: not an activation");
}

// The derivative in terms of the activation's output f.
inline float derivative(float f, Activation type, float alpha) {
    switch (type) {
    case Activation::LINEAR: return 1.0f;
    case Activation::SIGMOID: return (1.0f - f) * f;
    case Activation::TANH: {
        const float square = CPU::exact::mul(f, f);
        return 1.0f - square;
    }
    case Activation::RELU: return f > 0.0f ? 1.0f : 0.0f;
    case Activation::LEAKY_RELU: return f > 0.0f ? 1.0f : alpha;
    case Activation::ELU: return f > 0.0f ? 1.0f : f + alpha;
    }
    throw std::invalid_argument("oracle: not an activation");
}

// Mean squared error of prediction a against target b, rows of `cols` entries: each element's term
// (a - b)^2 / cols, so a row sums to its mean; with `gradient` the term's derivative 2 (a - b) / cols.
// Each term is added to a zero-filled result, so a -0 term comes out +0.
inline std::vector<float> loss(const std::vector<float>& a, const std::vector<float>& b, int cols,
                               bool gradient = false) {
    std::vector<float> terms(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float d = a[i] - b[i];
        terms[i] = 0.0f + (gradient ? d + d : d * d) / static_cast<float>(cols);
    }
    return terms;
}

}  // namespace oracle

NNCORE_EXACT_END

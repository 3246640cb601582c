#pragma once

#include <cstddef>

namespace CPU {
namespace gemm {

// c[i][j] = sum over p ascending of a[i][p] * B[p][j], then + bias[j] when a bias is given.
// B[p][j] is b[j][p] with `transpose`, else b[p][j]; all row-major. Every sum starts at +0
// and every product is rounded before it is added: this loop is the definition of the result.
inline void reference(const float* a, const float* b, const float* bias, float* c, int m, int n, int k,
                      bool transpose) {
    const size_t ldb = static_cast<size_t>(transpose ? k : n);
    for (int i = 0; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * static_cast<size_t>(k);
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < k; ++p) {
                const float bv = transpose ? b[static_cast<size_t>(j) * ldb + static_cast<size_t>(p)]
                                           : b[static_cast<size_t>(p) * ldb + static_cast<size_t>(j)];
                const float product = row[p] * bv;
                sum = sum + product;
            }
            if (bias) sum = sum + bias[j];
            c[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] = sum;
        }
    }
}

// The product used by dot.
inline void product(const float* a, const float* b, const float* bias, float* c, int m, int n, int k,
                    bool transpose) {
    reference(a, b, bias, c, m, n, k, transpose);
}

}  // namespace gemm
}  // namespace CPU

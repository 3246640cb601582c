#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_avx2.hpp"
#include "math/tensor/cpu/gemm_blocked.hpp"

NNCORE_EXACT_BEGIN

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
                const float product = exact::mul(row[p], bv);
                sum = sum + product;
            }
            if (bias) sum = sum + bias[j];
            c[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)] = sum;
        }
    }
}

enum class Kernel : int { REFERENCE = 0, PORTABLE = 1, AVX2 = 2 };

// Whether this build and this CPU can run the kernel.
inline bool hasKernel(Kernel kernel) {
    switch (kernel) {
    case Kernel::REFERENCE:
    case Kernel::PORTABLE: return true;
    case Kernel::AVX2:
#if defined(__x86_64__)
    {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }
#else
        return false;
#endif
    }
    return false;
}

// The product through one chosen kernel, whatever the size; all kernels give the same bits.
inline void productWith(Kernel kernel, const float* a, const float* b, const float* bias, float* c, int m, int n, int k,
                        bool transpose) {
    switch (kernel) {
    case Kernel::REFERENCE: reference(a, b, bias, c, m, n, k, transpose); return;
    case Kernel::PORTABLE: blocked<PortableKernel>(a, b, bias, c, m, n, k, transpose); return;
    case Kernel::AVX2:
#if defined(__x86_64__)
        if (hasKernel(Kernel::AVX2)) {
            blocked<Avx2Kernel>(a, b, bias, c, m, n, k, transpose);
            return;
        }
#endif
        throw std::runtime_error("AVX2 kernel not available on this CPU");
    }
    throw std::invalid_argument("Unknown kernel");
}

// The plain loop's arithmetic with the transpose test taken out of the inner loop, for small shapes.
inline void small(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    const size_t lda = static_cast<size_t>(k);
    for (int i = 0; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * lda;
        float* out = c + static_cast<size_t>(i) * static_cast<size_t>(n);
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            if (transpose) {
                const float* col = b + static_cast<size_t>(j) * lda;
                for (int p = 0; p < k; ++p) {
                    const float product = exact::mul(row[p], col[p]);
                    sum = sum + product;
                }
            } else {
                for (int p = 0; p < k; ++p) {
                    const float product = exact::mul(row[p], b[static_cast<size_t>(p) * static_cast<size_t>(n) + j]);
                    sum = sum + product;
                }
            }
            if (bias) sum = sum + bias[j];
            out[j] = sum;
        }
    }
}

// Below this many multiply-adds the plain loop wins (measured: it does at 4x4x16, the tiles do at 8x8x8).
constexpr std::int64_t tiledThreshold = 512;

// Kept out of line so that the small path's caller stays a short leaf function.
__attribute__((noinline)) inline void tiled(const float* a, const float* b, const float* bias, float* c, int m, int n,
                                            int k, bool transpose) {
    productWith(hasKernel(Kernel::AVX2) ? Kernel::AVX2 : Kernel::PORTABLE, a, b, bias, c, m, n, k, transpose);
}

// The product used by dot: the plain loop for small shapes, else the fastest kernel the CPU runs.
inline void product(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (work < tiledThreshold)
        small(a, b, bias, c, m, n, k, transpose);
    else
        tiled(a, b, bias, c, m, n, k, transpose);
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

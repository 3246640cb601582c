#pragma once

#include <cstddef>

#include "math/tensor/cpu/gemm_blocked.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace CPU {
namespace gemm {

// One p step of the 6 x 16 tile: two vectors of B, then per row a broadcast, two multiplies and two
// adds. Written as assembly so that the compiler can neither fuse a multiply into an add nor
// reschedule the loop into spills; ymm12-15 are the scratch registers.
// clang-format off
#define NNCORE_AVX2_ROW(A, C0, C1)                      \
    "vbroadcastss " A "(%[pa]), %%ymm14\n\t"            \
    "vmulps %%ymm12, %%ymm14, %%ymm15\n\t"              \
    "vaddps %%ymm15, %[" C0 "], %[" C0 "]\n\t"          \
    "vmulps %%ymm13, %%ymm14, %%ymm15\n\t"              \
    "vaddps %%ymm15, %[" C1 "], %[" C1 "]\n\t"
#define NNCORE_AVX2_STEP(B0, B1, A0, A1, A2, A3, A4, A5) \
    "vmovaps " B0 "(%[pb]), %%ymm12\n\t"                \
    "vmovaps " B1 "(%[pb]), %%ymm13\n\t"                \
    NNCORE_AVX2_ROW(A0, "c00", "c01")                   \
    NNCORE_AVX2_ROW(A1, "c10", "c11")                   \
    NNCORE_AVX2_ROW(A2, "c20", "c21")                   \
    NNCORE_AVX2_ROW(A3, "c30", "c31")                   \
    NNCORE_AVX2_ROW(A4, "c40", "c41")                   \
    NNCORE_AVX2_ROW(A5, "c50", "c51")
// clang-format on

// In-register transpose: on return v[p] holds element p of each of the eight input vectors.
__attribute__((target("avx2"))) inline void transpose8(__m256 v[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
    const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
    const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

struct Avx2Kernel {
    static constexpr int tileRows = 6;
    static constexpr int tileCols = 16;

    // Full panels go through 8 x 8 transposes; partial ones and the depth tail take the plain packer.
    __attribute__((target("avx2"))) static void packLeft(const float* a, int k, int row0, int rows, int p0, int depth,
                                                         float* out) {
        const int full = rows / tileRows * tileRows;
        const int depth8 = depth / 8 * 8;
        const size_t lda = static_cast<size_t>(k);
        for (int r = 0; r < full; r += tileRows) {
            float* panel = out + static_cast<size_t>(r) * static_cast<size_t>(depth);
            const float* src = a + static_cast<size_t>(row0 + r) * lda + p0;
            for (int p = 0; p < depth8; p += 8) {
                __m256 v[8];
                for (int i = 0; i < tileRows; ++i) v[i] = _mm256_loadu_ps(src + static_cast<size_t>(i) * lda + p);
                v[6] = v[7] = _mm256_setzero_ps();
                transpose8(v);
                // Each store spills two lanes into the next p; the store after it, or the slack, takes them.
                for (int q = 0; q < 8; ++q) _mm256_storeu_ps(panel + static_cast<size_t>(p + q) * tileRows, v[q]);
            }
            for (int i = 0; i < tileRows; ++i)
                for (int p = depth8; p < depth; ++p)
                    panel[static_cast<size_t>(p) * tileRows + i] = src[static_cast<size_t>(i) * lda + p];
        }
        if (full < rows)
            gemm::packLeft<tileRows>(a, k, row0 + full, rows - full, p0, depth,
                                     out + static_cast<size_t>(full) * static_cast<size_t>(depth));
    }

    __attribute__((target("avx2"))) static void packRight(const float* b, int n, int k, bool transpose, int col0,
                                                          int cols, int p0, int depth, float* out) {
        const int full = cols / tileCols * tileCols;
        for (int q = 0; q < full; q += tileCols) {
            float* panel = out + static_cast<size_t>(q) * static_cast<size_t>(depth);
            if (transpose) {
                const size_t ldb = static_cast<size_t>(k);
                const int depth8 = depth / 8 * 8;
                for (int half = 0; half < 2; ++half) {
                    const size_t offset = 8 * static_cast<size_t>(half);
                    const float* src = b + (static_cast<size_t>(col0 + q) + offset) * ldb + p0;
                    for (int p = 0; p < depth8; p += 8) {
                        __m256 v[8];
                        for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(src + static_cast<size_t>(j) * ldb + p);
                        transpose8(v);
                        for (int t = 0; t < 8; ++t)
                            _mm256_store_ps(panel + static_cast<size_t>(p + t) * tileCols + offset, v[t]);
                    }
                    for (int j = 0; j < 8; ++j)
                        for (int p = depth8; p < depth; ++p)
                            panel[static_cast<size_t>(p) * tileCols + offset + j] =
                                src[static_cast<size_t>(j) * ldb + p];
                }
            } else {
                for (int p = 0; p < depth; ++p) {
                    const float* src = b + static_cast<size_t>(p0 + p) * static_cast<size_t>(n) + col0 + q;
                    _mm256_store_ps(panel + static_cast<size_t>(p) * tileCols, _mm256_loadu_ps(src));
                    _mm256_store_ps(panel + static_cast<size_t>(p) * tileCols + 8, _mm256_loadu_ps(src + 8));
                }
            }
        }
        if (full < cols)
            gemm::packRight<tileCols>(b, n, k, transpose, col0 + full, cols - full, p0, depth,
                                      out + static_cast<size_t>(full) * static_cast<size_t>(depth));
    }

    __attribute__((target("avx2"))) static void tile(int depth, const float* pa, const float* pb, float* c, size_t ldc,
                                                     int rows, int cols, bool first, const float* bias) {
        if (rows < tileRows || cols < tileCols) {
            edgeTile(depth, pa, pb, c, ldc, rows, cols, first, bias);
            return;
        }
        // The next tile down is due in about a thousand cycles: start fetching its rows of c.
        for (int i = tileRows; i < 2 * tileRows; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(c + static_cast<size_t>(i) * ldc), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(c + static_cast<size_t>(i) * ldc + tileCols - 1), _MM_HINT_T0);
        }
        __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
        if (first) {
            c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
        } else {
            c00 = _mm256_loadu_ps(c + 0 * ldc);
            c01 = _mm256_loadu_ps(c + 0 * ldc + 8);
            c10 = _mm256_loadu_ps(c + 1 * ldc);
            c11 = _mm256_loadu_ps(c + 1 * ldc + 8);
            c20 = _mm256_loadu_ps(c + 2 * ldc);
            c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
            c30 = _mm256_loadu_ps(c + 3 * ldc);
            c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
            c40 = _mm256_loadu_ps(c + 4 * ldc);
            c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
            c50 = _mm256_loadu_ps(c + 5 * ldc);
            c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
        }
        // clang-format off
        // One counter for both loops: 30 asm operands is all GCC allows.
        size_t count = static_cast<size_t>(depth);
        __asm__ volatile(
            "sub $4, %[count]\n\t"
            "jb 2f\n\t"
            ".p2align 5\n"
            "1:\n\t"
            NNCORE_AVX2_STEP("0", "32", "0", "4", "8", "12", "16", "20")
            NNCORE_AVX2_STEP("64", "96", "24", "28", "32", "36", "40", "44")
            NNCORE_AVX2_STEP("128", "160", "48", "52", "56", "60", "64", "68")
            NNCORE_AVX2_STEP("192", "224", "72", "76", "80", "84", "88", "92")
            "add $96, %[pa]\n\t"
            "add $256, %[pb]\n\t"
            "sub $4, %[count]\n\t"
            "jae 1b\n"
            "2:\n\t"
            "add $4, %[count]\n\t"
            "jz 4f\n"
            "3:\n\t"
            NNCORE_AVX2_STEP("0", "32", "0", "4", "8", "12", "16", "20")
            "add $24, %[pa]\n\t"
            "add $64, %[pb]\n\t"
            "dec %[count]\n\t"
            "jnz 3b\n"
            "4:\n\t"
            : [c00] "+x"(c00), [c01] "+x"(c01), [c10] "+x"(c10), [c11] "+x"(c11), [c20] "+x"(c20),
              [c21] "+x"(c21), [c30] "+x"(c30), [c31] "+x"(c31), [c40] "+x"(c40), [c41] "+x"(c41),
              [c50] "+x"(c50), [c51] "+x"(c51), [pa] "+r"(pa), [pb] "+r"(pb), [count] "+r"(count)
            :
            : "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
        // clang-format on
        if (bias) {
            const __m256 b0 = _mm256_loadu_ps(bias);
            const __m256 b1 = _mm256_loadu_ps(bias + 8);
            c00 = _mm256_add_ps(c00, b0);
            c01 = _mm256_add_ps(c01, b1);
            c10 = _mm256_add_ps(c10, b0);
            c11 = _mm256_add_ps(c11, b1);
            c20 = _mm256_add_ps(c20, b0);
            c21 = _mm256_add_ps(c21, b1);
            c30 = _mm256_add_ps(c30, b0);
            c31 = _mm256_add_ps(c31, b1);
            c40 = _mm256_add_ps(c40, b0);
            c41 = _mm256_add_ps(c41, b1);
            c50 = _mm256_add_ps(c50, b0);
            c51 = _mm256_add_ps(c51, b1);
        }
        _mm256_storeu_ps(c + 0 * ldc, c00);
        _mm256_storeu_ps(c + 0 * ldc + 8, c01);
        _mm256_storeu_ps(c + 1 * ldc, c10);
        _mm256_storeu_ps(c + 1 * ldc + 8, c11);
        _mm256_storeu_ps(c + 2 * ldc, c20);
        _mm256_storeu_ps(c + 2 * ldc + 8, c21);
        _mm256_storeu_ps(c + 3 * ldc, c30);
        _mm256_storeu_ps(c + 3 * ldc + 8, c31);
        _mm256_storeu_ps(c + 4 * ldc, c40);
        _mm256_storeu_ps(c + 4 * ldc + 8, c41);
        _mm256_storeu_ps(c + 5 * ldc, c50);
        _mm256_storeu_ps(c + 5 * ldc + 8, c51);
    }

    // A partial tile runs at full size on a local copy; its padded rows and columns are discarded.
    __attribute__((target("avx2"), noinline)) static void edgeTile(int depth, const float* pa, const float* pb,
                                                                   float* c, size_t ldc, int rows, int cols, bool first,
                                                                   const float* bias) {
        alignas(32) float local[tileRows * tileCols];
        alignas(32) float paddedBias[tileCols] = {};
        for (int i = 0; i < tileRows; ++i)
            for (int j = 0; j < tileCols; ++j)
                local[i * tileCols + j] = !first && i < rows && j < cols ? c[static_cast<size_t>(i) * ldc + j] : 0.0f;
        if (bias)
            for (int j = 0; j < cols; ++j) paddedBias[j] = bias[j];
        tile(depth, pa, pb, local, tileCols, tileRows, tileCols, first, bias ? paddedBias : nullptr);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) c[static_cast<size_t>(i) * ldc + j] = local[i * tileCols + j];
    }
};

#undef NNCORE_AVX2_STEP
#undef NNCORE_AVX2_ROW

}  // namespace gemm
}  // namespace CPU

#endif

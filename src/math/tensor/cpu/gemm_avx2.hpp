#pragma once

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>

namespace CPU {
namespace gemm {

// One p step of the 6 x 16 tile: two vectors of B, then per row a broadcast, two multiplies and two
// adds. Written as assembly so that the compiler can neither fuse a multiply into an add nor
// reschedule the loop into spills; ymm12-15 are the scratch registers.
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

struct Avx2Kernel {
    static constexpr int tileRows = 6;
    static constexpr int tileCols = 16;

    __attribute__((target("avx2"))) static void tile(int depth, const float* pa, const float* pb, float* c,
                                                     size_t ldc, int rows, int cols, bool first,
                                                     const float* bias) {
        // Edge tiles run at full size on a local copy; padded rows and columns are discarded.
        alignas(32) float local[tileRows * tileCols];
        const bool edge = rows < tileRows || cols < tileCols;
        float* out = c;
        size_t ld = ldc;
        if (edge) {
            out = local;
            ld = tileCols;
            for (int i = 0; i < tileRows; ++i)
                for (int j = 0; j < tileCols; ++j)
                    local[i * tileCols + j] = !first && i < rows && j < cols ? c[static_cast<size_t>(i) * ldc + j] : 0.0f;
        }
        __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
        if (first) {
            c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
        } else {
            c00 = _mm256_loadu_ps(out + 0 * ld);
            c01 = _mm256_loadu_ps(out + 0 * ld + 8);
            c10 = _mm256_loadu_ps(out + 1 * ld);
            c11 = _mm256_loadu_ps(out + 1 * ld + 8);
            c20 = _mm256_loadu_ps(out + 2 * ld);
            c21 = _mm256_loadu_ps(out + 2 * ld + 8);
            c30 = _mm256_loadu_ps(out + 3 * ld);
            c31 = _mm256_loadu_ps(out + 3 * ld + 8);
            c40 = _mm256_loadu_ps(out + 4 * ld);
            c41 = _mm256_loadu_ps(out + 4 * ld + 8);
            c50 = _mm256_loadu_ps(out + 5 * ld);
            c51 = _mm256_loadu_ps(out + 5 * ld + 8);
        }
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
        if (bias) {
            alignas(32) float padded[tileCols] = {};
            const float* bv = bias;
            if (cols < tileCols) {
                for (int j = 0; j < cols; ++j) padded[j] = bias[j];
                bv = padded;
            }
            const __m256 b0 = _mm256_loadu_ps(bv);
            const __m256 b1 = _mm256_loadu_ps(bv + 8);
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
        _mm256_storeu_ps(out + 0 * ld, c00);
        _mm256_storeu_ps(out + 0 * ld + 8, c01);
        _mm256_storeu_ps(out + 1 * ld, c10);
        _mm256_storeu_ps(out + 1 * ld + 8, c11);
        _mm256_storeu_ps(out + 2 * ld, c20);
        _mm256_storeu_ps(out + 2 * ld + 8, c21);
        _mm256_storeu_ps(out + 3 * ld, c30);
        _mm256_storeu_ps(out + 3 * ld + 8, c31);
        _mm256_storeu_ps(out + 4 * ld, c40);
        _mm256_storeu_ps(out + 4 * ld + 8, c41);
        _mm256_storeu_ps(out + 5 * ld, c50);
        _mm256_storeu_ps(out + 5 * ld + 8, c51);
        if (edge)
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) c[static_cast<size_t>(i) * ldc + j] = local[i * tileCols + j];
    }
};

#undef NNCORE_AVX2_STEP
#undef NNCORE_AVX2_ROW

}  // namespace gemm
}  // namespace CPU

#endif

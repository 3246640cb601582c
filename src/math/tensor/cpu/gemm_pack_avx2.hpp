// AVX2 packers for the 6 x 16 and 6 x 8 micro-kernels: the full panels go through 8 x 8 in-register
// transposes.
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/tensor/cpu/gemm_pack.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace CPU {
namespace gemm {
namespace avx2 {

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

// packA for MR = 6: full panels by transposes, a partial last panel and the depth tail plainly.
__attribute__((target("avx2"))) inline void packA6(const float* a, int k, int row0, int rows, int p0, int depth,
                                                   float* out) {
    constexpr int MR = 6;
    const int full = rows / MR * MR;
    const int depth8 = depth / 8 * 8;
    const size_t lda = static_cast<size_t>(k);
    // Each store of eight writes two lanes into the next depth, which the next store overwrites; the
    // last of a block stores six lanes only (four and two: a masked store is microcoded on AMD and
    // slow), so that nothing lands in a panel another thread packs.
    for (int r = 0; r < full; r += MR) {
        float* panel = out + static_cast<size_t>(r) * static_cast<size_t>(depth);
        const float* src = a + static_cast<size_t>(row0 + r) * lda + p0;
        for (int p = 0; p < depth8; p += 8) {
            __m256 v[8];
            for (int i = 0; i < MR; ++i) v[i] = _mm256_loadu_ps(src + static_cast<size_t>(i) * lda + p);
            // Six short strided streams are too many for the hardware prefetcher to follow: fetch the
            // next panel's rows while this one is transposed (a line per row every sixteen depths).
            // Short panels are in cache already.
            if (depth >= 128 && r + 2 * MR <= full && p % 16 == 0)
                for (int i = MR; i < 2 * MR; ++i)
                    _mm_prefetch(reinterpret_cast<const char*>(src + static_cast<size_t>(i) * lda + p), _MM_HINT_T0);
            v[6] = v[7] = _mm256_setzero_ps();
            transpose8(v);
            for (int q = 0; q < 7; ++q) _mm256_storeu_ps(panel + static_cast<size_t>(p + q) * MR, v[q]);
            float* tail = panel + static_cast<size_t>(p + 7) * MR;
            _mm_storeu_ps(tail, _mm256_castps256_ps128(v[7]));
            _mm_storel_pi(reinterpret_cast<__m64*>(tail + 4), _mm256_extractf128_ps(v[7], 1));
        }
        for (int i = 0; i < MR; ++i)
            for (int p = depth8; p < depth; ++p)
                panel[static_cast<size_t>(p) * MR + i] = src[static_cast<size_t>(i) * lda + p];
    }
    if (full < rows)
        gemm::packA<MR>(a, k, row0 + full, rows - full, p0, depth,
                        out + static_cast<size_t>(full) * static_cast<size_t>(depth));
}

// packB for NR a multiple of 8: b transposed goes through one transpose per eight columns and eight
// depths, b as stored is copied a panel's row at a time. out must be 32-byte aligned.
template <int NR>
__attribute__((target("avx2"))) inline void packBPanels(const float* b, int n, int k, bool transpose, int col0,
                                                        int cols, int p0, int depth, float* out) {
    static_assert(NR % 8 == 0, "panels of whole 8-float vectors");
    const int full = cols / NR * NR;
    if (transpose) {
        const size_t ldb = static_cast<size_t>(k);
        const int depth8 = depth / 8 * 8;
        for (int q = 0; q < full; q += NR) {
            float* panel = out + static_cast<size_t>(q) * static_cast<size_t>(depth);
            for (int half = 0; half < NR / 8; ++half) {
                const size_t offset = 8 * static_cast<size_t>(half);
                const float* src = b + (static_cast<size_t>(col0 + q) + offset) * ldb + p0;
                for (int p = 0; p < depth8; p += 8) {
                    __m256 v[8];
                    for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(src + static_cast<size_t>(j) * ldb + p);
                    transpose8(v);
                    for (int t = 0; t < 8; ++t) _mm256_store_ps(panel + static_cast<size_t>(p + t) * NR + offset, v[t]);
                }
                for (int j = 0; j < 8; ++j)
                    for (int p = depth8; p < depth; ++p)
                        panel[static_cast<size_t>(p) * NR + offset + j] = src[static_cast<size_t>(j) * ldb + p];
            }
        }
    } else {
        // 64 floats of each row in one go (four wide panels, eight narrow): one panel at a time reads a
        // single line from each of `depth` rows n floats apart, which at n = 2048 packs at half the speed.
        constexpr int span = 64;
        for (int q0 = 0; q0 < full; q0 += span) {
            const int q1 = std::min(full, q0 + span);
            for (int p = 0; p < depth; ++p) {
                const float* src = b + static_cast<size_t>(p0 + p) * static_cast<size_t>(n) + col0;
                for (int q = q0; q < q1; q += NR) {
                    float* row = out + static_cast<size_t>(q) * static_cast<size_t>(depth) + static_cast<size_t>(p) * NR;
                    for (int h = 0; h < NR; h += 8) _mm256_store_ps(row + h, _mm256_loadu_ps(src + q + h));
                }
            }
        }
    }
    if (full < cols)
        gemm::packB<NR>(b, n, k, transpose, col0 + full, cols - full, p0, depth,
                        out + static_cast<size_t>(full) * static_cast<size_t>(depth));
}

}  // namespace avx2
}  // namespace gemm
}  // namespace CPU

#endif

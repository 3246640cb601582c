// The AVX-512 micro-kernel: MR rows by NR = 16 V columns of zmm vectors, separate multiply and add.
// With 32 vector registers the tile's accumulators, B's vectors and the products all stay in
// registers, so it is written with intrinsics and one barrier per product instead of assembly.
// Partial tiles load and store c through masks: no local copy, no padding of c.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_fold.hpp"
#include "math/tensor/cpu/gemm_pack.hpp"
#include "math/tensor/cpu/gemm_pack_avx2.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

// The product in any of the 32 zmm registers ("x" would hold it to the first 16).
#define NNCORE_ZMM_OPAQUE(value) __asm__("" : "+v"(value))

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {
namespace avx512 {

// packA for MR a multiple of 8: each group of eight rows goes through 8 x 8 transposes, a partial
// last panel and the depth tail plainly.
template <int MR>
__attribute__((target("avx2"))) inline void packARows(const float* a, int k, int row0, int rows, int p0, int depth,
                                                      float* out) {
    static_assert(MR % 8 == 0, "whole groups of eight rows");
    const int full = rows / MR * MR;
    const int depth8 = depth / 8 * 8;
    const size_t lda = static_cast<size_t>(k);
    for (int r = 0; r < full; r += MR) {
        float* panel = out + static_cast<size_t>(r) * static_cast<size_t>(depth);
        for (int g = 0; g < MR; g += 8) {
            const float* src = a + static_cast<size_t>(row0 + r + g) * lda + p0;
            for (int p = 0; p < depth8; p += 8) {
                __m256 v[8];
                for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(src + static_cast<size_t>(i) * lda + p);
                avx2::transpose8(v);
                for (int q = 0; q < 8; ++q) _mm256_storeu_ps(panel + static_cast<size_t>(p + q) * MR + g, v[q]);
            }
            for (int i = 0; i < 8; ++i)
                for (int p = depth8; p < depth; ++p)
                    panel[static_cast<size_t>(p) * MR + g + i] = src[static_cast<size_t>(i) * lda + p];
        }
    }
    if (full < rows)
        gemm::packA<MR>(a, k, row0 + full, rows - full, p0, depth,
                        out + static_cast<size_t>(full) * static_cast<size_t>(depth));
}

// R rows (R at most 6) by 32 columns of foldedTransposedA, the columns past the masks' lanes neither
// read nor stored. Each segment's sums stay in registers beside the fold's totals (4 R of the 32):
// a segment of a chunk of 8 rows is too short to pay for storing and loading the tile around it.
// Measured on Zen 5 for a 32 x 784 block over 32 rows in chunks of 8: 6 rows a tile 8.9 us, 4 rows
// 10.2, 8 rows of one vector 9.7.
template <int R>
__attribute__((target("avx512f"), always_inline)) inline void foldedTile(const float* at, size_t lda, const float* b,
                                                                         size_t ldb, float* c, size_t ldc, int k,
                                                                         int segment, __mmask16 low, __mmask16 high) {
    __m512 total[2 * R], acc[2 * R];
#pragma GCC unroll 12
    for (int x = 0; x < 2 * R; ++x) total[x] = _mm512_setzero_ps();
    for (int s0 = 0; s0 < k; s0 += segment) {
#pragma GCC unroll 12
        for (int x = 0; x < 2 * R; ++x) acc[x] = _mm512_setzero_ps();
        const int end = std::min(k, s0 + segment);
        for (int p = s0; p < end; ++p) {
            const float* row = b + static_cast<size_t>(p) * ldb;
            const __m512 b0 = _mm512_maskz_loadu_ps(low, row);
            const __m512 b1 = _mm512_maskz_loadu_ps(high, row + 16);
            const float* a = at + static_cast<size_t>(p) * lda;
#pragma GCC unroll 6
            for (int i = 0; i < R; ++i) {
                const __m512 left = _mm512_set1_ps(a[i]);
                __m512 p0 = _mm512_mul_ps(left, b0);
                NNCORE_ZMM_OPAQUE(p0);
                acc[2 * i] = _mm512_add_ps(acc[2 * i], p0);
                __m512 p1 = _mm512_mul_ps(left, b1);
                NNCORE_ZMM_OPAQUE(p1);
                acc[2 * i + 1] = _mm512_add_ps(acc[2 * i + 1], p1);
            }
        }
#pragma GCC unroll 12
        for (int x = 0; x < 2 * R; ++x) total[x] = s0 == 0 ? acc[x] : _mm512_add_ps(total[x], acc[x]);
    }
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
        _mm512_mask_storeu_ps(c + static_cast<size_t>(i) * ldc, low, total[2 * i]);
        _mm512_mask_storeu_ps(c + static_cast<size_t>(i) * ldc + 16, high, total[2 * i + 1]);
    }
}

// c (m x n, ldc floats a row) = plainFolded of A and B for A given as its transpose `at` (k x m, lda
// floats a row) and B (k x n, ldb): c[i][j] the left fold over segments of `segment` values of p of
// the sums from +0 of at[p][i] b[p][j] (+0 for k = 0). A layer's chunked weight gradient, with at its
// delta and B its input, read in place: neither is transposed nor packed.
__attribute__((target("avx512f"))) inline void foldedTransposedA(const float* at, size_t lda, const float* b,
                                                                 size_t ldb, float* c, size_t ldc, int m, int n, int k,
                                                                 int segment) {
    for (int j = 0; j < n; j += 32) {
        const int cols = std::min(32, n - j);
        const __mmask16 low = static_cast<__mmask16>((1u << std::min(16, cols)) - 1u);
        const __mmask16 high = static_cast<__mmask16>((1u << std::max(0, cols - 16)) - 1u);
        const float* bj = b + j;
        for (int i = 0; i < m; i += 6) {
            const float* a = at + i;
            float* out = c + static_cast<size_t>(i) * ldc + static_cast<size_t>(j);
            switch (std::min(6, m - i)) {
            case 6: foldedTile<6>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            case 5: foldedTile<5>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            case 4: foldedTile<4>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            case 3: foldedTile<3>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            case 2: foldedTile<2>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            default: foldedTile<1>(a, lda, bj, ldb, out, ldc, k, segment, low, high); break;
            }
        }
    }
}

// R rows (R at most 8) of narrowTransposed: one vector each, over the k x 16 panel of B's columns.
template <int R>
__attribute__((target("avx512f"), always_inline)) inline void narrowRows(const float* a, int k, const float* panel,
                                                                         const float* bias, float* c, int n,
                                                                         __mmask16 mask) {
    __m512 acc[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[i] = _mm512_setzero_ps();
    const size_t lda = static_cast<size_t>(k);
    for (int p = 0; p < k; ++p) {
        const __m512 right = _mm512_loadu_ps(panel + static_cast<size_t>(p) * 16);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            __m512 product =
                _mm512_mul_ps(_mm512_set1_ps(a[static_cast<size_t>(i) * lda + static_cast<size_t>(p)]), right);
            NNCORE_ZMM_OPAQUE(product);
            acc[i] = _mm512_add_ps(acc[i], product);
        }
    }
    if (bias) {
        const __m512 b = _mm512_maskz_loadu_ps(mask, bias);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) acc[i] = _mm512_add_ps(acc[i], b);
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        _mm512_mask_storeu_ps(c + static_cast<size_t>(i) * static_cast<size_t>(n), mask, acc[i]);
}

// c (m x n) = a (m x k) times b (n x k) transposed, plus bias when given, for n up to 16: plain's
// sums, each from +0 over p ascending, then the bias. B's columns go once into a k x 16 panel and
// A's rows eight at a time, a vector each. A last layer of 10 units over a few rows: there the tiled
// path's plan and packing, and its tile of 16 rows, cost more than the products (8 x 10 x 128 on
// Zen 5: 1.1-1.45 us, here 0.62-0.66).
__attribute__((target("avx512f"))) inline void narrowTransposed(const float* a, const float* b, const float* bias,
                                                                float* c, int m, int n, int k) {
    static thread_local std::vector<float> columns;
    const size_t depth = static_cast<size_t>(k), width = static_cast<size_t>(n);
    if (columns.size() < depth * 16) columns.resize(depth * 16);
    float* panel = columns.data();
    for (size_t p = 0; p < depth; ++p) {
        for (size_t j = 0; j < width; ++j) panel[p * 16 + j] = b[j * depth + p];
        for (size_t j = width; j < 16; ++j) panel[p * 16 + j] = 0.0f;
    }
    const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1u);
    for (int r = 0; r < m; r += 8) {
        const float* rows = a + static_cast<size_t>(r) * depth;
        float* out = c + static_cast<size_t>(r) * width;
        switch (std::min(8, m - r)) {
        case 8: narrowRows<8>(rows, k, panel, bias, out, n, mask); break;
        case 7: narrowRows<7>(rows, k, panel, bias, out, n, mask); break;
        case 6: narrowRows<6>(rows, k, panel, bias, out, n, mask); break;
        case 5: narrowRows<5>(rows, k, panel, bias, out, n, mask); break;
        case 4: narrowRows<4>(rows, k, panel, bias, out, n, mask); break;
        case 3: narrowRows<3>(rows, k, panel, bias, out, n, mask); break;
        case 2: narrowRows<2>(rows, k, panel, bias, out, n, mask); break;
        default: narrowRows<1>(rows, k, panel, bias, out, n, mask); break;
        }
    }
}

}  // namespace avx512

// Rows x (16 Vectors) tiles. Rows of A in place, and gathered rows of a tile of more than one vector,
// go through in groups of eight, whose pointers and accumulators fit the registers together; packed
// panels, and the gathered rows of a one-vector tile, take all rows in one pass.
template <int Rows, int Vectors>
struct Avx512Kernel {
    static constexpr int MR = Rows;
    static constexpr int NR = 16 * Vectors;
    // Rows of a row block: a multiple of MR. Measured on Zen 5, one thread, paired against OpenBLAS's
    // AVX-512 kernel: 48, 64 and 128 within the noise (2-3%) of each other, 96 about 2% slower.
    static constexpr int MC = 64;
    static_assert(Rows % 8 == 0 && Rows * Vectors <= 24,
                  "groups of eight rows; accumulators, B and products in 32 registers");

    static void packA(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
        avx512::packARows<MR>(a, k, row0, rows, p0, depth, out);
    }
    static void packB(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth, float* out) {
        avx2::packBPanels<NR>(b, n, k, transpose, col0, cols, p0, depth, out);
    }

    // Continues the sums of the rows x cols tile at c over `depth` more values of p: from +0 when
    // `first`, else from what c holds; adds bias when it is given. With `add`, sums from +0 instead
    // and adds each sum to what c holds (a segment of a folded product). Rows past `rows` of the
    // packed panel are zeros and are not stored.
    __attribute__((target("avx512f"))) static void tile(int depth, const float* pa, const float* pb, float* c,
                                                        size_t ldc, int rows, int cols, bool first, const float* bias,
                                                        bool add = false) {
        Acc acc;
        const Masks masks(cols);
        start(acc, c, ldc, rows, masks, first || add);
        run<0, MR>(
            depth, [pa](int p, int i) { return pa[static_cast<size_t>(p) * MR + static_cast<size_t>(i)]; }, pb, acc);
        finish(acc, c, ldc, rows, masks, bias, add);
    }

    // tile with A read in place: the MR rows at a, lda floats apart, from depth p = 0 on.
    __attribute__((target("avx512f"))) static void tileDirect(int depth, const float* a, size_t lda, const float* pb,
                                                              float* c, size_t ldc, int cols, bool first,
                                                              const float* bias, bool add = false) {
        Acc acc;
        const Masks masks(cols);
        start(acc, c, ldc, MR, masks, first || add);
        directGroups(depth, a, lda, pb, acc);
        finish(acc, c, ldc, MR, masks, bias, add);
    }

    // tile with A gathered: row i of depth p at rowsA[i][depths[p]], MR row pointers (a partial tile
    // repeats rows; only `rows` of them are stored).
    __attribute__((target("avx512f"))) static void tileGathered(int depth, const float* const* rowsA,
                                                                const std::ptrdiff_t* depths, const float* pb, float* c,
                                                                size_t ldc, int rows, int cols, bool first,
                                                                const float* bias) {
        Acc acc;
        const Masks masks(cols);
        start(acc, c, ldc, rows, masks, first);
        gatheredGroups(depth, rowsA, depths, pb, acc);
        finish(acc, c, ldc, rows, masks, bias, false);
    }

    // The tile's sums over `depth` values of p cut into segments of `segment`, each summed from +0 and
    // added to what c holds, or stored on the first segment when `first`.
    static void tileFolded(int depth, int segment, const float* pa, const float* pb, float* c, size_t ldc, int rows,
                           int cols, bool first) {
        tileFoldedBySegments<Avx512Kernel>(depth, segment, pa, pb, c, ldc, rows, cols, first);
    }

    // tileFolded with A read in place.
    static void tileDirectFolded(int depth, int segment, const float* a, size_t lda, const float* pb, float* c,
                                 size_t ldc, int cols, bool first) {
        tileDirectFoldedBySegments<Avx512Kernel>(depth, segment, a, lda, pb, c, ldc, cols, first);
    }

private:
    // acc[V i + v] holds row i, columns 16 v .. 16 v + 15.
    struct Acc {
        __m512 v[MR * Vectors];
    };
    // The columns of each vector that the tile holds.
    struct Masks {
        __mmask16 m[Vectors];
        explicit Masks(int cols) {
            for (int v = 0; v < Vectors; ++v) {
                const int n = std::max(0, std::min(16, cols - 16 * v));
                m[v] = static_cast<__mmask16>((1u << n) - 1u);
            }
        }
    };

    // The groups of eight rows from G on, A in place: row i at a + i lda.
    template <int G = 0>
    __attribute__((target("avx512f"), always_inline)) static inline void directGroups(int depth, const float* a,
                                                                                      size_t lda, const float* pb,
                                                                                      Acc& acc) {
        if constexpr (G < MR) {
            const float* rowsA = a + static_cast<size_t>(G) * lda;
            run<G, 8>(
                depth,
                [rowsA, lda](int p, int i) { return rowsA[static_cast<size_t>(i - G) * lda + static_cast<size_t>(p)]; },
                pb, acc);
            directGroups<G + 8>(depth, a, lda, pb, acc);
        }
    }

    // And A gathered: row i at rowsA[i][depths[p]]. A one-vector tile takes all its rows at once,
    // loading each panel row of B once for them: measured on Zen 5, the 16 x 16 tile's gathered
    // products 4-7% faster than in two groups of eight, though the row pointers no longer all fit in
    // registers.
    template <int G = 0>
    __attribute__((target("avx512f"), always_inline)) static inline void gatheredGroups(int depth,
                                                                                        const float* const* rowsA,
                                                                                        const std::ptrdiff_t* depths,
                                                                                        const float* pb, Acc& acc) {
        if constexpr (G < MR) {
            constexpr int N = Vectors == 1 ? MR : 8;
            const float* const* groupRows = rowsA + G;
            run<G, N>(
                depth, [groupRows, depths](int p, int i) { return groupRows[i - G][depths[p]]; }, pb, acc);
            gatheredGroups<G + N>(depth, rowsA, depths, pb, acc);
        }
    }

    // Rows I0 .. I0 + N - 1 of the sums over `depth` values of p, A's value of row i at depth p being
    // aAt(p, i): s = s + a * b for p ascending, each product rounded before the add.
    template <int I0, int N, class AAt>
    __attribute__((target("avx512f"), always_inline)) static inline void run(int depth, const AAt& aAt, const float* pb,
                                                                             Acc& acc) {
        for (int p = 0; p < depth; ++p) {
            const float* row = pb + static_cast<size_t>(p) * NR;
            __m512 b[Vectors];
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v) b[v] = _mm512_loadu_ps(row + static_cast<size_t>(16 * v));
#pragma GCC unroll 24
            for (int i = I0; i < I0 + N; ++i) {
                const __m512 left = _mm512_set1_ps(aAt(p, i));
#pragma GCC unroll 4
                for (int v = 0; v < Vectors; ++v) {
                    __m512 product = _mm512_mul_ps(left, b[v]);
                    NNCORE_ZMM_OPAQUE(product);
                    acc.v[i * Vectors + v] = _mm512_add_ps(acc.v[i * Vectors + v], product);
                }
            }
        }
    }

    // acc from +0 when `fromZero`, else from the tile at c.
    __attribute__((target("avx512f"), always_inline)) static inline void start(Acc& acc, const float* c, size_t ldc,
                                                                               int rows, const Masks& masks,
                                                                               bool fromZero) {
#pragma GCC unroll 24
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v)
                acc.v[i * Vectors + v] = fromZero || i >= rows
                                             ? _mm512_setzero_ps()
                                             : _mm512_maskz_loadu_ps(masks.m[v], c + static_cast<size_t>(i) * ldc +
                                                                                     static_cast<size_t>(16 * v));
    }

    // acc plus the bias when given, then what c holds plus acc with `add`, stored to the tile's rows.
    __attribute__((target("avx512f"), always_inline)) static inline void finish(Acc& acc, float* c, size_t ldc,
                                                                                int rows, const Masks& masks,
                                                                                const float* bias, bool add) {
        if (bias) {
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v) {
                const __m512 b = _mm512_maskz_loadu_ps(masks.m[v], bias + static_cast<size_t>(16 * v));
#pragma GCC unroll 24
                for (int i = 0; i < MR; ++i) acc.v[i * Vectors + v] = _mm512_add_ps(acc.v[i * Vectors + v], b);
            }
        }
#pragma GCC unroll 24
        for (int i = 0; i < MR; ++i) {
            if (i >= rows) break;
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v) {
                float* out = c + static_cast<size_t>(i) * ldc + static_cast<size_t>(16 * v);
                __m512 sum = acc.v[i * Vectors + v];
                if (add) sum = _mm512_add_ps(_mm512_maskz_loadu_ps(masks.m[v], out), sum);
                _mm512_mask_storeu_ps(out, masks.m[v], sum);
            }
        }
    }
};

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

#undef NNCORE_ZMM_OPAQUE

#endif

// The portable micro-kernel: a 4 x 8 tile in plain C++ for any target.
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_fold.hpp"
#include "math/tensor/cpu/gemm_pack.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// Plain C++ for any target, in whole vectors through exact::Vec so that every compiler vectorises it.
struct PortableKernel {
    static constexpr int MR = 4;
    static constexpr int NR = 8;
    static_assert(NR % exact::lanes == 0, "a row of the tile is whole vectors");

    static void packA(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
        gemm::packA<MR>(a, k, row0, rows, p0, depth, out);
    }
    static void packB(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth, float* out) {
        gemm::packB<NR>(b, n, k, transpose, col0, cols, p0, depth, out);
    }

    // Continues the sums of the rows x cols tile at c over `depth` more values of p: from +0 when
    // `first`, else from what c holds; adds bias when it is given. With `add`, sums from +0 instead
    // and adds each sum to what c holds (a segment of a folded product).
    static void tile(int depth, const float* pa, const float* pb, float* c, size_t ldc, int rows, int cols, bool first,
                     const float* bias, bool add = false) {
        run(
            depth, [pa](int p, int i) { return pa[static_cast<size_t>(p) * MR + static_cast<size_t>(i)]; }, pb, c, ldc,
            rows, cols, first, bias, add);
    }

    // tile with A read in place: the MR rows at a, lda floats apart, from depth p = 0 on.
    static void tileDirect(int depth, const float* a, size_t lda, const float* pb, float* c, size_t ldc, int cols,
                           bool first, const float* bias, bool add = false) {
        run(
            depth, [a, lda](int p, int i) { return a[static_cast<size_t>(i) * lda + static_cast<size_t>(p)]; }, pb, c,
            ldc, MR, cols, first, bias, add);
    }

    // tile with A gathered: row i of depth p at rowsA[i][depths[p]] (depths[depth] readable, as for
    // the AVX2 kernel).
    static void tileGathered(int depth, const float* const* rowsA, const std::ptrdiff_t* depths, const float* pb,
                             float* c, size_t ldc, int rows, int cols, bool first, const float* bias) {
        run(
            depth, [rowsA, depths](int p, int i) { return rowsA[i][depths[p]]; }, pb, c, ldc, rows, cols, first, bias,
            false);
    }

    // The tile's sums over `depth` values of p cut into segments of `segment`, each summed from +0 and
    // added to what c holds, or stored on the first segment when `first`.
    static void tileFolded(int depth, int segment, const float* pa, const float* pb, float* c, size_t ldc, int rows,
                           int cols, bool first) {
        tileFoldedBySegments<PortableKernel>(depth, segment, pa, pb, c, ldc, rows, cols, first);
    }

    // tileFolded with A read in place.
    static void tileDirectFolded(int depth, int segment, const float* a, size_t lda, const float* pb, float* c,
                                 size_t ldc, int cols, bool first) {
        tileDirectFoldedBySegments<PortableKernel>(depth, segment, a, lda, pb, c, ldc, cols, first);
    }

private:
    // The tile over A's value aAt(p, i) of row i at depth p.
    template <class AAt>
    static void run(int depth, const AAt& aAt, const float* pb, float* c, size_t ldc, int rows, int cols, bool first,
                    const float* bias, bool add) {
        float acc[MR][NR];
        for (int i = 0; i < MR; ++i)
            for (int j = 0; j < NR; ++j)
                acc[i][j] = !first && !add && i < rows && j < cols ? c[static_cast<size_t>(i) * ldc + j] : 0.0f;
        for (int p = 0; p < depth; ++p) {
            const float* bv = pb + static_cast<size_t>(p) * NR;
            // Whole vectors of columns: a product through exact::mul in a scalar loop would not vectorise.
            for (int i = 0; i < MR; ++i) {
                const exact::Vec left = exact::broadcast(aAt(p, i));
                for (int j = 0; j < NR; j += exact::lanes) {
                    const exact::Vec product = exact::mul(left, exact::load(bv + j));
                    exact::store(&acc[i][j], exact::load(&acc[i][j]) + product);
                }
            }
        }
        if (bias)
            for (float(&row)[NR] : acc)
                for (int j = 0; j < cols; ++j) row[j] = row[j] + bias[j];
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                float& out = c[static_cast<size_t>(i) * ldc + j];
                out = add ? out + acc[i][j] : acc[i][j];
            }
    }
};

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

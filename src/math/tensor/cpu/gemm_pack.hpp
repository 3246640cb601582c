// Packing of the product's operands into the panel layout the micro-kernels read.
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/tensor/cpu/exact.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// Rows [row0, row0 + rows) and depths [p0, p0 + depth) of the m x k operand a, as panels of MR rows:
// panel r holds, for each depth p, its MR values of column p. Rows past the end are 0.
template <int MR>
inline void packA(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
    for (int r = 0; r < rows; r += MR) {
        const int count = std::min(MR, rows - r);
        float* panel = out + static_cast<size_t>(r) * static_cast<size_t>(depth);
        for (int i = 0; i < count; ++i) {
            const float* src = a + static_cast<size_t>(row0 + r + i) * static_cast<size_t>(k) + p0;
            for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * MR + i] = src[p];
        }
        for (int i = count; i < MR; ++i)
            for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * MR + i] = 0.0f;
    }
}

// Columns [col0, col0 + cols) and depths [p0, p0 + depth) of B (b read as its transpose with
// `transpose`), as panels of NR columns: panel q holds, for each depth p, its NR values of row p of B.
// Columns past the end are 0.
template <int NR>
inline void packB(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth, float* out) {
    for (int q = 0; q < cols; q += NR) {
        const int count = std::min(NR, cols - q);
        float* panel = out + static_cast<size_t>(q) * static_cast<size_t>(depth);
        if (transpose) {
            // b is n x k: each column of B is a contiguous row of b.
            for (int j = 0; j < count; ++j) {
                const float* src = b + static_cast<size_t>(col0 + q + j) * static_cast<size_t>(k) + p0;
                for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * NR + j] = src[p];
            }
        } else {
            for (int p = 0; p < depth; ++p) {
                const float* src = b + static_cast<size_t>(p0 + p) * static_cast<size_t>(n) + col0 + q;
                float* dst = panel + static_cast<size_t>(p) * NR;
                for (int j = 0; j < count; ++j) dst[j] = src[j];
            }
        }
        for (int p = 0; p < depth && count < NR; ++p)
            for (int j = count; j < NR; ++j) panel[static_cast<size_t>(p) * NR + j] = 0.0f;
    }
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

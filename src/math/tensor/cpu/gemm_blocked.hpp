#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/tensor/cpu/exact.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// Cache blocking shared by the tiled kernels. The depth k is cut into equal blocks of at most
// depthBlock (a multiple of 8): a depth x tileCols panel of the right operand (24 KiB at most) stays
// in L1 while every row tile of the current row block streams past it, and the packed
// rowBlock x depth block of the left operand (252 KiB at most) stays in L2. Equal blocks of up to
// 384 rather than fixed blocks of 256 save a pass over c at k = 1024 (measured: 3% there).
constexpr int depthBlock = 384;
constexpr int rowBlock = 168;
constexpr int colBlock = 4096;

// Aligned scratch that lives as long as the thread and only ever grows.
inline float* scratch(int slot, size_t count) {
    static thread_local std::vector<float> store[2];
    std::vector<float>& buffer = store[slot];
    constexpr size_t alignFloats = 16;
    if (buffer.size() < count + alignFloats) buffer.resize(count + alignFloats);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t aligned = (address + 63u) & ~static_cast<std::uintptr_t>(63u);
    return buffer.data() + (aligned - address) / sizeof(float);
}

// Rows [row0, row0 + rows) and depths [p0, p0 + depth) of the m x k left operand, as panels of
// tileRows rows: panel r holds, for each depth p, its tileRows values of column p. Missing rows are 0.
template <int tileRows>
inline void packLeft(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
    for (int r = 0; r < rows; r += tileRows) {
        const int count = std::min(tileRows, rows - r);
        float* panel = out + static_cast<size_t>(r) * static_cast<size_t>(depth);
        for (int i = 0; i < count; ++i) {
            const float* src = a + static_cast<size_t>(row0 + r + i) * static_cast<size_t>(k) + p0;
            for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * tileRows + i] = src[p];
        }
        for (int i = count; i < tileRows; ++i)
            for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * tileRows + i] = 0.0f;
    }
}

// Columns [col0, col0 + cols) and depths [p0, p0 + depth) of B, as panels of tileCols columns:
// panel q holds, for each depth p, its tileCols values of row p of B. Missing columns are 0.
template <int tileCols>
inline void packRight(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth, float* out) {
    for (int q = 0; q < cols; q += tileCols) {
        const int count = std::min(tileCols, cols - q);
        float* panel = out + static_cast<size_t>(q) * static_cast<size_t>(depth);
        if (transpose) {
            // b is n x k: each column of B is a contiguous row of b.
            for (int j = 0; j < count; ++j) {
                const float* src = b + static_cast<size_t>(col0 + q + j) * static_cast<size_t>(k) + p0;
                for (int p = 0; p < depth; ++p) panel[static_cast<size_t>(p) * tileCols + j] = src[p];
            }
        } else {
            for (int p = 0; p < depth; ++p) {
                const float* src = b + static_cast<size_t>(p0 + p) * static_cast<size_t>(n) + col0 + q;
                float* dst = panel + static_cast<size_t>(p) * tileCols;
                for (int j = 0; j < count; ++j) dst[j] = src[j];
            }
        }
        for (int p = 0; p < depth && count < tileCols; ++p)
            for (int j = count; j < tileCols; ++j) panel[static_cast<size_t>(p) * tileCols + j] = 0.0f;
    }
}

// The blocked product for a tile kernel K (tileRows x tileCols). K::tile continues the sums of one
// output tile over `depth` more values of p: from +0 when `first`, else from what c holds, and adds
// the bias when it is given (last depth block only). The depth blocks run in ascending order, so each
// element still sees s = +0, then s = s + a*b for p ascending, then s + bias.
template <class K>
inline void blocked(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    constexpr int tileRows = K::tileRows;
    constexpr int tileCols = K::tileCols;
    if (m <= 0 || n <= 0) return;
    const size_t ldc = static_cast<size_t>(n);
    if (k <= 0) {
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                float sum = 0.0f;
                if (bias) sum = sum + bias[j];
                c[static_cast<size_t>(i) * ldc + static_cast<size_t>(j)] = sum;
            }
        return;
    }
    const int depthBlocks = (k + depthBlock - 1) / depthBlock;
    const int depthStep = ((k + depthBlocks - 1) / depthBlocks + 7) / 8 * 8;
    const int depthMax = std::min(depthStep, k);
    const int colsMax = std::min(colBlock, n);
    const int rowsMax = std::min(rowBlock, m);
    const size_t rightSize = static_cast<size_t>((colsMax + tileCols - 1) / tileCols * tileCols) * depthMax;
    const size_t leftSize = static_cast<size_t>((rowsMax + tileRows - 1) / tileRows * tileRows) * depthMax;
    // The slack lets a packer store whole vectors past the last panel.
    float* right = scratch(0, rightSize + 16);
    float* left = scratch(1, leftSize + 16);

    for (int col0 = 0; col0 < n; col0 += colBlock) {
        const int cols = std::min(colBlock, n - col0);
        for (int p0 = 0; p0 < k; p0 += depthStep) {
            const int depth = std::min(depthStep, k - p0);
            const bool first = p0 == 0;
            const bool last = p0 + depth == k;
            K::packRight(b, n, k, transpose, col0, cols, p0, depth, right);
            for (int row0 = 0; row0 < m; row0 += rowBlock) {
                const int rows = std::min(rowBlock, m - row0);
                K::packLeft(a, k, row0, rows, p0, depth, left);
                for (int q = 0; q < cols; q += tileCols) {
                    const int tileN = std::min(tileCols, cols - q);
                    const float* panelB = right + static_cast<size_t>(q) * static_cast<size_t>(depth);
                    const float* tileBias = last && bias ? bias + col0 + q : nullptr;
                    for (int r = 0; r < rows; r += tileRows) {
                        const int tileM = std::min(tileRows, rows - r);
                        float* out = c + static_cast<size_t>(row0 + r) * ldc + static_cast<size_t>(col0 + q);
                        K::tile(depth, left + static_cast<size_t>(r) * static_cast<size_t>(depth), panelB, out, ldc,
                                tileM, tileN, first, tileBias);
                    }
                }
            }
        }
    }
}

// Plain C++ tile: the compiler may vectorise it across columns, which keeps every element's order.
struct PortableKernel {
    static constexpr int tileRows = 4;
    static constexpr int tileCols = 8;
    static_assert(tileCols % exact::lanes == 0, "a row of the tile is whole vectors");

    static void packLeft(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
        gemm::packLeft<tileRows>(a, k, row0, rows, p0, depth, out);
    }
    static void packRight(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth,
                          float* out) {
        gemm::packRight<tileCols>(b, n, k, transpose, col0, cols, p0, depth, out);
    }

    static void tile(int depth, const float* pa, const float* pb, float* c, size_t ldc, int rows, int cols, bool first,
                     const float* bias) {
        float acc[tileRows][tileCols];
        for (int i = 0; i < tileRows; ++i)
            for (int j = 0; j < tileCols; ++j)
                acc[i][j] = !first && i < rows && j < cols ? c[static_cast<size_t>(i) * ldc + j] : 0.0f;
        for (int p = 0; p < depth; ++p) {
            const float* av = pa + static_cast<size_t>(p) * tileRows;
            const float* bv = pb + static_cast<size_t>(p) * tileCols;
            // Whole vectors of columns: a product through exact::mul in a scalar loop would not vectorise.
            for (int i = 0; i < tileRows; ++i) {
                const exact::Vec left = exact::broadcast(av[i]);
                for (int j = 0; j < tileCols; j += exact::lanes) {
                    const exact::Vec product = exact::mul(left, exact::load(bv + j));
                    exact::store(&acc[i][j], exact::load(&acc[i][j]) + product);
                }
            }
        }
        if (bias)
            for (float(&row)[tileCols] : acc)
                for (int j = 0; j < cols; ++j) row[j] = row[j] + bias[j];
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) c[static_cast<size_t>(i) * ldc + j] = acc[i][j];
    }
};

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

// The blocked product's loop nest, its block sizes, scratch buffers and split over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_threads.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// Block sizes, sized for a 32 KiB L1, a 512 KiB L2 per core and a shared L3 of several MiB.
// KC: the depth k is cut into equal blocks of at most KC (a multiple of 8). A KC x NR panel of packed
//     B (32 KiB at most) mostly stays in L1 while the row tiles of an A block stream past it; each
//     depth block after the first reloads all of c, which costs more than the panel's L1 misses.
// MC: rows of A packed at a time; an MC x KC block (336 KiB at most) stays in L2.
// NC: columns of B packed at a time; a KC x NC panel (8 MiB at most) sits in L3, is packed once per
//     depth block and serves every row block. Wider products go through it in several column blocks.
constexpr int KC = 512;
constexpr int MC = 168;
constexpr int NC = 4096;

// A 64-byte aligned buffer that only ever grows; one per use, per thread.
class Scratch {
public:
    float* get(size_t count) {
        constexpr size_t alignFloats = 16;
        if (store.size() < count + alignFloats) store.resize(count + alignFloats);
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(store.data());
        const std::uintptr_t aligned = (address + 63u) & ~static_cast<std::uintptr_t>(63u);
        return store.data() + (aligned - address) / sizeof(float);
    }

private:
    std::vector<float> store;
};

// The calling thread's buffers: two of each, so that the threads can pack the next depth block
// while a slower one still reads the last.
struct Buffers {
    Scratch packedB[2];
    Scratch packedA[2];
};

inline Buffers& buffers() {
    static thread_local Buffers mine;
    return mine;
}

// [part * count / parts, (part + 1) * count / parts): parts of sizes differing by one at most.
inline int share(int count, int parts, int part) {
    return static_cast<int>(static_cast<std::int64_t>(count) * part / parts);
}

// How `threads` threads split the output. Thread t owns a fixed rectangle of tiles, row group
// t / colGroups and column group t % colGroups, for every depth block, so each element's sum runs
// on one thread in the single-thread order. With one column group each thread packs its own rows
// of A; with several, all rows of A are packed once per depth block, shared like B.
struct Split {
    int threads;
    int rowGroups;
    int colGroups;
};

// The split of rowTiles x colTiles tiles that leaves the largest share smallest; among equals the one
// with most row groups. Several column groups only while A stays small enough to share.
inline Split chooseSplit(int threads, int rowTiles, int colTiles, bool shareRows) {
    Split best{1, 1, 1};
    std::int64_t bestLoad = static_cast<std::int64_t>(rowTiles) * colTiles;
    for (int rows = std::min(threads, rowTiles); rows >= 1; --rows) {
        const int cols = shareRows ? std::min(threads / rows, colTiles) : 1;
        const std::int64_t load =
            static_cast<std::int64_t>((rowTiles + rows - 1) / rows) * ((colTiles + cols - 1) / cols);
        if (load < bestLoad) {
            bestLoad = load;
            best = Split{rows * cols, rows, cols};
        }
    }
    return best;
}

// Rows of A up to which the split may share all of A for a depth block (2 MiB at KC).
constexpr int sharedRowsMax = 1024;

// The blocked product for a micro-kernel K (MR x NR tiles) on up to `threads` threads, the loops of
// the textbook: jc over column blocks of NC, pc over depth blocks of at most KC (pack B), ic over
// row blocks of MC (pack A), jr over the NR panels of B, ir over the MR panels of A, then the
// micro-kernel. K::tile continues the sums of one tile over `depth` more values of p: from +0 on the
// first depth block, else from what c holds, and adds the bias on the last. The depth blocks run in
// ascending order, so each element sees s = +0, then s = s + a*b for p ascending, then s + bias.
template <class K>
inline void blocked(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose,
                    int threads) {
    constexpr int MR = K::MR;
    constexpr int NR = K::NR;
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
    const int depthBlocks = (k + KC - 1) / KC;
    const int depthStep = ((k + depthBlocks - 1) / depthBlocks + 7) / 8 * 8;
    const int depthMax = std::min(depthStep, k);
    const int rowTiles = (m + MR - 1) / MR;
    const int colsMax = std::min(NC, n);
    const int colTilesMax = (colsMax + NR - 1) / NR;

    Split split = chooseSplit(std::max(threads, 1), rowTiles, colTilesMax, m <= sharedRowsMax);
    Team* team = split.threads > 1 ? &Team::instance() : nullptr;

    // Everything is allocated here, before any worker starts. The slack lets a packer store whole
    // vectors past the last panel.
    Buffers& mine = buffers();
    const size_t sizeB = static_cast<size_t>(colTilesMax) * NR * static_cast<size_t>(depthMax) + 16;
    const size_t sizeAllA = static_cast<size_t>(rowTiles) * MR * static_cast<size_t>(depthMax) + 16;
    const size_t sizeBlockA = static_cast<size_t>(std::min(MC, rowTiles * MR)) * static_cast<size_t>(depthMax) + 16;
    float* packedB[2] = {nullptr, nullptr};
    float* packedA[2] = {nullptr, nullptr};
    const auto allocate = [&] {
        const bool shared = split.colGroups > 1;
        const int copies = split.threads > 1 ? 2 : 1;
        for (int i = 0; i < copies; ++i) packedB[i] = mine.packedB[i].get(sizeB);
        if (shared)
            for (int i = 0; i < copies; ++i) packedA[i] = mine.packedA[i].get(sizeAllA);
        else
            packedA[0] = mine.packedA[0].get(sizeBlockA * static_cast<size_t>(split.threads));
    };
    allocate();

    const auto part = [&](int t) {
        const bool shared = split.colGroups > 1;
        const int rowGroup = t / split.colGroups;
        const int colGroup = t % split.colGroups;
        const int row0 = share(rowTiles, split.rowGroups, rowGroup) * MR;
        const int row1 = std::min(m, share(rowTiles, split.rowGroups, rowGroup + 1) * MR);
        float* ownA = shared ? nullptr : packedA[0] + sizeBlockA * static_cast<size_t>(t);
        int step = 0;
        for (int col0 = 0; col0 < n; col0 += NC) {
            const int cols = std::min(NC, n - col0);
            const int colTiles = (cols + NR - 1) / NR;
            const int tile0 = share(colTiles, split.colGroups, colGroup);
            const int tile1 = share(colTiles, split.colGroups, colGroup + 1);
            for (int p0 = 0; p0 < k; p0 += depthStep, ++step) {
                const int depth = std::min(depthStep, k - p0);
                const bool first = p0 == 0;
                const bool last = p0 + depth == k;
                float* panelsB = packedB[step % 2 && team ? 1 : 0];
                float* panelsA = shared ? packedA[step % 2 && team ? 1 : 0] : nullptr;
                // Each thread packs its share of the panels; after the barrier all are there.
                const int b0 = share(colTiles, split.threads, t) * NR;
                const int b1 = std::min(cols, share(colTiles, split.threads, t + 1) * NR);
                if (b0 < b1)
                    K::packB(b, n, k, transpose, col0 + b0, b1 - b0, p0, depth,
                             panelsB + static_cast<size_t>(b0) * static_cast<size_t>(depth));
                if (shared) {
                    const int a0 = share(rowTiles, split.threads, t) * MR;
                    const int a1 = std::min(m, share(rowTiles, split.threads, t + 1) * MR);
                    if (a0 < a1)
                        K::packA(a, k, a0, a1 - a0, p0, depth,
                                 panelsA + static_cast<size_t>(a0) * static_cast<size_t>(depth));
                }
                if (team) team->barrier();
                for (int ic = row0; ic < row1; ic += MC) {
                    const int rows = std::min(MC, row1 - ic);
                    const float* blockA = panelsA + static_cast<size_t>(ic) * static_cast<size_t>(depth);
                    if (!shared) {
                        K::packA(a, k, ic, rows, p0, depth, ownA);
                        blockA = ownA;
                    }
                    for (int jr = tile0 * NR; jr < tile1 * NR; jr += NR) {
                        const int tileN = std::min(NR, cols - jr);
                        const float* panelB = panelsB + static_cast<size_t>(jr) * static_cast<size_t>(depth);
                        const float* tileBias = last && bias ? bias + col0 + jr : nullptr;
                        for (int ir = 0; ir < rows; ir += MR) {
                            float* out = c + static_cast<size_t>(ic + ir) * ldc + static_cast<size_t>(col0 + jr);
                            K::tile(depth, blockA + static_cast<size_t>(ir) * static_cast<size_t>(depth), panelB, out,
                                    ldc, std::min(MR, rows - ir), tileN, first, tileBias);
                        }
                    }
                }
            }
        }
    };

    if (team && team->run(split.threads, part)) return;
    // One thread: the whole output is the one rectangle (also when another caller holds the team).
    split = Split{1, 1, 1};
    team = nullptr;
    allocate();
    part(0);
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

// The blocked product's loop nest, its block sizes, scratch buffers and split over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_threads.hpp"
#include "math/tensor/cpu/huge_pages.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// Block sizes, sized for a 32 KiB L1, a 512 KiB L2 per core and a shared L3 of several MiB.
// KC: the depth k is cut into equal blocks of at most KC (a multiple of 8). Each depth block after
//     the first reloads all of c, which costs more than streaming a KC x NR panel of packed B
//     (64 KiB at most) from L2 for each row tile: measured side by side in one process, one depth
//     block of 1024 runs 3-5% faster than two of 512 at 1024 x 1024 x 1024.
// MC: rows of A packed at a time; an MC x KC block (288 KiB at most) stays in L2 with the B panels
//     and c's lines passing through. Measured side by side against 168 rows: 2-3% faster at 512 to
//     2048 and the same at 4096 x 256 x 256; 48 to 120 rows do about equally well.
// NC: columns of B packed at a time on one thread; a KC x NC panel (4 MiB at most) sits in L3, is
//     packed once per depth block and serves every row block. Wider products go through it in several
//     column blocks. Measured side by side at 2048 and 4096: 2-10% faster than 2048 columns, where
//     the panel no longer stayed in this core's share of L3; 640 to 1024 do about equally well.
// NCShared: the same on several threads, which all read one panel (8 MiB at most): on 15 threads
//     twice as many steps, each packing A again, ran 5-7% slower than this.
constexpr int KC = 1024;
constexpr int MC = 72;
constexpr int NC = 1024;
constexpr int NCShared = 2048;

// A 64-byte aligned buffer that only ever grows (its contents are not kept when it does); one per
// use, per thread. Buffers of megabytes are asked to sit on huge pages where the system allows it:
// the packed blocks of a large product span more 4 KiB pages than the TLB maps (measured side by
// side: 1-4% faster at 2048 on one and two threads, up to 1% at 4096 on two and four).
class Scratch {
public:
    float* get(size_t count) {
        if (count > capacity) grow(count);
        return store.get();
    }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };

    void grow(size_t count) {
        // Huge pages cover the whole 2 MiB stretches of a buffer aligned to one; the tail stays on
        // small pages.
        const size_t wanted = count * sizeof(float);
        const bool huge = wanted >= hugePageBytes;
        const size_t alignment = huge ? hugePageBytes : 64;
        const size_t granule = huge ? 4096 : 64;
        const size_t bytes = (wanted + granule - 1) / granule * granule;
        store.reset();
        void* memory = nullptr;
        if (posix_memalign(&memory, alignment, bytes) != 0) throw std::bad_alloc();
        adviseHugePages(memory, bytes);
        store.reset(static_cast<float*>(memory));
        capacity = bytes / sizeof(float);
    }

    std::unique_ptr<float[], Free> store;
    size_t capacity = 0;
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
    if (parts == 1) return part == 0 ? 0 : count;  // one thread: no 64-bit division in a small product
    return static_cast<int>(static_cast<std::int64_t>(count) * part / parts);
}

// Floats of a packed operand: `extent` rows or columns in panels of `width`, `depth` deep. The slack
// lets a packer store whole vectors past the last panel.
inline size_t packedFloats(int extent, int width, int depth) {
    const size_t panels = static_cast<size_t>((extent + width - 1) / width);
    return panels * static_cast<size_t>(width) * static_cast<size_t>(depth) + 16;
}

// Rows of A the threads pack together for one step, in whole row blocks (2160 rows, 8.4 MiB of A at
// KC): a taller A goes through in several row groups, each packing B's panels again, one pass over B
// for thousands of flops per element of it.
constexpr int groupRowsMax = 30 * MC;

// The loops jr and ir over one packed row block of A (rows from ic) and the packed panels of the
// column block at col0: the tiles of columns jr0 .. jr1 of the block's `cols`. The bias is added on
// the last depth block only.
template <class K>
inline void macroKernel(const float* blockA, const float* panelsB, const float* bias, float* c, size_t ldc, int ic,
                        int rows, int col0, int jr0, int jr1, int cols, int depth, bool first, bool last) {
    for (int jr = jr0; jr < jr1; jr += K::NR) {
        const int tileN = std::min(K::NR, cols - jr);
        const float* panelB = panelsB + static_cast<size_t>(jr) * static_cast<size_t>(depth);
        const float* tileBias = last && bias ? bias + col0 + jr : nullptr;
        for (int ir = 0; ir < rows; ir += K::MR) {
            float* out = c + static_cast<size_t>(ic + ir) * ldc + static_cast<size_t>(col0 + jr);
            K::tile(depth, blockA + static_cast<size_t>(ir) * static_cast<size_t>(depth), panelB, out, ldc,
                    std::min(K::MR, rows - ir), tileN, first, tileBias);
        }
    }
}

// One step of a product on several threads (a column block's row group's depth block): what it
// covers, and where its threads stand, the panels packed and the units of output computed, each
// claimed and counted on its own.
struct alignas(64) Progress {
    int col0 = 0, cols = 0, colTiles = 0;
    int row0 = 0, rows = 0;
    int p0 = 0, depth = 0;
    int packsB = 0;  // the step's first packs are B's; the rest are A's row blocks
    int packs = 0;
    int ranges = 0;  // column ranges per row block: unit u is row block u / ranges, range u % ranges
    int units = 0;
    std::atomic<int> packClaimed{0};
    std::atomic<int> packed{0};
    std::atomic<int> unitClaimed{0};
    std::atomic<int> unitsDone{0};
};

// Panels of B packed as one claim (64 columns, 256 KiB at KC); rows of A packed as one claim are a
// row block.
constexpr int panelsPerPack = 4;

// The blocked product on `threads` threads of the team; false, having done nothing, when the team
// is busy. The steps run over column blocks, row groups and depth blocks. Each step, all threads pack
// the step's panels of B and row blocks of A, claiming them a few at a time, then take units of
// output, one row block by a range of column tiles, from a counter: a thread that is late or
// descheduled finds its share taken by the others instead of holding them at a barrier. A unit of a
// step starts only when all of the step's panels are packed and all units of the step before are
// done, so each element's sum still runs over the depth blocks in ascending order, whichever thread
// computes it. The panels of a step go to buffer step % 2: whoever packs step s + 1 has seen step
// s - 1 done, the last to read that buffer.
template <class K>
inline bool sharedProduct(const float* a, const float* b, const float* bias, float* c, int m, int n, int k,
                          bool transpose, int threads, int depthStep, Buffers& mine) {
    constexpr int MR = K::MR;
    constexpr int NR = K::NR;
    const size_t ldc = static_cast<size_t>(n);
    const int depthMax = std::min(depthStep, k);
    const int colBlocks = (n + NCShared - 1) / NCShared;
    const int rowGroups = (m + groupRowsMax - 1) / groupRowsMax;
    const int depthBlocks = (k + depthStep - 1) / depthStep;
    // Row groups of whole row blocks, as even as that allows.
    const int rowBlocksAll = (m + MC - 1) / MC;
    const auto groupStart = [&](int g) { return std::min(m, share(rowBlocksAll, rowGroups, g) * MC); };

    // Units: about 24 per thread, so that the last few spread over the threads still running (a
    // thread left idle at the end of a step waits half a unit on average), but ranges of at least
    // eight column tiles, each of which brings its A block into L2 once more. Measured side by side:
    // 1-7% faster than 12 per thread at 2048 and 4096 on 2 to 15 threads, the same as 48.
    const auto colRanges = [&](int colTiles, int rowBlocks) {
        const int wanted = (24 * threads + rowBlocks - 1) / rowBlocks;
        return std::max(1, std::min(wanted, colTiles / 8));
    };
    std::vector<Progress> progress(static_cast<size_t>(colBlocks) * static_cast<size_t>(rowGroups) *
                                   static_cast<size_t>(depthBlocks));
    int groupRows = 0;
    size_t s = 0;
    for (int col0 = 0; col0 < n; col0 += NCShared)
        for (int g = 0; g < rowGroups; ++g)
            for (int p0 = 0; p0 < k; p0 += depthStep, ++s) {
                Progress& step = progress[s];
                step.col0 = col0;
                step.cols = std::min(NCShared, n - col0);
                step.colTiles = (step.cols + NR - 1) / NR;
                step.row0 = groupStart(g);
                step.rows = groupStart(g + 1) - step.row0;
                step.p0 = p0;
                step.depth = std::min(depthStep, k - p0);
                const int rowBlocks = (step.rows + MC - 1) / MC;
                step.packsB = (step.colTiles + panelsPerPack - 1) / panelsPerPack;
                step.packs = step.packsB + rowBlocks;
                step.ranges = colRanges(step.colTiles, rowBlocks);
                step.units = rowBlocks * step.ranges;
                groupRows = std::max(groupRows, step.rows);
            }

    // Every buffer is taken before any worker starts.
    const size_t sizeB = packedFloats(std::min(NCShared, n), NR, depthMax);
    float* packedB[2] = {mine.packedB[0].get(sizeB), mine.packedB[1].get(sizeB)};
    const size_t sizeA = packedFloats(groupRows, MR, depthMax);
    float* packedA[2] = {mine.packedA[0].get(sizeA), mine.packedA[1].get(sizeA)};
    std::mutex mutex;
    std::condition_variable wake;
    const auto notify = [&] {
        { const std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_all();
    };

    const auto part = [&](int) {
        for (size_t index = 0; index < progress.size(); ++index) {
            Progress& now = progress[index];
            const Progress* const before = index > 0 ? &progress[index - 1] : nullptr;
            const int depth = now.depth;
            const bool first = now.p0 == 0;
            const bool last = now.p0 + depth == k;
            float* const panelsB = packedB[index % 2];
            float* const panelsA = packedA[index % 2];
            for (int j; (j = now.packClaimed.fetch_add(1, std::memory_order_relaxed)) < now.packs;) {
                if (j < now.packsB) {
                    const int b0 = j * panelsPerPack * NR;
                    const int b1 = std::min(now.cols, b0 + panelsPerPack * NR);
                    K::packB(b, n, k, transpose, now.col0 + b0, b1 - b0, now.p0, depth,
                             panelsB + static_cast<size_t>(b0) * static_cast<size_t>(depth));
                } else {
                    const int a0 = (j - now.packsB) * MC;
                    K::packA(a, k, now.row0 + a0, std::min(MC, now.rows - a0), now.p0, depth,
                             panelsA + static_cast<size_t>(a0) * static_cast<size_t>(depth));
                }
                if (now.packed.fetch_add(1, std::memory_order_acq_rel) + 1 == now.packs) notify();
            }
            await(
                [&] {
                    return now.packed.load(std::memory_order_acquire) == now.packs &&
                           (!before || before->unitsDone.load(std::memory_order_acquire) == before->units);
                },
                mutex, wake);
            for (int u; (u = now.unitClaimed.fetch_add(1, std::memory_order_relaxed)) < now.units;) {
                const int ic = u / now.ranges * MC;
                const int range = u % now.ranges;
                const float* blockA = panelsA + static_cast<size_t>(ic) * static_cast<size_t>(depth);
                const int jr0 = share(now.colTiles, now.ranges, range) * NR;
                const int jr1 = std::min(now.cols, share(now.colTiles, now.ranges, range + 1) * NR);
                macroKernel<K>(blockA, panelsB, bias, c, ldc, now.row0 + ic, std::min(MC, now.rows - ic), now.col0,
                               jr0, jr1, now.cols, depth, first, last);
                if (now.unitsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == now.units) notify();
            }
        }
    };
    // Each thread returns once the units are all claimed, its own ones done.
    return Team::instance().run(threads, part);
}

// The blocked product for a micro-kernel K (MR x NR tiles) on up to `threads` threads, the loops of
// the textbook: jc over column blocks of NC (NCShared on threads), pc over depth blocks of at most
// KC (pack B), ic over row blocks of MC (pack A), jr over the NR panels of B, ir over the MR panels
// of A, then the micro-kernel. K::tile continues the sums of one tile over `depth` more values of
// p: from +0 on the first depth block, else from what c holds, and adds the bias on the last. The
// depth blocks run in ascending order, so each element sees s = +0, then s = s + a*b for p
// ascending, then s + bias.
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
    const int depthStep = ((depthBlocks == 1 ? k : (k + depthBlocks - 1) / depthBlocks) + 7) / 8 * 8;
    const int depthMax = std::min(depthStep, k);
    Buffers& mine = buffers();
    if (threads > 1 && sharedProduct<K>(a, b, bias, c, m, n, k, transpose, threads, depthStep, mine)) return;

    // One thread (also when another caller holds the team): the textbook order.
    float* const panelsB = mine.packedB[0].get(packedFloats(std::min(NC, n), NR, depthMax));
    float* const blockA = mine.packedA[0].get(packedFloats(std::min(MC, m), MR, depthMax));
    for (int col0 = 0; col0 < n; col0 += NC) {
        const int cols = std::min(NC, n - col0);
        for (int p0 = 0; p0 < k; p0 += depthStep) {
            const int depth = std::min(depthStep, k - p0);
            const bool first = p0 == 0;
            const bool last = p0 + depth == k;
            K::packB(b, n, k, transpose, col0, cols, p0, depth, panelsB);
            for (int ic = 0; ic < m; ic += MC) {
                const int rows = std::min(MC, m - ic);
                K::packA(a, k, ic, rows, p0, depth, blockA);
                macroKernel<K>(blockA, panelsB, bias, c, ldc, ic, rows, col0, 0, cols, cols, depth, first, last);
            }
        }
    }
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

// The blocked product's plan: its block sizes in one place, and the pure function that cuts a
// product into the steps and units the loop nest (gemm_blocked.hpp) runs, on one thread or several.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Rows of A the threads pack together for one step, in whole row blocks (2160 rows, 8.4 MiB of A at
// KC): a taller A goes through in several row groups, each packing B's panels again, one pass over B
// for thousands of flops per element of it. One thread packs each row block just before its tiles,
// so its A never needs grouping.
constexpr int groupBlocksMax = 30;
constexpr int groupRowsMax = groupBlocksMax * MC;

// Panels of B packed as one claim (64 columns, 256 KiB at KC); rows of A packed as one claim are a
// row block.
constexpr int panelsPerPack = 4;

// Units of output per thread in a step: about 24, so that the last few spread over the threads still
// running (a thread left idle at the end of a step waits half a unit on average), but ranges of at
// least eight column tiles, each of which brings its A block into L2 once more. Measured side by
// side: 1-7% faster than 12 per thread at 2048 and 4096 on 2 to 15 threads, the same as 48.
// A product of at most this many column tiles on one thread reads A in place rather than packing
// it: each packed element of A would serve only a few tiles, and packing it costs about as much.
constexpr int directTilesMax = 4;

constexpr int unitsPerThread = 24;
constexpr int rangeTilesMin = 8;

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

// [begin, end)
struct Span {
    int begin = 0, end = 0;
};

// One step: a column block's row group's depth block. Its packs come first (B's panels, then, when
// the threads share A, its row blocks), then its units of output, one row block by a range of
// column tiles each.
struct Step {
    int col0 = 0, cols = 0;  // the column block
    int row0 = 0, rows = 0;  // the row group
    int p0 = 0, depth = 0;   // the depth block
    bool first = false;      // the first depth block: sums start from +0
    bool last = false;       // the last depth block: the bias is added
    int colTiles = 0;        // NR-wide tiles of the column block
    int packsB = 0;          // claims of panelsPerPack panels of B
    int packs = 0;           // packsB, then one per row block of A when packed up front
    int ranges = 0;          // column ranges per row block: unit u is row block u / ranges, range u % ranges
    int units = 0;
};

// A unit of output: rows and columns relative to the step's row0 and col0.
struct Unit {
    Span rows, cols;
};

// How a product of m x k by k x n runs as MR x NR tiles on `threads` threads. The steps run in
// order; a step's units start when its packs are done and the step before is finished, so each
// element's sum runs over the depth blocks in ascending order, whoever computes it.
struct Plan {
    int m = 0, n = 0, k = 0;
    int mr = 1, nr = 1;
    int mc = MC;            // rows of a row block: MC, or the kernel's own multiple of its MR
    int threads = 1;
    int depthStep = 0;      // KC cut evenly, a multiple of 8; with segments, a multiple of the segment
    int segment = 0;        // 0, or the depth of the segments whose sums are folded (productFolded)
    bool continues = false;  // the sums go on from what c holds, also on the first depth block
    int colBlock = 0;       // NC on one thread, NCShared on several
    int colBlocks = 0, rowGroups = 0, depthBlocks = 0;
    int rowBlocks = 0;      // MC-high row blocks of all of A
    bool packAInUnit = false;  // each unit packs its own row block of A (one thread), else the packs do
    bool directA = false;      // one thread's tiles read A in place, only a last partial row tile packed
    int buffers = 1;        // the steps' packed blocks alternate between this many buffers
    size_t floatsB = 0, floatsA = 0;  // each buffer's size

    int steps() const { return colBlocks * rowGroups * depthBlocks; }

    Step step(int s) const {
        const int d = s % depthBlocks;
        const int g = s / depthBlocks % rowGroups;
        const int c = s / depthBlocks / rowGroups;
        Step t;
        t.col0 = c * colBlock;
        t.cols = std::min(colBlock, n - t.col0);
        t.row0 = groupStart(g);
        t.rows = groupStart(g + 1) - t.row0;
        t.p0 = d * depthStep;
        t.depth = std::min(depthStep, k - t.p0);
        t.first = d == 0 && !continues;
        t.last = d + 1 == depthBlocks;
        t.colTiles = (t.cols + nr - 1) / nr;
        const int blocks = (t.rows + mc - 1) / mc;
        t.packsB = (t.colTiles + panelsPerPack - 1) / panelsPerPack;
        t.packs = t.packsB + (packAInUnit ? 0 : blocks);
        t.ranges = packAInUnit ? 1 : colRanges(t.colTiles, blocks);
        t.units = blocks * t.ranges;
        return t;
    }

    // The columns of pack j < step.packsB, relative to col0.
    Span packColumns(const Step& t, int j) const {
        const int b0 = j * panelsPerPack * nr;
        return {b0, std::min(t.cols, b0 + panelsPerPack * nr)};
    }

    // The rows of A of pack j >= step.packsB, relative to row0.
    Span packRows(const Step& t, int j) const {
        const int a0 = (j - t.packsB) * mc;
        return {a0, std::min(t.rows, a0 + mc)};
    }

    Unit unit(const Step& t, int u) const {
        const int r0 = u / t.ranges * mc;
        const int range = u % t.ranges;
        return {{r0, std::min(t.rows, r0 + mc)},
                {share(t.colTiles, t.ranges, range) * nr, std::min(t.cols, share(t.colTiles, t.ranges, range + 1) * nr)}};
    }

private:
    // Row groups of whole row blocks, as even as that allows.
    int groupStart(int g) const { return std::min(m, share(rowBlocks, rowGroups, g) * mc); }

    int colRanges(int colTiles, int blocks) const {
        const int wanted = (unitsPerThread * threads + blocks - 1) / blocks;
        return std::max(1, std::min(wanted, colTiles / rangeTilesMin));
    }
};

// The plan of a product with m, n, k > 0 for a kernel of MR x NR tiles. One thread runs the same
// steps as several, with what suits it alone: the narrower column block, each row block of A packed
// just before its tiles (while it sits in L2), one buffer of each.
// With segment > 0 every depth block holds whole segments (the last one may be shorter), so that a
// tile folds each segment's sum on its own.
inline Plan makePlan(int m, int n, int k, int threads, int mr, int nr, int segment = 0, int mc = MC) {
    Plan p;
    p.mc = mc;
    p.m = m;
    p.n = n;
    p.k = k;
    p.mr = mr;
    p.nr = nr;
    p.threads = threads;
    p.segment = segment;
    const int depthBlocks = (k + KC - 1) / KC;
    if (segment > 0)
        p.depthStep = depthBlocks == 1 ? k : std::max(1, KC / segment) * segment;
    else
        p.depthStep = ((depthBlocks == 1 ? k : (k + depthBlocks - 1) / depthBlocks) + 7) / 8 * 8;
    p.depthBlocks = (k + p.depthStep - 1) / p.depthStep;
    const bool alone = threads == 1;
    p.colBlock = alone ? NC : NCShared;
    p.colBlocks = (n + p.colBlock - 1) / p.colBlock;
    p.rowBlocks = (m + mc - 1) / mc;
    p.rowGroups = alone ? 1 : (m + groupBlocksMax * mc - 1) / (groupBlocksMax * mc);
    p.packAInUnit = alone;
    p.directA = alone && (std::min(p.colBlock, n) + nr - 1) / nr <= directTilesMax;
    p.buffers = alone ? 1 : 2;
    const int depthMax = std::min(p.depthStep, k);
    p.floatsB = packedFloats(std::min(p.colBlock, n), nr, depthMax);
    int groupRows = 0;
    for (int g = 0; g < p.rowGroups; ++g) groupRows = std::max(groupRows, p.step(g * p.depthBlocks).rows);
    p.floatsA = packedFloats(alone ? std::min(mc, m) : groupRows, mr, depthMax);
    return p;
}

// The row block of a kernel: its own MC where it has one (a multiple of its MR), else MC.
template <class K, class = void>
struct RowBlock {
    static constexpr int value = MC;
};
template <class K>
struct RowBlock<K, std::void_t<decltype(K::MC)>> {
    static constexpr int value = K::MC;
};

template <class K>
inline Plan makePlan(int m, int n, int k, int threads, int segment = 0) {
    return makePlan(m, n, k, threads, K::MR, K::NR, segment, RowBlock<K>::value);
}

}  // namespace gemm
}  // namespace CPU

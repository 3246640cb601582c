// The blocked product's loop nest: its scratch buffers and the loops that run a plan (gemm_plan.hpp)
// on one thread or several.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_plan.hpp"
#include "math/tensor/cpu/gemm_threads.hpp"
#include "math/tensor/cpu/huge_pages.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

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

// macroKernel with the whole row tiles' A read in place at a (rows from ic, lda floats a row, from
// the depth block's first p); a last partial row tile comes packed at edgeA.
template <class K>
inline void macroKernelDirect(const float* a, size_t lda, const float* edgeA, const float* panelsB, const float* bias,
                              float* c, size_t ldc, int ic, int rows, int col0, int jr0, int jr1, int cols, int depth,
                              bool first, bool last, int segment) {
    const int fullRows = rows / K::MR * K::MR;
    for (int jr = jr0; jr < jr1; jr += K::NR) {
        const int tileN = std::min(K::NR, cols - jr);
        const float* panelB = panelsB + static_cast<size_t>(jr) * static_cast<size_t>(depth);
        const float* tileBias = last && bias ? bias + col0 + jr : nullptr;
        for (int ir = 0; ir < fullRows; ir += K::MR) {
            float* out = c + static_cast<size_t>(ic + ir) * ldc + static_cast<size_t>(col0 + jr);
            const float* rowsA = a + static_cast<size_t>(ir) * lda;
            if (segment > 0)
                K::tileDirectFolded(depth, segment, rowsA, lda, panelB, out, ldc, tileN, first);
            else
                K::tileDirect(depth, rowsA, lda, panelB, out, ldc, tileN, first, tileBias);
        }
        if (fullRows < rows) {
            float* out = c + static_cast<size_t>(ic + fullRows) * ldc + static_cast<size_t>(col0 + jr);
            if (segment > 0)
                K::tileFolded(depth, segment, edgeA, panelB, out, ldc, rows - fullRows, tileN, first);
            else
                K::tile(depth, edgeA, panelB, out, ldc, rows - fullRows, tileN, first, tileBias);
        }
    }
}

// The loops jr and ir over one packed row block of A (rows from ic) and the packed panels of the
// column block at col0: the tiles of columns jr0 .. jr1 of the block's `cols`. The bias is added on
// the last depth block only.
template <class K>
inline void macroKernel(const float* blockA, const float* panelsB, const float* bias, float* c, size_t ldc, int ic,
                        int rows, int col0, int jr0, int jr1, int cols, int depth, bool first, bool last, int segment) {
    for (int jr = jr0; jr < jr1; jr += K::NR) {
        const int tileN = std::min(K::NR, cols - jr);
        const float* panelB = panelsB + static_cast<size_t>(jr) * static_cast<size_t>(depth);
        const float* tileBias = last && bias ? bias + col0 + jr : nullptr;
        for (int ir = 0; ir < rows; ir += K::MR) {
            float* out = c + static_cast<size_t>(ic + ir) * ldc + static_cast<size_t>(col0 + jr);
            const float* panelA = blockA + static_cast<size_t>(ir) * static_cast<size_t>(depth);
            if (segment > 0)
                K::tileFolded(depth, segment, panelA, panelB, out, ldc, std::min(K::MR, rows - ir), tileN, first);
            else
                K::tile(depth, panelA, panelB, out, ldc, std::min(K::MR, rows - ir), tileN, first, tileBias);
        }
    }
}

// The claims of one thread running a plan alone: every claim is the next index, nothing to wait for.
class Alone {
public:
    int claimPack(int s) {
        if (s != at) {
            at = s;
            nextPack = nextUnit = 0;
        }
        return nextPack++;
    }
    void packed(int, int) {}
    void awaitStart(int, int, int) {}
    int claimUnit(int) { return nextUnit++; }
    void unitDone(int, int) {}

private:
    int at = -1;
    int nextPack = 0, nextUnit = 0;
};

// The claims of the threads sharing a plan. All of them pack each step's panels of B and row blocks
// of A, claiming them a few at a time, then take units of output from a counter: a thread that is
// late or descheduled finds its share taken by the others instead of holding them at a barrier. A
// unit starts only when all of its step's packs are done and all units of the step before are done.
// The packs of step s go to buffer s % 2: whoever packs step s + 1 has seen step s - 1 done, the last
// to read that buffer.
class Shared {
public:
    explicit Shared(int steps) : progress(static_cast<size_t>(steps)) {}

    int claimPack(int s) { return at(s).packClaimed.fetch_add(1, std::memory_order_relaxed); }
    void packed(int s, int packs) {
        if (at(s).packed.fetch_add(1, std::memory_order_acq_rel) + 1 == packs) notify();
    }
    void awaitStart(int s, int packs, int unitsBefore) {
        const Progress& now = at(s);
        const Progress* const before = s > 0 ? &at(s - 1) : nullptr;
        await(
            [&] {
                return now.packed.load(std::memory_order_acquire) == packs &&
                       (!before || before->unitsDone.load(std::memory_order_acquire) == unitsBefore);
            },
            mutex, wake);
    }
    int claimUnit(int s) { return at(s).unitClaimed.fetch_add(1, std::memory_order_relaxed); }
    void unitDone(int s, int units) {
        if (at(s).unitsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == units) notify();
    }

private:
    // Where the threads stand in one step, each counter on its own.
    struct alignas(64) Progress {
        std::atomic<int> packClaimed{0};
        std::atomic<int> packed{0};
        std::atomic<int> unitClaimed{0};
        std::atomic<int> unitsDone{0};
    };

    Progress& at(int s) { return progress[static_cast<size_t>(s)]; }

    void notify() {
        { const std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_all();
    }

    std::vector<Progress> progress;
    std::mutex mutex;
    std::condition_variable wake;
};

// The loops of a plan on one of its threads, the textbook's with the threads' claims between them:
// per step (jc over column blocks, a row group, pc over depth blocks) the packs of B's panels (and
// of A's row blocks when the threads share them), then the units (ic over row blocks by ranges of
// jr), each packing its row block of A when it has it alone, then jr and ir over the tiles. K::tile
// continues the sums of one tile over `depth` more values of p: from +0 on the first depth block,
// else from what c holds, and adds the bias on the last. Each thread returns once the units are all
// claimed, its own ones done.
template <class K, class Claims>
inline void runPlan(const Plan& plan, const float* a, const float* b, const float* bias, float* c, bool transpose,
                    float* const packedB[2], float* const packedA[2], Claims& claims) {
    const size_t ldc = static_cast<size_t>(plan.n);
    int unitsBefore = 0;
    for (int s = 0; s < plan.steps(); ++s) {
        const Step t = plan.step(s);
        const size_t depth = static_cast<size_t>(t.depth);
        float* const panelsB = packedB[s % plan.buffers];
        float* const panelsA = packedA[s % plan.buffers];
        for (int j; (j = claims.claimPack(s)) < t.packs; claims.packed(s, t.packs)) {
            if (j < t.packsB) {
                const Span cols = plan.packColumns(t, j);
                K::packB(b, plan.n, plan.k, transpose, t.col0 + cols.begin, cols.end - cols.begin, t.p0, t.depth,
                         panelsB + static_cast<size_t>(cols.begin) * depth);
            } else {
                const Span rows = plan.packRows(t, j);
                K::packA(a, plan.k, t.row0 + rows.begin, rows.end - rows.begin, t.p0, t.depth,
                         panelsA + static_cast<size_t>(rows.begin) * depth);
            }
        }
        claims.awaitStart(s, t.packs, unitsBefore);
        for (int u; (u = claims.claimUnit(s)) < t.units; claims.unitDone(s, t.units)) {
            const Unit w = plan.unit(t, u);
            const int rows = w.rows.end - w.rows.begin;
            if (plan.directA) {
                const int row0 = t.row0 + w.rows.begin;
                const int fullRows = rows / K::MR * K::MR;
                if (fullRows < rows) K::packA(a, plan.k, row0 + fullRows, rows - fullRows, t.p0, t.depth, panelsA);
                macroKernelDirect<K>(
                    a + static_cast<size_t>(row0) * static_cast<size_t>(plan.k) + static_cast<size_t>(t.p0),
                    static_cast<size_t>(plan.k), panelsA, panelsB, bias, c, ldc, row0, rows, t.col0, w.cols.begin,
                    w.cols.end, t.cols, t.depth, t.first, t.last, plan.segment);
                continue;
            }
            const float* blockA = panelsA + static_cast<size_t>(w.rows.begin) * depth;
            if (plan.packAInUnit) {
                K::packA(a, plan.k, t.row0 + w.rows.begin, rows, t.p0, t.depth, panelsA);
                blockA = panelsA;
            }
            macroKernel<K>(blockA, panelsB, bias, c, ldc, t.row0 + w.rows.begin, rows, t.col0, w.cols.begin, w.cols.end,
                           t.cols, t.depth, t.first, t.last, plan.segment);
        }
        unitsBefore = t.units;
    }
}

// Whether the product has no sums to run: an empty c, or an empty depth, where every element is +0
// plus its bias (or, for sums that continue, stays as it is).
inline bool nothingToSum(const float* bias, float* c, int m, int n, int k, bool continues = false) {
    if (m <= 0 || n <= 0) return true;
    if (k > 0) return false;
    if (continues) return true;
    const size_t ldc = static_cast<size_t>(n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            if (bias) sum = sum + bias[j];
            c[static_cast<size_t>(i) * ldc + static_cast<size_t>(j)] = sum;
        }
    return true;
}

// The blocked product for a micro-kernel K (MR x NR tiles) on up to `threads` threads. The depth
// blocks of each element run in ascending order, so it sees s = +0 (or, when the sums continue,
// s = c), then s = s + a*b for p ascending, then s + bias.
template <class K>
inline void blocked(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose,
                    int threads, int segment = 0, bool continues = false) {
    if (nothingToSum(bias, c, m, n, k, continues)) return;
    Buffers& mine = buffers();
    if (threads > 1) {
        // Every buffer is taken before any worker starts.
        Plan plan = makePlan<K>(m, n, k, threads, segment);
        plan.continues = continues;
        float* const packedB[2] = {mine.packedB[0].get(plan.floatsB), mine.packedB[1].get(plan.floatsB)};
        float* const packedA[2] = {mine.packedA[0].get(plan.floatsA), mine.packedA[1].get(plan.floatsA)};
        Shared claims(plan.steps());
        const auto part = [&](int) { runPlan<K>(plan, a, b, bias, c, transpose, packedB, packedA, claims); };
        if (Team::instance().run(threads, part, lingerHint())) return;
    }
    // One thread, also when another caller holds the team.
    Plan plan = makePlan<K>(m, n, k, 1, segment);
    plan.continues = continues;
    float* const panelsB = mine.packedB[0].get(plan.floatsB);
    float* const panelsA = mine.packedA[0].get(plan.floatsA);
    float* const packedB[2] = {panelsB, panelsB};
    float* const packedA[2] = {panelsA, panelsA};
    Alone claims;
    runPlan<K>(plan, a, b, bias, c, transpose, packedB, packedA, claims);
}

// The MR x NR tiles of a gathered product's depth block over B's packed panels (panelsB, one per NR
// columns from col0), each tile's MR rows through MR pointers; a last partial row tile repeats its
// last row, whose extra sums are discarded. blockDepths holds the block's offsets and one to spare.
template <class K>
inline void gatheredTiles(const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* blockDepths,
                          const float* panelsB, const float* bias, float* c, size_t ldc, int m, int col0, int cols,
                          int depth, bool first, bool last) {
    for (int ir = 0; ir < m; ir += K::MR) {
        const int tileRows = std::min(K::MR, m - ir);
        const float* rowsA[K::MR];
        for (int i = 0; i < K::MR; ++i) rowsA[i] = a + rows[ir + std::min(i, tileRows - 1)];
        for (int jr = 0; jr < cols; jr += K::NR) {
            const float* panelB = panelsB + static_cast<size_t>(jr) * static_cast<size_t>(depth);
            const float* tileBias = last && bias ? bias + col0 + jr : nullptr;
            float* out = c + static_cast<size_t>(ir) * ldc + static_cast<size_t>(col0 + jr);
            K::tileGathered(depth, rowsA, blockDepths, panelB, out, ldc, tileRows, std::min(K::NR, cols - jr), first,
                            tileBias);
        }
    }
}

// A gathered product's trivial cases: nothing to sum, or (continued, with a bias) an empty depth.
inline bool nothingGathered(const float* bias, float* c, int m, int n, int k, bool continues) {
    if (continues && bias && k <= 0)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                float& out = c[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)];
                out = out + bias[j];
            }
    return nothingToSum(bias, c, m, n, k, continues);
}

// The thread's copy of a depth block's offsets, with one to spare: the kernel reads one past.
inline std::ptrdiff_t* blockOffsets(const std::ptrdiff_t* depths, int depth) {
    static thread_local std::vector<std::ptrdiff_t> offsets;
    offsets.resize(static_cast<size_t>(depth) + 1);
    std::copy(depths, depths + depth, offsets.begin());
    offsets[static_cast<size_t>(depth)] = 0;
    return offsets.data();
}

// The blocked product on one thread with A gathered: row i of depth p at a[rows[i] + depths[p]]. B is
// packed by column and depth blocks as in the plan of one thread. The same sums, so the same bits, as
// plainGathered.
template <class K>
inline void blockedGathered(const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* depths, const float* b,
                            const float* bias, float* c, int m, int n, int k, bool transpose, bool continues) {
    if (nothingGathered(bias, c, m, n, k, continues)) return;
    const Plan plan = makePlan<K>(m, n, k, 1);
    float* const panelsB = buffers().packedB[0].get(plan.floatsB);
    for (int col0 = 0; col0 < n; col0 += plan.colBlock) {
        const int cols = std::min(plan.colBlock, n - col0);
        for (int p0 = 0; p0 < k; p0 += plan.depthStep) {
            const int depth = std::min(plan.depthStep, k - p0);
            K::packB(b, n, k, transpose, col0, cols, p0, depth, panelsB);
            gatheredTiles<K>(a, rows, blockOffsets(depths + p0, depth), panelsB, bias, c, static_cast<size_t>(n), m,
                             col0, cols, depth, p0 == 0 && !continues, p0 + depth >= k);
        }
    }
}

// Floats of B packed whole for blockedGatheredPacked: a panel of NR columns over the whole depth for
// every NR columns, the last padded with zeros.
template <class K>
inline size_t gatheredPanelsSize(int n, int k) {
    return static_cast<size_t>((std::max(n, 0) + K::NR - 1) / K::NR) * static_cast<size_t>(K::NR) *
           static_cast<size_t>(std::max(k, 0));
}

template <class K>
inline void packGathered(const float* b, int n, int k, bool transpose, float* panels) {
    if (n > 0 && k > 0) K::packB(b, n, k, transpose, 0, n, 0, k, panels);
}

// blockedGathered over B packed once by packGathered, for products that share it (on several threads,
// or for several row ranges): one depth block and one column block.
template <class K>
inline void blockedGatheredPacked(const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* depths,
                                  const float* panels, const float* bias, float* c, int m, int n, int k,
                                  bool continues) {
    if (nothingGathered(bias, c, m, n, k, continues)) return;
    gatheredTiles<K>(a, rows, blockOffsets(depths, k), panels, bias, c, static_cast<size_t>(n), m, 0, n, k,
                     !continues, true);
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

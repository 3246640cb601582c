// The AVX2 micro-kernels: a 6 x 16 tile (or 6 x 8 of 128-bit vectors), separate multiply and add,
// their inner loops in assembly.
// Outside the exact region on purpose: every product is in the assembly, which no compiler fuses, and
// GCC would not inline this target("avx2") code across differing optimisation options anyway.
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/tensor/cpu/gemm_pack.hpp"
#include "math/tensor/cpu/gemm_pack_avx2.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace CPU {
namespace gemm {

// One p step of the tile: two vectors of B, then per row a broadcast, two multiplies and two adds.
// Written as assembly so that the compiler can neither fuse a multiply into an add nor reschedule
// the loop into spills; registers 12-15 (V: ymm or xmm) are the scratch registers.
//
// Its offsets follow from the tile, MR = 6 rows by NR = 2 vectors of L lanes (8-lane ymm: 16 columns,
// 4-lane xmm: 8), and the packed panels (gemm_pack_avx2.hpp, gemm_pack.hpp), each holding one depth
// p after the other:
//   A: MR floats per p, so row i of depth p is at byte 4 * (MR * p + i) = 24p + 4i: the six
//      broadcasts of p = 0 .. 3 read 0 .. 20, 24 .. 44, 48 .. 68 and 72 .. 92;
//   B: NR floats per p, two vectors of 4L bytes at 4 * NR * p = 8Lp and 8Lp + 4L (ymm: 0 and 32,
//      64 and 96, ...; xmm: 0 and 16, 32 and 48, ...): the B0 .. B7 of each shape below;
//   after the four depths of one pass of the main loop pa moves 4 * 24 = 96 bytes and pb 32L (PB4);
//      after the one depth of the tail loop, 24 and 8L (PB1);
//   accumulator c(2i + h) holds row i, lanes Lh .. Lh + L - 1: rows 0 .. 5 are the pairs (c0, c1) ..
//      (c10, c11), 2 * MR = 12 of the 16 vector registers; the four scratch ones are the rest.
// Another tile shape needs other offsets and another register count: see the static_assert below.
// clang-format off
#define NNCORE_VEX_WIDE "ymm", "0", "32", "64", "96", "128", "160", "192", "224", "256", "64"
#define NNCORE_VEX_NARROW "xmm", "0", "16", "32", "48", "64", "80", "96", "112", "128", "32"
#define NNCORE_VEX_WITH(BODY, ...) BODY(__VA_ARGS__)
#define NNCORE_AVX2_ROW(V, A, C0, C1)                   \
    "vbroadcastss " A ", %%" V "14\n\t"                 \
    "vmulps %%" V "12, %%" V "14, %%" V "15\n\t"        \
    "vaddps %%" V "15, %[c" C0 "], %[c" C0 "]\n\t"      \
    "vmulps %%" V "13, %%" V "14, %%" V "15\n\t"        \
    "vaddps %%" V "15, %[c" C1 "], %[c" C1 "]\n\t"
// One p step: two vectors of B, then the six rows of A at the addresses A0 .. A5.
#define NNCORE_AVX2_STEP_AT(V, B0, B1, A0, A1, A2, A3, A4, A5) \
    "vmovaps " B0 "(%[pb]), %%" V "12\n\t"              \
    "vmovaps " B1 "(%[pb]), %%" V "13\n\t"              \
    NNCORE_AVX2_ROW(V, A0, "0", "1")                    \
    NNCORE_AVX2_ROW(V, A1, "2", "3")                    \
    NNCORE_AVX2_ROW(V, A2, "4", "5")                    \
    NNCORE_AVX2_ROW(V, A3, "6", "7")                    \
    NNCORE_AVX2_ROW(V, A4, "8", "9")                    \
    NNCORE_AVX2_ROW(V, A5, "10", "11")
// A packed: row i of the depth at byte offset Ai of pa.
#define NNCORE_AVX2_STEP(V, B0, B1, A0, A1, A2, A3, A4, A5)                                              \
    NNCORE_AVX2_STEP_AT(V, B0, B1, A0 "(%[pa])", A1 "(%[pa])", A2 "(%[pa])", A3 "(%[pa])", A4 "(%[pa])", \
                        A5 "(%[pa])")
// A read where it lies, MR rows r10 bytes apart: rows 0 .. 2 from r11, rows 3 .. 5 from
// r9 = r11 + 3 r10; D is the byte offset of the depth p. (Fixed scratch registers: the tile's
// operands are already the 30 that GCC allows.)
#define NNCORE_AVX2_DIRECT_STEP(V, B0, B1, D)                                                        \
    NNCORE_AVX2_STEP_AT(V, B0, B1, D "(%%r11)", D "(%%r11,%%r10,1)", D "(%%r11,%%r10,2)", D "(%%r9)", \
                        D "(%%r9,%%r10,1)", D "(%%r9,%%r10,2)")
// A gathered: row i of this depth at r8 .. r13 plus OFFSET floats, where OFFSET (rax or rdx, in
// turn) was loaded a step earlier, so that no broadcast waits for its load.
#define NNCORE_AVX2_GATHERED_STEP(V, B0, B1, OFFSET)                                                 \
    NNCORE_AVX2_STEP_AT(V, B0, B1, "(%%r8,%%" OFFSET ",4)", "(%%r9,%%" OFFSET ",4)",                 \
                        "(%%r10,%%" OFFSET ",4)", "(%%r11,%%" OFFSET ",4)", "(%%r12,%%" OFFSET ",4)", \
                        "(%%r13,%%" OFFSET ",4)")
// The loop of every tile over `count` depths: FOUR (four depths and its pointers' advance) while
// four are left, then ONE (one depth and its advance) for the rest.
#define NNCORE_AVX2_COUNTED(FOUR, ONE) \
    "sub $4, %[count]\n\t"             \
    "jb 2f\n\t"                        \
    ".p2align 5\n"                     \
    "1:\n\t"                           \
    FOUR                               \
    "sub $4, %[count]\n\t"             \
    "jae 1b\n"                         \
    "2:\n\t"                           \
    "add $4, %[count]\n\t"             \
    "jz 4f\n"                          \
    "3:\n\t"                           \
    ONE                                \
    "dec %[count]\n\t"                 \
    "jnz 3b\n"                         \
    "4:\n\t"
// The loops of the three tiles, for one shape's register name, B offsets and pb steps.
#define NNCORE_AVX2_TILE_LOOP(V, B0, B1, B2, B3, B4, B5, B6, B7, PB4, PB1)      \
    NNCORE_AVX2_COUNTED(                                                         \
        NNCORE_AVX2_STEP(V, B0, B1, "0", "4", "8", "12", "16", "20")           \
        NNCORE_AVX2_STEP(V, B2, B3, "24", "28", "32", "36", "40", "44")        \
        NNCORE_AVX2_STEP(V, B4, B5, "48", "52", "56", "60", "64", "68")        \
        NNCORE_AVX2_STEP(V, B6, B7, "72", "76", "80", "84", "88", "92")        \
        "add $96, %[pa]\n\t"                                                     \
        "add $" PB4 ", %[pb]\n\t",                                               \
        NNCORE_AVX2_STEP(V, B0, B1, "0", "4", "8", "12", "16", "20")           \
        "add $24, %[pa]\n\t"                                                     \
        "add $" PB1 ", %[pb]\n\t")
#define NNCORE_AVX2_DIRECT_LOOP(V, B0, B1, B2, B3, B4, B5, B6, B7, PB4, PB1)    \
    "mov (%[where]), %%r11\n\t"                                                  \
    "mov 8(%[where]), %%r10\n\t"                                                 \
    "lea (%%r11,%%r10,2), %%r9\n\t"                                              \
    "add %%r10, %%r9\n\t"                                                        \
    NNCORE_AVX2_COUNTED(                                                         \
        NNCORE_AVX2_DIRECT_STEP(V, B0, B1, "0")                                  \
        NNCORE_AVX2_DIRECT_STEP(V, B2, B3, "4")                                  \
        NNCORE_AVX2_DIRECT_STEP(V, B4, B5, "8")                                  \
        NNCORE_AVX2_DIRECT_STEP(V, B6, B7, "12")                                 \
        "add $16, %%r11\n\t"                                                     \
        "add $16, %%r9\n\t"                                                      \
        "add $" PB4 ", %[pb]\n\t",                                               \
        NNCORE_AVX2_DIRECT_STEP(V, B0, B1, "0")                                  \
        "add $4, %%r11\n\t"                                                      \
        "add $4, %%r9\n\t"                                                       \
        "add $" PB1 ", %[pb]\n\t")
#define NNCORE_AVX2_GATHERED_LOOP(V, B0, B1, B2, B3, B4, B5, B6, B7, PB4, PB1)  \
    "mov 8(%[where]), %%r14\n\t"                                                 \
    "mov (%[where]), %%r13\n\t"                                                  \
    "mov (%%r13), %%r8\n\t"                                                      \
    "mov 8(%%r13), %%r9\n\t"                                                     \
    "mov 16(%%r13), %%r10\n\t"                                                   \
    "mov 24(%%r13), %%r11\n\t"                                                   \
    "mov 32(%%r13), %%r12\n\t"                                                   \
    "mov 40(%%r13), %%r13\n\t"                                                   \
    "mov (%%r14), %%rax\n\t"                                                     \
    NNCORE_AVX2_COUNTED(                                                         \
        "mov 8(%%r14), %%rdx\n\t"                                                \
        NNCORE_AVX2_GATHERED_STEP(V, B0, B1, "rax")                              \
        "mov 16(%%r14), %%rax\n\t"                                               \
        NNCORE_AVX2_GATHERED_STEP(V, B2, B3, "rdx")                              \
        "mov 24(%%r14), %%rdx\n\t"                                               \
        NNCORE_AVX2_GATHERED_STEP(V, B4, B5, "rax")                              \
        "mov 32(%%r14), %%rax\n\t"                                               \
        NNCORE_AVX2_GATHERED_STEP(V, B6, B7, "rdx")                              \
        "add $32, %%r14\n\t"                                                     \
        "add $" PB4 ", %[pb]\n\t",                                               \
        NNCORE_AVX2_GATHERED_STEP(V, B0, B1, "rax")                              \
        "add $8, %%r14\n\t"                                                      \
        "mov (%%r14), %%rax\n\t"                                                 \
        "add $" PB1 ", %[pb]\n\t")
// The tile's first three rows only, for a partial tile of at most three rows (a batch of 32 leaves
// two): its six accumulators take as many cycles a depth as their adds' latency, a third of the six
// rows' time. Same panels, so the same offsets.
#define NNCORE_AVX2_SHORT_STEP(V, B0, B1, A0, A1, A2) \
    "vmovaps " B0 "(%[pb]), %%" V "12\n\t"         \
    "vmovaps " B1 "(%[pb]), %%" V "13\n\t"         \
    NNCORE_AVX2_ROW(V, A0 "(%[pa])", "0", "1")     \
    NNCORE_AVX2_ROW(V, A1 "(%[pa])", "2", "3")     \
    NNCORE_AVX2_ROW(V, A2 "(%[pa])", "4", "5")
#define NNCORE_AVX2_SHORT_LOOP(V, B0, B1, B2, B3, B4, B5, B6, B7, PB4, PB1) \
    NNCORE_AVX2_COUNTED(                                                     \
        NNCORE_AVX2_SHORT_STEP(V, B0, B1, "0", "4", "8")                   \
        NNCORE_AVX2_SHORT_STEP(V, B2, B3, "24", "28", "32")                \
        NNCORE_AVX2_SHORT_STEP(V, B4, B5, "48", "52", "56")                \
        NNCORE_AVX2_SHORT_STEP(V, B6, B7, "72", "76", "80")                \
        "add $96, %[pa]\n\t"                                                 \
        "add $" PB4 ", %[pb]\n\t",                                           \
        NNCORE_AVX2_SHORT_STEP(V, B0, B1, "0", "4", "8")                   \
        "add $24, %[pa]\n\t"                                                 \
        "add $" PB1 ", %[pb]\n\t")
// The twelve accumulators as the assembly's in-out operands %[c0] .. %[c11].
#define NNCORE_AVX2_ACCUMULATORS                                                                          \
    [c0] "+x"(acc[0]), [c1] "+x"(acc[1]), [c2] "+x"(acc[2]), [c3] "+x"(acc[3]), [c4] "+x"(acc[4]),     \
        [c5] "+x"(acc[5]), [c6] "+x"(acc[6]), [c7] "+x"(acc[7]), [c8] "+x"(acc[8]), [c9] "+x"(acc[9]), \
        [c10] "+x"(acc[10]), [c11] "+x"(acc[11])
// The assembly of LOOP for this kernel's vector width, with OPERANDS (outputs : inputs : clobbers).
#define NNCORE_AVX2_ASM(LOOP, ...)                                                     \
    do {                                                                               \
        if constexpr (Lanes == 8)                                                      \
            __asm__ volatile(NNCORE_VEX_WITH(LOOP, NNCORE_VEX_WIDE) __VA_ARGS__);      \
        else                                                                           \
            __asm__ volatile(NNCORE_VEX_WITH(LOOP, NNCORE_VEX_NARROW) __VA_ARGS__);    \
    } while (false)
// clang-format on

// The AVX2 kernels: Lanes = 8, a 6 x 16 tile of ymm vectors; Lanes = 4, a 6 x 8 tile of xmm vectors,
// for processors whose vector units are 128 bits wide (AMD Zen and Zen+), where a ymm broadcast costs
// a vector operation more and the narrow tile ran 10-14% faster. Every sum is the same in both.
// The vector of L lanes (a type alias rather than std::conditional, which would drop the vector
// types' alignment attributes).
template <int L>
struct VexVector;
template <>
struct VexVector<8> {
    using type = __m256;
};
template <>
struct VexVector<4> {
    using type = __m128;
};

template <int Lanes>
struct VexKernel {
    static_assert(Lanes == 8 || Lanes == 4, "ymm or xmm vectors");
    using Vec = typename VexVector<Lanes>::type;
    static constexpr int MR = 6;
    static constexpr int NR = 2 * Lanes;
    static_assert(MR == 6 && NR == 2 * Lanes, "the assembly's offsets and registers are those of 6 rows of two vectors");

    static void packA(const float* a, int k, int row0, int rows, int p0, int depth, float* out) {
        avx2::packA6(a, k, row0, rows, p0, depth, out);
    }
    static void packB(const float* b, int n, int k, bool transpose, int col0, int cols, int p0, int depth, float* out) {
        avx2::packBPanels<NR>(b, n, k, transpose, col0, cols, p0, depth, out);
    }

    // Continues the sums of the rows x cols tile at c over `depth` more values of p: from +0 when
    // `first`, else from what c holds; adds bias when it is given. With `add`, sums from +0 instead
    // and adds each sum to what c holds (a segment of a folded product). acc[2i + h] holds row i,
    // columns Lanes * h .. Lanes * h + Lanes - 1.
    __attribute__((target("avx2"))) static void tile(int depth, const float* pa, const float* pb, float* c, size_t ldc,
                                                     int rows, int cols, bool first, const float* bias,
                                                     bool add = false) {
        if (rows < MR || cols < NR) {
            edgeTile(depth, pa, pb, c, ldc, rows, cols, first, bias, add);
            return;
        }
        first = first || add;
        // The next tile down is due in about a thousand cycles: start fetching its rows of c (once
        // per tile of a folded product, on its first segment).
        for (int i = MR; i < (add ? MR : 2 * MR); ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(c + static_cast<size_t>(i) * ldc), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(c + static_cast<size_t>(i) * ldc + NR - 1), _MM_HINT_T0);
        }
        // The loops over acc are unrolled so that its twelve vectors stay in registers throughout.
        Vec acc[2 * MR];
        start(acc, c, ldc, first);
        // One counter for both loops: 30 asm operands is all GCC allows.
        size_t count = static_cast<size_t>(depth);
        NNCORE_AVX2_ASM(NNCORE_AVX2_TILE_LOOP,
                        : NNCORE_AVX2_ACCUMULATORS, [pa] "+r"(pa), [pb] "+r"(pb), [count] "+r"(count)
                        :
                        : "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
        finish(acc, c, ldc, bias, add);
    }

    // tile with A read in place instead of from a packed panel: the MR rows at a, lda floats apart,
    // from depth p = 0 on. MR whole rows only; a partial tile's columns run on a local copy of c.
    // For the thin products (a few column tiles) where packing A would cost as much as using it.
    __attribute__((target("avx2"))) static void tileDirect(int depth, const float* a, size_t lda, const float* pb,
                                                           float* c, size_t ldc, int cols, bool first,
                                                           const float* bias, bool add = false) {
        if (cols < NR) {
            edgeTileDirect(depth, a, lda, pb, c, ldc, cols, first, bias, add);
            return;
        }
        first = first || add;
        Vec acc[2 * MR];
        start(acc, c, ldc, first);
        const Rows where{a, lda * sizeof(float)};
        size_t count = static_cast<size_t>(depth);
        NNCORE_AVX2_ASM(NNCORE_AVX2_DIRECT_LOOP,
                        : NNCORE_AVX2_ACCUMULATORS, [pb] "+r"(pb), [count] "+r"(count)
                        : [where] "r"(&where)
                        : "r9", "r10", "r11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
        finish(acc, c, ldc, bias, add);
    }

    // The tile's sums over `depth` values of p cut into segments of `segment` (the last one shorter),
    // each summed from +0 and added to what c holds, or stored on the first segment when `first`. A
    // partial tile runs all its segments on one local copy.
    __attribute__((target("avx2"))) static void tileFolded(int depth, int segment, const float* pa, const float* pb,
                                                           float* c, size_t ldc, int rows, int cols, bool first) {
        // Every segment into the whole tile at out, on the three-row loop when `few` rows count.
        const auto fold = [&](float* out, size_t ld, bool few) {
            for (int s0 = 0; s0 < depth; s0 += segment) {
                const int part = std::min(segment, depth - s0);
                const bool store = first && s0 == 0;
                const float* sa = pa + static_cast<size_t>(MR) * static_cast<size_t>(s0);
                const float* sb = pb + static_cast<size_t>(NR) * static_cast<size_t>(s0);
                if (few)
                    shortTile(part, sa, sb, out, ld, store, nullptr, !store);
                else
                    tile(part, sa, sb, out, ld, MR, NR, store, nullptr, !store);
            }
        };
        if (rows < MR || cols < NR)
            onLocalCopy(c, ldc, rows, cols, first, nullptr,
                        [&](float* local, size_t n, const float*) { fold(local, n, rows <= shortRows); });
        else
            fold(c, ldc, false);
    }

    // tileFolded with A read in place, as tileDirect.
    __attribute__((target("avx2"))) static void tileDirectFolded(int depth, int segment, const float* a, size_t lda,
                                                                 const float* pb, float* c, size_t ldc, int cols,
                                                                 bool first) {
        if (cols < NR) {
            onLocalCopy(c, ldc, MR, cols, first, nullptr, [&](float* local, size_t n, const float*) {
                tileDirectFolded(depth, segment, a, lda, pb, local, n, NR, first);
            });
            return;
        }
        for (int s0 = 0; s0 < depth; s0 += segment) {
            const bool store = first && s0 == 0;
            tileDirect(std::min(segment, depth - s0), a + s0, lda,
                       pb + static_cast<size_t>(NR) * static_cast<size_t>(s0), c, ldc, NR, store, nullptr, !store);
        }
    }

    // tile with A gathered: row i of depth p at rowsA[i][depths[p]], MR row pointers (a partial tile
    // repeats rows; only `rows` of them are stored). depths[depth] must be readable: each offset is
    // loaded a step ahead. For a convolution's columns read from its image.
    __attribute__((target("avx2"))) static void tileGathered(int depth, const float* const* rowsA,
                                                             const std::ptrdiff_t* depths, const float* pb, float* c,
                                                             size_t ldc, int rows, int cols, bool first,
                                                             const float* bias) {
        if (rows < MR || cols < NR) {
            edgeTileGathered(depth, rowsA, depths, pb, c, ldc, rows, cols, first, bias);
            return;
        }
        Vec acc[2 * MR];
        start(acc, c, ldc, first);
        const Gathered where{rowsA, depths};
        size_t count = static_cast<size_t>(depth);
        NNCORE_AVX2_ASM(NNCORE_AVX2_GATHERED_LOOP,
                        : NNCORE_AVX2_ACCUMULATORS, [pb] "+r"(pb), [count] "+r"(count)
                        : [where] "r"(&where)
                        : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "xmm12", "xmm13", "xmm14",
                          "xmm15", "cc", "memory");
        finish(acc, c, ldc, bias, false);
    }

private:
    // Where the in-place tiles' assembly finds A, through one operand: its first row, and the bytes
    // from one of its rows to the next.
    struct Rows {
        const float* a;
        size_t strideBytes;
    };
    // And tileGathered's: its MR row pointers and the offsets of its depths.
    struct Gathered {
        const float* const* rows;
        const std::ptrdiff_t* depths;
    };

    __attribute__((target("avx2"), always_inline)) static inline Vec load(const float* p) {
        if constexpr (Lanes == 8)
            return _mm256_loadu_ps(p);
        else
            return _mm_loadu_ps(p);
    }
    __attribute__((target("avx2"), always_inline)) static inline void store(float* p, Vec v) {
        if constexpr (Lanes == 8)
            _mm256_storeu_ps(p, v);
        else
            _mm_storeu_ps(p, v);
    }
    __attribute__((target("avx2"), always_inline)) static inline Vec sum(Vec x, Vec y) {
        if constexpr (Lanes == 8)
            return _mm256_add_ps(x, y);
        else
            return _mm_add_ps(x, y);
    }

    // acc from +0 when `first`, else from the tile at c.
    __attribute__((target("avx2"), always_inline)) static inline void start(Vec (&acc)[2 * MR], const float* c,
                                                                            size_t ldc, bool first) {
#pragma GCC unroll 6
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h)
                acc[2 * i + h] = first ? Vec{} : load(c + static_cast<size_t>(i) * ldc + static_cast<size_t>(Lanes * h));
    }

    // acc plus the bias when given, plus the tile at c with `add`, stored to c.
    __attribute__((target("avx2"), always_inline)) static inline void finish(Vec (&acc)[2 * MR], float* c,
                                                                             size_t ldc, const float* bias, bool add) {
        if (bias) {
            const Vec b[2] = {load(bias), load(bias + Lanes)};
#pragma GCC unroll 12
            for (int i = 0; i < 2 * MR; ++i) acc[i] = sum(acc[i], b[i % 2]);
        }
        if (add) {
#pragma GCC unroll 6
            for (int i = 0; i < MR; ++i)
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h)
                    acc[2 * i + h] =
                        sum(load(c + static_cast<size_t>(i) * ldc + static_cast<size_t>(Lanes * h)), acc[2 * i + h]);
        }
#pragma GCC unroll 6
        for (int i = 0; i < MR; ++i)
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h)
                store(c + static_cast<size_t>(i) * ldc + static_cast<size_t>(Lanes * h), acc[2 * i + h]);
    }

    // A partial tile runs at full size on a local copy; its padded rows and columns are discarded.
    // full(local, ldc, bias) runs the whole tile.
    template <class Full>
    static void onLocalCopy(float* c, size_t ldc, int rows, int cols, bool first, const float* bias, const Full& full) {
        alignas(32) float local[MR * NR];
        alignas(32) float paddedBias[NR] = {};
        for (int i = 0; i < MR; ++i)
            for (int j = 0; j < NR; ++j)
                local[i * NR + j] = !first && i < rows && j < cols ? c[static_cast<size_t>(i) * ldc + j] : 0.0f;
        if (bias)
            for (int j = 0; j < cols; ++j) paddedBias[j] = bias[j];
        full(local, size_t{NR}, bias ? paddedBias : nullptr);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) c[static_cast<size_t>(i) * ldc + j] = local[i * NR + j];
    }

    __attribute__((target("avx2"), noinline)) static void edgeTile(int depth, const float* pa, const float* pb,
                                                                   float* c, size_t ldc, int rows, int cols, bool first,
                                                                   const float* bias, bool add) {
        onLocalCopy(c, ldc, rows, cols, first, bias, [&](float* local, size_t n, const float* padded) {
            if (rows <= shortRows)
                shortTile(depth, pa, pb, local, n, first, padded, add);
            else
                tile(depth, pa, pb, local, n, MR, NR, first, padded, add);
        });
    }

    // The whole tile's work for its first shortRows rows (the others keep what start gave them): on
    // a local copy only, since it stores all six.
    static constexpr int shortRows = 3;
    __attribute__((target("avx2"))) static void shortTile(int depth, const float* pa, const float* pb, float* c,
                                                          size_t ldc, bool first, const float* bias, bool add) {
        first = first || add;
        Vec acc[2 * MR];
        start(acc, c, ldc, first);
        size_t count = static_cast<size_t>(depth);
        NNCORE_AVX2_ASM(NNCORE_AVX2_SHORT_LOOP,
                        : [c0] "+x"(acc[0]), [c1] "+x"(acc[1]), [c2] "+x"(acc[2]), [c3] "+x"(acc[3]),
                          [c4] "+x"(acc[4]), [c5] "+x"(acc[5]), [pa] "+r"(pa), [pb] "+r"(pb), [count] "+r"(count)
                        :
                        : "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
        finish(acc, c, ldc, bias, add);
    }

    __attribute__((target("avx2"), noinline)) static void edgeTileDirect(int depth, const float* a, size_t lda,
                                                                         const float* pb, float* c, size_t ldc,
                                                                         int cols, bool first, const float* bias,
                                                                         bool add) {
        onLocalCopy(c, ldc, MR, cols, first, bias, [&](float* local, size_t n, const float* padded) {
            tileDirect(depth, a, lda, pb, local, n, NR, first, padded, add);
        });
    }

    __attribute__((target("avx2"), noinline)) static void edgeTileGathered(int depth, const float* const* rowsA,
                                                                           const std::ptrdiff_t* depths,
                                                                           const float* pb, float* c, size_t ldc,
                                                                           int rows, int cols, bool first,
                                                                           const float* bias) {
        onLocalCopy(c, ldc, rows, cols, first, bias, [&](float* local, size_t n, const float* padded) {
            tileGathered(depth, rowsA, depths, pb, local, n, MR, NR, first, padded);
        });
    }
};

using Avx2Kernel = VexKernel<8>;
using Avx2NarrowKernel = VexKernel<4>;

#undef NNCORE_AVX2_ASM
#undef NNCORE_AVX2_GATHERED_LOOP
#undef NNCORE_AVX2_DIRECT_LOOP
#undef NNCORE_AVX2_TILE_LOOP
#undef NNCORE_AVX2_COUNTED
#undef NNCORE_AVX2_STEP_AT
#undef NNCORE_VEX_WITH
#undef NNCORE_VEX_NARROW
#undef NNCORE_VEX_WIDE
#undef NNCORE_AVX2_ACCUMULATORS
#undef NNCORE_AVX2_GATHERED_STEP
#undef NNCORE_AVX2_DIRECT_STEP
#undef NNCORE_AVX2_STEP
#undef NNCORE_AVX2_ROW

}  // namespace gemm
}  // namespace CPU

#endif

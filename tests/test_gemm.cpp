// The tiled kernels against the plain loop, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/math.hpp"
#include "support/bits.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"

namespace {

using CPU::gemm::Kernel;

// Replaces about one value in eight by a special one.
void sprinkleSpecials(std::mt19937& engine, std::vector<float>& values) {
    // The list covers both zeros, infinities, a NaN and subnormals (1.0e-38 and -3.0e-39 lie below
    // the smallest normal float, about 1.18e-38). It also holds values whose products leave the
    // normal range: 3.0e20 squared is 9e40 and overflows to infinity, while -1.0e-20 squared is
    // 1e-40, a subnormal.
    const float specials[] = {-0.0f,
                              0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(),
                              -3.0e-39f,
                              1.0e-38f,
                              std::numeric_limits<float>::max(),
                              -1.0e30f,
                              3.0e20f,
                              -1.0e-20f};
    // With 12 specials the draw runs from 0 to 95, and 0 to 11 select a special, so 12 in 96
    // values are replaced. The range follows the array's length, so adding an entry keeps the
    // one-in-eight rate.
    std::uniform_int_distribution<int> pick(0, 8 * static_cast<int>(sizeof specials / sizeof specials[0]) - 1);
    for (float& v : values) {
        // One number is drawn per element whether or not it is replaced, so what the engine yields
        // afterwards doesn't depend on how many values were hit.
        const int r = pick(engine);
        if (r < static_cast<int>(sizeof specials / sizeof specials[0])) v = specials[r];
    }
}

using oracle::Shape;

// Sizes 0 and 1, one below, at and above each block size the kernels use (both tiles, the depth
// block and the equal cut of longer depths, the row and column blocks), primes, tall and wide.
std::vector<Shape> blockEdges() {
    using CPU::gemm::KC;
    using CPU::gemm::MC;
    using CPU::gemm::NC;
    // A zero m or n leaves no result to write, but {5, 3, 0} and {1, 1, 0} still have elements
    // that must be set even though nothing is summed.
    std::vector<Shape> shapes = {{0, 0, 0}, {0, 5, 3}, {5, 0, 3}, {5, 3, 0}, {1, 1, 0},
                                 {1, 1, 1}, {1, 2, 3}, {1, 3, 3}, {2, 3, 2}, {3, 7, 5}};
    // A Shape serves here as a tile size: m holds the kernel's rows, n its columns, and k is
    // unused.
    std::vector<Shape> tiles = {{CPU::gemm::PortableKernel::MR, CPU::gemm::PortableKernel::NR, 0}};
#if defined(__x86_64__)
    tiles.push_back({CPU::gemm::Avx2Kernel::MR, CPU::gemm::Avx2Kernel::NR, 0});
    tiles.push_back({CPU::gemm::Avx512Tile::MR, CPU::gemm::Avx512Tile::NR, 0});
    tiles.push_back({CPU::gemm::Avx512NarrowTile::MR, CPU::gemm::Avx512NarrowTile::NR, 0});
#endif
    for (const Shape& tile : tiles) {
        // Nine sizes around one tile, with the depth moving along from 3 to 7. A 6x16 tile, for
        // example, gives 5x15x3, 6x16x5 and 7x17x7 among others, so full tiles, cut tiles and a
        // tile plus a one-wide rest all occur.
        for (int dm : {-1, 0, 1})
            for (int dn : {-1, 0, 1}) shapes.push_back({tile.m + dm, tile.n + dn, 5 + dm + dn});
        // Two full tiles of rows with one row left over, and a second column tile that is one
        // column short.
        shapes.push_back({2 * tile.m + 1, 2 * tile.n - 1, 9});
        // The number of depth blocks is k / KC rounded up, so these depths need 1, 1, 2, 2, 3 and
        // 4 blocks. The extra column beyond the tile makes an edge tile take part in every one of
        // those blocks.
        for (int depth : {KC - 1, KC, KC + 1, 2 * KC - 1, 2 * KC + 1, 3 * KC + 5})
            shapes.push_back({tile.m, tile.n + 1, depth});
    }
    std::vector<int> rowBlocks = {MC};
#if defined(__x86_64__)
    // The AVX-512 tile has a row block of its own, so the edges around MC alone would not exercise
    // it.
    rowBlocks.push_back(CPU::gemm::RowBlock<CPU::gemm::Avx512Tile>::value);
#endif
    // 2 * rowBlock + 1 rows fill two row blocks and leave a third with a single row.
    for (int rowBlock : rowBlocks)
        for (int rows : {rowBlock - 1, rowBlock, rowBlock + 1, 2 * rowBlock + 1}) shapes.push_back({rows, 17, 13});
    // 2 * NC + 1 columns fill two column blocks and leave one column for a third; few rows and a
    // small depth keep the problem cheap.
    for (int cols : {NC - 1, NC, NC + 1, 2 * NC + 1}) shapes.push_back({3, cols, 4});
    const Shape others[] = {{11, 33, 1},  {12, 32, 2},    {31, 37, 41},  {97, 101, 103}, {700, 20, 9},
                            {3, 700, 40}, {1, 1000, 300}, {300, 1, 300}, {64, 64, 64},   {100, 100, 300}};
    shapes.insert(shapes.end(), std::begin(others), std::end(others));
    return shapes;
}

// The text goes into SCOPED_TRACE, so a failure names the shape, layout and seed that reproduce
// its data.
std::string describe(const Shape& s, bool transpose, bool withBias, std::uint32_t seed) {
    std::ostringstream out;
    out << s.m << "x" << s.n << "x" << s.k << (transpose ? " transposed" : "") << (withBias ? " with bias" : "")
        << ", seed " << seed;
    return out.str();
}

// A kernel forced by the test, or the size-dispatched product that dot calls.
enum class Path : int { PORTABLE = 0, AVX2 = 1, AVX2_NARROW = 2, AVX512 = 3, AVX512_NARROW = 4, DISPATCH = 5 };

// The strings also become the suffixes of the instantiated tests' names, so they must be unique
// and may hold only characters GoogleTest accepts there: letters, digits and underscores.
const char* pathName(Path path) {
    switch (path) {
    case Path::PORTABLE: return "Portable";
    case Path::AVX2: return "Avx2";
    case Path::AVX2_NARROW: return "Avx2Narrow";
    case Path::AVX512: return "Avx512";
    case Path::AVX512_NARROW: return "Avx512Narrow";
    case Path::DISPATCH: return "Dispatch";
    }
    return "Unknown";
}

// The kernel a path other than DISPATCH names.
Kernel kernelOf(Path path) {
    // DISPATCH would fall into the default and come back as PORTABLE without any error, so callers
    // handle DISPATCH before they ask for a kernel.
    switch (path) {
    case Path::AVX2: return Kernel::AVX2;
    case Path::AVX2_NARROW: return Kernel::AVX2_NARROW;
    case Path::AVX512: return Kernel::AVX512;
    case Path::AVX512_NARROW: return Kernel::AVX512_NARROW;
    default: return Kernel::PORTABLE;
    }
}

// GoogleTest finds this overload by argument-dependent lookup because it sits in the same
// namespace as Path. Failures then print the path's name instead of its number.
void PrintTo(Path path, std::ostream* out) { *out << pathName(path); }

// The shared oracle, written into c.
void plainLoop(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    // The oracle takes its sizes in the order m, k, n, while the functions here take m, n, k. All
    // three are ints, so the compiler would not notice a swap.
    const std::vector<float> r = oracle::product(a, b, bias, m, k, n, transpose);
    std::copy(r.begin(), r.end(), c);
}

// threads reaches only a forced kernel; DISPATCH calls an entry point that has no such parameter.
void runPath(Path path, const float* a, const float* b, const float* bias, float* c, int m, int n, int k,
             bool transpose, int threads = 1) {
    switch (path) {
    case Path::DISPATCH: CPU::gemm::product(a, b, bias, c, m, n, k, transpose); return;
    default: CPU::gemm::productWith(kernelOf(path), threads, a, b, bias, c, m, n, k, transpose); return;
    }
}

// Canaries are compared through their bits, because a NaN is unequal to itself under the float
// comparison. The quiet bit is clear in this pattern, while arithmetic returns quiet NaNs, so a
// computed NaN can't be mistaken for an untouched element.
constexpr std::uint32_t canary = 0x7fa5a5a5u;  // a NaN no kernel produces
// 19 floats are more than a 16-float vector holds, so a full-width store that starts right at the
// end of the result still lands wholly inside the guard zone and shows up.
constexpr size_t guard = 19;

// Runs one shape through the path and the plain loop. The path gets every operand one float off the
// allocation's alignment and a result buffer full of canaries with guard zones on both sides: it
// must overwrite every element and nothing else.
void checkCase(Path path, const Shape& s, bool transpose, bool withBias, std::uint32_t seed, bool specials) {
    SCOPED_TRACE(describe(s, transpose, withBias, seed));
    std::mt19937 engine(seed);
    // The factors are widened before multiplying, so the element counts are computed in size_t and
    // not in int.
    const size_t sizeA = static_cast<size_t>(s.m) * static_cast<size_t>(s.k);
    const size_t sizeB = static_cast<size_t>(s.k) * static_cast<size_t>(s.n);
    const size_t sizeC = static_cast<size_t>(s.m) * static_cast<size_t>(s.n);
    // One float more than the operand needs, because the pointers passed on start at data() + 1.
    // That first float belongs to no operand.
    std::vector<float> a = signedValues(engine, sizeA + 1);
    std::vector<float> b = signedValues(engine, sizeB + 1);
    std::vector<float> bias = signedValues(engine, static_cast<size_t>(s.n) + 1);
    if (specials) {
        sprinkleSpecials(engine, a);
        sprinkleSpecials(engine, b);
        sprinkleSpecials(engine, bias);
    }
    // A null pointer means no bias. The bias values are drawn in either case and merely left
    // unused.
    const float* biasPtr = withBias ? bias.data() + 1 : nullptr;

    std::vector<float> expected(sizeC);
    plainLoop(a.data() + 1, b.data() + 1, biasPtr, expected.data(), s.m, s.n, s.k, transpose);

    // The layout is guard + 1 canaries, the result, then guard canaries. For sizeC = 6 that makes
    // 45 floats: c starts at index 20 and the zone behind it covers 26 to 44. Since the result
    // area holds canaries too, an element the path forgets to write fails the comparison with
    // expected.
    std::vector<float> actual(sizeC + 2 * guard + 1, fromBits(canary));
    float* c = actual.data() + guard + 1;
    runPath(path, a.data() + 1, b.data() + 1, biasPtr, c, s.m, s.n, s.k, transpose);

    EXPECT_TRUE(sameBits(expected.data(), c, sizeC));
    // The front zone is one float longer than the back one because c is shifted by one to take it
    // off the allocation's alignment.
    for (size_t i = 0; i < guard + 1; ++i) EXPECT_EQ(canary, bits(actual[i])) << "written before c at " << i;
    for (size_t i = 0; i < guard; ++i) EXPECT_EQ(canary, bits(c[sizeC + i])) << "written past c at " << i;
}

class GemmPath : public ::testing::TestWithParam<Path> {
protected:
    // A skip in SetUp keeps the test body from running, so a kernel the CPU lacks is never called.
    // DISPATCH is tested first and never skipped, as it names no particular kernel.
    void SetUp() override {
        if (GetParam() != Path::DISPATCH && !CPU::gemm::hasKernel(kernelOf(GetParam())))
            GTEST_SKIP() << (GetParam() == Path::AVX512 || GetParam() == Path::AVX512_NARROW ? "no AVX-512F on this CPU (or the OS does not save zmm)"
                                                        : "no AVX2 on this CPU");
    }
};

TEST_P(GemmPath, MatchesPlainLoopOnEveryBlockEdge) {
    // The seed is raised before each case, so each shape takes four consecutive seeds, one for
    // each pairing of layout and bias, and the first case runs with 1001.
    std::uint32_t seed = 1000;
    for (const Shape& s : blockEdges())
        for (bool transpose : {false, true})
            for (bool withBias : {false, true}) checkCase(GetParam(), s, transpose, withBias, ++seed, false);
}

TEST_P(GemmPath, SpecialValuesKeepThePlainLoopsOrder) {
    // With values this far apart the order of additions becomes visible: (max + max) - max is
    // infinity, while max + (max - max) is max. Likewise infinity plus -infinity turns a sum into
    // a NaN that later terms can't undo. The depths 300 and 385 carry this into long sums.
    const Shape shapes[] = {{1, 1, 1}, {2, 3, 2}, {7, 17, 9}, {6, 16, 385}, {31, 37, 41}, {13, 33, 300}, {170, 18, 20}};
    std::uint32_t seed = 2000;
    for (const Shape& s : shapes)
        for (bool transpose : {false, true})
            for (bool withBias : {false, true}) checkCase(GetParam(), s, transpose, withBias, ++seed, true);
}

// Every product is -0: a sum started at +0 stays +0; one started from the first product would be -0.
TEST_P(GemmPath, SumsStartAtPositiveZero) {
    const Shape shapes[] = {{1, 1, 1}, {1, 3, 2}, {20, 40, 300}, {6, 16, 8}};
    for (const Shape& s : shapes)
        for (bool transpose : {false, true}) {
            SCOPED_TRACE(describe(s, transpose, true, 0));
            // -0 * 1 is -0, and +0 + -0 is +0 in round-to-nearest, while -0 + -0 stays -0. The
            // sign of the result thus reveals what the sum started from.
            const std::vector<float> a(static_cast<size_t>(s.m) * s.k, -0.0f);
            const std::vector<float> b(static_cast<size_t>(s.k) * s.n, 1.0f);
            const std::vector<float> minusZero(static_cast<size_t>(s.n), -0.0f);
            // Both entries need the same type for the braced list to be deduced, hence the cast of
            // nullptr. The bias of -0 must leave the +0 sum as it is.
            for (const float* bias : {static_cast<const float*>(nullptr), minusZero.data()}) {
                // Filled with 1 so that an element the path skips is not taken for a correct zero.
                std::vector<float> c(static_cast<size_t>(s.m) * s.n, 1.0f);
                runPath(GetParam(), a.data(), b.data(), bias, c.data(), s.m, s.n, s.k, transpose);
                // Zero bits mean +0 exactly; a float comparison would accept -0 as well.
                for (float v : c) ASSERT_EQ(0u, bits(v));
            }
        }
}

// With k = 0 each element is +0 + bias: a bias of -0 gives +0.
TEST_P(GemmPath, EmptyDepthGivesZeroPlusBias) {
    const std::vector<float> bias = {-0.0f, 2.5f, -1.0f};
    std::vector<float> c(6, 7.0f);
    // a and b are null because a depth of 0 leaves nothing to read from them. The result must
    // still be written over the 7s: both rows become the bias, with its -0 turned into +0.
    runPath(GetParam(), nullptr, nullptr, bias.data(), c.data(), 2, 3, 0, false);
    const std::vector<float> expected = {0.0f, 2.5f, -1.0f, 0.0f, 2.5f, -1.0f};
    EXPECT_TRUE(sameBits(expected.data(), c.data(), c.size()));
    // c still holds the biased result of the first call, so without a bias the path has to
    // overwrite it with +0 rather than return early.
    runPath(GetParam(), nullptr, nullptr, nullptr, c.data(), 2, 3, 0, true);
    for (float v : c) EXPECT_EQ(0u, bits(v));
}

// a = [1, 1 + 2^-12], B = [-1, 1 + 2^-12]^T: -1 + round(1 + 2^-11 + 2^-24) = 2^-11 exactly; a fused
// multiply-add would keep the 2^-24. The pair is also planted in zero-padded problems big enough for
// the tiles, at tile edges and across the depth block boundary.
TEST_P(GemmPath, ProductIsRoundedBeforeTheAdd) {
    // x squared is 1 + 2^-11 + 2^-24. Floats just above 1 are 2^-23 apart, so the last term is
    // exactly half a step, and the tie goes to the even neighbour 1 + 2^-11. Adding -1 leaves
    // 2^-11, whereas a fused operation would return 2^-11 + 2^-24.
    const float x = 1.0f + std::ldexp(1.0f, -12);
    const float exact = std::ldexp(1.0f, -11);
    {
        const std::vector<float> a = {1.0f, x};
        const std::vector<float> b = {-1.0f, x};
        float c = 0.0f;
        runPath(GetParam(), a.data(), b.data(), nullptr, &c, 1, 1, 2, false);
        EXPECT_EQ(bits(exact), bits(c));
        // With a single column, B and its transpose have the same memory layout, so the same b
        // serves both calls.
        runPath(GetParam(), a.data(), b.data(), nullptr, &c, 1, 1, 2, true);
        EXPECT_EQ(bits(exact), bits(c));
    }
    // p is the depth index of the pair's first factor; the second sits at p + 1, so p + 1 must
    // stay below depth.
    struct Planted {
        int size, depth, p;
    };
    // In a depth of 64, p = 0 is the very start and p = 62 fills the last two places. A depth of
    // 400 cut into two equal blocks of 200 puts p = 199 at the end of the first and 200 at the
    // start of the second, so the partial sum of -1 has to be carried across.
    for (const Planted& t : {Planted{64, 64, 0}, Planted{64, 64, 62}, Planted{64, 400, 199}})
        for (bool transpose : {false, true}) {
            SCOPED_TRACE(describe({t.size, t.size, t.depth}, transpose, false, 0) +
                         ", pair at p = " + std::to_string(t.p));
            const int m = t.size, n = t.size, k = t.depth;
            std::vector<float> a(static_cast<size_t>(m) * k, 0.0f);
            std::vector<float> b(static_cast<size_t>(k) * n, 0.0f);
            // 5 and 6 lie on both sides of a six-row tile's edge, 47 ends the eighth such tile,
            // and 63 is the last row. Among the columns, 15 and 16 meet at the edge of a 16-wide
            // vector, and 33 lies just inside the third 16-wide one.
            const int rows[] = {0, 5, 6, 47, 63};
            const int cols[] = {0, 15, 16, 33, 63};
            for (int i : rows) {
                a[static_cast<size_t>(i) * k + t.p] = 1.0f;
                a[static_cast<size_t>(i) * k + t.p + 1] = x;
            }
            for (int j : cols) {
                // Transposed B keeps a column's depth values side by side, at j * k + p. Otherwise
                // they are n apart, at p * n + j.
                float& first = transpose ? b[static_cast<size_t>(j) * k + t.p] : b[static_cast<size_t>(t.p) * n + j];
                float& second =
                    transpose ? b[static_cast<size_t>(j) * k + t.p + 1] : b[static_cast<size_t>(t.p + 1) * n + j];
                first = -1.0f;
                second = x;
            }
            std::vector<float> c(static_cast<size_t>(m) * n, 1.0f);
            runPath(GetParam(), a.data(), b.data(), nullptr, c.data(), m, n, k, transpose);
            // Only crossings of a planted row and a planted column have both factors of the pair.
            // They sum -1 and the rounded square; the other depths add zeros and change nothing.
            for (int i : rows)
                for (int j : cols)
                    EXPECT_EQ(bits(exact), bits(c[static_cast<size_t>(i) * n + j])) << "at " << i << ", " << j;
        }
}

// Copies of A's columns and B's depth rows p0 .. p0 + d - 1, laid out as the product takes them.
struct DepthSlice {
    std::vector<float> a, b;
};

// The slice is dense, with d in place of k, so it can be passed on as a product of its own. With k
// = 5, p0 = 3 and d = 2, row i of A contributes a[5i + 3] and a[5i + 4]. Rows of A stay outermost,
// and B keeps the layout that transpose names.
DepthSlice depthSlice(const float* a, const float* b, int m, int n, int k, bool transpose, int p0, int d) {
    DepthSlice s;
    for (int i = 0; i < m; ++i)
        for (int p = p0; p < p0 + d; ++p) s.a.push_back(a[static_cast<size_t>(i) * k + p]);
    if (transpose)
        for (int j = 0; j < n; ++j)
            for (int p = p0; p < p0 + d; ++p) s.b.push_back(b[static_cast<size_t>(j) * k + p]);
    else
        for (int p = p0; p < p0 + d; ++p)
            for (int j = 0; j < n; ++j) s.b.push_back(b[static_cast<size_t>(p) * n + j]);
    return s;
}

// The folded product against its definition written out here: each segment's product through the
// shared oracle on copies of its columns of A and rows of B, the segments added left to right.
std::vector<float> foldedOracle(const float* a, const float* b, int m, int n, int k, bool transpose, int segment) {
    // A depth of 0 never enters the loop below, so the result stays +0 everywhere.
    std::vector<float> total(static_cast<size_t>(m) * static_cast<size_t>(n), 0.0f);
    for (int p0 = 0; p0 < k; p0 += segment) {
        // The last segment takes what is left: k = 7 with segments of 3 gives depths 3, 3 and 1.
        const int d = std::min(segment, k - p0);
        const DepthSlice slice = depthSlice(a, b, m, n, k, transpose, p0, d);
        const std::vector<float> g = oracle::product(slice.a.data(), slice.b.data(), nullptr, m, d, n, transpose);
        // The first segment is copied and later ones are added to it, giving ((g0 + g1) + g2).
        // Float addition isn't associative, so this order is part of the definition the kernels
        // must match.
        for (size_t i = 0; i < total.size(); ++i) total[i] = p0 == 0 ? g[i] : total[i] + g[i];
    }
    return total;
}

void runFolded(Path path, const float* a, const float* b, float* c, int m, int n, int k, bool transpose, int segment,
               int threads) {
    // As in runPath, threads has no effect on DISPATCH; its cases with 1 and 3 threads differ only
    // in their data.
    switch (path) {
    case Path::DISPATCH: CPU::gemm::productFolded(a, b, c, m, n, k, transpose, segment); return;
    default: CPU::gemm::productFoldedWith(kernelOf(path), threads, a, b, c, m, n, k, transpose, segment); return;
    }
}

// Segments of one value, a few, the depth block and across it, one segment short of the depth and
// longer than it; edge tiles, several threads, and specials (a -0 sum stays apart from +0 only if the
// segments are summed apart).
TEST_P(GemmPath, FoldedSegmentsMatchTheirDefinition) {
    using CPU::gemm::KC;
    struct Case {
        Shape shape;
        int segment;
    };
    // Some cuts that result: depth 7 by 3 gives 3, 3, 1; depth 40 by 39 leaves one value; by 41 it
    // is a single segment, hence the plain product. 3 * KC by KC + 7 gives KC + 7 twice and then
    // KC - 14, so a segment needs more than one depth block and its ends don't fall on multiples
    // of KC.
    const Case cases[] = {{{1, 1, 1}, 1},
                          {{3, 5, 7}, 1},
                          {{3, 5, 7}, 3},
                          {{7, 17, 32}, 8},
                          {{6, 16, 32}, 32},
                          {{13, 33, 40}, 39},
                          {{13, 33, 40}, 41},
                          {{64, 784, 256}, 32},
                          {{128, 100, 64}, 8},
                          {{10, 128, 250}, 32},
                          {{7, 19, KC + 5}, 32},
                          {{7, 19, 2 * KC + 3}, KC - 1},
                          {{7, 19, 3 * KC}, KC + 7},
                          {{5, 40, 2 * KC + 1}, 2 * KC}};
    std::uint32_t seed = 4000;
    for (const Case& t : cases)
        for (bool transpose : {false, true})
            for (bool specials : {false, true})
                for (int threads : {1, 3}) {
                    const Shape& s = t.shape;
                    // The seed is raised inside the trace's argument and then used for the engine,
                    // so this line also decides the case's data; without it the cases would share
                    // one seed.
                    SCOPED_TRACE(describe(s, transpose, false, ++seed) + ", segment " + std::to_string(t.segment) +
                                 ", threads " + std::to_string(threads));
                    std::mt19937 engine(seed);
                    std::vector<float> a = signedValues(engine, static_cast<size_t>(s.m) * s.k);
                    std::vector<float> b = signedValues(engine, static_cast<size_t>(s.k) * s.n);
                    if (specials) {
                        sprinkleSpecials(engine, a);
                        sprinkleSpecials(engine, b);
                    }
                    const std::vector<float> expected =
                        foldedOracle(a.data(), b.data(), s.m, s.n, s.k, transpose, t.segment);
                    // The result area starts as canaries too, so the folded product may not read c
                    // as a starting sum, and an element left out shows up.
                    std::vector<float> c(expected.size() + guard, fromBits(canary));
                    runFolded(GetParam(), a.data(), b.data(), c.data(), s.m, s.n, s.k, transpose, t.segment, threads);
                    EXPECT_TRUE(sameBits(expected.data(), c.data(), expected.size()));
                    for (size_t i = expected.size(); i < c.size(); ++i) EXPECT_EQ(canary, bits(c[i]));
                    // plainFolded is held to the same definition on the same data. It takes no
                    // path, so it is checked again under each one that is run.
                    std::vector<float> plain(expected.size());
                    CPU::gemm::plainFolded(a.data(), b.data(), plain.data(), s.m, s.n, s.k, transpose, t.segment);
                    EXPECT_TRUE(sameBits(expected.data(), plain.data(), expected.size()));
                }
    float c = 0.0f;
    const float one = 1.0f;
    // A segment of 0 would never advance through the depth, so the call must reject it instead of
    // looping or returning a result.
    EXPECT_THROW(runFolded(GetParam(), &one, &one, &c, 1, 1, 1, false, 0, 1), std::invalid_argument);
}

// The chunked weight gradient's kernel: A given as its transpose and both operands read in place with
// strides of their own. Against the definition on a copy of A, for tiles of every height up to the
// six rows and past them, columns around the 16- and 32-wide vectors, segments that do and do not
// divide the depth, and specials; the gaps between c's rows and what lies past c stay untouched.
TEST(GemmFolded, TransposedAInPlaceMatchesTheDefinition) {
#if defined(__x86_64__)
    // The kernel is called directly, not through productFoldedWith, so the test has to make sure
    // itself that the CPU can run it.
    if (!CPU::gemm::hasKernel(Kernel::AVX512)) GTEST_SKIP() << "no AVX-512 on this CPU";
    struct Case {
        Shape shape;
        int segment;
    };
    // Depth 9 by 4 gives 4, 4, 1, and depth 32 by 3 gives ten segments of 3 and one of 2. The case
    // with depth 0 expects a result of +0, because foldedOracle then adds no segment.
    const Case cases[] = {{{1, 1, 1}, 1},     {{5, 16, 8}, 8},    {{6, 17, 32}, 8},
                          {{7, 31, 9}, 4},    {{13, 33, 40}, 41}, {{32, 784, 32}, 8},
                          {{11, 48, 24}, 24}, {{4, 65, 0}, 8},    {{72, 100, 32}, 3}};
    std::uint32_t seed = 6000;
    for (const Case& t : cases)
        for (bool specials : {false, true}) {
            const Shape& s = t.shape;
            SCOPED_TRACE(describe(s, false, false, ++seed) + ", segment " + std::to_string(t.segment));
            std::mt19937 engine(seed);
            // The strides exceed the used widths by 3, 5 and 2 floats, so a kernel that took a
            // row's length for its stride would read or write the wrong elements from the second
            // row on.
            const size_t lda = static_cast<size_t>(s.m) + 3, ldb = static_cast<size_t>(s.n) + 5;
            const size_t ldc = static_cast<size_t>(s.n) + 2;
            const size_t depth = static_cast<size_t>(s.k);
            // At least one float is allocated, so the depth-0 case still passes pointers to real
            // storage.
            std::vector<float> at = signedValues(engine, std::max<size_t>(1, depth * lda));
            std::vector<float> b = signedValues(engine, std::max<size_t>(1, depth * ldb));
            if (specials) {
                sprinkleSpecials(engine, at);
                sprinkleSpecials(engine, b);
            }
            std::vector<float> a(static_cast<size_t>(s.m) * depth), dense(depth * static_cast<size_t>(s.n));
            for (size_t p = 0; p < depth; ++p) {
                // at holds one row per depth value, so A(i, p) sits at p * lda + i. The copy turns
                // it into the row-major A the oracle expects.
                for (size_t i = 0; i < static_cast<size_t>(s.m); ++i) a[i * depth + p] = at[p * lda + i];
                // Drops the 5 floats between B's rows, because the oracle reads B without gaps.
                std::copy_n(b.data() + p * ldb, s.n, dense.data() + p * static_cast<size_t>(s.n));
            }
            const std::vector<float> expected = foldedOracle(a.data(), dense.data(), s.m, s.n, s.k, false, t.segment);
            // Each of the m rows takes ldc floats, n results and 2 canaries, and the guard zone
            // follows the last row's gap.
            std::vector<float> c(static_cast<size_t>(s.m) * ldc + guard, fromBits(canary));
            CPU::gemm::avx512::foldedTransposedA(at.data(), lda, b.data(), ldb, c.data(), ldc, s.m, s.n, s.k,
                                                 t.segment);
            // Rows are compared one by one because expected is dense while c has gaps. Row i
            // starts at i * n in the first and at i * ldc in the second.
            for (size_t i = 0; i < static_cast<size_t>(s.m); ++i) {
                EXPECT_TRUE(sameBits(expected.data() + i * static_cast<size_t>(s.n), c.data() + i * ldc,
                                     static_cast<size_t>(s.n)))
                    << "row " << i;
                for (size_t j = static_cast<size_t>(s.n); j < ldc; ++j) EXPECT_EQ(canary, bits(c[i * ldc + j]));
            }
            // The loop above has covered the gaps inside the m rows; this one covers the guard
            // zone behind them.
            for (size_t i = static_cast<size_t>(s.m) * ldc; i < c.size(); ++i) EXPECT_EQ(canary, bits(c[i]));
        }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// The last layer's small product: a few rows into at most 16 units, through the dispatch and the
// kernel itself, against the oracle: every row count of its groups of eight and past them, unit
// counts up to the vector, depths from 1, with and without bias, specials; nothing past c is written.
TEST(GemmNarrow, FewRowsIntoFewUnitsMatchTheOracle) {
    std::uint32_t seed = 7000;
    for (const int m : {1, 3, 7, 8, 9, 16, 17, 64})
        for (const int n : {1, 5, 10, 16})
            for (const int k : {1, 2, 63, 128, 300})
                for (const bool withBias : {false, true}) {
                    const Shape s{m, n, k};
                    // The loops raise the seed once per case through this trace, and the engine
                    // below depends on it.
                    SCOPED_TRACE(describe(s, true, withBias, ++seed));
                    std::mt19937 engine(seed);
                    std::vector<float> a = signedValues(engine, static_cast<size_t>(m) * k);
                    std::vector<float> b = signedValues(engine, static_cast<size_t>(n) * k);
                    std::vector<float> bias = signedValues(engine, static_cast<size_t>(n));
                    if (seed % 2 == 0) {
                        sprinkleSpecials(engine, a);
                        sprinkleSpecials(engine, b);
                    }
                    const float* biasOf = withBias ? bias.data() : nullptr;
                    // B is always transposed here, so each unit's k weights lie side by side;
                    // again the oracle takes k before n.
                    const std::vector<float> expected = oracle::product(a.data(), b.data(), biasOf, m, k, n, true);
                    std::vector<float> c(expected.size() + guard, fromBits(canary));
                    CPU::gemm::product(a.data(), b.data(), biasOf, c.data(), m, n, k, true);
                    EXPECT_TRUE(sameBits(expected.data(), c.data(), expected.size()));
                    for (size_t i = expected.size(); i < c.size(); ++i) EXPECT_EQ(canary, bits(c[i]));
#if defined(__x86_64__)
                    if (CPU::gemm::hasKernel(Kernel::AVX512)) {
                        // The direct call gets a fresh buffer of canaries. In the one the dispatch
                        // has already filled, an element the kernel failed to write would pass
                        // unnoticed.
                        std::vector<float> direct(expected.size() + guard, fromBits(canary));
                        CPU::gemm::avx512::narrowTransposed(a.data(), b.data(), biasOf, direct.data(), m, n, k);
                        EXPECT_TRUE(sameBits(expected.data(), direct.data(), expected.size()));
                        for (size_t i = expected.size(); i < direct.size(); ++i) EXPECT_EQ(canary, bits(direct[i]));
                    }
#endif
                }
}

// Unlike the other runners, this one reads c as well as writing it, so the caller must fill c with
// the sums to continue, +0 for a fresh start.
void runContinued(Path path, const float* a, const float* b, float* c, int m, int n, int k, bool transpose,
                  int threads) {
    switch (path) {
    case Path::DISPATCH: CPU::gemm::productContinued(a, b, c, m, n, k, transpose); return;
    default: CPU::gemm::productContinuedWith(kernelOf(path), threads, a, b, c, m, n, k, transpose); return;
    }
}

// A depth cut into runs, each run's product continuing the sums the last one left in c (from +0),
// is the one product over the whole depth: runs of one value, runs inside and across a depth block,
// a convolution's samples (depth 196 and 784 a run), edge tiles, threads and specials. An empty
// depth leaves c as it is.
TEST_P(GemmPath, ContinuedRunsAreTheWholeDepthsSum) {
    using CPU::gemm::KC;
    struct Case {
        Shape shape;
        int run;
    };
    // Depth 7 in runs of 3 gives 3, 3, 1, and 2 * KC + 3 in runs of KC - 1 gives two such runs and
    // one of 5. A run of 41 over depth 40 is a single call, which must equal the ordinary product.
    const Case cases[] = {{{1, 1, 3}, 1},
                          {{3, 5, 7}, 3},
                          {{13, 33, 40}, 41},
                          {{7, 19, 2 * KC + 3}, KC - 1},
                          {{6, 16, KC + 9}, KC + 9},
                          {{400, 32, 3 * 196}, 196},
                          {{25, 16, 2 * 784}, 784},
                          {{29, 17, 60}, 8}};
    std::uint32_t seed = 6000;
    for (const Case& t : cases)
        for (bool transpose : {false, true})
            for (bool specials : {false, true})
                for (int threads : {1, 3}) {
                    const Shape& s = t.shape;
                    SCOPED_TRACE(describe(s, transpose, false, ++seed) + ", runs of " + std::to_string(t.run) +
                                 ", threads " + std::to_string(threads));
                    std::mt19937 engine(seed);
                    std::vector<float> a = signedValues(engine, static_cast<size_t>(s.m) * s.k);
                    std::vector<float> b = signedValues(engine, static_cast<size_t>(s.k) * s.n);
                    if (specials) {
                        sprinkleSpecials(engine, a);
                        sprinkleSpecials(engine, b);
                    }
                    const std::vector<float> expected =
                        oracle::product(a.data(), b.data(), nullptr, s.m, s.k, s.n, transpose);
                    // c is an input here, so it starts at +0 and can't be filled with canaries.
                    // The resize that follows appends canaries behind the zeros and leaves the
                    // zeros alone.
                    std::vector<float> c(expected.size(), 0.0f);
                    c.resize(expected.size() + guard, fromBits(canary));
                    std::vector<float> plain(expected.size(), 0.0f);
                    for (int p0 = 0; p0 < s.k; p0 += t.run) {
                        const int d = std::min(t.run, s.k - p0);
                        // The product takes dense operands with the run's depth as k, so each run
                        // works on copies of its own part of A and B.
                        const DepthSlice slice = depthSlice(a.data(), b.data(), s.m, s.n, s.k, transpose, p0, d);
                        // The runs must be made in ascending depth order, each on the c the last
                        // one left. For runs of 1 that is ((0 + x0) + x1) + x2, the same additions
                        // as the whole product makes. A folded product differs: it sums each
                        // segment from 0 before adding it.
                        runContinued(GetParam(), slice.a.data(), slice.b.data(), c.data(), s.m, s.n, d, transpose,
                                     threads);
                        CPU::gemm::plainContinued(slice.a.data(), slice.b.data(), plain.data(), s.m, s.n, d, transpose);
                    }
                    EXPECT_TRUE(sameBits(expected.data(), c.data(), expected.size()));
                    for (size_t i = expected.size(); i < c.size(); ++i) EXPECT_EQ(canary, bits(c[i]));
                    EXPECT_TRUE(sameBits(expected.data(), plain.data(), expected.size()));
                }
    // With a depth of 0 even the bits must stay. Passing the canaries through an addition of 0
    // would already change them, because arithmetic turns such a NaN into a quiet one.
    std::vector<float> c(size_t{6} * 16, fromBits(canary));
    const float one = 1.0f;
    runContinued(GetParam(), &one, &one, c.data(), 6, 16, 0, false, 1);
    for (float v : c) EXPECT_EQ(canary, bits(v));
}

// A gathered (row i of depth p at a[rows[i] + depths[p]]) with rows and depths shuffled and every
// other float a NaN that must not be read: every block edge, a convolution's shapes, both B layouts,
// bias or not, sums from +0 or continued from c, and specials, against the shared oracle (or the
// continued plain loop) on the row-major copy; through each kernel also with B packed once.
TEST_P(GemmPath, GatheredAMatchesThePlainLoopOnTheRowMajorCopy) {
    std::vector<Shape> shapes = blockEdges();
    shapes.insert(shapes.end(), {{588, 32, 400}, {400, 32, 196}, {3920, 16, 25}, {47, 32, 400}});
    std::uint32_t seed = 5000;
    for (const Shape& s : shapes)
        for (bool transpose : {false, true})
            for (bool withBias : {false, true})
                for (bool continues : {false, true}) {
                    // This reads the seed before the trace raises it. A shape has 8 combinations
                    // of layout, bias and start, and 8 and 3 share no factor, so across three
                    // consecutive shapes each combination gets specials once.
                    const bool specials = seed % 3 == 0;
                    SCOPED_TRACE(describe(s, transpose, withBias, ++seed) + (specials ? ", specials" : "") +
                                 (continues ? ", continued" : ""));
                    std::mt19937 engine(seed);
                    std::vector<float> a = signedValues(engine, static_cast<size_t>(s.m) * s.k);
                    std::vector<float> b = signedValues(engine, static_cast<size_t>(s.k) * s.n);
                    std::vector<float> bias = signedValues(engine, static_cast<size_t>(s.n));
                    // When the product continues, these are the sums it adds to. When it doesn't,
                    // they are leftovers it has to overwrite.
                    std::vector<float> start = signedValues(engine, static_cast<size_t>(s.m) * s.n);
                    if (specials) {
                        sprinkleSpecials(engine, a);
                        sprinkleSpecials(engine, b);
                    }
                    std::vector<std::ptrdiff_t> rows(static_cast<size_t>(s.m)), depths(static_cast<size_t>(s.k));
                    std::iota(rows.begin(), rows.end(), std::ptrdiff_t{0});
                    std::iota(depths.begin(), depths.end(), std::ptrdiff_t{0});
                    std::shuffle(rows.begin(), rows.end(), engine);
                    std::shuffle(depths.begin(), depths.end(), engine);
                    // A row gets twice the room its k values need. Row offsets become multiples of
                    // 2k and depth offsets odd numbers below 2k, so no two pairs share a position.
                    // With k = 3 the stride is 6 and the depths are 1, 3 and 5 in some order; the
                    // row at offset 12 then uses 13, 15 and 17.
                    const std::ptrdiff_t rowStride = 2 * static_cast<std::ptrdiff_t>(s.k);
                    for (std::ptrdiff_t& r : rows) r *= rowStride;
                    for (std::ptrdiff_t& d : depths) d = 2 * d + 1;
                    // The extra float keeps the buffer non-empty when m or k is 0. The positions
                    // left at NaN would spoil the sum of whichever element read them.
                    std::vector<float> gathered(static_cast<size_t>(s.m) * static_cast<size_t>(rowStride) + 1,
                                                std::numeric_limits<float>::quiet_NaN());
                    for (int i = 0; i < s.m; ++i)
                        for (int p = 0; p < s.k; ++p)
                            gathered[static_cast<size_t>(rows[i] + depths[p])] = a[static_cast<size_t>(i) * s.k + p];
                    const float* biasPtr = withBias ? bias.data() : nullptr;
                    std::vector<float> expected;
                    if (continues) {
                        expected = start;
                        CPU::gemm::plainContinued(a.data(), b.data(), expected.data(), s.m, s.n, s.k, transpose);
                        // The bias goes on after the whole depth has been added to the starting
                        // sums, not before; adding it first would round differently. c is
                        // row-major, so i % n is the column whose bias applies. With n = 0
                        // expected is empty and the remainder is never taken.
                        if (withBias)
                            for (size_t i = 0; i < expected.size(); ++i)
                                expected[i] = expected[i] + bias[i % static_cast<size_t>(s.n)];
                    } else {
                        expected = oracle::product(a.data(), b.data(), biasPtr, s.m, s.k, s.n, transpose);
                    }
                    // c starts from the same values whether or not the product continues, followed
                    // by canaries that must survive.
                    std::vector<float> c = start;
                    c.resize(expected.size() + guard, fromBits(canary));
                    if (GetParam() == Path::DISPATCH)
                        CPU::gemm::productGathered(gathered.data(), rows.data(), depths.data(), b.data(), biasPtr,
                                                   c.data(), s.m, s.n, s.k, transpose, continues);
                    else
                        CPU::gemm::productGatheredWith(kernelOf(GetParam()), gathered.data(), rows.data(),
                                                       depths.data(), b.data(), biasPtr, c.data(), s.m, s.n, s.k,
                                                       transpose, continues);
                    EXPECT_TRUE(sameBits(expected.data(), c.data(), expected.size()));
                    for (size_t i = expected.size(); i < c.size(); ++i) EXPECT_EQ(canary, bits(c[i]));
                    // DISPATCH is left out because packing needs a named kernel.
                    if (GetParam() != Path::DISPATCH) {
                        // B packed once, as the threads of a convolution's weight gradient share it.
                        const Kernel kernel = kernelOf(GetParam());
                        CPU::gemm::Scratch store;
                        // One float is added to the size, so the request stays above zero even
                        // where an empty shape needs no panels. The same kernel goes to the
                        // sizing, the packing and the product, since the panels are made for that
                        // kernel.
                        float* panels = store.get(CPU::gemm::gatheredPanelsSize(kernel, s.n, s.k) + 1);
                        CPU::gemm::packGatheredWith(kernel, b.data(), s.n, s.k, transpose, panels);
                        std::vector<float> packed = start;
                        packed.resize(expected.size() + guard, fromBits(canary));
                        // There is no transpose argument here: packing has already dealt with B's
                        // layout, so both layouts go through the same call.
                        CPU::gemm::productGatheredPacked(kernel, gathered.data(), rows.data(), depths.data(), panels,
                                                         biasPtr, packed.data(), s.m, s.n, s.k, continues);
                        EXPECT_TRUE(sameBits(expected.data(), packed.data(), expected.size()));
                        for (size_t i = expected.size(); i < packed.size(); ++i) EXPECT_EQ(canary, bits(packed[i]));
                    }
                    std::vector<float> plain = start;
                    // The plain gathered loop reads A through the same offsets, so it too fails if
                    // it touches one of the NaNs.
                    CPU::gemm::plainGathered(gathered.data(), rows.data(), depths.data(), b.data(), biasPtr,
                                             plain.data(), s.m, s.n, s.k, transpose, continues);
                    EXPECT_TRUE(sameBits(expected.data(), plain.data(), expected.size()));
                }
}

// A new Path needs an entry here to be run at all, plus its cases in pathName and kernelOf;
// without the latter it would run as PORTABLE.
INSTANTIATE_TEST_SUITE_P(Kernels, GemmPath, ::testing::Values(Path::PORTABLE, Path::AVX2, Path::AVX2_NARROW, Path::AVX512,
                                                           Path::AVX512_NARROW, Path::DISPATCH),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(pathName(info.param)); });

// The portable kernel runs everywhere; AVX2 and AVX-512 exactly where the CPU has them, and fail
// loudly elsewhere.
TEST(GemmKernel, AvailabilityFollowsTheCpu) {
    EXPECT_TRUE(CPU::gemm::hasKernel(Kernel::PORTABLE));
#if defined(__x86_64__)
    // The builtin returns an int that is nonzero, not necessarily 1, when the feature is there, so
    // it is turned into a bool before the comparison. For AVX-512 below, the && does the same.
    EXPECT_EQ(static_cast<bool>(__builtin_cpu_supports("avx2")), CPU::gemm::hasKernel(Kernel::AVX2));
    EXPECT_EQ(static_cast<bool>(__builtin_cpu_supports("avx2")), CPU::gemm::hasKernel(Kernel::AVX2_NARROW));
    // The AVX-512 kernels count as available only if the CPU has AVX2 as well.
    EXPECT_EQ(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2"), CPU::gemm::hasKernel(Kernel::AVX512));
    EXPECT_EQ(CPU::gemm::hasKernel(Kernel::AVX512), CPU::gemm::hasKernel(Kernel::AVX512_NARROW));
#else
    EXPECT_FALSE(CPU::gemm::hasKernel(Kernel::AVX512));
    EXPECT_FALSE(CPU::gemm::hasKernel(Kernel::AVX512_NARROW));
    EXPECT_FALSE(CPU::gemm::hasKernel(Kernel::AVX2));
    EXPECT_FALSE(CPU::gemm::hasKernel(Kernel::AVX2_NARROW));
#endif
    float c = 1.0f;
    const float one = 1.0f;
    for (Kernel kernel : {Kernel::AVX2, Kernel::AVX512, Kernel::AVX512_NARROW})
        if (!CPU::gemm::hasKernel(kernel)) {
            // Forcing a kernel the CPU lacks must end in an exception before any of its
            // instructions run, rather than in an illegal-instruction fault or a quiet switch to
            // another kernel.
            EXPECT_THROW(CPU::gemm::productWith(kernel, 1, &one, &one, nullptr, &c, 1, 1, 1, false),
                         std::runtime_error);
        }
    // An unknown kernel value is kept apart from one that is merely unavailable: it counts as
    // absent in hasKernel, but productWith reports invalid_argument instead of runtime_error.
    EXPECT_FALSE(CPU::gemm::hasKernel(static_cast<Kernel>(7)));
    EXPECT_THROW(CPU::gemm::productWith(static_cast<Kernel>(7), 1, &one, &one, nullptr, &c, 1, 1, 1, false),
                 std::invalid_argument);
}

// dot is the product plus bias with the activation applied to each element afterwards.
TEST(GemmDot, EveryActivationMatchesThePlainLoop) {
    const Activation activations[] = {Activation::LINEAR, Activation::SIGMOID,    Activation::TANH,
                                      Activation::RELU,   Activation::LEAKY_RELU, Activation::ELU};
    const Shape shapes[] = {{1, 3, 2}, {1, 3, 3}, {37, 53, 70}, {6, 16, 300}};
    CPU::MatrixMath mm;
    std::uint32_t seed = 3000;
    for (const Shape& s : shapes)
        for (bool transpose : {false, true})
            for (bool withBias : {false, true})
                for (Activation type : activations) {
                    ++seed;
                    SCOPED_TRACE(describe(s, transpose, withBias, seed) + ", activation " +
                                 std::to_string(static_cast<int>(type)));
                    std::mt19937 engine(seed);
                    const CPU::Matrix a(s.m, s.k, signedValues(engine, static_cast<size_t>(s.m) * s.k));
                    // Transposed B is an n by k matrix, otherwise k by n. The number of values is
                    // the same, so only the shape changes.
                    const CPU::Matrix b(transpose ? s.n : s.k, transpose ? s.k : s.n,
                                        signedValues(engine, static_cast<size_t>(s.k) * s.n));
                    const CPU::Vector bias(signedValues(engine, static_cast<size_t>(s.n)));
                    const CPU::Vector* biasPtr = withBias ? &bias : nullptr;

                    const std::vector<float> av = a.toVector();
                    const std::vector<float> bv = b.toVector();
                    const std::vector<float> biasValues = bias.toVector();
                    std::vector<float> plain(static_cast<size_t>(s.m) * s.n);
                    plainLoop(av.data(), bv.data(), withBias ? biasValues.data() : nullptr, plain.data(), s.m, s.n, s.k,
                              transpose);
                    // The expected values take their activation from the same MatrixMath, applied
                    // to the plain loop's result. The test therefore checks dot's product, bias
                    // and order of steps, not the activation formulas themselves. Both calls must
                    // get the same parameter, 0.3.
                    const CPU::Matrix expected = mm.activate(CPU::Matrix(s.m, s.n, plain), type, 0.3f);

                    const CPU::Matrix actual = mm.dot(a, b, transpose, biasPtr, type, 0.3f);
                    // This has to stop the test on a mismatch, since the comparison below reads
                    // e.size() floats from both results.
                    ASSERT_EQ(expected.getShape(), actual.getShape());
                    const std::vector<float> e = expected.toVector();
                    const std::vector<float> r = actual.toVector();
                    EXPECT_TRUE(sameBits(e.data(), r.data(), e.size()));
                }
}

TEST(GemmDot, ProductIsRoundedBeforeTheAdd) {
    const float x = 1.0f + std::ldexp(1.0f, -12);
    CPU::MatrixMath mm;
    const CPU::Matrix a(1, 2, {1.0f, x});
    const CPU::Matrix b(2, 1, {-1.0f, x});
    EXPECT_EQ(bits(std::ldexp(1.0f, -11)), bits(mm.dot(a, b, false, nullptr, Activation::LINEAR, 0.0f)(0, 0)));

    // Large enough for the tiles: row 0 of a and column 0 of B carry the pair, the rest is 0.
    std::vector<float> av(4096, 0.0f), bv(4096, 0.0f);
    // Both matrices are 64x64 and row-major, so av[0] and av[1] are row 0 at depths 0 and 1, while
    // bv[0] and bv[64] are column 0 at the same depths. Element (0, 0) is then -1 plus the rounded
    // square.
    av[0] = 1.0f;
    av[1] = x;
    bv[0] = -1.0f;
    bv[64] = x;
    const CPU::Matrix result =
        mm.dot(CPU::Matrix(64, 64, av), CPU::Matrix(64, 64, bv), false, nullptr, Activation::LINEAR, 0.0f);
    EXPECT_EQ(bits(std::ldexp(1.0f, -11)), bits(result(0, 0)));
}

// What every plan must do, checked on the plan alone: its steps cover the product exactly, each
// element's depth blocks in ascending order, within the configured block sizes, the packs inside
// their buffers, and each step's units cover its block once.
void checkPlan(const Shape& s, int threads, int mr, int nr, int mc) {
    using namespace CPU::gemm;
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) + " on " +
                 std::to_string(threads) + " threads, tile " + std::to_string(mr) + "x" + std::to_string(nr) +
                 ", row block " + std::to_string(mc));
    // When threads share the work, a step covers at most this many rows, a whole number of row
    // blocks.
    const int groupRows = groupBlocksMax * mc;
    const Plan plan = makePlan(s.m, s.n, s.k, threads, mr, nr, 0, mc);
    // A single thread follows different rules from several: its own column block size, A packed by
    // each unit, one buffer instead of two, and all rows in one group.
    const bool alone = threads == 1;
    EXPECT_EQ(alone ? NC : NCShared, plan.colBlock);
    EXPECT_EQ(alone, plan.packAInUnit);
    EXPECT_EQ(alone ? 1 : 2, plan.buffers);
    // The fewest depth blocks of at most KC, cut evenly in multiples of 8.
    EXPECT_EQ((s.k + KC - 1) / KC, plan.depthBlocks);
    EXPECT_LE(plan.depthStep, KC);
    // The multiple of 8 binds the step, not the last block, which takes what is left. With k = 9
    // the only block has depth 9.
    EXPECT_EQ(0, plan.depthStep % 8);
    EXPECT_EQ((s.n + plan.colBlock - 1) / plan.colBlock, plan.colBlocks);
    EXPECT_EQ(alone ? 1 : (s.m + groupRows - 1) / groupRows, plan.rowGroups);

    // Per element: the depth covered so far, which each next depth block must continue.
    std::vector<int> reached(static_cast<size_t>(s.m) * static_cast<size_t>(s.n), 0);
    // These three hold where the next step must start. They are moved on from what each step
    // reports, so a gap, an overlap or a wrong order fails at the step where it first appears.
    int col0 = 0, row0 = 0, p0 = 0;
    for (int i = 0; i < plan.steps(); ++i) {
        const Step t = plan.step(i);
        SCOPED_TRACE("step " + std::to_string(i));
        // Steps in order: depth blocks innermost, then row groups, then column blocks.
        ASSERT_EQ(col0, t.col0);
        ASSERT_EQ(row0, t.row0);
        ASSERT_EQ(p0, t.p0);
        // An empty step would pass the coverage loops below without covering anything, so it is
        // ruled out here.
        ASSERT_GT(t.cols, 0);
        ASSERT_GT(t.rows, 0);
        ASSERT_GT(t.depth, 0);
        EXPECT_LE(t.cols, plan.colBlock);
        EXPECT_EQ(0, t.row0 % mc) << "row groups are whole row blocks";
        if (!alone) {
            EXPECT_LE(t.rows, groupRows);
        }
        EXPECT_LE(t.depth, KC);
        EXPECT_EQ(t.p0 == 0, t.first);
        EXPECT_EQ(t.p0 + t.depth == s.k, t.last);
        if (!t.last) {
            EXPECT_EQ(plan.depthStep, t.depth);
        }
        // The cursors turn like an odometer. With two row groups and two depth blocks of 200, the
        // (row0, p0) pairs run (0, 0), (0, 200), (g, 0), (g, 200), where g is the first group's
        // rows; then col0 moves on.
        p0 = t.last ? 0 : t.p0 + t.depth;
        if (t.last) row0 = t.row0 + t.rows == s.m ? 0 : t.row0 + t.rows;
        // This relies on row0 having just been updated: a value of 0 after a last depth block
        // means the rows have wrapped, so the column block is finished.
        if (t.last && row0 == 0) col0 += t.cols;

        // B's panels in claims of at most panelsPerPack, one after the other, inside the buffer.
        int next = 0;
        // Pack indices 0 to packsB - 1 are claims on B; those from packsB on are A's row blocks.
        for (int j = 0; j < t.packsB; ++j) {
            const Span cols = plan.packColumns(t, j);
            EXPECT_EQ(next, cols.begin);
            EXPECT_EQ(0, cols.begin % nr);
            EXPECT_LE(cols.end - cols.begin, panelsPerPack * nr);
            next = cols.end;
            // The size is taken from column 0 to the claim's end, not for the claim alone, because
            // the step's claims lie one behind the other in one buffer.
            EXPECT_LE(packedFloats(cols.end, nr, t.depth), plan.floatsB);
        }
        EXPECT_EQ(t.cols, next);
        // A's row blocks: by the packs when the threads share them, else by each unit.
        EXPECT_EQ(t.packsB + (plan.packAInUnit ? 0 : (t.rows + mc - 1) / mc), t.packs);
        next = 0;
        // If the units pack A themselves, packs equals packsB and this loop does nothing. That is
        // why the check that the row blocks reach t.rows applies only to shared packing.
        for (int j = t.packsB; j < t.packs; ++j) {
            const Span rows = plan.packRows(t, j);
            EXPECT_EQ(next, rows.begin);
            EXPECT_LE(rows.end - rows.begin, mc);
            next = rows.end;
            EXPECT_LE(packedFloats(rows.end, mr, t.depth), plan.floatsA);
        }
        if (!plan.packAInUnit) {
            EXPECT_EQ(t.rows, next);
        }

        if (alone) {
            EXPECT_EQ(1, t.ranges);
        }
        // Each row block is paired with each column range. With t.rows = 2 * mc + 1 and 3 ranges
        // there are 3 row blocks and 9 units.
        EXPECT_EQ((t.rows + mc - 1) / mc * t.ranges, t.units);
        for (int u = 0; u < t.units; ++u) {
            const Unit w = plan.unit(t, u);
            // These four stop the test on failure because the spans index reached below; a span
            // outside the step could run past its end.
            ASSERT_LT(w.rows.begin, w.rows.end);
            ASSERT_LT(w.cols.begin, w.cols.end);
            ASSERT_LE(w.rows.end, t.rows);
            ASSERT_LE(w.cols.end, t.cols);
            EXPECT_EQ(0, w.rows.begin % mc);
            EXPECT_LE(w.rows.end - w.rows.begin, mc);
            EXPECT_EQ(0, w.cols.begin % nr) << "ranges are whole tiles";
            if (t.ranges > 1) {
                // Splitting columns pays for itself only with enough tiles per range, so a plan
                // with several ranges keeps this minimum in each. A partial tile at the edge
                // counts as one.
                EXPECT_GE((w.cols.end - w.cols.begin + nr - 1) / nr, rangeTilesMin);
            }
            if (plan.packAInUnit) {
                // A unit that packs for itself uses the buffer from its start, so only its own
                // rows have to fit. With shared packing the whole group's rows do, which is why
                // that check measures up to rows.end.
                EXPECT_LE(packedFloats(w.rows.end - w.rows.begin, mr, t.depth), plan.floatsA);
            }
            // A unit's spans are relative to its step, so the step's row0 and col0 are added to
            // reach the element in the whole result.
            for (int r = t.row0 + w.rows.begin; r < t.row0 + w.rows.end; ++r)
                for (int c = t.col0 + w.cols.begin; c < t.col0 + w.cols.end; ++c) {
                    int& at = reached[static_cast<size_t>(r) * static_cast<size_t>(s.n) + static_cast<size_t>(c)];
                    // An element must stand exactly where this block begins. With k = 400 in
                    // blocks of 200 it goes 0, 200, 400. A second visit in the same step would
                    // find 200 instead of 0, and a skipped block would find 0 instead of 200.
                    ASSERT_EQ(t.p0, at) << "element " << r << ", " << c << " covered twice or out of order";
                    at = t.p0 + t.depth;
                }
        }
    }
    EXPECT_EQ(0, col0 - s.n) << "the column blocks end at n";
    // The in-loop check can't notice an element that no unit ever touched, or one whose last depth
    // block is missing; this final pass does.
    for (size_t e = 0; e < reached.size(); ++e) ASSERT_EQ(s.k, reached[e]) << "element " << e << " not covered";
}

// Each block size one below, at and above its limit, alone and on several threads, for both tiles.
TEST(GemmPlan, CoversTheProductWithinTheBlockSizes) {
    using namespace CPU::gemm;
    std::vector<Shape> shapes = {{1, 1, 1}, {5, 3, 7}, {13, 37, 9}, {32, 128, 784}, {128, 784, 32}};
    // Sizes around MC and 64 straddle the two row blocks used below, 8 + d the rounding of the
    // depth step, and panelsPerPack * 16 + d the point where a 16-wide tile needs a second claim
    // on B.
    for (int d : {-1, 0, 1}) {
        shapes.push_back({MC + d, 37, 9});
        shapes.push_back({64 + d, 37, 9});
        shapes.push_back({groupRowsMax + d, 37, 9});
        shapes.push_back({13, NC + d, 9});
        shapes.push_back({13, NCShared + d, 9});
        shapes.push_back({13, panelsPerPack * 16 + d, 9});
        shapes.push_back({13, 37, 8 + d});
        shapes.push_back({13, 37, KC + d});
        shapes.push_back({13, 37, 2 * KC + d});
    }
    shapes.push_back({2 * groupRowsMax + MC + 1, 3, 3 * KC + 5});
    // 2 * NCShared + 1 columns make three column blocks when threads share the work, the last a
    // single column, and KC + 1 makes two depth blocks for each.
    shapes.push_back({7, 2 * NCShared + 1, KC + 1});
    shapes.push_back({3 * MC + 5, 8 * 16 * rangeTilesMin + 3, 20});  // several ranges per row block
    // Tiles with their row blocks (the AVX-512 kernel's own, a multiple of its rows).
    const Shape tiles[] = {{PortableKernel::MR, PortableKernel::NR, MC}, {6, 16, MC}, {16, 16, 64}, {8, 32, 64}};
    for (const Shape& tile : tiles)
        for (const Shape& s : shapes)
            for (int threads : {1, 2, 3, 15}) checkPlan(s, threads, tile.m, tile.n, tile.k);
}

}  // namespace

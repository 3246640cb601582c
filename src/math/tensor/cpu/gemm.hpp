// The matrix product behind dot: the plain loop for small shapes, else the blocked kernels on threads.
//
// Names against the usual blocked-product vocabulary (the loops of BLIS's gemm and the like):
//   MR x NR      the micro-kernel's register tile (Avx512Kernel 8 x 32 and 16 x 16, Avx2Kernel
//                6 x 16, Avx2NarrowKernel 6 x 8, PortableKernel 4 x 8)
//   KC, MC, NC   the depth, row and column blocks (gemm_plan.hpp)
//   makePlan     the block sizes and split of one product over threads (gemm_plan.hpp)
//   packA, packB the packers of A's MR-row panels and B's NR-column panels (gemm_pack*.hpp)
//   tile         the micro-kernel (gemm_avx512.hpp, gemm_avx2.hpp, gemm_portable.hpp)
//   runPlan      the loop nest jc, pc, pack B, ic, pack A, jr, ir over a plan (gemm_blocked.hpp)
//   Team         the worker threads (gemm_threads.hpp)
// Here A is a (m x k) and B is b (k x n), or b's transpose when b is n x k; all row-major.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm_avx2.hpp"
#include "math/tensor/cpu/gemm_avx512.hpp"
#include "math/tensor/cpu/gemm_blocked.hpp"
#include "math/tensor/cpu/gemm_portable.hpp"
#include "math/tensor/cpu/gemm_threads.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// c[i][j] = sum over p ascending of a[i][p] * B[p][j], then + bias[j] when a bias is given. Every
// sum starts at +0 and every product is rounded before it is added; the tiled kernels give the same
// bits. The transpose test sits outside the depth loop.
inline void plain(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    const size_t lda = static_cast<size_t>(k);
    const size_t ldb = static_cast<size_t>(n);
    for (int i = 0; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * lda;
        float* out = c + static_cast<size_t>(i) * ldb;
        for (int j = 0; j < n; ++j) {
            float sum = 0.0f;
            if (transpose) {
                const float* col = b + static_cast<size_t>(j) * lda;
                for (int p = 0; p < k; ++p) {
                    const float product = exact::mul(row[p], col[p]);
                    sum = sum + product;
                }
            } else {
                for (int p = 0; p < k; ++p) {
                    const float product = exact::mul(row[p], b[static_cast<size_t>(p) * ldb + static_cast<size_t>(j)]);
                    sum = sum + product;
                }
            }
            if (bias) sum = sum + bias[j];
            out[j] = sum;
        }
    }
}

// s + a[i][p0] * B[p0][j] + ... + a[i][p1 - 1] * B[p1 - 1][j], added left to right, every product
// rounded; row is a's row i.
inline float sumRun(float s, const float* row, const float* b, int j, int p0, int p1, size_t lda, size_t ldb,
                    bool transpose) {
    for (int p = p0; p < p1; ++p) {
        const float right = transpose ? b[static_cast<size_t>(j) * lda + static_cast<size_t>(p)]
                                      : b[static_cast<size_t>(p) * ldb + static_cast<size_t>(j)];
        const float product = exact::mul(row[p], right);
        s = s + product;
    }
    return s;
}

// The same product with the depth cut into segments of `segment` values of p, the last one shorter:
// c[i][j] = g0 + g1 + ..., added left to right, where gs is segment s's sum from +0 of the rounded
// products in ascending p. One segment (segment >= k) is plain's sum without the bias.
inline void plainFolded(const float* a, const float* b, float* c, int m, int n, int k, bool transpose, int segment) {
    const size_t lda = static_cast<size_t>(k);
    const size_t ldb = static_cast<size_t>(n);
    for (int i = 0; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * lda;
        float* out = c + static_cast<size_t>(i) * ldb;
        for (int j = 0; j < n; ++j) {
            float total = 0.0f;
            for (int p0 = 0; p0 < k; p0 += segment) {
                const float sum = sumRun(0.0f, row, b, j, p0, std::min(k, p0 + segment), lda, ldb, transpose);
                total = p0 == 0 ? sum : total + sum;
            }
            out[j] = total;
        }
    }
}

// plain's sums without the bias, continued from what c holds: c[i][j] = c[i][j] + a[i][0] * B[0][j]
// + a[i][1] * B[1][j] + ..., left to right, every product rounded. A sum cut into runs of p, each
// continued from the last, is then one sum: a convolution's weight gradient goes sample by sample.
inline void plainContinued(const float* a, const float* b, float* c, int m, int n, int k, bool transpose) {
    const size_t lda = static_cast<size_t>(k);
    const size_t ldb = static_cast<size_t>(n);
    for (int i = 0; i < m; ++i) {
        const float* row = a + static_cast<size_t>(i) * lda;
        float* out = c + static_cast<size_t>(i) * ldb;
        for (int j = 0; j < n; ++j) out[j] = sumRun(out[j], row, b, j, 0, k, lda, ldb, transpose);
    }
}

// plain with A gathered from one buffer: a[i][p] is a[rows[i] + depths[p]], so that a convolution's
// input columns are read from the padded image where they lie. With `continues` each sum starts from
// what c holds (as plainContinued), else from +0; then + bias[j] when a bias is given.
inline void plainGathered(const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* depths, const float* b,
                          const float* bias, float* c, int m, int n, int k, bool transpose, bool continues) {
    const size_t ldb = static_cast<size_t>(n), ldk = static_cast<size_t>(k);
    for (int i = 0; i < m; ++i) {
        float* out = c + static_cast<size_t>(i) * ldb;
        const float* row = a + rows[i];
        for (int j = 0; j < n; ++j) {
            float sum = continues ? out[j] : 0.0f;
            for (int p = 0; p < k; ++p) {
                const float right = transpose ? b[static_cast<size_t>(j) * ldk + static_cast<size_t>(p)]
                                              : b[static_cast<size_t>(p) * ldb + static_cast<size_t>(j)];
                const float product = exact::mul(row[depths[p]], right);
                sum = sum + product;
            }
            if (bias) sum = sum + bias[j];
            out[j] = sum;
        }
    }
}

// AVX2_NARROW: the AVX2 kernel's 6 x 8 tile of 128-bit vectors (see gemm_avx2.hpp).
// AVX512_NARROW: 16 x 16, for products of at most 16 columns (a convolution of 16 filters), where
// half of the wide tile's columns would be padding.
enum class Kernel : int { PORTABLE = 0, AVX2 = 1, AVX2_NARROW = 2, AVX512 = 3, AVX512_NARROW = 4 };

#if defined(__x86_64__)
// 8 x 32: measured on Zen 5, one thread, paired against OpenBLAS's AVX-512 kernel, 2-5% faster than
// 16 x 16 at 512 to 4096 x 256 x 256 and on the training step's products, and 8-10% faster than
// 8 x 48 at 4096 x 256 x 256.
using Avx512Tile = Avx512Kernel<8, 2>;
using Avx512NarrowTile = Avx512Kernel<16, 1>;
#endif

// Whether this build and this CPU can run the kernel.
inline bool hasKernel(Kernel kernel) {
    switch (kernel) {
    case Kernel::PORTABLE: return true;
    case Kernel::AVX2:
    case Kernel::AVX2_NARROW:
#if defined(__x86_64__)
    {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2;
    }
#else
        return false;
#endif
    case Kernel::AVX512:
    case Kernel::AVX512_NARROW:
#if defined(__x86_64__)
    {
        // The check covers the OS too: it reads whether the OS saves the zmm registers (XCR0).
        static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
        return avx512;
    }
#else
        return false;
#endif
    }
    return false;
}

// f(K{}) for the chosen kernel's type K, where this build and this CPU run it; what f returns.
template <class F>
auto withKernel(Kernel kernel, const F& f) -> decltype(f(PortableKernel{})) {
    switch (kernel) {
    case Kernel::PORTABLE: return f(PortableKernel{});
    case Kernel::AVX2:
#if defined(__x86_64__)
        if (hasKernel(Kernel::AVX2)) return f(Avx2Kernel{});
#endif
        throw std::runtime_error("AVX2 kernel not available on this CPU");
    case Kernel::AVX2_NARROW:
#if defined(__x86_64__)
        if (hasKernel(Kernel::AVX2_NARROW)) return f(Avx2NarrowKernel{});
#endif
        throw std::runtime_error("AVX2 kernel not available on this CPU");
    case Kernel::AVX512:
#if defined(__x86_64__)
        if (hasKernel(Kernel::AVX512)) return f(Avx512Tile{});
#endif
        throw std::runtime_error("AVX-512 kernel not available on this CPU");
    case Kernel::AVX512_NARROW:
#if defined(__x86_64__)
        if (hasKernel(Kernel::AVX512_NARROW)) return f(Avx512NarrowTile{});
#endif
        throw std::runtime_error("AVX-512 kernel not available on this CPU");
    }
    throw std::invalid_argument("Unknown kernel");
}

// blocked<K>(..., segment, continues) for the chosen kernel K; segment 0 is the plain product.
inline void blockedWith(Kernel kernel, int threads, const float* a, const float* b, const float* bias, float* c, int m,
                        int n, int k, bool transpose, int segment, bool continues = false) {
    withKernel(kernel, [&](auto kind) {
        using K = decltype(kind);
        blocked<K>(a, b, bias, c, m, n, k, transpose, threads, segment, continues);
    });
}

// The product through one chosen kernel on up to `threads` threads, whatever the size; every kernel
// and every thread count gives the same bits.
inline void productWith(Kernel kernel, int threads, const float* a, const float* b, const float* bias, float* c, int m,
                        int n, int k, bool transpose) {
    blockedWith(kernel, threads, a, b, bias, c, m, n, k, transpose, 0);
}

// plainFolded through one chosen kernel on up to `threads` threads; every kernel and thread count
// gives plainFolded's bits.
inline void productFoldedWith(Kernel kernel, int threads, const float* a, const float* b, float* c, int m, int n, int k,
                              bool transpose, int segment) {
    if (segment < 1) throw std::invalid_argument("Segment depth must be at least 1");
    blockedWith(kernel, threads, a, b, nullptr, c, m, n, k, transpose, segment);
}

// plainContinued through one chosen kernel on up to `threads` threads; every kernel and thread count
// gives its bits.
inline void productContinuedWith(Kernel kernel, int threads, const float* a, const float* b, float* c, int m, int n,
                                 int k, bool transpose) {
    blockedWith(kernel, threads, a, b, nullptr, c, m, n, k, transpose, 0, true);
}

// plainGathered through one chosen kernel, on the calling thread; every kernel gives its bits.
inline void productGatheredWith(Kernel kernel, const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* depths,
                                const float* b, const float* bias, float* c, int m, int n, int k, bool transpose,
                                bool continues) {
    withKernel(kernel, [&](auto kind) {
        using K = decltype(kind);
        blockedGathered<K>(a, rows, depths, b, bias, c, m, n, k, transpose, continues);
    });
}

// B packed once for several gathered products (gatheredPanelsSize floats at `panels`, 32-byte
// aligned), for `kernel`; productGatheredPacked then gives plainGathered's bits on any thread.
inline size_t gatheredPanelsSize(Kernel kernel, int n, int k) {
    return withKernel(kernel, [&](auto kind) {
        using K = decltype(kind);
        return gatheredPanelsSize<K>(n, k);
    });
}

// The columns of one of those panels.
inline int gatheredPanelWidth(Kernel kernel) {
    return withKernel(kernel, [](auto kind) {
        using K = decltype(kind);
        return K::NR;
    });
}

// And the rows of one of its tiles.
inline int gatheredTileRows(Kernel kernel) {
    return withKernel(kernel, [](auto kind) {
        using K = decltype(kind);
        return K::MR;
    });
}

inline void packGatheredWith(Kernel kernel, const float* b, int n, int k, bool transpose, float* panels) {
    withKernel(kernel, [&](auto kind) {
        using K = decltype(kind);
        packGathered<K>(b, n, k, transpose, panels);
    });
}

inline void productGatheredPacked(Kernel kernel, const float* a, const std::ptrdiff_t* rows,
                                  const std::ptrdiff_t* depths, const float* panels, const float* bias, float* c,
                                  int m, int n, int k, bool continues) {
    withKernel(kernel, [&](auto kind) {
        using K = decltype(kind);
        blockedGatheredPacked<K>(a, rows, depths, panels, bias, c, m, n, k, continues);
    });
}

// The kernel the products run on: the fastest this CPU has (what a caller packs for). AMD's Zen and
// Zen+ split every 256-bit operation into two 128-bit halves; there the narrow tile runs faster.
inline Kernel fastestKernel() {
    if (hasKernel(Kernel::AVX512)) return Kernel::AVX512;
    if (!hasKernel(Kernel::AVX2)) return Kernel::PORTABLE;
#if defined(__x86_64__)
    static const bool halves = __builtin_cpu_is("znver1");
    if (halves) return Kernel::AVX2_NARROW;
#endif
    return Kernel::AVX2;
}

// The fastest kernel for a product of `columns` columns: on AVX-512, the 16-column tile where the
// wide one would hold more padding than columns (measured on Zen 5: a 16-filter convolution's
// gathered products 1.6-1.9x faster on it).
inline Kernel fastestKernelFor(int columns) {
    const Kernel fastest = fastestKernel();
    return fastest == Kernel::AVX512 && columns <= 16 ? Kernel::AVX512_NARROW : fastest;
}

// The kernel's name and tile, as the benchmarks print it.
inline const char* kernelName(Kernel kernel) {
    switch (kernel) {
    case Kernel::PORTABLE: return "portable 4x8";
    case Kernel::AVX2: return "avx2 6x16";
    case Kernel::AVX2_NARROW: return "avx2 6x8 (128-bit vectors)";
    case Kernel::AVX512: return "avx512 8x32";
    case Kernel::AVX512_NARROW: return "avx512 16x16";
    }
    return "unknown";
}

// Below this many multiply-adds the plain loop wins (measured: it does at 4x4x16, the tiles do at 8x8x8).
constexpr std::int64_t tiledThreshold = 512;

// Multiply-adds each thread must have before another one is woken: about 50 us of one core's work,
// a few times what waking a sleeping thread costs on these virtual machines (10-40 us). Measured with
// the benchmark's split and training cases: 64^3 runs fastest alone, 128^3 gains on two threads but
// the training step's products (3.2 million, depth 32 or 784) do not, 192^3 gains on four. Below
// twice this the product never wakes a thread.
constexpr std::int64_t workPerThread = std::int64_t{1} << 21;

// Measured on Zen, one thread: folded segments of 8 ran 5-8% slower on the narrow tile (32 and 128
// rows by 784 by 32), of 32 4% faster (64 x 784 x 256).
constexpr int narrowSegmentMin = 16;

// The fastest kernel the CPU runs, on as many of the set threads as `work` multiply-adds pay for.
// Kept out of line so that the small path's caller stays a short leaf function.
__attribute__((noinline)) inline void tiled(const float* a, const float* b, const float* bias, float* c, int m, int n,
                                            int k, bool transpose, std::int64_t work, int segment = 0,
                                            bool continues = false) {
    // Awake workers (inside a KeepAwake) take a job in a few microseconds: a quarter of the work pays.
    const std::int64_t perThread = lingerHint() > 0 ? workPerThread / 4 : workPerThread;
    const std::int64_t useful = work / perThread;
    const int threads = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(getThreads(), useful)));
    // Folded segments shorter than narrowSegmentMin stay on the wide tile: each segment ends in the
    // tile's adds and stores, twice as many per multiply-add in the narrow one.
    const Kernel fastest = fastestKernelFor(n);
    const Kernel kernel =
        fastest == Kernel::AVX2_NARROW && segment > 0 && segment < narrowSegmentMin ? Kernel::AVX2 : fastest;
    blockedWith(kernel, threads, a, b, bias, c, m, n, k, transpose, segment, continues);
}

// The product used by dot: the plain loop for small shapes, else the fastest kernel the CPU runs on
// as many of the set threads as the size pays for.
inline void product(const float* a, const float* b, const float* bias, float* c, int m, int n, int k, bool transpose) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (work < tiledThreshold) {
        plain(a, b, bias, c, m, n, k, transpose);
        return;
    }
#if defined(__x86_64__)
    // Fewer rows than the narrow tile's 16, into at most 16 units: a classifier's last layer on a
    // piece of a batch. Measured on Zen 5 (n = 10): 4, 8 and 12 rows in 0.5-0.6x the tiled path's
    // time; 16 and more rows even or slower, and depths past 1024 slower (the panel's transpose).
    if (transpose && n <= 16 && m < 16 && k <= 1024 && hasKernel(Kernel::AVX512)) {
        avx512::narrowTransposed(a, b, bias, c, m, n, k);
        return;
    }
#endif
    tiled(a, b, bias, c, m, n, k, transpose, work);
}

// plainGathered's bits at the product's speed, on the calling thread (callers split large products
// over threads): a convolution without its columns, each tile's rows of A read from the image.
inline void productGathered(const float* a, const std::ptrdiff_t* rows, const std::ptrdiff_t* depths, const float* b,
                            const float* bias, float* c, int m, int n, int k, bool transpose, bool continues) {
    if (static_cast<std::int64_t>(m) * n * k < tiledThreshold)
        plainGathered(a, rows, depths, b, bias, c, m, n, k, transpose, continues);
    else
        productGatheredWith(fastestKernelFor(n), a, rows, depths, b, bias, c, m, n, k, transpose, continues);
}

// plainContinued's bits at the product's speed, on as many of the set threads as the size pays for.
inline void productContinued(const float* a, const float* b, float* c, int m, int n, int k, bool transpose) {
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (work < tiledThreshold)
        plainContinued(a, b, c, m, n, k, transpose);
    else
        tiled(a, b, nullptr, c, m, n, k, transpose, work, 0, true);
}

// plainFolded's bits at the product's speed: a chunked step's weight gradient, its chunks' sums added
// in chunk order, in one pass.
inline void productFolded(const float* a, const float* b, float* c, int m, int n, int k, bool transpose, int segment) {
    if (segment < 1) throw std::invalid_argument("Segment depth must be at least 1");
    const std::int64_t work = static_cast<std::int64_t>(m) * n * k;
    if (work < tiledThreshold) {
        plainFolded(a, b, c, m, n, k, transpose, segment);
        return;
    }
    tiled(a, b, nullptr, c, m, n, k, transpose, work, segment);
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

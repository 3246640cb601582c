// Convolution and max pooling over row-major float buffers, one sample per row, channel-major.
//
// Convolution (C x H x W in, F filters of K x K, stride 1, P zeros of padding, OH x OW out):
//   out[s][f][oh][ow] = (sum from +0 over (c, kr, kc) ascending of the rounded product
//                        w[f][c][kr][kc] * x[s][c][oh + kr - P][ow + kc - P]) + bias[f]
//   (a padded position is an input of 0). It is the exact product of the filters (F x CKK) and the
//   input's columns colT (CKK x rows, rows = (s, oh, ow)), then the bias.
//   dW[f][q] = sum from +0 over rows (s, oh, ow) ascending of delta[s][f][oh][ow] * colT[q][row];
//   dB[f]    = sum from +0 over (s, oh, ow) ascending of delta[s][f][oh][ow];
//   dX[s][c][ih][iw] = sum from +0 over f ascending, then kr and kc descending, of the rounded product
//                      w[f][c][kr][kc] * delta[s][f][ih + P - kr][iw + P - kc] (0 outside the output):
//   the convolution of delta with the filters turned around and padding K - 1 - P.
// Max pooling 2 x 2, stride 2: each output is the first largest of its window in row-major order (a
// NaN counts as the largest); its gradient goes to that element alone, every other element gets +0.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm.hpp"
#include "nn/image.hpp"
#include "nn/training.hpp"

namespace nn {

// A convolution's sizes; positions = OH x OW, patch = C x K x K.
struct ConvGeometry {
    ImageShape in, out;
    int kernel = 1, padding = 0;

    size_t positions() const { return static_cast<size_t>(out.height) * static_cast<size_t>(out.width); }
    // The im2col column of input channel c at kernel row kr and column kc: (c, kr, kc) row-major.
    size_t column(int c, int kr, int kc) const {
        const size_t k = static_cast<size_t>(kernel);
        return (static_cast<size_t>(c) * k + static_cast<size_t>(kr)) * k + static_cast<size_t>(kc);
    }
    size_t patch() const {
        return static_cast<size_t>(in.channels) * static_cast<size_t>(kernel) * static_cast<size_t>(kernel);
    }
};

// Buffers of the image stages' passes, kept per thread and only ever grown.
struct ConvScratch {
    std::vector<float> padded, product, delta, turned, weightGradient, weightGradientT, biasGradient, gradient,
        below;
    // Each sample's delta, and the filters, packed for the product's kernel (aligned as its loads need).
    CPU::gemm::Scratch packedDelta, packedWeights;
    // The gradients from the nonzero deltas alone: the inputs and the filters channel-last, the weight
    // gradient's sums, a sample's input gradient, and each delta plane's nonzero values and offsets.
    CPU::gemm::Scratch inputsLast, filtersLast, weightSums, canvas;
    std::vector<int> nonzeroAt, nonzeroCount;
    std::vector<float> nonzeroValue;

    template <typename T>
    static T* sized(std::vector<T>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }
};

inline ConvScratch& convScratch() {
    static thread_local ConvScratch s;
    return s;
}

// A pass is one of a dozen per step of an image network, a few hundred microseconds apart: the threads
// wait for the next one awake (this many microseconds) rather than being woken for each.
constexpr int passLinger = 200;

// A per-sample pass touching fewer than twice this many elements (a few tens of microseconds of
// work) runs on the calling thread alone.
constexpr std::int64_t samplesWorkPerThread = std::int64_t{1} << 16;

// f(first, n) over items [0, count) (samples, or a product's rows) in pieces that up to getThreads()
// threads claim, `perThread` pieces for each (more even out slower threads, fewer repeat less of what
// each piece sets up); pieces other than the last hold a multiple of `grain` items. Each item's
// results depend on that item alone, so the split changes no bit.
//
// A pass worth two threads takes them all: the pieces are cut into one stretch per thread, and each
// thread runs its own stretch before it helps with the others'. Passes over the same items then give
// each item to the same thread, so a sample's activations stay in one core's cache from the
// convolution to the pooling and back; with the threads fewer and every piece up for grabs, each pass
// read most of its input from other cores (the pooling on 6 threads ran slower than on one).
template <class F>
void forSamples(int count, std::int64_t work, const F& f, int grain = 1, int perThread = 4) {
    const int units = (count + grain - 1) / grain;
    const int threads = work < 2 * samplesWorkPerThread
                            ? 1
                            : static_cast<int>(std::min<std::int64_t>(CPU::getThreads(), units));
    if (threads <= 1) {
        if (count > 0) f(0, count);
        return;
    }
    const int pieces = std::min(units, perThread * threads);
    const auto edge = [&](int p) {
        return std::min(count, grain * static_cast<int>(std::int64_t{units} * p / pieces));
    };
    const auto stretch = [&](int t) { return static_cast<int>(std::int64_t{pieces} * t / threads); };
    // Each stretch's next piece, on a line of its own.
    struct alignas(64) Cursor {
        std::atomic<int> next{0};
    };
    std::vector<Cursor> cursors(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) cursors[static_cast<size_t>(t)].next.store(stretch(t), std::memory_order_relaxed);
    const auto job = [&](int t) {
        for (int k = 0; k < threads; ++k) {
            const int u = (t + k) % threads, end = stretch(u + 1);
            std::atomic<int>& next = cursors[static_cast<size_t>(u)].next;
            for (int p; (p = next.fetch_add(1, std::memory_order_relaxed)) < end;) {
                const int a = edge(p), b = edge(p + 1);
                if (b > a) f(a, b - a);
            }
        }
    };
    if (!CPU::gemm::Team::instance().run(threads, job, passLinger)) job(0);
}

inline size_t paddedSize(const ConvGeometry& g) {
    return static_cast<size_t>(g.in.channels) * static_cast<size_t>(g.in.height + 2 * g.padding) *
           static_cast<size_t>(g.in.width + 2 * g.padding);
}

// The samples one thread convolves at once: their padded copies (up to 64 KB) and their products (up
// to 256 KB) stay in its cache.
inline int samplesPerGroup(const ConvGeometry& g) {
    const size_t byPadded = (size_t{1} << 14) / std::max<size_t>(1, paddedSize(g));
    const size_t byProduct =
        (size_t{1} << 16) / std::max<size_t>(1, g.positions() * static_cast<size_t>(g.out.channels));
    return static_cast<int>(std::max<size_t>(1, std::min(byPadded, byProduct)));
}

// The input columns without building them: column q = (c, kr, kc) of output position (oh, ow) is the
// padded sample's value at position(oh, ow) + column(c, kr, kc), both offsets into one padded sample
// (channel-major, (H + 2P) x (W + 2P) a channel).
struct ColumnOffsets {
    std::vector<std::ptrdiff_t> positions, columns;

    explicit ColumnOffsets(const ConvGeometry& g) {
        const std::ptrdiff_t PW = g.in.width + 2 * g.padding, PH = g.in.height + 2 * g.padding;
        positions.reserve(g.positions());
        for (std::ptrdiff_t oh = 0; oh < g.out.height; ++oh)
            for (std::ptrdiff_t ow = 0; ow < g.out.width; ++ow) positions.push_back(oh * PW + ow);
        columns.reserve(g.patch());
        for (std::ptrdiff_t c = 0; c < g.in.channels; ++c)
            for (std::ptrdiff_t kr = 0; kr < g.kernel; ++kr)
                for (std::ptrdiff_t kc = 0; kc < g.kernel; ++kc) columns.push_back((c * PH + kr) * PW + kc);
    }
};

// Channels [c0, c1) of samples first .. first + count - 1, each with its zero padding, into `padded`
// (count x paddedSize floats, each sample at its own offset; other channels are left as they are). A
// negative padding crops that many rows and columns from each side instead.
inline void padSamples(const float* x, float* padded, int first, int count, int c0, int c1, const ConvGeometry& g) {
    const int H = g.in.height, W = g.in.width, P = g.padding;
    const int PH = H + 2 * P, PW = W + 2 * P;
    // Row r of a padded channel is the input's row r - P; its columns [left, right) are the input's
    // from column left - P on, the rest zeros.
    const int left = std::max(0, P), right = std::min(PW, W + P), rowsFrom = std::max(0, P),
              rowsTo = std::min(PH, H + P);
    const size_t inSize = g.in.size(), onePadded = paddedSize(g), plane = static_cast<size_t>(PH) * PW;
    const int n = right - left;
    for (int s = 0; s < count; ++s) {
        const float* image = x + static_cast<size_t>(first + s) * inSize;
        float* block = padded + static_cast<size_t>(s) * onePadded + static_cast<size_t>(c0) * plane;
        // Zeros everywhere in one fill, then the rows in place: per-row fills and copies of a few
        // floats each cost more in calls than in bytes.
        std::fill(block, block + static_cast<size_t>(c1 - c0) * plane, 0.0f);
        if (n <= 0) continue;
        for (int c = c0; c < c1; ++c)
            for (int r = rowsFrom; r < rowsTo; ++r) {
                const float* from = image + (static_cast<size_t>(c) * H + (r - P)) * W + (left - P);
                float* to = block + static_cast<size_t>(c - c0) * plane + static_cast<size_t>(r) * PW + left;
                int i = 0;
#if defined(__SSE2__)
                for (; i + 4 <= n; i += 4) _mm_storeu_ps(to + i, _mm_loadu_ps(from + i));
#endif
                for (; i < n; ++i) to[i] = from[i];
            }
    }
}

// four(from) over a row's `count` pooling windows in groups of four, the last partial group being
// the last four windows again (it writes the windows it shares with the group before alike); returns
// the first window left to do one by one: count, or 0 when there are fewer than four.
template <class Four>
int inFours(int count, const Four& four) {
    int from = 0;
    for (; from + 4 <= count; from += 4) four(from);
    if (from < count && count >= 4) {
        four(count - 4);
        from = count;
    }
    return from;
}

#if defined(__x86_64__)
namespace detail {
// The pooling of one row of `count` >= 8 windows, eight at a time, the last eight again when they
// overlap the ones before: the forward and backward passes of the four-window SSE2 code on AVX2,
// which takes as many instructions for twice the windows. upper and lower are the window rows, top
// their first element's index in the sample. (Functions, not lambdas: a lambda does not take its
// enclosing function's target.)

// Elements 0, 2, .., 14 (odd: 1, 3, .., 15) of the 16 floats at p.
__attribute__((target("avx2"))) inline __m256 everyOther(const float* p, bool odd) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const __m256 mixed =
        odd ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)) : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) inline void poolEight(const float* upper, const float* lower, int top, int W, int from,
                                                      float* to, int* at) {
    const int left = 2 * from;
    const __m256 candidates[4] = {everyOther(upper + left, false), everyOther(upper + left, true),
                                  everyOther(lower + left, false), everyOther(lower + left, true)};
    const __m256i first = _mm256_add_epi32(_mm256_set1_epi32(top + left), _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14));
    const __m256i offsets[4] = {first, _mm256_add_epi32(first, _mm256_set1_epi32(1)),
                                _mm256_add_epi32(first, _mm256_set1_epi32(W)),
                                _mm256_add_epi32(first, _mm256_set1_epi32(W + 1))};
    __m256 b = candidates[0];
    __m256i best = offsets[0];
    for (int k = 1; k < 4; ++k) {
        const __m256 take = _mm256_and_ps(_mm256_cmp_ps(candidates[k], b, _CMP_NLE_UQ), _mm256_cmp_ps(b, b, _CMP_ORD_Q));
        b = _mm256_blendv_ps(b, candidates[k], take);
        best = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best), _mm256_castsi256_ps(offsets[k]), take));
    }
    _mm256_storeu_ps(to + from, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + from), best);
}

__attribute__((target("avx2"))) inline void poolRowEights(const float* upper, const float* lower, int top, int W,
                                                          int count, float* to, int* at) {
    int from = 0;
    for (; from + 8 <= count; from += 8) poolEight(upper, lower, top, W, from, to, at);
    if (from < count) poolEight(upper, lower, top, W, count - 8, to, at);
}

// v where `where` equals offset, +0 (all bits clear) elsewhere.
__attribute__((target("avx2"))) inline __m256 gradientAt(__m256 v, __m256i where, int offset) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_cmpeq_epi32(where, _mm256_set1_epi32(offset))));
}

// Each of eight windows' four elements takes its gradient where `at` points, +0 elsewhere.
__attribute__((target("avx2"))) inline void unpoolEight(const float* g, const int* at, float* upper, float* lower,
                                                        int top, int W, int from) {
    const __m256 v = _mm256_loadu_ps(g + from);
    const __m256i where =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + from)),
                         _mm256_add_epi32(_mm256_set1_epi32(top + 2 * from), _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14)));
    const __m256 e0 = gradientAt(v, where, 0), e1 = gradientAt(v, where, 1), e2 = gradientAt(v, where, W),
                 e3 = gradientAt(v, where, W + 1);
    const int left = 2 * from;
    const __m256 ul = _mm256_unpacklo_ps(e0, e1), uh = _mm256_unpackhi_ps(e0, e1);
    const __m256 ll = _mm256_unpacklo_ps(e2, e3), lh = _mm256_unpackhi_ps(e2, e3);
    _mm256_storeu_ps(upper + left, _mm256_permute2f128_ps(ul, uh, 0x20));
    _mm256_storeu_ps(upper + left + 8, _mm256_permute2f128_ps(ul, uh, 0x31));
    _mm256_storeu_ps(lower + left, _mm256_permute2f128_ps(ll, lh, 0x20));
    _mm256_storeu_ps(lower + left + 8, _mm256_permute2f128_ps(ll, lh, 0x31));
}

__attribute__((target("avx2"))) inline void unpoolRowEights(const float* g, const int* at, float* upper, float* lower,
                                                            int top, int W, int count) {
    int from = 0;
    for (; from + 8 <= count; from += 8) unpoolEight(g, at, upper, lower, top, W, from);
    if (from < count) unpoolEight(g, at, upper, lower, top, W, count - 8);
}

inline bool poolsInEights(int count) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && count >= 8;
}
}  // namespace detail
#endif

}  // namespace nn

NNCORE_EXACT_BEGIN

namespace nn {

// internal (batch x F*OH*OW) = the convolution of x (batch x C*H*W) with weights (F x CKK) plus bias.
// Each thread takes pieces of samples, a group at a time: the group's padded copies, their rows
// (s, oh, ow) times the filters' transpose plus the bias (each tile reading its columns from the
// padded samples), then each sample's (position x filter) block transposed into its F x OH x OW row.
// Each output is the same sum as in weights x colT. With `outputs`, each sample's row of internal is
// also activated into outputs while it is in this thread's cache.
inline void convolutionForward(const float* x, const float* weights, const float* bias, float* internal, int batch,
                               const ConvGeometry& g, float* outputs = nullptr,
                               Activation activation = Activation::LINEAR, float alpha = 0.0f) {
    const size_t positions = g.positions(), patch = g.patch(), filters = static_cast<size_t>(g.out.channels);
    const size_t onePadded = paddedSize(g);
    const int group = samplesPerGroup(g);
    const ColumnOffsets offsets(g);
    // The rows of a group: position offsets within each of its padded samples.
    std::vector<std::ptrdiff_t> rows(static_cast<size_t>(group) * positions);
    for (size_t smp = 0, i = 0; smp < static_cast<size_t>(group); ++smp)
        for (size_t r = 0; r < positions; ++r, ++i)
            rows[i] = static_cast<std::ptrdiff_t>(smp * onePadded) + offsets.positions[r];
    const std::int64_t work = static_cast<std::int64_t>(static_cast<size_t>(batch) * positions * patch);
    // The filters packed once for the kernel, for every thread's products.
    const CPU::gemm::Kernel kernel = CPU::gemm::fastestKernelFor(g.out.channels);
    float* panels = convScratch().packedWeights.get(CPU::gemm::gatheredPanelsSize(kernel, g.out.channels,
                                                                                   static_cast<int>(patch)));
    CPU::gemm::packGatheredWith(kernel, weights, g.out.channels, static_cast<int>(patch), true, panels);
    forSamples(batch, work, [&](int s0, int n) {
        ConvScratch& mine = convScratch();
        float* padded = ConvScratch::sized(mine.padded, onePadded * static_cast<size_t>(group));
        float* product = ConvScratch::sized(mine.product, positions * filters * static_cast<size_t>(group));
        for (int first = s0; first < s0 + n; first += group) {
            const int count = std::min(group, s0 + n - first);
            padSamples(x, padded, first, count, 0, g.in.channels, g);
            CPU::gemm::productGatheredPacked(kernel, padded, rows.data(), offsets.columns.data(), panels, bias,
                                             product, static_cast<int>(static_cast<size_t>(count) * positions),
                                             g.out.channels, static_cast<int>(patch), false);
            for (int smp = 0; smp < count; ++smp) {
                const size_t row = static_cast<size_t>(first + smp) * filters * positions;
                transpose(product + static_cast<size_t>(smp) * positions * filters, internal + row,
                          static_cast<int>(positions), g.out.channels);
                if (outputs) activate(internal + row, outputs + row, filters * positions, activation, alpha);
            }
        }
    });
}

namespace detail {
// sums[j] for j < count: from +0, the sum over the batch's samples and their positions in order of
// column j of a packed panel (W floats a position, `stride` floats from one sample's panels to the next).
template <int W>
void panelSums(const float* panel, size_t stride, size_t positions, int batch, float* sums, size_t count) {
    constexpr size_t vectors = W / CPU::exact::lanes;
    static_assert(vectors * CPU::exact::lanes == W, "a panel row is whole vectors");
    CPU::exact::Vec acc[vectors] = {};
    for (size_t smp = 0; smp < static_cast<size_t>(batch); ++smp) {
        const float* at = panel + smp * stride;
        for (size_t r = 0; r < positions; ++r, at += W)
            for (size_t v = 0; v < vectors; ++v) acc[v] = acc[v] + CPU::exact::load(at + v * CPU::exact::lanes);
    }
    float out[W];
    for (size_t v = 0; v < vectors; ++v) CPU::exact::store(out + v * CPU::exact::lanes, acc[v]);
    std::copy(out, out + count, sums);
}
}  // namespace detail

#if defined(__x86_64__)
// The gradients from the nonzero deltas alone, on AVX-512 or AVX2. A product with a delta of +0 or -0
// is +0 or -0 when its other factor is finite, and adding a zero leaves a sum that started from +0 as
// it was (such a sum is never -0: only -0 + -0 gives -0), so skipping those products keeps every bit.
// Behind a RELU and a max pooling at most a quarter of a convolution's deltas are nonzero. Each nonzero delta
// then takes its K x K window of vectors: the channels across a vector (CV vectors of 16, zeros past
// C), the positions channel-last, padded (PH x PW), so a window never leaves its sample. The weight
// gradient holds a filter's sums of one vector in registers and goes through the samples in order; the
// input gradient adds each delta's window into its sample's padded canvas, the filters in order.
namespace sparse {

constexpr int lanes = 16;

#define NNCORE_SPARSE_OPAQUE(value) __asm__("" : "+v"(value))

// Vector i of the vectors at p.
inline const float* vectorAt(const float* p, int i) { return p + static_cast<size_t>(i) * lanes; }
inline float* vectorAt(float* p, int i) { return p + static_cast<size_t>(i) * lanes; }

// Whether no value is an infinity or a NaN (an exponent of all ones).
__attribute__((target("avx512f"))) inline bool allFinite(const float* v, size_t n) {
    const __m512i ones = _mm512_set1_epi32(0x7f800000);
    __mmask16 bad = 0;
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        bad = static_cast<__mmask16>(
            bad | _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_loadu_si512(v + i), ones), ones));
    for (; i < n; ++i) bad = static_cast<__mmask16>(bad | (std::isfinite(v[i]) ? 0 : 1));
    return bad == 0;
}

// The nonzero deltas of one OH x OW plane in row-major order (a NaN counts as nonzero): their values,
// and the offsets of their windows' first position into a channel-last padded sample (PW positions a
// row, `stride` floats a position). Returns how many.
__attribute__((target("avx512f"))) inline int nonzeros(const float* plane, int OH, int OW, int PW, int stride, int* at,
                                                      float* value) {
    int n = 0;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i step = _mm512_set1_epi32(stride);
    for (int oh = 0; oh < OH; ++oh) {
        const float* row = plane + static_cast<size_t>(oh) * static_cast<size_t>(OW);
        for (int ow = 0; ow < OW; ow += lanes) {
            const __mmask16 inside =
                OW - ow >= lanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (OW - ow)) - 1u);
            const __m512 v = _mm512_maskz_loadu_ps(inside, row + ow);
            const __mmask16 keep = _mm512_mask_cmp_ps_mask(inside, v, _mm512_setzero_ps(), _CMP_NEQ_UQ);
            const __m512i offsets = _mm512_mullo_epi32(_mm512_add_epi32(_mm512_set1_epi32(oh * PW + ow), lane), step);
            _mm512_mask_compressstoreu_ps(value + n, keep, v);
            _mm512_mask_compressstoreu_epi32(at + n, keep, offsets);
            n += __builtin_popcount(keep);
        }
    }
    return n;
}

// Vector cv of one filter's weight sums (K x K positions of CV vectors at acc), and with `bias` its
// bias sum, continued by one sample's nonzero deltas: sum = sum + x * delta for each, in order, x the
// channel-last padded sample `xs`. The K x K sums of one vector fit the registers, so wider inputs
// take a pass a vector.
template <int K, int CV>
__attribute__((target("avx512f"))) void weightSums(const float* xs, int PW, int cv, const int* at, const float* value,
                                                   int n, float* acc, float* bias) {
    constexpr int taps = K * K;
    const size_t rowStep = static_cast<size_t>(PW) * lanes * CV;
    __m512 sum[taps];
#pragma GCC unroll 32
    for (int t = 0; t < taps; ++t) sum[t] = _mm512_load_ps(vectorAt(acc, t * CV + cv));
    float b = bias ? *bias : 0.0f;
    for (int j = 0; j < n; ++j) {
        const float* base = vectorAt(xs + at[j], cv);
        const __m512 d = _mm512_set1_ps(value[j]);
#pragma GCC unroll 8
        for (int kr = 0; kr < K; ++kr) {
            const float* row = base + static_cast<size_t>(kr) * rowStep;
#pragma GCC unroll 8
            for (int kc = 0; kc < K; ++kc) {
                __m512 product = _mm512_mul_ps(_mm512_loadu_ps(vectorAt(row, kc * CV)), d);
                NNCORE_SPARSE_OPAQUE(product);
                sum[kr * K + kc] = _mm512_add_ps(sum[kr * K + kc], product);
            }
        }
        if (bias) b = b + value[j];
    }
#pragma GCC unroll 32
    for (int t = 0; t < taps; ++t) _mm512_store_ps(vectorAt(acc, t * CV + cv), sum[t]);
    if (bias) *bias = b;
}

// Vector cv of one filter's part of a sample's input gradient: each nonzero delta, in order, adds
// delta * w over its window of the channel-last padded canvas (w: the filter's K x K positions of CV
// vectors).
template <int K, int CV>
__attribute__((target("avx512f"))) void scatterWindows(float* canvas, int PW, int cv, const float* w, const int* at,
                                                       const float* value, int n) {
    constexpr int taps = K * K;
    const size_t rowStep = static_cast<size_t>(PW) * lanes * CV;
    __m512 tap[taps];
#pragma GCC unroll 32
    for (int t = 0; t < taps; ++t) tap[t] = _mm512_load_ps(vectorAt(w, t * CV + cv));
    for (int j = 0; j < n; ++j) {
        float* base = vectorAt(canvas + at[j], cv);
        const __m512 d = _mm512_set1_ps(value[j]);
#pragma GCC unroll 8
        for (int kr = 0; kr < K; ++kr) {
            float* row = base + static_cast<size_t>(kr) * rowStep;
#pragma GCC unroll 8
            for (int kc = 0; kc < K; ++kc) {
                __m512 product = _mm512_mul_ps(d, tap[kr * K + kc]);
                NNCORE_SPARSE_OPAQUE(product);
                float* out = vectorAt(row, kc * CV);
                _mm512_storeu_ps(out, _mm512_add_ps(_mm512_loadu_ps(out), product));
            }
        }
    }
}

// The same on AVX2, eight channels a vector (each 16-channel vector of the layout in two halves).
// With 16 registers a pass holds the sums of R kernel rows of one half (R K of them); scatterWindows
// reads the filter from memory.
#define NNCORE_SPARSE_OPAQUE_YMM(value) __asm__("" : "+x"(value))

inline bool allFinitePlain(const float* v, size_t n) {
    bool finite = true;
    for (size_t i = 0; i < n; ++i) finite = finite && std::isfinite(v[i]);
    return finite;
}

inline int nonzerosPlain(const float* plane, int OH, int OW, int PW, int stride, int* at, float* value) {
    int n = 0;
    for (int oh = 0; oh < OH; ++oh)
        for (int ow = 0; ow < OW; ++ow) {
            const float v = plane[static_cast<size_t>(oh) * static_cast<size_t>(OW) + static_cast<size_t>(ow)];
            at[n] = (oh * PW + ow) * stride;
            value[n] = v;
            n += v != 0.0f ? 1 : 0;  // a NaN too
        }
    return n;
}

// Rows [r0, r0 + rows) (rows <= R) of half h of one filter's weight sums; with `bias`, its bias sum.
template <int K, int CV, int R>
__attribute__((target("avx2"))) void weightSumsHalf(const float* xs, int PW, int h, int r0, int rows, const int* at,
                                                    const float* value, int n, float* acc, float* bias) {
    constexpr size_t position = static_cast<size_t>(CV) * lanes;
    const size_t rowStep = static_cast<size_t>(PW) * position;
    const auto sumAt = [&](int r, int kc) {
        return acc + (static_cast<size_t>(r0 + r) * K + static_cast<size_t>(kc)) * position + static_cast<size_t>(h) * 8;
    };
    __m256 sum[R * K];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int kc = 0; kc < K; ++kc) sum[r * K + kc] = r < rows ? _mm256_loadu_ps(sumAt(r, kc)) : _mm256_setzero_ps();
    float b = bias ? *bias : 0.0f;
    for (int j = 0; j < n; ++j) {
        const float* base = xs + at[j] + static_cast<size_t>(h) * 8 + static_cast<size_t>(r0) * rowStep;
        const __m256 d = _mm256_set1_ps(value[j]);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            if (r >= rows) break;
            const float* row = base + static_cast<size_t>(r) * rowStep;
#pragma GCC unroll 8
            for (int kc = 0; kc < K; ++kc) {
                __m256 product = _mm256_mul_ps(_mm256_loadu_ps(row + static_cast<size_t>(kc) * position), d);
                NNCORE_SPARSE_OPAQUE_YMM(product);
                sum[r * K + kc] = _mm256_add_ps(sum[r * K + kc], product);
            }
        }
        if (bias) b = b + value[j];
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int kc = 0; kc < K; ++kc)
            if (r < rows) _mm256_storeu_ps(sumAt(r, kc), sum[r * K + kc]);
    if (bias) *bias = b;
}

// One filter's part of a sample's input gradient, every half of each window position in turn.
template <int K, int CV>
__attribute__((target("avx2"))) void scatterWindowsHalves(float* canvas, int PW, const float* w, const int* at,
                                                          const float* value, int n) {
    constexpr size_t position = static_cast<size_t>(CV) * lanes;
    const size_t rowStep = static_cast<size_t>(PW) * position;
    for (int j = 0; j < n; ++j) {
        float* base = canvas + at[j];
        const __m256 d = _mm256_set1_ps(value[j]);
#pragma GCC unroll 8
        for (int kr = 0; kr < K; ++kr) {
            float* row = base + static_cast<size_t>(kr) * rowStep;
            const float* taps = w + static_cast<size_t>(kr) * K * position;
#pragma GCC unroll 8
            for (int kc = 0; kc < K; ++kc)
#pragma GCC unroll 8
                for (int h = 0; h < 2 * CV; ++h) {
                    const size_t offset = static_cast<size_t>(kc) * position + static_cast<size_t>(h) * 8;
                    __m256 product = _mm256_mul_ps(d, _mm256_loadu_ps(taps + offset));
                    NNCORE_SPARSE_OPAQUE_YMM(product);
                    _mm256_storeu_ps(row + offset, _mm256_add_ps(_mm256_loadu_ps(row + offset), product));
                }
        }
    }
}

#undef NNCORE_SPARSE_OPAQUE_YMM
#undef NNCORE_SPARSE_OPAQUE

// f(std::integral_constant CV) for inputs of up to 64 channels; false for wider ones.
template <int K, class F>
bool withVectors(int CV, const F& f) {
    switch (CV) {
    case 1: return f(std::integral_constant<int, K>{}, std::integral_constant<int, 1>{}), true;
    case 2: return f(std::integral_constant<int, K>{}, std::integral_constant<int, 2>{}), true;
    case 3: return f(std::integral_constant<int, K>{}, std::integral_constant<int, 3>{}), true;
    case 4: return f(std::integral_constant<int, K>{}, std::integral_constant<int, 4>{}), true;
    default: return false;
    }
}

// f(std::integral_constant K, CV) for 3 x 3 and 5 x 5 kernels, whose sums of a vector fit the
// registers; false for the other shapes.
template <class F>
bool withShape(int K, int CV, const F& f) {
    if (K == 5) return withVectors<5>(CV, f);
    if (K == 3) return withVectors<3>(CV, f);
    return false;
}

inline int vectorsFor(const ConvGeometry& g) { return (g.in.channels + lanes - 1) / lanes; }

// Where channel c of input position (r, col) sits in a channel-last padded sample.
inline size_t positionLast(const ConvGeometry& g, int c, int r, int col) {
    const size_t P = static_cast<size_t>(g.padding);
    const size_t PW = static_cast<size_t>(g.in.width) + 2 * P;
    return ((static_cast<size_t>(r) + P) * PW + static_cast<size_t>(col) + P) *
               static_cast<size_t>(vectorsFor(g)) * lanes +
           static_cast<size_t>(c);
}

// Where channel c of filter f's tap (kr, kc) sits among the channel-last filters, and among the
// weight sums, laid out alike: K x K positions of CV vectors a filter.
inline size_t tapLast(const ConvGeometry& g, int f, int c, int kr, int kc) {
    const size_t K = static_cast<size_t>(g.kernel);
    return ((static_cast<size_t>(f) * K + static_cast<size_t>(kr)) * K + static_cast<size_t>(kc)) *
               static_cast<size_t>(vectorsFor(g)) * lanes +
           static_cast<size_t>(c);
}

// Which gradients go this way: on AVX-512 or AVX2 (`wide`: the AVX-512 kernels; the default, the
// widest this CPU has), for the shapes above, when the nonzero deltas are few enough to beat the dense
// product (a nonzero costs K K CV vector steps, a delta of the product K K C products at about two
// vectors a step), and the other factors are finite. Leaves each plane's nonzero deltas in s (plane
// p's from p * OH * OW on, s.nonzeroCount[p] of them).
struct Plan {
    bool weights = false, input = false;
    bool wide = false;
};

inline bool widest() { return CPU::gemm::hasKernel(CPU::gemm::Kernel::AVX512); }

inline Plan plan(const float* x, const float* weights, const float* delta, bool wantsInput, int batch,
                 const ConvGeometry& g, ConvScratch& s, bool wide = widest()) {
    Plan p;
    p.wide = wide;
    const int CV = vectorsFor(g), C = g.in.channels, F = g.out.channels;
    // Too few channels for a vector: it would take a density under an eighth to pay.
    const bool shaped = withShape(g.kernel, CV, [](auto, auto) {}) && C >= 4 * CV;
    const bool vectors = CPU::gemm::hasKernel(wide ? CPU::gemm::Kernel::AVX512 : CPU::gemm::Kernel::AVX2);
    if (!shaped || g.padding < 0 || batch <= 0 || !vectors) return p;
    const int PW = g.in.width + 2 * g.padding, stride = CV * lanes;
    // The windows' offsets into a channel-last padded sample are ints.
    const size_t one = static_cast<size_t>(g.in.height + 2 * g.padding) * static_cast<size_t>(PW) *
                       static_cast<size_t>(stride);
    if (one > static_cast<size_t>(std::numeric_limits<int>::max())) return p;
    const size_t positions = g.positions(), planes = static_cast<size_t>(batch) * static_cast<size_t>(F);
    int* at = ConvScratch::sized(s.nonzeroAt, planes * positions);
    float* value = ConvScratch::sized(s.nonzeroValue, planes * positions);
    int* count = ConvScratch::sized(s.nonzeroCount, planes);
    forSamples(batch, static_cast<std::int64_t>(planes * positions), [&](int first, int n) {
        for (size_t q = static_cast<size_t>(first) * F, end = static_cast<size_t>(first + n) * F; q < end; ++q)
            count[q] = (wide ? nonzeros : nonzerosPlain)(delta + q * positions, g.out.height, g.out.width, PW, stride,
                                                        at + q * positions, value + q * positions);
    });
    size_t nonzero = 0;
    for (size_t q = 0; q < planes; ++q) nonzero += static_cast<size_t>(count[q]);
    if (2 * nonzero * static_cast<size_t>(stride) > planes * positions * static_cast<size_t>(C)) return p;
    const auto finite = wide ? allFinite : allFinitePlain;
    p.weights = finite(x, static_cast<size_t>(batch) * g.in.size());
    p.input = wantsInput && finite(weights, static_cast<size_t>(F) * g.patch());
    return p;
}

// The channel-last padded copy of samples [first, first + count): PH x PW positions of `stride`
// floats, zeros in the padding and past the channels.
inline void channelsLast(const float* x, float* out, int first, int count, const ConvGeometry& g) {
    const int C = g.in.channels, H = g.in.height, W = g.in.width, P = g.padding;
    const size_t one = static_cast<size_t>(H + 2 * P) * static_cast<size_t>(W + 2 * P) *
                       static_cast<size_t>(vectorsFor(g)) * lanes;
    for (int smp = first; smp < first + count; ++smp) {
        const float* image = x + static_cast<size_t>(smp) * g.in.size();
        float* to = out + static_cast<size_t>(smp) * one;
        std::fill(to, to + one, 0.0f);
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < H; ++r)
                for (int col = 0; col < W; ++col)
                    to[positionLast(g, c, r, col)] = image[(static_cast<size_t>(c) * H + r) * W + col];
    }
}

// s.weightGradient and s.biasGradient from the nonzero deltas that plan left in s; the filters go to
// the threads, each filter's sums through the samples in order.
inline void weightGradient(const float* x, int batch, const ConvGeometry& g, ConvScratch& s, bool wide) {
    const int F = g.out.channels, K = g.kernel, CV = vectorsFor(g), C = g.in.channels;
    const int PW = g.in.width + 2 * g.padding, PH = g.in.height + 2 * g.padding;
    const size_t stride = static_cast<size_t>(CV) * lanes, positions = g.positions();
    const size_t one = static_cast<size_t>(PH) * static_cast<size_t>(PW) * stride;
    const size_t taps = static_cast<size_t>(K) * static_cast<size_t>(K) * static_cast<size_t>(CV);
    float* xs = s.inputsLast.get(static_cast<size_t>(batch) * one);
    forSamples(batch, static_cast<std::int64_t>(static_cast<size_t>(batch) * one),
               [&](int first, int count) { channelsLast(x, xs, first, count, g); });
    float* acc = s.weightSums.get(static_cast<size_t>(F) * taps * lanes);
    std::fill(acc, acc + static_cast<size_t>(F) * taps * lanes, 0.0f);
    float* bias = ConvScratch::sized(s.biasGradient, static_cast<size_t>(F));
    std::fill(bias, bias + F, 0.0f);
    const std::int64_t work =
        static_cast<std::int64_t>(static_cast<size_t>(batch) * static_cast<size_t>(F) * positions * taps);
    forSamples(
        F, work,
        [&](int f0, int nf) {
            for (int smp = 0; smp < batch; ++smp)
                for (int f = f0; f < f0 + nf; ++f) {
                    const size_t q = static_cast<size_t>(smp) * static_cast<size_t>(F) + static_cast<size_t>(f);
                    const int n = s.nonzeroCount[q];
                    if (n == 0) continue;
                    const float* sample = xs + static_cast<size_t>(smp) * one;
                    const int* at = s.nonzeroAt.data() + q * positions;
                    const float* value = s.nonzeroValue.data() + q * positions;
                    float* sums = acc + static_cast<size_t>(f) * taps * lanes;
                    withShape(K, CV, [&](auto k, auto vectors) {
                        constexpr int KK = decltype(k)::value, V = decltype(vectors)::value;
                        if (wide) {
                            for (int v = 0; v < V; ++v)
                                weightSums<KK, V>(sample, PW, v, at, value, n, sums, v == 0 ? bias + f : nullptr);
                            return;
                        }
                        constexpr int R = KK == 5 ? 2 : KK;
                        for (int h = 0; h < 2 * V; ++h)
                            for (int r0 = 0; r0 < KK; r0 += R)
                                weightSumsHalf<KK, V, R>(sample, PW, h, r0, std::min(R, KK - r0), at, value, n, sums,
                                                         h == 0 && r0 == 0 ? bias + f : nullptr);
                    });
                }
        },
        1, 1);
    float* out = ConvScratch::sized(s.weightGradient, static_cast<size_t>(F) * g.patch());
    for (int f = 0; f < F; ++f)
        for (int c = 0; c < C; ++c)
            for (int kr = 0; kr < K; ++kr)
                for (int kc = 0; kc < K; ++kc)
                    out[static_cast<size_t>(f) * g.patch() + g.column(c, kr, kc)] = acc[tapLast(g, f, c, kr, kc)];
}

// dX from the nonzero deltas that plan left in s, a sample at a time on the threads: each filter in
// order adds its nonzero deltas' windows into the sample's canvas, whose inner H x W positions are dX.
inline void inputGradient(const float* weights, float* dX, int batch, const ConvGeometry& g, ConvScratch& s,
                          bool wide) {
    const int F = g.out.channels, K = g.kernel, CV = vectorsFor(g), C = g.in.channels;
    const int H = g.in.height, W = g.in.width, P = g.padding, PW = W + 2 * P, PH = H + 2 * P;
    const size_t stride = static_cast<size_t>(CV) * lanes, positions = g.positions();
    const size_t taps = static_cast<size_t>(K) * static_cast<size_t>(K) * static_cast<size_t>(CV);
    float* w = s.filtersLast.get(static_cast<size_t>(F) * taps * lanes);
    std::fill(w, w + static_cast<size_t>(F) * taps * lanes, 0.0f);
    for (int f = 0; f < F; ++f)
        for (int c = 0; c < C; ++c)
            for (int kr = 0; kr < K; ++kr)
                for (int kc = 0; kc < K; ++kc)
                    w[tapLast(g, f, c, kr, kc)] = weights[static_cast<size_t>(f) * g.patch() + g.column(c, kr, kc)];
    const size_t one = static_cast<size_t>(PH) * static_cast<size_t>(PW) * stride;
    const std::int64_t work =
        static_cast<std::int64_t>(static_cast<size_t>(batch) * static_cast<size_t>(F) * positions * taps);
    forSamples(batch, work, [&](int first, int count) {
        float* canvas = convScratch().canvas.get(one);
        for (int smp = first; smp < first + count; ++smp) {
            std::fill(canvas, canvas + one, 0.0f);
            for (int f = 0; f < F; ++f) {
                const size_t q = static_cast<size_t>(smp) * static_cast<size_t>(F) + static_cast<size_t>(f);
                const int n = s.nonzeroCount[q];
                if (n == 0) continue;
                const float* filter = w + static_cast<size_t>(f) * taps * lanes;
                const int* at = s.nonzeroAt.data() + q * positions;
                const float* value = s.nonzeroValue.data() + q * positions;
                withShape(K, CV, [&](auto k, auto vectors) {
                    constexpr int KK = decltype(k)::value, V = decltype(vectors)::value;
                    if (!wide) return scatterWindowsHalves<KK, V>(canvas, PW, filter, at, value, n);
                    for (int v = 0; v < V; ++v) scatterWindows<KK, V>(canvas, PW, v, filter, at, value, n);
                });
            }
            float* image = dX + static_cast<size_t>(smp) * g.in.size();
            for (int c = 0; c < C; ++c)
                for (int r = 0; r < H; ++r)
                    for (int col = 0; col < W; ++col)
                        image[(static_cast<size_t>(c) * H + r) * W + col] = canvas[positionLast(g, c, r, col)];
        }
    });
}

}  // namespace sparse
#endif

// s.weightGradient and s.biasGradient through the gathered product.
inline void denseWeightGradient(const float* x, const float* delta, int batch, const ConvGeometry& g, ConvScratch& s) {
    const size_t positions = g.positions(), patch = g.patch(), filters = static_cast<size_t>(g.out.channels);
    const size_t rows = static_cast<size_t>(batch) * positions, perSample = filters * positions;
    // dW^T = colT deltaT^T, with the few filters as the product's columns. Each thread takes a range of
    // the columns q (whole tiles of the kernel's rows), and for each sample in order pads the channels those
    // columns read and continues their sums by that sample's rows, so each sum runs over (s, oh, ow)
    // ascending from +0 whoever computes it.
    // Each sample's deltaT (OH*OW x F) is packed for the kernel first, once, so that no thread packs it
    // again: panels of `width` filters, the last padded with zeros.
    const CPU::gemm::Kernel kernel = CPU::gemm::fastestKernelFor(g.out.channels);
    const int width = CPU::gemm::gatheredPanelWidth(kernel);
    if (width != 8 && width != 16 && width != 32) throw std::logic_error("Unexpected kernel panel width");
    const size_t packedSize = CPU::gemm::gatheredPanelsSize(kernel, g.out.channels, static_cast<int>(positions));
    float* packed = s.packedDelta.get(static_cast<size_t>(batch) * packedSize);
    forSamples(batch, static_cast<std::int64_t>(static_cast<size_t>(batch) * perSample), [&](int s0, int n) {
        for (size_t smp = static_cast<size_t>(s0), end = smp + static_cast<size_t>(n); smp < end; ++smp)
            CPU::gemm::packGatheredWith(kernel, delta + smp * perSample, g.out.channels, static_cast<int>(positions),
                                        true, packed + smp * packedSize);
    });
    float* gradientT = ConvScratch::sized(s.weightGradientT, patch * filters);
    std::fill(gradientT, gradientT + patch * filters, 0.0f);
    const ColumnOffsets offsets(g);
    const size_t area = static_cast<size_t>(g.kernel) * static_cast<size_t>(g.kernel);
    forSamples(
        static_cast<int>(patch), static_cast<std::int64_t>(rows * patch),
        [&](int q0, int nq) {
            float* padded = ConvScratch::sized(convScratch().padded, paddedSize(g));
            const size_t from = static_cast<size_t>(q0);
            // Only the channels that the columns from .. from + nq - 1 read.
            const int c0 = static_cast<int>(from / area);
            const int c1 = static_cast<int>((from + static_cast<size_t>(nq) - 1) / area) + 1;
            for (int smp = 0; smp < batch; ++smp) {
                padSamples(x, padded, smp, 1, c0, c1, g);
                CPU::gemm::productGatheredPacked(kernel, padded, offsets.columns.data() + from,
                                                 offsets.positions.data(), packed + static_cast<size_t>(smp) * packedSize,
                                                 nullptr, gradientT + from * filters, nq, g.out.channels,
                                                 static_cast<int>(positions), true);
            }
        },
        CPU::gemm::gatheredTileRows(kernel), 1);
    transpose(gradientT, ConvScratch::sized(s.weightGradient, filters * patch), static_cast<int>(patch),
              g.out.channels);
    // From the packed panels, where a row holds a panel's filters at one (s, oh, ow): a panel's sums
    // side by side, each filter's still in (s, oh, ow) order; the panels on the threads.
    float* biasGradient = ConvScratch::sized(s.biasGradient, filters);
    const int panels = (g.out.channels + width - 1) / width;
    forSamples(panels, static_cast<std::int64_t>(rows * filters), [&](int p0, int np) {
        for (int panel = p0; panel < p0 + np; ++panel) {
            const size_t first = static_cast<size_t>(panel) * static_cast<size_t>(width);
            const float* from = packed + first * positions;
            float* to = biasGradient + first;
            const size_t count = std::min(filters - first, static_cast<size_t>(width));
            switch (width) {
            case 32: detail::panelSums<32>(from, packedSize, positions, batch, to, count); break;
            case 16: detail::panelSums<16>(from, packedSize, positions, batch, to, count); break;
            default: detail::panelSums<8>(from, packedSize, positions, batch, to, count); break;
            }
        }
    });
}

// dX through the forward pass.
inline void denseInputGradient(const float* weights, const float* delta, float* dX, int batch, const ConvGeometry& g,
                               ConvScratch& s) {
    const size_t patch = g.patch(), filters = static_cast<size_t>(g.out.channels);
    // dX is the convolution of delta (F x OH x OW) with the filters turned around: C filters of
    // F x K x K, turned[c][f][K - 1 - kr][K - 1 - kc] = w[f][c][kr][kc], padding K - 1 - P (a crop when
    // P > K - 1), so the forward pass's columns, products and threads serve it as they are.
    const int K = g.kernel, C = g.in.channels, F = g.out.channels;
    const size_t kk = static_cast<size_t>(K) * static_cast<size_t>(K);
    float* turned = ConvScratch::sized(s.turned, patch * filters);
    for (int c = 0; c < C; ++c)
        for (int f = 0; f < F; ++f)
            for (int kr = 0; kr < K; ++kr)
                for (int kc = 0; kc < K; ++kc)
                    turned[(static_cast<size_t>(c) * filters + static_cast<size_t>(f)) * kk +
                           static_cast<size_t>(K - 1 - kr) * static_cast<size_t>(K) + static_cast<size_t>(K - 1 - kc)] =
                        weights[static_cast<size_t>(f) * patch + g.column(c, kr, kc)];
    ConvGeometry back;
    back.in = g.out;
    back.out = g.in;
    back.kernel = K;
    back.padding = K - 1 - g.padding;
    convolutionForward(delta, turned, nullptr, dX, batch, back);
}

// The gradients of one convolution from delta (batch x F*OH*OW, dLoss/dInternal): s.weightGradient
// (F x CKK), s.biasGradient (F), and dX (batch x C*H*W) when it is not null.
inline void convolutionBackward(const float* x, const float* weights, const float* delta, float* dX, int batch,
                                const ConvGeometry& g, ConvScratch& s) {
#if defined(__x86_64__)
    const sparse::Plan sparsely = sparse::plan(x, weights, delta, dX != nullptr, batch, g, s);
    if (sparsely.weights) sparse::weightGradient(x, batch, g, s, sparsely.wide);
    if (sparsely.input) sparse::inputGradient(weights, dX, batch, g, s, sparsely.wide);
    const bool denseWeights = !sparsely.weights, denseInput = dX && !sparsely.input;
#else
    const bool denseWeights = true, denseInput = dX != nullptr;
#endif
    if (denseWeights) denseWeightGradient(x, delta, batch, g, s);
    if (denseInput) denseInputGradient(weights, delta, dX, batch, g, s);
}

namespace detail {
// Whether v takes a window's maximum from b: it is larger or a NaN, unless a NaN took it before.
// Bitwise, without branches, which would follow the data.
inline bool takes(float v, float b) {
    return static_cast<bool>(static_cast<int>(!(v <= b)) & static_cast<int>(!std::isnan(b)));
}
}  // namespace detail

// out (batch x C*(H/2)*(W/2)) and the index within its sample of each output's element.
inline void poolForward(const float* x, float* out, int* arg, int batch, const ImageShape& in) {
    const ImageShape o = poolOutput(in);
    const int H = in.height, W = in.width, OH = o.height, OW = o.width, C = in.channels;
    const size_t inSize = in.size(), outSize = o.size();
#if defined(__x86_64__)
    const bool eights = detail::poolsInEights(OW);
#endif
    forSamples(batch, static_cast<std::int64_t>(batch) * static_cast<std::int64_t>(inSize), [&](int s0, int n) {
        for (int smp = s0; smp < s0 + n; ++smp) {
            const float* image = x + static_cast<size_t>(smp) * inSize;
            float* to = out + static_cast<size_t>(smp) * outSize;
            int* at = arg + static_cast<size_t>(smp) * outSize;
            for (int c = 0; c < C; ++c)
                for (int oh = 0; oh < OH; ++oh) {
                    const int top = (c * H + 2 * oh) * W;
                    const float* upper = image + top;
                    const float* lower = upper + W;
                    int ow = 0;
#if defined(__x86_64__)
                    if (eights) {
                        detail::poolRowEights(upper, lower, top, W, OW, to, at);
                        ow = OW;
                    }
#endif
#if defined(__SSE2__)
                    // Four windows at a time, selecting with masks: the compiler keeps branches in the scalar form.
                    const __m128i lane = _mm_setr_epi32(0, 2, 4, 6);
                    const auto four = [&](int from) {
                        const int left = 2 * from;
                        const __m128 u0 = _mm_loadu_ps(upper + left), u1 = _mm_loadu_ps(upper + left + 4);
                        const __m128 l0 = _mm_loadu_ps(lower + left), l1 = _mm_loadu_ps(lower + left + 4);
                        const __m128 candidates[4] = {_mm_shuffle_ps(u0, u1, _MM_SHUFFLE(2, 0, 2, 0)),
                                                      _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 1, 3, 1)),
                                                      _mm_shuffle_ps(l0, l1, _MM_SHUFFLE(2, 0, 2, 0)),
                                                      _mm_shuffle_ps(l0, l1, _MM_SHUFFLE(3, 1, 3, 1))};
                        const __m128i first = _mm_add_epi32(_mm_set1_epi32(top + left), lane);
                        const __m128i offsets[4] = {first, _mm_add_epi32(first, _mm_set1_epi32(1)),
                                                    _mm_add_epi32(first, _mm_set1_epi32(W)),
                                                    _mm_add_epi32(first, _mm_set1_epi32(W + 1))};
                        __m128 b = candidates[0];
                        __m128i best = offsets[0];
                        for (int k = 1; k < 4; ++k) {
                            const __m128 take = _mm_and_ps(_mm_cmpnle_ps(candidates[k], b), _mm_cmpord_ps(b, b));
                            b = _mm_or_ps(_mm_and_ps(take, candidates[k]), _mm_andnot_ps(take, b));
                            const __m128i mask = _mm_castps_si128(take);
                            best = _mm_or_si128(_mm_and_si128(mask, offsets[k]), _mm_andnot_si128(mask, best));
                        }
                        _mm_storeu_ps(to + from, b);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + from), best);
                    };
                    if (ow == 0) ow = inFours(OW, four);
#endif
                    for (; ow < OW; ++ow) {
                        const int left = 2 * ow;
                        int best = top + left;
                        float b = upper[left];
                        const float v1 = upper[left + 1], v2 = lower[left], v3 = lower[left + 1];
                        bool t = detail::takes(v1, b);
                        best = t ? top + left + 1 : best;
                        b = t ? v1 : b;
                        t = detail::takes(v2, b);
                        best = t ? top + W + left : best;
                        b = t ? v2 : b;
                        t = detail::takes(v3, b);
                        best = t ? top + W + left + 1 : best;
                        b = t ? v3 : b;
                        at[ow] = best;
                        to[ow] = b;
                    }
                    to += OW;
                    at += OW;
                }
        }
    });
}

// dX (batch x C*H*W): each output's gradient at its element, +0 everywhere else. With `outputs` (the
// outputs of the stage below, of the same shape), each sample's row is then multiplied by the slope
// of `activation` at them while it is in cache, as hiddenDelta would afterwards.
inline void poolBackward(const float* dOut, const int* arg, float* dX, int batch, const ImageShape& in,
                         const float* outputs = nullptr, Activation activation = Activation::LINEAR,
                         float alpha = 0.0f) {
    const ImageShape o = poolOutput(in);
    const int H = in.height, W = in.width, OH = o.height, OW = o.width, C = in.channels;
    const size_t inSize = in.size(), outSize = o.size();
    // Odd sizes leave a last row or column that no window covers.
    if (H % 2 != 0 || W % 2 != 0) std::fill(dX, dX + static_cast<size_t>(batch) * inSize, 0.0f);
#if defined(__x86_64__)
    const bool eights = detail::poolsInEights(OW);
#endif
    forSamples(batch, static_cast<std::int64_t>(batch) * static_cast<std::int64_t>(inSize), [&](int s0, int n) {
        for (int smp = s0; smp < s0 + n; ++smp) {
            float* image = dX + static_cast<size_t>(smp) * inSize;
            const float* g = dOut + static_cast<size_t>(smp) * outSize;
            const int* at = arg + static_cast<size_t>(smp) * outSize;
            for (int c = 0; c < C; ++c)
                for (int oh = 0; oh < OH; ++oh) {
                    const int top = (c * H + 2 * oh) * W;
                    float* upper = image + top;
                    float* lower = upper + W;
                    int ow = 0;
#if defined(__x86_64__)
                    if (eights) {
                        detail::unpoolRowEights(g, at, upper, lower, top, W, OW);
                        ow = OW;
                    }
#endif
#if defined(__SSE2__)
                    // Four windows at a time: each of a window's four elements takes its gradient where
                    // the mask of its position holds, +0 (all bits clear) elsewhere.
                    const auto four = [&](int from) {
                        const __m128 v = _mm_loadu_ps(g + from);
                        const __m128i where = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + from)),
                                                            _mm_setr_epi32(top + 2 * from, top + 2 * from + 2,
                                                                           top + 2 * from + 4, top + 2 * from + 6));
                        const auto pick = [&](int offset) {
                            return _mm_and_ps(v, _mm_castsi128_ps(_mm_cmpeq_epi32(where, _mm_set1_epi32(offset))));
                        };
                        const __m128 e0 = pick(0), e1 = pick(1), e2 = pick(W), e3 = pick(W + 1);
                        const int left = 2 * from;
                        _mm_storeu_ps(upper + left, _mm_unpacklo_ps(e0, e1));
                        _mm_storeu_ps(upper + left + 4, _mm_unpackhi_ps(e0, e1));
                        _mm_storeu_ps(lower + left, _mm_unpacklo_ps(e2, e3));
                        _mm_storeu_ps(lower + left + 4, _mm_unpackhi_ps(e2, e3));
                    };
                    if (ow == 0) ow = inFours(OW, four);
#endif
                    for (; ow < OW; ++ow) {
                        const int left = 2 * ow, k = at[ow] - top;
                        const float v = g[ow];
                        upper[left] = k == left ? v : 0.0f;
                        upper[left + 1] = k == left + 1 ? v : 0.0f;
                        lower[left] = k == W + left ? v : 0.0f;
                        lower[left + 1] = k == W + left + 1 ? v : 0.0f;
                    }
                    g += OW;
                    at += OW;
                }
            if (outputs)
                hiddenDelta(image, outputs + static_cast<size_t>(smp) * inSize, image, inSize, activation, alpha);
        }
    });
}

}  // namespace nn

NNCORE_EXACT_END

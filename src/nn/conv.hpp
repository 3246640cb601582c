// Convolution and max pooling over row-major float buffers, one sample per row, channel-major.
//
// Convolution (C x H x W in, F filters of K x K, stride 1, P zeros of padding, OH x OW out):
//   out[s][f][oh][ow] = (sum from +0 over (c, kr, kc) ascending of the rounded product
//                        w[f][c][kr][kc] * x[s][c][oh + kr - P][ow + kc - P]) + bias[f]
//   (a padded position is an input of 0). It is the exact product of the filters (F x CKK) and the
//   input's columns colT (CKK x rows, rows = (s, oh, ow)), then the bias.
//   dW[f][q] = sum from +0 over rows (s, oh, ow) ascending of delta[s][f][oh][ow] * colT[q][row];
//   dB[f]    = sum from +0 over (s, oh, ow) ascending of delta[s][f][oh][ow];
//   dCol[q][row] = sum from +0 over f ascending of w[f][q] * delta[row][f];
//   dX[s][c][ih][iw] = sum from +0 over (kr, kc) ascending, where oh = ih + P - kr and ow = iw + P - kc
//                      lie in the output, of dCol[(c, kr, kc)][(s, oh, ow)].
// Max pooling 2 x 2, stride 2: each output is the first largest of its window in row-major order (a
// NaN counts as the largest); its gradient goes to that element alone, every other element gets +0.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
    std::vector<float> product, delta, deltaT, weightsT, dColT, weightGradient, weightGradientT, biasGradient, gradient,
        below;

    static float* sized(std::vector<float>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }
};

inline ConvScratch& convScratch() {
    static thread_local ConvScratch s;
    return s;
}

// Elements one thread must touch before the per-sample loops wake another: a few tens of microseconds.
constexpr std::int64_t samplesWorkPerThread = std::int64_t{1} << 16;

// f(first, n) over samples [0, count) in pieces that up to getThreads() threads claim, as many as
// `work` (elements touched) pays for. Each sample's results depend on that sample alone, so the
// split changes no bit.
template <class F>
void forSamples(int count, std::int64_t work, const F& f) {
    const std::int64_t useful = work / samplesWorkPerThread;
    const int threads = static_cast<int>(std::min<std::int64_t>({CPU::getThreads(), useful, count}));
    if (threads <= 1) {
        if (count > 0) f(0, count);
        return;
    }
    const int pieces = std::min(count, 4 * threads);
    std::atomic<int> next{0};
    const auto job = [&](int) {
        for (int p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            const int a = static_cast<int>(std::int64_t{count} * p / pieces);
            const int b = static_cast<int>(std::int64_t{count} * (p + 1) / pieces);
            if (b > a) f(a, b - a);
        }
    };
    if (!CPU::gemm::Team::instance().run(threads, job)) job(0);
}

// The most floats of the input's columns one forward product takes; larger batches go in chunks of
// samples, which changes no bit (each output is its own sum).
constexpr size_t columnLimit = size_t{1} << 22;

// colT[(c, kr, kc)][(s - first, oh, ow)] for samples first .. first + count - 1: the input value under
// each kernel position, 0 in the padding. Only copies.
inline void im2colT(const float* x, float* colT, int first, int count, const ConvGeometry& g) {
    const int H = g.in.height, W = g.in.width, OH = g.out.height, OW = g.out.width, K = g.kernel, P = g.padding;
    const size_t inSize = g.in.size(), plane = static_cast<size_t>(H) * static_cast<size_t>(W);
    const size_t positions = g.positions(), rows = static_cast<size_t>(count) * positions;
    forSamples(count, static_cast<std::int64_t>(rows * g.patch()), [&](int s0, int samples) {
        for (int c = 0; c < g.in.channels; ++c)
            for (int kr = 0; kr < K; ++kr)
                for (int kc = 0; kc < K; ++kc) {
                    const size_t q = g.column(c, kr, kc);
                    float* row = colT + q * rows;
                    // Output columns whose input column iw = ow + kc - P lies inside the image.
                    const int begin = std::min(OW, std::max(0, P - kc));
                    const int end = std::max(begin, std::min(OW, W + P - kc));
                    if (OW == W) {
                        // Output rows as wide as the input's: the rows inside the image are one shifted
                        // copy, after which the columns that wrapped into a neighbouring row are zeroed.
                        const int top = std::min(OH, std::max(0, P - kr));
                        const int bottom = std::max(top, std::min(OH, H + P - kr));
                        const int shift = kc - P;
                        const size_t n = static_cast<size_t>(bottom - top) * static_cast<size_t>(W);
                        for (int s = s0; s < s0 + samples; ++s) {
                            float* out = row + static_cast<size_t>(s) * positions;
                            const float* image =
                                x + static_cast<size_t>(first + s) * inSize + static_cast<size_t>(c) * plane;
                            std::fill(out, out + static_cast<size_t>(top) * OW, 0.0f);
                            std::fill(out + static_cast<size_t>(bottom) * OW, out + positions, 0.0f);
                            if (n == 0) continue;
                            float* to = out + static_cast<size_t>(top) * OW;
                            const float* from = image + static_cast<size_t>(top + kr - P) * W;
                            const size_t skip = static_cast<size_t>(shift < 0 ? -shift : shift);
                            if (skip >= n) {
                                std::fill(to, to + n, 0.0f);
                                continue;
                            }
                            if (shift >= 0)
                                std::memcpy(to, from + skip, (n - skip) * sizeof(float));
                            else
                                std::memcpy(to + skip, from, (n - skip) * sizeof(float));
                            for (int r = top; r < bottom; ++r) {
                                float* line = out + static_cast<size_t>(r) * OW;
                                std::fill(line, line + begin, 0.0f);
                                std::fill(line + end, line + OW, 0.0f);
                            }
                        }
                        continue;
                    }
                    for (int s = s0; s < s0 + samples; ++s) {
                        const float* image =
                            x + static_cast<size_t>(first + s) * inSize + static_cast<size_t>(c) * plane;
                        for (int oh = 0; oh < OH; ++oh) {
                            float* out = row + static_cast<size_t>(s) * positions + static_cast<size_t>(oh) * OW;
                            const int ih = oh + kr - P;
                            if (ih < 0 || ih >= H) {
                                std::fill(out, out + OW, 0.0f);
                                continue;
                            }
                            std::fill(out, out + begin, 0.0f);
                            if (end > begin)
                                std::memcpy(out + begin, image + static_cast<size_t>(ih) * W + (begin + kc - P),
                                            static_cast<size_t>(end - begin) * sizeof(float));
                            std::fill(out + end, out + OW, 0.0f);
                        }
                    }
                }
    });
}

}  // namespace nn

NNCORE_EXACT_BEGIN

namespace nn {

// internal (batch x F*OH*OW) = the convolution of x (batch x C*H*W) with weights (F x CKK) plus bias.
// When the whole batch fits one chunk, `columns` keeps its columns for the backward pass (returns true).
inline bool convolutionForward(const float* x, const float* weights, const float* bias, float* internal, int batch,
                               const ConvGeometry& g, std::vector<float>& columns, ConvScratch& s) {
    const size_t positions = g.positions(), patch = g.patch(), filters = static_cast<size_t>(g.out.channels);
    const size_t perSample = positions * patch;
    const int chunk = static_cast<int>(std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(batch), columnLimit / std::max<size_t>(1, perSample))));
    float* colT = ConvScratch::sized(columns, perSample * static_cast<size_t>(std::min(chunk, batch)));
    float* product = ConvScratch::sized(s.product, filters * positions * static_cast<size_t>(std::min(chunk, batch)));
    for (int first = 0; first < batch; first += chunk) {
        const int count = std::min(chunk, batch - first);
        const size_t rows = static_cast<size_t>(count) * positions;
        im2colT(x, colT, first, count, g);
        // Each piece of samples: its rows (s, oh, ow) of colT^T times the filters' transpose, plus the
        // bias, reading colT where it lies; then each sample's (position x filter) block transposed
        // into its F x OH x OW row. Each output is the same sum as in weights x colT.
        forSamples(count, static_cast<std::int64_t>(rows * patch), [&](int s0, int n) {
            const size_t row0 = static_cast<size_t>(s0) * positions;
            float* out = product + row0 * filters;
            CPU::gemm::productTransposedA(colT + row0, rows, weights, bias, out,
                                          static_cast<int>(static_cast<size_t>(n) * positions), g.out.channels,
                                          static_cast<int>(patch), true);
            for (int smp = s0; smp < s0 + n; ++smp)
                transpose(product + static_cast<size_t>(smp) * positions * filters,
                          internal + static_cast<size_t>(first + smp) * filters * positions,
                          static_cast<int>(positions), g.out.channels);
        });
    }
    return chunk >= batch;
}

// The gradients of one convolution from delta (batch x F*OH*OW, dLoss/dInternal): s.weightGradient
// (F x CKK), s.biasGradient (F), and dX (batch x C*H*W) when it is not null. `columns` holds the
// whole batch's columns when haveColumns is set, else they are built again.
inline void convolutionBackward(const float* x, const float* weights, const float* delta, float* dX, int batch,
                                const ConvGeometry& g, std::vector<float>& columns, bool haveColumns, ConvScratch& s) {
    const size_t positions = g.positions(), patch = g.patch(), filters = static_cast<size_t>(g.out.channels);
    const size_t rows = static_cast<size_t>(batch) * positions;
    float* colT = ConvScratch::sized(columns, patch * rows);
    if (!haveColumns) im2colT(x, colT, 0, batch, g);
    float* deltaT = ConvScratch::sized(s.deltaT, filters * rows);
    forSamples(batch, static_cast<std::int64_t>(rows * filters), [&](int s0, int n) {
        for (size_t smp = static_cast<size_t>(s0), end = smp + static_cast<size_t>(n); smp < end; ++smp)
            for (size_t f = 0; f < filters; ++f)
                std::memcpy(deltaT + f * rows + smp * positions, delta + (smp * filters + f) * positions,
                            positions * sizeof(float));
    });
    // dW^T = colT deltaT^T: the same sums with the few filters as the product's columns, so that it
    // reads the large colT in place (a thin product) instead of packing it for a few rows of deltaT.
    float* gradientT = ConvScratch::sized(s.weightGradientT, patch * filters);
    CPU::gemm::product(colT, deltaT, nullptr, gradientT, static_cast<int>(patch), g.out.channels,
                       static_cast<int>(rows), true);
    transpose(gradientT, ConvScratch::sized(s.weightGradient, filters * patch), static_cast<int>(patch),
              g.out.channels);
    float* biasGradient = ConvScratch::sized(s.biasGradient, filters);
    // Four filters' sums side by side, each still in row order: four chains instead of one.
    size_t f = 0;
    for (; f + 4 <= filters; f += 4) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const float *r0 = deltaT + f * rows, *r1 = r0 + rows, *r2 = r1 + rows, *r3 = r2 + rows;
        for (size_t r = 0; r < rows; ++r) {
            s0 = s0 + r0[r];
            s1 = s1 + r1[r];
            s2 = s2 + r2[r];
            s3 = s3 + r3[r];
        }
        biasGradient[f] = s0;
        biasGradient[f + 1] = s1;
        biasGradient[f + 2] = s2;
        biasGradient[f + 3] = s3;
    }
    for (; f < filters; ++f) {
        float sum = 0.0f;
        const float* row = deltaT + f * rows;
        for (size_t r = 0; r < rows; ++r) sum = sum + row[r];
        biasGradient[f] = sum;
    }
    if (!dX) return;

    float* weightsT = ConvScratch::sized(s.weightsT, patch * filters);
    transpose(weights, weightsT, g.out.channels, static_cast<int>(patch));

    // Sample by sample, the columns' gradient (one sample's delta is its F x OH*OW block of delta,
    // the columns of deltaT that are its rows), then col2im while those columns sit in this thread's
    // cache, rather than writing the whole batch's columns out and reading them back.
    const int H = g.in.height, W = g.in.width, OH = g.out.height, OW = g.out.width, K = g.kernel, P = g.padding;
    const size_t inSize = g.in.size(), plane = static_cast<size_t>(H) * static_cast<size_t>(W);
    forSamples(batch, static_cast<std::int64_t>(rows * patch), [&](int s0, int n) {
        float* dColT = ConvScratch::sized(convScratch().dColT, patch * positions);
        std::fill(dX + static_cast<size_t>(s0) * inSize, dX + static_cast<size_t>(s0 + n) * inSize, 0.0f);
        for (int smp = s0; smp < s0 + n; ++smp) {
            CPU::gemm::product(weightsT, delta + static_cast<size_t>(smp) * filters * positions, nullptr, dColT,
                               static_cast<int>(patch), static_cast<int>(positions), g.out.channels, false);
            float* image = dX + static_cast<size_t>(smp) * inSize;
            // (c, kr, kc) ascending outside: each input element takes its terms in (kr, kc) order.
            for (int c = 0; c < g.in.channels; ++c)
                for (int kr = 0; kr < K; ++kr)
                    for (int kc = 0; kc < K; ++kc) {
                        const float* row = dColT + g.column(c, kr, kc) * positions;
                        const int begin = std::min(OW, std::max(0, P - kc));
                        const int end = std::max(begin, std::min(OW, W + P - kc));
                        float* channel = image + static_cast<size_t>(c) * plane;
                        for (int oh = 0; oh < OH; ++oh) {
                            const int ih = oh + kr - P;
                            if (ih < 0 || ih >= H) continue;
                            const float* from = row + static_cast<size_t>(oh) * OW + begin;
                            float* to = channel + static_cast<size_t>(ih) * W + (begin + kc - P);
                            for (int i = 0; i < end - begin; ++i) to[i] = to[i] + from[i];
                        }
                    }
        }
    });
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
#if defined(__SSE2__)
                    // Four windows at a time, selecting with masks: the compiler keeps branches in the scalar form.
                    const __m128i lane = _mm_setr_epi32(0, 2, 4, 6);
                    for (; ow + 4 <= OW; ow += 4) {
                        const int left = 2 * ow;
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
                        _mm_storeu_ps(to + ow, b);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + ow), best);
                    }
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

// dX (batch x C*H*W): each output's gradient at its element, +0 everywhere else.
inline void poolBackward(const float* dOut, const int* arg, float* dX, int batch, const ImageShape& in) {
    const ImageShape o = poolOutput(in);
    const int H = in.height, W = in.width, OH = o.height, OW = o.width, C = in.channels;
    const size_t inSize = in.size(), outSize = o.size();
    // Odd sizes leave a last row or column that no window covers.
    if (H % 2 != 0 || W % 2 != 0) std::fill(dX, dX + static_cast<size_t>(batch) * inSize, 0.0f);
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
                    for (int ow = 0; ow < OW; ++ow) {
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
        }
    });
}

}  // namespace nn

NNCORE_EXACT_END

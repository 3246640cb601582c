#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "nn/checkpoint.hpp"
#include "support/files.hpp"
#include "support/bits.hpp"
#include "support/expect.hpp"
#include "support/file_bytes.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"
#include "support/temp_dir.hpp"

namespace {

// One convolution problem. Images are laid out as channels x height x width, the kernel is square,
// and the padding is the same on all four sides.
struct ConvCase {
    const char* name;
    int batch, channels, height, width, filters, kernel, padding;
};

// Odd sizes, several channels, paddings 0, 1 and 2, an even kernel, a kernel wider than its input,
// 1 x 1 kernels, and shapes large enough for the tiled products.
const ConvCase convCases[] = {
    {"1 channel 5x7 k3 p0", 2, 1, 5, 7, 3, 3, 0},      {"3 channels 6x5 k3 p1", 3, 3, 6, 5, 4, 3, 1},
    {"2 channels 7x7 k5 p2", 2, 2, 7, 7, 5, 5, 2},     {"4 channels 9x6 k2 p1", 1, 4, 9, 6, 2, 2, 1},
    {"2 channels 3x3 k5 p2", 2, 2, 3, 3, 3, 5, 2},     {"5 channels 4x3 k1 p0", 2, 5, 4, 3, 3, 1, 0},
    {"3 channels 11x13 k3 p1", 4, 3, 11, 13, 8, 3, 1}, {"1 channel 28x28 k5 p2", 3, 1, 28, 28, 16, 5, 2},
    {"6 channels 9x9 k5 p0", 5, 6, 9, 9, 32, 5, 0},     {"2 channels 4x5 k1 p2", 2, 2, 4, 5, 3, 1, 2},
    {"3 channels 5x4 k3 p3", 2, 3, 5, 4, 2, 3, 3},
};

// Derives the output shape from the case. A 6 x 5 input with kernel 3 and padding 1 keeps its
// size, since 6 + 2 - 3 + 1 = 6 and 5 + 2 - 3 + 1 = 5.
nn::ConvGeometry geometryOf(const ConvCase& c) {
    nn::ConvGeometry g;
    g.in = {c.channels, c.height, c.width};
    g.out = nn::convolutionOutput(g.in, c.filters, c.kernel, c.padding);
    g.kernel = c.kernel;
    g.padding = c.padding;
    return g;
}

// Index of an element in a buffer ordered by sample, channel, row and column. In a 2 x 5 x 3
// image, channel 1 begins at (0 * 2 + 1) * 5 * 3 = 15. Each factor is widened before it is
// multiplied, so the product is not computed in int.
size_t at4(const nn::ImageShape& s, int smp, int c, int r, int col) {
    return ((static_cast<size_t>(smp) * static_cast<size_t>(s.channels) + static_cast<size_t>(c)) *
                static_cast<size_t>(s.height) +
            static_cast<size_t>(r)) *
               static_cast<size_t>(s.width) +
           static_cast<size_t>(col);
}

// The input under kernel position (kr, kc) of output (oh, ow), 0 in the padding.
template <typename T>
T inputAt(const std::vector<float>& x, const nn::ConvGeometry& g, int smp, int c, int oh, int ow, int kr, int kc) {
    // With padding 1, output row 0 and kernel row 0 give input row -1, which lies in the padding.
    // The type parameter lets the float64 model and the float loops share this rule.
    const int ih = oh + kr - g.padding, iw = ow + kc - g.padding;
    if (ih < 0 || ih >= g.in.height || iw < 0 || iw >= g.in.width) return T(0);
    return static_cast<T>(x[at4(g.in, smp, c, ih, iw)]);
}

// A filter's weights are one row, ordered by input channel, kernel row and kernel column. With 2
// channels and kernel 3, filter 1 starts at 2 * 9 = 18.
size_t weightAt(const nn::ConvGeometry& g, int f, int c, int kr, int kc) {
    return ((static_cast<size_t>(f) * static_cast<size_t>(g.in.channels) + static_cast<size_t>(c)) *
                static_cast<size_t>(g.kernel) +
            static_cast<size_t>(kr)) *
               static_cast<size_t>(g.kernel) +
           static_cast<size_t>(kc);
}

// ---- The models: float64 for tolerances, plain float loops in the defined order for bits.

struct Gradients64 {
    // Gradients in the layouts of what they belong to: the weights, the biases and the input
    // batch.
    std::vector<double> weights, bias, input;
};

std::vector<double> forward64(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                              int batch, const nn::ConvGeometry& g) {
    std::vector<double> out(static_cast<size_t>(batch) * g.out.size());
    for (int s = 0; s < batch; ++s)
        for (int f = 0; f < g.out.channels; ++f)
            for (int oh = 0; oh < g.out.height; ++oh)
                for (int ow = 0; ow < g.out.width; ++ow) {
                    // Starts from the bias, unlike the float loops, which add it last. The order
                    // hardly matters in double, and this result is compared within a tolerance.
                    double sum = b[static_cast<size_t>(f)];
                    for (int c = 0; c < g.in.channels; ++c)
                        for (int kr = 0; kr < g.kernel; ++kr)
                            for (int kc = 0; kc < g.kernel; ++kc)
                                sum +=
                                    double{w[weightAt(g, f, c, kr, kc)]} * inputAt<double>(x, g, s, c, oh, ow, kr, kc);
                    out[at4(g.out, s, f, oh, ow)] = sum;
                }
    return out;
}

// delta is dLoss/dInternal (batch x F*OH*OW).
Gradients64 backward64(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& delta,
                       int batch, const nn::ConvGeometry& g) {
    Gradients64 r;
    r.weights.assign(w.size(), 0.0);
    r.bias.assign(static_cast<size_t>(g.out.channels), 0.0);
    r.input.assign(x.size(), 0.0);
    for (int s = 0; s < batch; ++s)
        for (int f = 0; f < g.out.channels; ++f)
            for (int oh = 0; oh < g.out.height; ++oh)
                for (int ow = 0; ow < g.out.width; ++ow) {
                    // Works from each output outwards: its delta is added to the bias and spread
                    // over the weights and the inputs under the kernel. Sums run over the batch
                    // without averaging, so any such scale must already be in delta.
                    const double d = delta[at4(g.out, s, f, oh, ow)];
                    r.bias[static_cast<size_t>(f)] += d;
                    for (int c = 0; c < g.in.channels; ++c)
                        for (int kr = 0; kr < g.kernel; ++kr)
                            for (int kc = 0; kc < g.kernel; ++kc) {
                                r.weights[weightAt(g, f, c, kr, kc)] += d * inputAt<double>(x, g, s, c, oh, ow, kr, kc);
                                const int ih = oh + kr - g.padding, iw = ow + kc - g.padding;
                                // A position in the padding has no input element to receive a
                                // gradient. Its share of the weight gradient, added above, is a
                                // product with 0.
                                if (ih >= 0 && ih < g.in.height && iw >= 0 && iw < g.in.width)
                                    r.input[at4(g.in, s, c, ih, iw)] += d * double{w[weightAt(g, f, c, kr, kc)]};
                            }
                }
    return r;
}

}  // namespace

// The loops from here to NNCORE_EXACT_END define the bits that the library must reproduce. The
// float64 models stay outside, since they are compared within a tolerance.
NNCORE_EXACT_BEGIN

namespace {

// Each output: from +0 over (c, kr, kc) ascending, every product rounded (a padded input is 0), then the bias.
std::vector<float> forwardBits(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                               int batch, const nn::ConvGeometry& g) {
    std::vector<float> out(static_cast<size_t>(batch) * g.out.size());
    for (int s = 0; s < batch; ++s)
        for (int f = 0; f < g.out.channels; ++f)
            for (int oh = 0; oh < g.out.height; ++oh)
                for (int ow = 0; ow < g.out.width; ++ow) {
                    float sum = 0.0f;
                    for (int c = 0; c < g.in.channels; ++c)
                        for (int kr = 0; kr < g.kernel; ++kr)
                            for (int kc = 0; kc < g.kernel; ++kc) {
                                // Padding positions are multiplied like all others and not
                                // skipped. Skipping them would hide the NaN that an infinite
                                // weight makes with a zero.
                                const float product = CPU::exact::mul(w[weightAt(g, f, c, kr, kc)],
                                                                      inputAt<float>(x, g, s, c, oh, ow, kr, kc));
                                sum = sum + product;
                            }
                    // Adding the bias after the full sum is part of the defined result; beginning
                    // with it would give other rounding.
                    out[at4(g.out, s, f, oh, ow)] = sum + b[static_cast<size_t>(f)];
                }
    return out;
}

struct GradientBits {
    std::vector<float> weights, bias, input;
};

// dW and dB: from +0 over (s, oh, ow) ascending; dX: each element from +0 over the filters ascending,
// then the kernel's rows and columns descending, a position outside the output counting as 0.
GradientBits backwardBits(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& delta,
                          int batch, const nn::ConvGeometry& g) {
    GradientBits r;
    r.weights.assign(w.size(), 0.0f);
    r.bias.assign(static_cast<size_t>(g.out.channels), 0.0f);
    r.input.assign(x.size(), 0.0f);
    for (int f = 0; f < g.out.channels; ++f) {
        for (int c = 0; c < g.in.channels; ++c)
            for (int kr = 0; kr < g.kernel; ++kr)
                for (int kc = 0; kc < g.kernel; ++kc) {
                    // Collects one weight's terms at a time, where backward64 spreads each
                    // output's delta. The terms are the same, but here their order is fixed, and
                    // with it the rounding of the sum.
                    float sum = 0.0f;
                    for (int s = 0; s < batch; ++s)
                        for (int oh = 0; oh < g.out.height; ++oh)
                            for (int ow = 0; ow < g.out.width; ++ow) {
                                const float product = CPU::exact::mul(delta[at4(g.out, s, f, oh, ow)],
                                                                      inputAt<float>(x, g, s, c, oh, ow, kr, kc));
                                sum = sum + product;
                            }
                    r.weights[weightAt(g, f, c, kr, kc)] = sum;
                }
        float sum = 0.0f;
        for (int s = 0; s < batch; ++s)
            for (int oh = 0; oh < g.out.height; ++oh)
                for (int ow = 0; ow < g.out.width; ++ow) sum = sum + delta[at4(g.out, s, f, oh, ow)];
        r.bias[static_cast<size_t>(f)] = sum;
    }
    for (int s = 0; s < batch; ++s)
        for (int c = 0; c < g.in.channels; ++c)
            for (int ih = 0; ih < g.in.height; ++ih)
                for (int iw = 0; iw < g.in.width; ++iw) {
                    float sum = 0.0f;
                    for (int f = 0; f < g.out.channels; ++f)
                        for (int kr = g.kernel - 1; kr >= 0; --kr)
                            for (int kc = g.kernel - 1; kc >= 0; --kc) {
                                // Solves ih = oh + kr - padding for the output row. With padding 1
                                // and ih = 0, kernel row 1 gives oh = 0 and kernel row 2 gives oh
                                // = -1, outside the output. Running kr and kc downwards therefore
                                // visits the outputs in ascending order.
                                const int oh = ih + g.padding - kr, ow = iw + g.padding - kc;
                                const bool inside = oh >= 0 && oh < g.out.height && ow >= 0 && ow < g.out.width;
                                // A position outside the output still contributes a product with
                                // 0, just as padding does in the forward pass, so infinite weights
                                // give NaN here too.
                                const float product = CPU::exact::mul(
                                    w[weightAt(g, f, c, kr, kc)], inside ? delta[at4(g.out, s, f, oh, ow)] : 0.0f);
                                sum = sum + product;
                            }
                    r.input[at4(g.in, s, c, ih, iw)] = sum;
                }
    return r;
}

}  // namespace

NNCORE_EXACT_END

namespace {

// Within a fraction of each element's sum of absolute terms (the model on absolute values): a
// misplaced term moves a value by about that much, float rounding by far less.
void expectNear(const std::vector<double>& expected, const std::vector<double>& magnitude,
                const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    // The bound scales with how much was added up, not with the result, because terms that cancel
    // leave a small value with a comparatively large rounding error. The tiny constant keeps the
    // bound above zero where all terms are 0.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(expected[i], actual[i], 1e-5 * magnitude[i] + 1e-30) << "element " << i;
}

std::vector<float> absolute(std::vector<float> v) {
    for (float& f : v) f = std::fabs(f);
    return v;
}

// What one forward and one backward call produce, copied out so that a later run cannot change it.
struct ConvRun {
    std::vector<float> internal, weightGradient, biasGradient, inputGradient;
};

ConvRun runConvolution(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                       const std::vector<float>& b, const std::vector<float>& delta, int threads = 1) {
    const nn::ConvGeometry g = geometryOf(c);
    ConvRun r;
    r.internal.resize(static_cast<size_t>(c.batch) * g.out.size());
    r.inputGradient.resize(x.size());
    // The thread count is global. It is put back to 1 after the two calls so that the next run
    // starts from a known setting.
    CPU::setThreads(threads);
    nn::ConvScratch& s = nn::convScratch();
    nn::convolutionForward(x.data(), w.data(), b.data(), r.internal.data(), c.batch, g);
    // Takes delta as the gradient with respect to the values before the activation, so no
    // activation function plays a part here.
    nn::convolutionBackward(x.data(), w.data(), delta.data(), r.inputGradient.data(), c.batch, g, s);
    CPU::setThreads(1);
    // The weight and bias gradients come back in the scratch object, not through arguments. Only
    // the leading values are copied, one for each weight, so a scratch buffer longer than this
    // case needs does no harm.
    r.weightGradient.assign(s.weightGradient.begin(), s.weightGradient.begin() + static_cast<std::ptrdiff_t>(w.size()));
    r.biasGradient.assign(s.biasGradient.begin(), s.biasGradient.begin() + c.filters);
    return r;
}

TEST(Convolution, ForwardAndGradientsMatchTheFloat64ModelAndThePlainLoopsBitForBit) {
    SeededRandom random(41);
    for (const ConvCase& c : convCases) {
        SCOPED_TRACE(c.name);
        const nn::ConvGeometry g = geometryOf(c);
        const std::vector<float> x = random.values(static_cast<size_t>(c.batch) * g.in.size());
        const std::vector<float> w = random.values(static_cast<size_t>(c.filters) * g.patch());
        const std::vector<float> b = random.values(static_cast<size_t>(c.filters));
        const std::vector<float> delta = random.values(static_cast<size_t>(c.batch) * g.out.size());
        const ConvRun r = runConvolution(c, x, w, b, delta);
        // Running the models on absolute values sums the sizes of the terms, which expectNear
        // takes as the scale of its tolerance.
        const std::vector<float> ax = absolute(x), aw = absolute(w), ad = absolute(delta);
        expectNear(forward64(x, w, b, c.batch, g), forward64(ax, aw, absolute(b), c.batch, g), r.internal);
        const Gradients64 d = backward64(x, w, delta, c.batch, g), m = backward64(ax, aw, ad, c.batch, g);
        expectNear(d.weights, m.weights, r.weightGradient);
        expectNear(d.bias, m.bias, r.biasGradient);
        expectNear(d.input, m.input, r.inputGradient);
        // Stricter than the comparisons above: there small rounding differences pass, here a
        // single differing bit fails.
        EXPECT_TRUE(sameBits(forwardBits(x, w, b, c.batch, g), r.internal));
        const GradientBits bits = backwardBits(x, w, delta, c.batch, g);
        EXPECT_TRUE(sameBits(bits.weights, r.weightGradient));
        EXPECT_TRUE(sameBits(bits.bias, r.biasGradient));
        EXPECT_TRUE(sameBits(bits.input, r.inputGradient));
    }
}

// The forward pass builds the columns of a few samples at a time, the weight gradient those of a
// range of columns for one sample after another, and the input gradient on threads goes by groups of
// input channels: groups that do not divide the batch or the channels, ranges that do not divide the
// patch, on threads that take them in any order, give the plain loops' bits.
TEST(Convolution, GroupsOfSamplesAndRangesOfColumnsOnThreadsKeepTheBits) {
    SeededRandom random(42);
    const ConvCase cases[] = {{"28x28 k5 p2, groups of 3", 14, 1, 28, 28, 3, 5, 2},
                              {"7 channels 16x16 k3 p1", 21, 7, 16, 16, 5, 3, 1},
                              {"10 channels 9x9 k5 p2, groups of 4 channels", 17, 10, 9, 9, 4, 5, 2}};
    for (const ConvCase& c : cases) {
        const nn::ConvGeometry g = geometryOf(c);
        const std::vector<float> x = random.values(static_cast<size_t>(c.batch) * g.in.size());
        const std::vector<float> w = random.values(static_cast<size_t>(c.filters) * g.patch());
        const std::vector<float> b = random.values(static_cast<size_t>(c.filters));
        const std::vector<float> delta = random.values(static_cast<size_t>(c.batch) * g.out.size());
        // The reference is computed once for each case and compared with all thread counts, so the
        // counts also agree with one another.
        const std::vector<float> forward = forwardBits(x, w, b, c.batch, g);
        const GradientBits bits = backwardBits(x, w, delta, c.batch, g);
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const ConvRun r = runConvolution(c, x, w, b, delta, threads);
            EXPECT_TRUE(sameBits(forward, r.internal));
            EXPECT_TRUE(sameBits(bits.weights, r.weightGradient));
            EXPECT_TRUE(sameBits(bits.bias, r.biasGradient));
            EXPECT_TRUE(sameBits(bits.input, r.inputGradient));
        }
    }
}

// A NaN or an infinity in a weight meets the padding's zeros as the plain loop says: inf * 0 is NaN.
TEST(Convolution, PaddingCountsAsZeroInputsEvenForInfiniteWeights) {
    const ConvCase c{"1 channel 3x3 k3 p1", 1, 1, 3, 3, 1, 3, 1};
    const nn::ConvGeometry g = geometryOf(c);
    const std::vector<float> x(9, 1.0f), b{0.0f};
    std::vector<float> w(9, 0.0f);
    // Output 0 multiplies this weight by padding, and inf * 0 is NaN. Output 8, the bottom right
    // one, has it over the centre pixel, whose value is 1, so that sum is infinite.
    w[0] = std::numeric_limits<float>::infinity();  // the top left tap: padding for the first output row
    const ConvRun r = runConvolution(c, x, w, b, std::vector<float>(9, 0.0f));
    EXPECT_TRUE(sameBits(forwardBits(x, w, b, 1, g), r.internal));
    EXPECT_TRUE(std::isnan(r.internal[0]));
    EXPECT_TRUE(std::isinf(r.internal[8]));
}

// Deltas as a RELU and a max pooling leave them: most +0 or -0, a few values, a NaN and an infinity
// among them. The gradients may skip the zero deltas' products; on every shape, padding and thread
// count they give the plain loops' bits, and on AVX-512 the skipping path is the one that ran.
std::vector<float> poolLikeDeltas(SeededRandom& random, size_t n) {
    std::vector<float> delta = random.values(n);
    std::uniform_int_distribution<int> pick(0, 7);
    for (float& d : delta) {
        const int k = pick(random.engine);
        if (k >= 2) d = k % 2 == 0 ? 0.0f : -0.0f;
    }
    delta[n / 3] = std::numeric_limits<float>::quiet_NaN();
    delta[n / 2] = std::numeric_limits<float>::infinity();
    return delta;
}

#if defined(__x86_64__)
// The vector widths whose sparse kernels this CPU runs: true for AVX-512, false for AVX2.
std::vector<bool> sparseWidths() {
    std::vector<bool> widths;
    if (CPU::gemm::hasKernel(CPU::gemm::Kernel::AVX512)) widths.push_back(true);
    if (CPU::gemm::hasKernel(CPU::gemm::Kernel::AVX2)) widths.push_back(false);
    return widths;
}

// The gradients through the sparse kernels of one width, as convolutionBackward runs them; fails
// the test if they would not take that way.
GradientBits sparseGradients(const nn::ConvGeometry& g, int batch, const std::vector<float>& x,
                             const std::vector<float>& w, const std::vector<float>& delta, bool wide, int threads) {
    nn::ConvScratch& s = nn::convScratch();
    CPU::setThreads(threads);
    const nn::sparse::Plan plan = nn::sparse::plan(x.data(), w.data(), delta.data(), true, batch, g, s, wide);
    EXPECT_TRUE(plan.weights && plan.input);
    GradientBits r;
    r.input.assign(x.size(), 0.0f);
    nn::sparse::weightGradient(x.data(), batch, g, s, wide);
    nn::sparse::inputGradient(w.data(), r.input.data(), batch, g, s, wide);
    CPU::setThreads(1);
    r.weights.assign(s.weightGradient.begin(), s.weightGradient.begin() + static_cast<std::ptrdiff_t>(w.size()));
    r.bias.assign(s.biasGradient.begin(), s.biasGradient.begin() + g.out.channels);
    return r;
}
#endif

TEST(Convolution, SparseDeltasGiveThePlainLoopsBits) {
    SeededRandom random(43);
    const ConvCase cases[] = {{"16 channels 14x14 k5 p2", 5, 16, 14, 14, 32, 5, 2},
                              {"12 channels 9x7 k5 p0", 3, 12, 9, 7, 4, 5, 0},
                              {"13 channels 17x5 k5 p1", 2, 13, 17, 5, 3, 5, 1},
                              {"20 channels 7x9 k3 p1", 3, 20, 7, 9, 6, 3, 1},
                              {"32 channels 6x6 k3 p2", 2, 32, 6, 6, 2, 3, 2},
                              {"16 channels 5x5 k3 p0", 4, 16, 5, 5, 17, 3, 0},
                              {"24 channels 7x7 k5 p2", 2, 24, 7, 7, 5, 5, 2},
                              {"40 channels 6x5 k5 p1", 2, 40, 6, 5, 3, 5, 1},
                              {"64 channels 4x4 k3 p1", 2, 64, 4, 4, 4, 3, 1}};
    for (const ConvCase& c : cases) {
        const nn::ConvGeometry g = geometryOf(c);
        const std::vector<float> x = random.values(static_cast<size_t>(c.batch) * g.in.size());
        const std::vector<float> w = random.values(static_cast<size_t>(c.filters) * g.patch());
        const std::vector<float> b = random.values(static_cast<size_t>(c.filters));
        const std::vector<float> delta = poolLikeDeltas(random, static_cast<size_t>(c.batch) * g.out.size());
        const GradientBits bits = backwardBits(x, w, delta, c.batch, g);
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const ConvRun r = runConvolution(c, x, w, b, delta, threads);
            EXPECT_TRUE(sameBits(bits.weights, r.weightGradient));
            EXPECT_TRUE(sameBits(bits.bias, r.biasGradient));
            EXPECT_TRUE(sameBits(bits.input, r.inputGradient));
#if defined(__x86_64__)
            for (const bool wide : sparseWidths()) {
                SCOPED_TRACE(wide ? "AVX-512" : "AVX2");
                const GradientBits sparse = sparseGradients(g, c.batch, x, w, delta, wide, threads);
                EXPECT_TRUE(sameBits(bits.weights, sparse.weights));
                EXPECT_TRUE(sameBits(bits.bias, sparse.bias));
                EXPECT_TRUE(sameBits(bits.input, sparse.input));
            }
#endif
        }
    }
}

// A zero delta's product is not zero when the other factor is infinite or NaN: an infinite input, or
// an infinite weight, makes the products it meets NaN as in the plain loops, zero deltas included.
TEST(Convolution, SparseDeltasMeetInfiniteInputsAndWeightsAsThePlainLoopsDo) {
    SeededRandom random(44);
    const ConvCase c{"16 channels 8x8 k5 p2", 3, 16, 8, 8, 4, 5, 2};
    const nn::ConvGeometry g = geometryOf(c);
    const std::vector<float> b = random.values(static_cast<size_t>(c.filters));
    const std::vector<float> delta = poolLikeDeltas(random, static_cast<size_t>(c.batch) * g.out.size());
    for (const bool infiniteInput : {true, false}) {
        SCOPED_TRACE(infiniteInput ? "infinite input" : "infinite weight");
        std::vector<float> x = random.values(static_cast<size_t>(c.batch) * g.in.size());
        std::vector<float> w = random.values(static_cast<size_t>(c.filters) * g.patch());
        (infiniteInput ? x[x.size() / 2 + 3] : w[w.size() / 2 + 1]) = -std::numeric_limits<float>::infinity();
        const GradientBits bits = backwardBits(x, w, delta, c.batch, g);
        const ConvRun r = runConvolution(c, x, w, b, delta);
        EXPECT_TRUE(sameBits(bits.weights, r.weightGradient));
        EXPECT_TRUE(sameBits(bits.bias, r.biasGradient));
        EXPECT_TRUE(sameBits(bits.input, r.inputGradient));
        const auto nans = [](const std::vector<float>& v) {
            return std::count_if(v.begin(), v.end(), [](float f) { return std::isnan(f); });
        };
        EXPECT_GT(nans(infiniteInput ? r.weightGradient : r.inputGradient), 1);
#if defined(__x86_64__)
        // Each width's check turns the skipping off for the gradient whose other factor is infinite.
        for (const bool wide : sparseWidths()) {
            const nn::sparse::Plan plan =
                nn::sparse::plan(x.data(), w.data(), delta.data(), true, c.batch, g, nn::convScratch(), wide);
            EXPECT_EQ(!infiniteInput, plan.weights) << (wide ? "AVX-512" : "AVX2");
            EXPECT_EQ(infiniteInput, plan.input) << (wide ? "AVX-512" : "AVX2");
        }
#endif
    }
}

// ---- Through the network: hand-set values, pooling, gradients against the network's loss.

TEST(ImageNetwork, HandSetConvolutionAndPoolingGiveTheseValues) {
    // 1 x 3 x 3 input 1..9, one 2 x 2 filter 1 2 / 3 4, bias 0.5; padding 0 and 1.
    const Matrix x(1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Without padding the first output is 1*1 + 2*2 + 3*4 + 4*5 + 0.5 = 37.5. With padding 1 only
    // the last tap lands on the image, giving 4*1 + 0.5 = 4.5.
    for (const int padding : {0, 1}) {
        SCOPED_TRACE(padding);
        LearnNerualNetrowk net(
            {1, 3, 3},
            {ImageStage::convolution(Vector(std::vector<float>{0.5f}), 2, padding, Activation::LINEAR, 0.0f),
             ImageStage::maxPool()},
            {Layer(Vector(std::vector<float>{0.0f}), Activation::LINEAR, 0.0f)});
        net.getStage(0).setWeights(Matrix(1, 4, {1, 2, 3, 4}));
        // The output side is 3 + 2 * padding - 2 + 1, so 2 or 4, and pooling halves it.
        const int side = padding == 0 ? 2 : 4;
        EXPECT_EQ(side, net.getStage(0).getOutputShape().height);
        EXPECT_EQ(side / 2, net.getStage(1).getOutputShape().width);
        // Weights of 1 and a bias of 0 make the layer add up the pooled values: 37.5 + 47.5 + 67.5
        // + 77.5 = 230.
        net.getLayer(0).setWeights(Matrix(1, side * side / 4, 1.0f));
        net.forward(x);
        // Read before the activation and before pooling, so a wrong filter value shows up here on
        // its own.
        const std::vector<float> conv = net.getStage(0).getInternal().toVector();
        if (padding == 0) {
            EXPECT_EQ((std::vector<float>{37.5f, 47.5f, 67.5f, 77.5f}), conv);
            EXPECT_EQ((std::vector<float>{77.5f}), net.getStage(1).getOutputs().toVector());
        } else {
            // Row by row: each output sums the taps that land inside the image.
            EXPECT_EQ((std::vector<float>{4.5f, 11.5f, 18.5f, 9.5f, 18.5f, 37.5f, 47.5f, 21.5f, 36.5f, 67.5f, 77.5f,
                                          33.5f, 14.5f, 23.5f, 26.5f, 9.5f}),
                      conv);
            EXPECT_EQ((std::vector<float>{37.5f, 47.5f, 67.5f, 77.5f}), net.getStage(1).getOutputs().toVector());
            EXPECT_EQ((std::vector<float>{230.0f}), net.getLayer(0).getOutputs().toVector());
        }
    }
}

// Pooling alone: in x out sizes, the first largest of each window, the gradient to it alone.
TEST(ImageNetwork, PoolingTakesTheFirstLargestAndSendsTheGradientThereOnly) {
    const nn::ImageShape in{2, 5, 3};  // odd: the last row and column are dropped
    const nn::ImageShape out = nn::poolOutput(in);
    ASSERT_EQ((nn::ImageShape{2, 2, 1}), out);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Channel 0: windows (rows 0-1) a tie of 3s, (rows 2-3) ascending; row 4 and column 2 hold larger
    // values that must be ignored. Channel 1: all equal, then a NaN in the second place.
    const std::vector<float> x = {1, 3, 99, 3, 2, 99, 0, 1,   99, 2, 5, 99, 99, 99, 99,
                                  7, 7, 0,  7, 7, 0,  1, nan, 0,  9, 2, 0,  0,  0,  0};
    std::vector<float> y(out.size());
    std::vector<int> arg(out.size());
    nn::poolForward(x.data(), y.data(), arg.data(), 1, in);
    // The indices count from the start of the sample, not of the channel, so channel 1 starts at
    // 15. The tie of 3s at 1 and 3 goes to 1, and the NaN at 22 beats the 2 that sits after it in
    // the lower row.
    EXPECT_EQ((std::vector<int>{1, 10, 15, 22}), arg);
    EXPECT_EQ(3.0f, y[0]);
    EXPECT_EQ(5.0f, y[1]);
    EXPECT_EQ(7.0f, y[2]);
    // A NaN equals nothing, itself included, so it needs isnan in place of an equality check.
    EXPECT_TRUE(std::isnan(y[3]));

    // The negative zero shows whether the gradient is copied into place: adding it to a cleared +0
    // would lose its sign.
    const std::vector<float> dOut = {-0.0f, 0.25f, -2.0f, 4.0f};
    // Filled with 1 so that an element the call fails to clear stands out.
    std::vector<float> dX(x.size(), 1.0f);
    nn::poolBackward(dOut.data(), arg.data(), dX.data(), 1, in);
    std::vector<float> expected(x.size(), 0.0f);
    expected[1] = -0.0f;
    expected[10] = 0.25f;
    expected[15] = -2.0f;
    expected[22] = 4.0f;
    EXPECT_TRUE(sameBits(expected, dX));
}

TEST(ImageNetwork, PoolingMatchesAPlainModelOnEveryShape) {
    SeededRandom random(43);
    // Widths of one output to seventeen: vectors of eight windows (AVX2) or four (SSE2), the last ones
    // overlapping, or one by one.
    for (const nn::ImageShape in :
         {nn::ImageShape{1, 2, 2}, nn::ImageShape{3, 7, 5}, nn::ImageShape{4, 6, 9}, nn::ImageShape{2, 5, 20},
          nn::ImageShape{1, 4, 17}, nn::ImageShape{2, 6, 28}, nn::ImageShape{1, 2, 32}, nn::ImageShape{2, 5, 35}}) {
        const int batch = 3;
        const nn::ImageShape out = nn::poolOutput(in);
        std::vector<float> x = random.values(static_cast<size_t>(batch) * in.size());
        // Some ties, from values repeated within rows.
        for (size_t i = 1; i < x.size(); i += 5) x[i] = x[i - 1];
        // And NaNs, which count as the largest: the first of them wins.
        for (size_t i = 3; i < x.size(); i += 11) x[i] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> y(static_cast<size_t>(batch) * out.size());
        std::vector<int> arg(y.size());
        nn::poolForward(x.data(), y.data(), arg.data(), batch, in);
        for (int s = 0; s < batch; ++s)
            for (int c = 0; c < in.channels; ++c)
                for (int oh = 0; oh < out.height; ++oh)
                    for (int ow = 0; ow < out.width; ++ow) {
                        const float* image = x.data() + static_cast<size_t>(s) * in.size();
                        size_t best = at4(in, 0, c, 2 * oh, 2 * ow);
                        for (int dr = 0; dr < 2; ++dr)
                            for (int dc = 0; dc < 2; ++dc) {
                                const size_t i = at4(in, 0, c, 2 * oh + dr, 2 * ow + dc);
                                const bool nanBefore = std::isnan(image[best]);
                                if (!nanBefore && (std::isnan(image[i]) || image[i] > image[best])) best = i;
                            }
                        const size_t o = at4(out, s, c, oh, ow);
                        EXPECT_EQ(static_cast<int>(best), arg[o]);
                        EXPECT_TRUE(sameBits(&image[best], &y[o], 1));
                    }
        // The gradient: each output's at its element, +0 elsewhere; then, over a convolution, times
        // the slope of that convolution's outputs (here x stands for them), as hiddenDelta gives it.
        const std::vector<float> dOut = random.values(y.size());
        std::vector<float> expected(x.size(), 0.0f);
        for (size_t o = 0; o < y.size(); ++o)
            expected[o / out.size() * in.size() + static_cast<size_t>(arg[o])] = dOut[o];
        std::vector<float> dX(x.size(), 1.0f);
        nn::poolBackward(dOut.data(), arg.data(), dX.data(), batch, in);
        EXPECT_TRUE(sameBits(expected, dX));
        for (const Activation activation : {Activation::RELU, Activation::LEAKY_RELU, Activation::SIGMOID}) {
            std::vector<float> sloped(x.size());
            nn::hiddenDelta(expected.data(), x.data(), sloped.data(), x.size(), activation, 0.25f);
            std::fill(dX.begin(), dX.end(), 1.0f);
            nn::poolBackward(dOut.data(), arg.data(), dX.data(), batch, in, x.data(), activation, 0.25f);
            EXPECT_TRUE(sameBits(sloped, dX));
        }
    }
}

// Two convolutions with pooling, two layers, the cross-entropy of the softmax, in float64 from the outputs.
LearnNerualNetrowk smallImageNetwork() {
    // The shapes run 2 x 7 x 6, 3 x 7 x 6, 3 x 3 x 3, 4 x 3 x 3 and 4 x 1 x 1, so the first layer
    // has 4 inputs.
    gen.seed(7);
    LearnNerualNetrowk net({2, 7, 6},
                           {ImageStage::convolution(3, 3, 1, Activation::TANH, 0.0f), ImageStage::maxPool(),
                            ImageStage::convolution(4, 3, 1, Activation::ELU, 1.0f), ImageStage::maxPool()},
                           {Layer(5, Activation::SIGMOID, 0.0f), Layer(3, Activation::LINEAR, 0.0f)});
    net.initialize(Init::GLOROT_UNIFORM);
    // Biases away from 0, so that their gradients are not all alike.
    for (int k : {0, 2}) {
        // Edits a copy and hands it back through setBias. The values start at -0.15 and rise by
        // 0.1 for each filter.
        Vector b = net.getStage(k).getBias();
        for (int i = 0; i < b.getSize(); ++i) b(i) = 0.1f * static_cast<float>(i) - 0.15f;
        net.getStage(k).setBias(b);
    }
    return net;
}

double crossEntropy(LearnNerualNetrowk& net, const Matrix& x, const std::vector<int>& labels) {
    const Matrix out = net.forward(x);
    double total = 0.0;
    for (int r = 0; r < out.getRows(); ++r) {
        double mx = out(r, 0);
        // Subtracting the largest output makes every exponent at most 0, so exp cannot overflow.
        // The shift cancels out of the softmax.
        for (int c = 1; c < out.getCols(); ++c) mx = std::max(mx, double{out(r, c)});
        double sum = 0.0;
        for (int c = 0; c < out.getCols(); ++c) sum += std::exp(double{out(r, c)} - mx);
        // cppcheck-suppress invalidFunctionArg ; the maximum's own term is exp(0) = 1, so sum >= 1
        total += -(double{out(r, labels[static_cast<size_t>(r)])} - mx - std::log(sum));
    }
    // The mean over the rows, the scale that the gradient of the training step must share for the
    // two to agree.
    return total / out.getRows();
}

TEST(ImageNetwork, GradientsAgreeWithCentralDifferencesOfTheLoss) {
    SeededRandom random(44);
    LearnNerualNetrowk net = smallImageNetwork();
    const int batch = 3;
    // Inputs of order 1, so that a small step moves no pooling's maximum to another element.
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Matrix x(batch, 2 * 7 * 6, 0.0f);
    for (size_t i = 0; i < x.getSize(); ++i) x[i] = unit(random.engine);
    const std::vector<int> labels = {2, 0, 1};
    Matrix t(batch, 3, 0.0f);
    for (int r = 0; r < batch; ++r) t(r, labels[static_cast<size_t>(r)]) = 1.0f;

    // One SGD step of rate 1 moves each parameter by minus its gradient.
    LearnNerualNetrowk stepped = net;
    // With rate 1 the gradient can be read off as the parameter before the step minus the
    // parameter after it, without access to the gradient buffers.
    nn::Optimizer sgd = nn::Optimizer::sgd(1.0f);
    stepped.train(x, t, Loss::CROSS_ENTROPY, sgd);

    // Moves one parameter at a time by a small step either way and compares the slope of the loss
    // with the gradient taken from the training step.
    const auto check = [&](const char* what, int stage, bool bias) {
        SCOPED_TRACE(std::string(what) + " of stage " + std::to_string(stage));
        const size_t n = bias ? net.getStage(stage).getBias().getSize() : net.getStage(stage).getWeights().getSize();
        for (size_t i = 0; i < n; ++i) {
            const float before = bias ? net.getStage(stage).getBias()[i] : net.getStage(stage).getWeights()[i];
            const float after = bias ? stepped.getStage(stage).getBias()[i] : stepped.getStage(stage).getWeights()[i];
            const double analytic = double{before} - double{after};
            const float h = 1e-3f;
            double losses[2];
            for (int side = 0; side < 2; ++side) {
                // A fresh copy for each probe keeps all other parameters at their original values.
                LearnNerualNetrowk probe = net;
                if (bias) {
                    Vector b = probe.getStage(stage).getBias();
                    b[i] = before + (side == 0 ? h : -h);
                    probe.getStage(stage).setBias(b);
                } else {
                    Matrix w = probe.getStage(stage).getWeights();
                    w[i] = before + (side == 0 ? h : -h);
                    probe.getStage(stage).setWeights(w);
                }
                losses[side] = crossEntropy(probe, x, labels);
            }
            // Divides by the distance between the two float values really used, since before + h
            // and before - h are rounded and need not lie exactly 2h apart.
            const double numeric = (losses[0] - losses[1]) / (double{before + h} - double{before - h});
            // The absolute part covers rounding in the float forward passes, which division by a
            // small step magnifies. The relative part allows one percent: a slope of 0.5 may be
            // off by 0.0052.
            EXPECT_NEAR(numeric, analytic, 2e-4 + 1e-2 * std::fabs(numeric)) << "parameter " << i;
        }
    };
    // Stages 1 and 3 are poolings and have no parameters to check.
    for (int stage : {0, 2}) {
        check("weights", stage, false);
        check("bias", stage, true);
    }
}

TEST(ImageNetwork, ConvolutionsTakeTheOptimizerSlotsAfterTheLayers) {
    SeededRandom random(45);
    LearnNerualNetrowk net = smallImageNetwork();
    const Matrix x(2, 84, random.values(168));
    const Matrix t(2, 3, {1, 0, 0, 0, 0, 1});
    // Adam keeps two moments for each parameter, so both lists can be checked for the size of each
    // slot.
    nn::Optimizer adam = nn::Optimizer::adam(0.01f);
    net.train(x, t, Loss::CROSS_ENTROPY, adam);
    // Weights and bias alternate, first for the two layers and then for the two convolutions. The
    // order is part of what a checkpoint stores, so changing it would put saved moments on the
    // wrong parameters.
    const std::vector<size_t> sizes = {20, 5, 15, 3, 54, 3, 108, 4};  // 5 x 4, 3 x 5, 3 x (2 x 9), 4 x (3 x 9)
    ASSERT_EQ(sizes.size(), adam.getState().first.size());
    for (size_t slot = 0; slot < sizes.size(); ++slot) {
        EXPECT_EQ(sizes[slot], adam.getState().first[slot].size()) << slot;
        EXPECT_EQ(sizes[slot], adam.getState().second[slot].size()) << slot;
    }
    // The size list that comes from the stored model must agree with the slots that training
    // really filled.
    EXPECT_EQ(sizes, nn::parameterSizes(net.toModel()));
}

TEST(ImageNetwork, TrainingGivesTheSameBitsOnOneTwoAndFourThreads) {
    SeededRandom random(46);
    // Products of several million multiply-adds, so that the threads take part.
    const auto build = [] {
        // Reseeded for each thread count, so that all three runs begin with the same weights.
        gen.seed(9);
        LearnNerualNetrowk net({4, 16, 16},
                               {ImageStage::convolution(16, 5, 2, Activation::RELU, 0.0f), ImageStage::maxPool(),
                                ImageStage::convolution(24, 3, 1, Activation::LEAKY_RELU, 0.1f), ImageStage::maxPool()},
                               {Layer(20, Activation::RELU, 0.0f), Layer(10, Activation::LINEAR, 0.0f)});
        net.initialize();
        return net;
    };
    // 40 samples: the per-sample loops (columns, pooling, col2im) split over the threads too.
    const int batch = 40;
    const Matrix x(batch, 4 * 16 * 16, random.values(static_cast<size_t>(batch) * 1024));
    Matrix t(batch, 10, 0.0f);
    for (int r = 0; r < batch; ++r) t(r, r % 10) = 1.0f;
    std::vector<std::vector<float>> results;
    for (const int threads : {1, 2, 4}) {
        CPU::setThreads(threads);
        LearnNerualNetrowk net = build();
        nn::Optimizer adam = nn::Optimizer::adam(0.001f);
        // Collects the loss of each step, the weights and outputs of the stages, and a last
        // forward pass into one list, so a difference in any of them fails the comparison.
        std::vector<float> all;
        for (int step = 0; step < 3; ++step) {
            const std::vector<float> loss = net.train(x, t, Loss::CROSS_ENTROPY, adam).toVector();
            all.insert(all.end(), loss.begin(), loss.end());
        }
        for (int k = 0; k < net.getStageCount(); ++k) {
            for (const Matrix* m : {&net.getStage(k).getWeights(), &net.getStage(k).getOutputs()}) {
                const std::vector<float> v = m->toVector();
                all.insert(all.end(), v.begin(), v.end());
            }
        }
        const std::vector<float> out = net.forward(x).toVector();
        all.insert(all.end(), out.begin(), out.end());
        results.push_back(all);
    }
    CPU::setThreads(1);
    EXPECT_TRUE(sameBits(results[0], results[1]));
    EXPECT_TRUE(sameBits(results[0], results[2]));
}

TEST(ImageNetwork, LearnTracesTheSameForwardPass) {
    LearnNerualNetrowk net = smallImageNetwork();
    SeededRandom random(47);
    const Matrix x(1, 84, random.values(84));
    // Taken before learn() runs, because learning changes the weights and a later forward pass
    // would no longer match.
    const std::vector<float> forwarded = net.forward(x).toVector();
    // The trace goes to standard output and is captured both to check how it starts and to keep it
    // out of the test's own output.
    testing::internal::CaptureStdout();
    const Matrix loss = net.learn(x, Matrix(1, 3, {0, 1, 0}));
    const std::string line = testing::internal::GetCapturedStdout();
    // The outputs held by the last layer are those of the forward pass inside learn(), computed
    // with the weights from before its update.
    EXPECT_TRUE(sameBits(forwarded, net.getLayer(1).getOutputs().toVector()));
    EXPECT_EQ(0u, line.find("I: "));
    EXPECT_EQ(3u, loss.getSize());
}

TEST(ImageNetwork, RefusesStagesThatDoNotFitAndInputsOfTheWrongWidth) {
    // The layer list is valid in itself, so each refusal below comes from the shape or the stages.
    const std::vector<Layer> dense = {Layer(2, Activation::LINEAR, 0.0f)};
    // Kernel 7 does not fit into 4 + 2 * 1 = 6.
    expectInvalid(
        [&] {
            LearnNerualNetrowk({1, 4, 4}, {ImageStage::convolution(2, 7, 1, Activation::RELU, 0.0f)}, dense);
        },
        "Convolution kernel is larger than its padded input");
    // The first pooling turns 3 x 3 into 1 x 1, which leaves the second without a full window.
    expectInvalid(
        [&] {
            LearnNerualNetrowk({1, 3, 3}, {ImageStage::maxPool(), ImageStage::maxPool()}, dense);
        },
        "Pooling needs an input of at least 2 x 2");
    expectInvalid(
        [&] {
            LearnNerualNetrowk({1, 4, 4}, {ImageStage::convolution(2, 3, -1, Activation::RELU, 0.0f)}, dense);
        },
        "Convolution padding must not be negative");
    expectInvalid([] { static_cast<void>(ImageStage::convolution(0, 3, 1, Activation::RELU, 0.0f)); },
                  "Convolution needs at least one filter");
    expectInvalid(
        [&] {
            LearnNerualNetrowk({0, 4, 4}, {ImageStage::maxPool()}, dense);
        },
        "Image shape must be at least 1 x 1 x 1 and fit a row");
    // Pooling reduces 4 x 4 to 2 x 2, so the layer has 4 inputs while the network as a whole still
    // takes 16.
    LearnNerualNetrowk net({1, 4, 4}, {ImageStage::maxPool()}, dense);
    EXPECT_EQ(4, net.getLayer(0).getInputFeatures());
    EXPECT_EQ(16, net.getInputFeatures());
    expectInvalid([&] { net.forward(Matrix(1, 15, 0.0f)); }, "Invalid matrix dimensions for multiplication");
    expectInvalid([&] { net.getStage(0).setWeights(Matrix(1, 1, 0.0f)); },
                  "Weights must be filters x input channels * kernel * kernel");
}

// ---- Files.

using ImageFiles = TempDirTest;

std::vector<unsigned char> fileBytes(const std::string& path) {
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the error text, or "loaded" when the file is accepted, so a test can compare strings in
// either case. Only runtime errors are caught.
std::string loadError(const std::string& path) {
    try {
        static_cast<void>(LearnNerualNetrowk::load(path));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "loaded";
}

TEST_F(ImageFiles, ConvolutionalNetworkRoundTripsAsVersionTwo) {
    LearnNerualNetrowk net = smallImageNetwork();
    net.save(path("conv.nnc"));
    const std::vector<unsigned char> bytes = fileBytes(path("conv.nnc"));
    ASSERT_GT(bytes.size(), 12u);
    // Byte 8 carries the format version: 2 for a network with stages, 1 for the dense one at the
    // end of this test.
    EXPECT_EQ(2u, bytes[8]);
    LearnNerualNetrowk loaded = LearnNerualNetrowk::load(path("conv.nnc"));
    ASSERT_EQ(4, loaded.getStageCount());
    EXPECT_EQ((nn::ImageShape{2, 7, 6}), loaded.getInputShape());
    for (int k = 0; k < 4; ++k) {
        const ImageStage &a = net.getStage(k), &b = loaded.getStage(k);
        EXPECT_EQ(a.getKind(), b.getKind());
        EXPECT_EQ(a.getOutputShape(), b.getOutputShape());
        EXPECT_EQ(a.getActivation(), b.getActivation());
        EXPECT_EQ(a.getAlpha(), b.getAlpha());
        EXPECT_TRUE(sameBits(a.getWeights().toVector(), b.getWeights().toVector()));
        EXPECT_TRUE(sameBits(a.getBias().toVector(), b.getBias().toVector()));
    }
    SeededRandom random(48);
    const Matrix x(3, 84, random.values(252));
    EXPECT_TRUE(sameBits(net.forward(x).toVector(), loaded.forward(x).toVector()));
    // Saved again, the same bytes; a dense network stays version 1.
    loaded.save(path("again.nnc"));
    // Saving the loaded network must reproduce the file exactly, which also covers fields that the
    // comparisons above do not look at.
    EXPECT_EQ(bytes, fileBytes(path("again.nnc")));
    LearnNerualNetrowk dense(3, {Layer(2, Activation::RELU, 0.0f)});
    dense.save(path("dense.nnc"));
    EXPECT_EQ(1u, fileBytes(path("dense.nnc"))[8]);
    EXPECT_EQ(0, LearnNerualNetrowk::load(path("dense.nnc")).getStageCount());
}

TEST_F(ImageFiles, DamagedVersionTwoFilesAreRejectedNamingTheFault) {
    // 1 x 6 x 6, a convolution of 2 filters 3 x 3 (padding 1), a pooling, one layer of 3.
    LearnNerualNetrowk net({1, 6, 6}, {ImageStage::convolution(2, 3, 1, Activation::RELU, 0.0f), ImageStage::maxPool()},
                           {Layer(3, Activation::LINEAR, 0.0f)});
    net.save(path("good.nnc"));
    const std::vector<unsigned char> good = fileBytes(path("good.nnc"));
    // The sum follows the layout: 28 bytes up to the first stage, two stage records of 24, a layer
    // count of 4, one layer record of 12, then the floats and 4 closing bytes. The floats are 18
    // filter weights, 2 biases, 3 x 18 layer weights and 3 biases, 404 bytes in all. The offsets
    // in the table below depend on this.
    ASSERT_EQ(28u + 2 * 24 + 4 + 12 + 4 * (18 + 2 + 3 * 18 + 3) + 4, good.size());
    // One 32-bit field to overwrite: its byte offset, the new value, and a piece of text that the
    // error message must contain.
    struct Forgery {
        const char* name;
        size_t at;
        std::uint32_t value;
        const char* reason;
    };
    // The stage records start at 28 and 52, so 60 is the kernel field of the pooling. Height 1
    // gets past the convolution, as 1 + 2 is enough for kernel 3, and fails only at the pooling. A
    // third filter is valid too, but asks for more floats than the file holds.
    const Forgery forgeries[] = {
        {"channels 0", 12, 0, "input shape 0 x 6 x 6 is out of range"},
        {"no stages", 24, 0, "no stages"},
        {"stage kind 7", 28, 7, "unknown stage kind 7 in stage 0"},
        {"no filters", 32, 0, "stage 0: Convolution needs at least one filter"},
        {"kernel 9", 36, 9, "stage 0: Convolution kernel is larger than its padded input"},
        {"activation 6", 44, 6, "unknown activation 6 in stage 0"},
        {"pooling with a kernel", 60, 2, "stage 1 is a pooling with nonzero fields"},
        {"height 1", 16, 1, "stage 1: Pooling needs an input of at least 2 x 2"},
        {"three filters", 32, 3, "file is truncated (404 bytes, at least"},
        {"no layers", 76, 0, "no layers"},
        {"a billion stages", 24, 1000000000u, "file is truncated"},
    };
    const std::string forged = path("forged.nnc");
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        std::vector<unsigned char> b = good;
        putU32(b, f.at, f.value);
        // Brings the checksum in line with the altered bytes. Without this step each forgery would
        // be refused for its checksum, and the check of the field itself would not be reached.
        reseal(b);
        writeBytes(forged, b);
        const std::string message = loadError(forged);
        EXPECT_EQ(0u, message.find("Cannot load network from " + forged + ": ")) << message;
        EXPECT_NE(std::string::npos, message.find(f.reason)) << message;
    }
    std::vector<unsigned char> flipped = good;
    // Byte 100 lies among the floats, which start at 92, so the structure stays valid. The file is
    // not resealed, which leaves the checksum to catch it.
    flipped[100] ^= 0x10;
    writeBytes(forged, flipped);
    EXPECT_NE(std::string::npos, loadError(forged).find("checksum mismatch"));
    // Every shorter file is refused, none read past its end.
    for (size_t n = 0; n < good.size(); ++n) {
        writeBytes(forged, std::vector<unsigned char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_NE("loaded", loadError(forged)) << n;
    }
}

TEST_F(ImageFiles, CheckpointStateMustFitTheConvolutionsToo) {
    LearnNerualNetrowk net = smallImageNetwork();
    SeededRandom random(49);
    nn::Optimizer adam = nn::Optimizer::adam(0.01f);
    net.train(Matrix(2, 84, random.values(168)), Matrix(2, 3, {1, 0, 0, 0, 0, 1}), Loss::CROSS_ENTROPY, adam);
    // Epoch, settings and order keep their defaults; this test is about the optimizer's state and
    // the network.
    nn::Checkpoint c;
    c.optimizer = adam.getSettings();
    c.optimizerState = adam.getState();
    c.network = net.toModel();
    const nn::Checkpoint back = nn::decodeCheckpointOrThrow(nn::encode(c));
    EXPECT_EQ(c.optimizerState.first, back.optimizerState.first);
    EXPECT_EQ(4u, back.network.stages.size());
    // Slot 6 holds the moments of the second convolution's weights, 108 values. Both moments lose
    // one value so that they still match each other, and the mismatch with stage 2 is what gets
    // reported.
    c.optimizerState.first[6].pop_back();
    c.optimizerState.second[6].pop_back();
    try {
        static_cast<void>(nn::decodeCheckpointOrThrow(nn::encode(c)));
        ADD_FAILURE() << "accepted";
    } catch (const nn::format::Bad& bad) {
        EXPECT_EQ("the optimizer's first state does not fit stage 2", bad.what);
    }
}

// Extents that a file may claim: the patch's size is checked factor by factor, never overflowing.
TEST(ConvolutionShape, HugeExtentsAreTooLargeNotOverflowed) {
    // This is 2^30, so padding on both sides adds 2^31, which is already more than an int can
    // hold.
    const int half = INT_MAX / 2 + 1;
    const struct {
        nn::ImageShape in;
        int filters, kernel, padding;
    } cases[] = {
        {{INT_MAX, 1, 1}, 1, INT_MAX, half},
        {{1, 1, 1}, 1, 46341, 23171},
        {{INT_MAX, 1, 1}, INT_MAX, 1, 0},
    };
    // Each case passes the limit in another way. The first multiplies INT_MAX channels by a kernel
    // area of INT_MAX squared, beyond even 64 bits. The second has a kernel of 46341, whose square
    // of 2147488281 is just above INT_MAX. The third has a patch that fits, but INT_MAX filters of
    // it do not.
    for (const auto& c : cases) {
        try {
            static_cast<void>(nn::convolutionOutput(c.in, c.filters, c.kernel, c.padding));
            ADD_FAILURE() << "accepted kernel " << c.kernel;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Convolution is too large", e.what());
        }
    }
}

}  // namespace

// Optimizers and the softmax cross-entropy: bits against plain loops, values against float64 models.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"

namespace {

// One optimizer rule under test with its learning rate. The name serves only to label failures
// through SCOPED_TRACE.
struct Case {
    const char* name;
    nn::Method method;
    float rate;
};

// The worked table in TwoStepsOfOneUnitByHand picks these by index (0 SGD, 1 MOMENTUM, 2 ADAM) and
// its numbers depend on the rates, so reordering or retuning them means reworking that table.
const Case cases[] = {
    {"SGD", nn::Method::SGD, 0.1f}, {"MOMENTUM", nn::Method::MOMENTUM, 0.1f}, {"ADAM", nn::Method::ADAM, 0.01f}};

// Sets only the method and the rate; everything else keeps the defaults of OptimizerSettings. The
// worked momentum row multiplies the old velocity by 0.9, so it holds only while 0.9 is the
// default momentum.
nn::Optimizer make(const Case& c) {
    nn::OptimizerSettings s;
    s.method = c.method;
    s.rate = c.rate;
    return nn::Optimizer(s);
}

// One LINEAR unit, w = (0.5, -0.25), b = 0.1, input (1, 2), target 0, MSE over one column: the
// gradient is 2 z (1, 2, 1), with z 0.1 before the first step and the worked values below.
TEST(Optimizer, TwoStepsOfOneUnitByHand) {
    struct Expected {
        Case c;
        double w0, w1, b;
    };
    // For SGD, w0 goes 0.5 - 0.1 * 0.2 = 0.48, then 0.48 + 0.1 * 0.04 = 0.484. For momentum the
    // second step is 0.1 * 0.14, which gives 0.466.
    const Expected table[] = {
        // g = (0.2, 0.4, 0.2), then (-0.04, -0.08, -0.04).
        {cases[0], 0.484, -0.282, 0.084},
        // v = g1, then 0.9 g1 + g2 = (0.14, 0.28, 0.14).
        {cases[1], 0.466, -0.318, 0.066},
        // The first step moves every parameter by about the rate, to (0.49, -0.26, 0.09): g = (0.12, 0.24,
        // 0.12), m = (0.03, 0.06, 0.03), v = 0.000999 g1 g1 + 0.001 g g; s = 0.01 / 0.19, c = 1 / sqrt(0.001999),
        // and the second step is s m / (sqrt(v) c + 1e-8), 0.0095749007... for w0.
        {cases[2], 0.4804250992869277, -0.26957490125338823, 0.08042509928692772},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.c.name);
        LearnNerualNetrowk net(2, {Layer(Vector(1, 0.1f), Activation::LINEAR, 0.0f)});
        // Fixed weights make the first output 0.5 * 1 - 0.25 * 2 + 0.1 = 0.1, the value that the
        // worked gradients start from.
        net.getLayer(0).setWeights(Matrix(1, 2, {0.5f, -0.25f}));
        nn::Optimizer optimizer = make(e.c);
        const Matrix x(1, 2, {1.0f, 2.0f}), t(1, 1, 0.0f);
        net.train(x, t, Loss::MSE, optimizer);
        net.train(x, t, Loss::MSE, optimizer);
        EXPECT_NEAR(e.w0, net.getLayer(0).getWeights()(0, 0), 1e-6);
        EXPECT_NEAR(e.w1, net.getLayer(0).getWeights()(0, 1), 1e-6);
        EXPECT_NEAR(e.b, net.getLayer(0).getBias()(0), 1e-6);
        // The count follows calls of train, not updated buffers: weights and bias both change in a
        // step, yet two calls give 2.
        EXPECT_EQ(2u, optimizer.getState().steps);
    }
}

// ---- The rules in float, written the plain way: the bits to match.

struct PlainState {
    // m is the velocity for MOMENTUM and the first moment for ADAM; v is used by ADAM alone. p1
    // and p2 are the running powers of 0.9 and 0.999, starting at 1 because plainStep multiplies
    // them before use.
    std::vector<float> m, v;
    float p1 = 1.0f, p2 = 1.0f;
};

// The reference for the bits: one element at a time, with a fixed order of operations. Products go
// through exact::mul and sums stand apart from them, since a product fused with a sum rounds once
// instead of twice and can give other bits. Rewriting an expression into an algebraically equal
// one can break the match.
void plainStep(const Case& c, float mu, std::vector<float>& w, const std::vector<float>& g, PlainState& s) {
    namespace exact = CPU::exact;
    if (s.m.empty()) {
        s.m.assign(w.size(), 0.0f);
        s.v.assign(w.size(), 0.0f);
    }
    // The powers advance once per call and before the loop. With p1 still 1, the divisor 1 - p1 in
    // Adam's step size would be zero on the first step. They are products rounded at each step,
    // which need not have the bits of std::pow.
    s.p1 = exact::mul(s.p1, 0.9f);
    s.p2 = exact::mul(s.p2, 0.999f);
    for (size_t i = 0; i < w.size(); ++i) {
        if (c.method == nn::Method::SGD) {
            const float step = exact::mul(c.rate, g[i]);
            w[i] = w[i] - step;
        } else if (c.method == nn::Method::MOMENTUM) {
            // The gradient enters at full weight, without a factor 1 - mu: with mu 0.7, an old
            // velocity of 1 and a gradient of 1, the new velocity is 1.7.
            const float kept = exact::mul(mu, s.m[i]);
            s.m[i] = kept + g[i];
            const float step = exact::mul(c.rate, s.m[i]);
            w[i] = w[i] - step;
        } else {
            // The factor is written 1.0f - 0.9f because that float difference is not the same
            // number as 0.1f; the literal would change the bits.
            const float a = exact::mul(0.9f, s.m[i]), b = exact::mul(1.0f - 0.9f, g[i]);
            s.m[i] = a + b;
            const float square = exact::mul(g[i], g[i]);
            const float cc = exact::mul(0.999f, s.v[i]), d = exact::mul(1.0f - 0.999f, square);
            s.v[i] = cc + d;
            // These undo the pull of the zero start. On step one at rate 0.01, stepSize is about
            // 0.1 and correction about 31.6; m is 0.1 g and the root about |g|, so the parameter
            // moves by about 0.01 whatever the size of g.
            const float stepSize = c.rate / (1.0f - s.p1), correction = 1.0f / std::sqrt(1.0f - s.p2);
            const float root = exact::mul(std::sqrt(s.v[i]), correction);
            const float denominator = root + 1e-8f;
            const float scaled = exact::mul(stepSize, s.m[i]);
            // The multiplication by the step size comes before the division; dividing first would
            // round differently.
            w[i] = w[i] - scaled / denominator;
        }
    }
}

// Values with mixed signs and magnitudes, zeros and a subnormal among them, so that every lane differs.
std::vector<float> values(size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // k runs over -11 to 11, and 23 consecutive indices meet each value once, as 7 and 23
        // share no factor. For negative k the remainder below is negative too, so the exponent
        // spans -14 to 2. With seed 1 and i 0, k is 2 and the value 2 * 2^-5 / 3, about 0.0208.
        const int k = static_cast<int>((i * 7 + static_cast<size_t>(seed) * 13) % 23) - 11;
        v[i] = k == 0 ? 0.0f : static_cast<float>(k) * std::ldexp(1.0f, (k * 5) % 9 - 6) / 3.0f;
    }
    // A subnormal shows whether a path flushes tiny numbers to zero: SGD at rate 0.1 takes 1e-40
    // to about 9e-41, not to 0.
    if (n > 5) v[5] = 1e-40f;
    return v;
}

// The lengths lie on and beside multiples of 4, 8 and 16, so whole vectors, a lone tail and both
// together are met. Comparing after every step also checks the hidden state, since a wrong moment
// shows in the next weights.
TEST(Optimizer, EveryRuleGivesThePlainLoopsBitsAtEveryLengthAndStep) {
    for (const Case& c : cases)
        for (const size_t n : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 47u, 48u}) {
            SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n));
            nn::OptimizerSettings s;
            s.method = c.method;
            s.rate = c.rate;
            // Differs from the 0.9 that the worked example relies on, so a rule that ignored the
            // setting would be caught.
            s.momentum = 0.7f;
            nn::Optimizer optimizer(s);
            std::vector<float> w = values(n, 1), expected = w;
            PlainState plain;
            for (int step = 0; step < 4; ++step) {
                const std::vector<float> g = values(n, step + 2);
                // Called once per step, ahead of both updates. Both slots belong to the same step;
                // a call per update would advance Adam's powers twice while plainStep advances its
                // own once.
                optimizer.beginStep();
                // Two buffers: the state is per slot, and slot 1 before slot 0 on the first step.
                std::vector<float> other = values(5, step);
                // The second buffer's result is not compared. It is there to disturb slot 0 if
                // state were shared, and its length of 5 mostly differs from n.
                const std::vector<float> otherGradient = values(5, step + 7);
                optimizer.update(1, other.data(), otherGradient.data(), 5);
                optimizer.update(0, w.data(), g.data(), n);
                plainStep(c, 0.7f, expected, g, plain);
                // ASSERT rather than EXPECT, because once one step is off, the following ones
                // differ as a mere consequence.
                ASSERT_TRUE(sameBits(expected, w)) << "step " << step;
            }
        }
}

TEST(Optimizer, AdamsVectorPathsAgreeBitForBit) {
    // 45 is 5 * 8 + 5 and also 2 * 16 + 13, so neither 8 nor 16 floats at a time come out even and
    // a tail is left.
    const size_t n = 45;
    nn::detail::AdamStep k{0.0111f, 0.9f, 0.999f, 1e-8f, 1.0f - 0.9f, 1.0f - 0.999f, 18.29f};
    std::vector<float> w1 = values(n, 1), m1 = values(n, 2), v1 = values(n, 3), g = values(n, 4);
    // Second moments are sums of squares and so cannot be negative; a negative one here would turn
    // the square root into NaN.
    for (float& x : v1) x = std::fabs(x);
    // Copies are taken after fabs and before the call below, which updates w1, m1 and v1 in place.
    // Every other path must start from these same values.
    const std::vector<float> w0 = w1, m0 = m1, v0 = v1;
    nn::detail::adamPortable(w1.data(), g.data(), m1.data(), v1.data(), n, k);
    // Each vector path the CPU has, then the portable loop on what it left.
    using Path = size_t (*)(float*, const float*, float*, float*, size_t, const nn::detail::AdamStep&);
    // Filled according to what the running CPU supports. On other platforms, or without AVX, it
    // stays empty, and just the one-element check at the end compares anything.
    std::vector<std::pair<const char*, Path>> paths;
#if defined(__x86_64__)
    if (nn::detail::hasAvx()) paths.emplace_back("avx", nn::detail::adamAvx);
    if (nn::detail::hasAvx512()) paths.emplace_back("avx512", nn::detail::adamAvx512);
#endif
    for (const auto& [name, path] : paths) {
        SCOPED_TRACE(name);
        std::vector<float> w2 = w0, m2 = m0, v2 = v0;
        const size_t done = path(w2.data(), g.data(), m2.data(), v2.data(), n, k);
        // A path returns how many leading elements it handled. Without this check a path that did
        // nothing would pass, since the portable loop would then do all the work.
        EXPECT_GT(done, 0u);
        // All four pointers move on by the same count: if done were 40, the portable loop would
        // take elements 40 to 44.
        nn::detail::adamPortable(w2.data() + done, g.data() + done, m2.data() + done, v2.data() + done, n - done, k);
        EXPECT_TRUE(sameBits(w1, w2));
        EXPECT_TRUE(sameBits(m1, m2));
        EXPECT_TRUE(sameBits(v1, v2));
    }
    // One element at a time: the scalar tail alone.
    std::vector<float> w3 = w0, m3 = m0, v3 = v0;
    // Calls of length 1 show that an element's result does not depend on its position or its
    // neighbours.
    for (size_t i = 0; i < n; ++i) nn::detail::adamPortable(&w3[i], &g[i], &m3[i], &v3[i], 1, k);
    EXPECT_TRUE(sameBits(w1, w3));
}

TEST(Optimizer, RejectsBadSettingsAndStateThatDoesNotFit) {
    // Compares the whole message, so rewording an exception text in the library fails here.
    // Exceptions of another type are not caught by the lambda.
    const auto expectInvalid = [](const std::function<void()>& f, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(message, e.what());
        }
    };
    nn::OptimizerSettings s;
    // Must be a value that no Method has; if a new rule takes the number 3, this cast has to move
    // on.
    s.method = static_cast<nn::Method>(3);
    expectInvalid([&] { nn::Optimizer o(s); }, "Unknown optimizer type");
    expectInvalid([] { nn::Optimizer::sgd(NAN); }, "Learning rate must be finite");
    // The upper bound is excluded, as a factor of 1 would never let old gradients fade; the lower
    // bound is included, so the next line tries a value just outside it.
    expectInvalid([] { nn::Optimizer::momentum(0.1f, 1.0f); }, "Momentum must lie in [0, 1)");
    expectInvalid([] { nn::Optimizer::momentum(0.1f, -0.1f); }, "Momentum must lie in [0, 1)");

    nn::Optimizer adam = nn::Optimizer::adam(0.01f);
    std::vector<float> w(4, 1.0f), g(4, 0.5f);
    adam.beginStep();
    adam.update(0, w.data(), g.data(), 4);
    // The first update fixed slot 0 at four elements, so three for the same slot no longer fit.
    expectInvalid([&] { adam.update(0, w.data(), g.data(), 3); }, "Optimizer state does not fit the parameters");
    nn::OptimizerState state;
    // One state is refused twice: by Adam, whose moments it does not match, and by SGD, whose rule
    // keeps no moments at all.
    state.first = {{1.0f}};
    expectInvalid([&] { adam.setState(state); }, "Optimizer state does not fit the optimizer");
    nn::Optimizer sgd = nn::Optimizer::sgd(0.1f);
    expectInvalid([&] { sgd.setState(state); }, "Optimizer state does not fit the optimizer");
}

// ---- Softmax cross-entropy.

double crossEntropyD(const std::vector<double>& z, const std::vector<double>& t) {
    // Subtracting the maximum leaves the softmax unchanged and keeps each exponential at most 1.
    // The largest term is exactly 1, so the sum is at least 1 and its logarithm is never negative.
    double mx = z[0];
    for (double v : z) mx = std::max(mx, v);
    double sum = 0.0;
    for (double v : z) sum += std::exp(v - mx);
    double loss = 0.0;
    for (size_t i = 0; i < z.size(); ++i) loss -= t[i] * ((z[i] - mx) - std::log(sum));
    return loss;
}

TEST(CrossEntropy, GradientMatchesCentralDifferencesAndTermsSumToTheLoss) {
    const int rows = 3, cols = 5;
    // Returns a signed offset because it is added to iterators; the accesses by index cast it to
    // size_t.
    const auto at = [](int r, int i) { return static_cast<std::ptrdiff_t>(r) * cols + i; };
    // Soft and one-hot targets; logits small, large and spread.
    const std::vector<float> z = {0.3f,  -1.2f, 2.5f,  0.0f, -0.7f, 40.0f, 41.5f, 39.0f,
                                  40.2f, 38.0f, -3.0f, 3.0f, 0.5f,  1.5f,  -0.25f};
    const std::vector<float> t = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.1f, 0.6f, 0.1f,
                                  0.1f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::vector<float> terms(z.size()), gradient(z.size());
    nn::softmaxCrossEntropy(z.data(), t.data(), terms.data(), gradient.data(), rows, cols);
    for (int r = 0; r < rows; ++r) {
        std::vector<double> zr(z.begin() + at(r, 0), z.begin() + at(r + 1, 0));
        const std::vector<double> tr(t.begin() + at(r, 0), t.begin() + at(r + 1, 0));
        double rowSum = 0.0;
        for (int i = 0; i < cols; ++i) rowSum += terms[static_cast<size_t>(at(r, i))];
        EXPECT_NEAR(crossEntropyD(zr, tr), rowSum, 1e-5) << "row " << r;
        for (int i = 0; i < cols; ++i) {
            // The error of a central difference shrinks with h squared, so 1e-4 stays far below
            // the tolerance of 1e-5. It needs double: floats near 40 lie about 4e-6 apart, too
            // coarse for a step this small.
            const double h = 1e-4, keep = zr[static_cast<size_t>(i)];
            zr[static_cast<size_t>(i)] = keep + h;
            const double up = crossEntropyD(zr, tr);
            zr[static_cast<size_t>(i)] = keep - h;
            const double down = crossEntropyD(zr, tr);
            // The logit is put back before the next column, so each difference varies one logit
            // alone.
            zr[static_cast<size_t>(i)] = keep;
            EXPECT_NEAR((up - down) / (2 * h), gradient[static_cast<size_t>(at(r, i))], 1e-5)
                << "row " << r << " column " << i;
        }
    }
}

TEST(CrossEntropy, StableForLargeLogitsAndInTheDefinedOrder) {
    // Without the maximum subtracted, expf(1000) overflows and every value is NaN.
    const std::vector<float> z = {1000.0f, 1001.0f, 999.0f, -1000.0f};
    const std::vector<float> t = {0.0f, 1.0f, 0.0f, 0.0f};
    std::vector<float> terms(4), gradient(4);
    nn::softmaxCrossEntropy(z.data(), t.data(), terms.data(), gradient.data(), 1, 4);
    // The plain formula: sum from +0 upward, log p = (z - max) - logf(sum).
    float sum = 0.0f;
    // The exponentials are about 0.368, 1, 0.135 and 0, the last one underflowing. They sum to
    // about 1.503, whose logarithm 0.408 is the loss term of the target column. Another order of
    // addition could change the last bit.
    for (float v : z) sum = sum + std::exp(v - 1001.0f);
    const float logSum = std::log(sum);
    for (size_t i = 0; i < 4; ++i) {
        const float logP = (z[i] - 1001.0f) - logSum;
        // With a zero target and a negative logP the product is -0, and the minus sign makes it
        // +0.
        EXPECT_TRUE(sameBits(std::vector<float>{-CPU::exact::mul(t[i], logP)}, std::vector<float>{terms[i]}));
        EXPECT_TRUE(
            sameBits(std::vector<float>{std::exp(z[i] - 1001.0f) / sum - t[i]}, std::vector<float>{gradient[i]}));
    }
    EXPECT_EQ(0.0f, terms[0]);
    // Needed beside the comparison above it, because -0.0f == 0.0f holds and would hide a wrong
    // sign.
    EXPECT_FALSE(std::signbit(terms[0]));
}

// The row-by-row mean squared error gives the math object's loss and d_loss bits: signed zeros
// (a zero difference gives +0 in both), infinities, NaN, subnormal and huge differences.
TEST(MeanSquaredError, RowsGiveTheMathObjectsBits) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Read in pairs with t: 3e38 against -3e38 overflows to infinity, 1e-40 against -1e-40 leaves
    // a subnormal difference, and 0.7 against 0.7 gives an exact zero.
    const std::vector<float> a = {0.0f, -0.0f, 1.0f, -3.5f, inf, nan, 1e-40f, 3e38f, -3e38f, 0.1f, 0.7f, -0.0f};
    const std::vector<float> t = {-0.0f, 0.0f, 1.0f, 2.25f, 1.0f, 0.0f, -1e-40f, -3e38f, 3e38f, 0.3f, 0.7f, -0.0f};
    const int rows = 4, cols = 3;
    const Matrix outputs(rows, cols, a), targets(rows, cols, t);
    MatrixMath mm;
    std::vector<float> terms(a.size()), gradient(a.size());
    nn::meanSquaredError(a.data(), t.data(), terms.data(), gradient.data(), rows, cols);
    // Compared as bits because NaN is unequal to itself and the two zeros are equal under ==.
    EXPECT_TRUE(sameBits(mm.loss(outputs, targets, Loss::MSE).toVector(), terms));
    EXPECT_TRUE(sameBits(mm.d_loss(outputs, targets, Loss::MSE).toVector(), gradient));
}

// ---- Through the network: every optimizer, either loss, several steps, against a float64 model.

struct ModelD {
    std::vector<std::vector<double>> w, b;  // per layer, out x in and out
    std::vector<Activation> act;
    std::vector<int> width;  // width[0] inputs, width[k + 1] outputs of layer k
};

// The default case stands for LINEAR. A model with any other activation, such as RELU, needs a
// case of its own both here and in slopeD.
double actD(double x, Activation a) {
    switch (a) {
    case Activation::TANH: return std::tanh(x);
    case Activation::SIGMOID: return 1.0 / (1.0 + std::exp(-x));
    default: return x;
    }
}

// Takes the activation's output, not its input, so the backward pass needs just the stored
// outputs: a sigmoid output of 0.5 has slope 0.5 * 0.5 = 0.25.
double slopeD(double y, Activation a) {
    switch (a) {
    case Activation::TANH: return 1.0 - y * y;
    case Activation::SIGMOID: return y * (1.0 - y);
    default: return 1.0;
    }
}

// Widening float to double is exact, so the model starts from precisely the network's parameters,
// and later gaps come from the arithmetic of the steps.
ModelD modelOf(const LearnNerualNetrowk& net) {
    ModelD m;
    m.width.push_back(net.getLayer(0).getInputFeatures());
    for (int k = 0; k < net.getLayerCount(); ++k) {
        const LearnLayer& l = net.getLayer(k);
        const std::vector<float> w = l.getWeights().toVector(), b = l.getBias().toVector();
        m.w.emplace_back(w.begin(), w.end());
        m.b.emplace_back(b.begin(), b.end());
        m.act.push_back(l.getActivation());
        m.width.push_back(l.getOuputFeatures());
    }
    return m;
}

// The moments are held per slot, while t is shared by all slots and counts the calls of stepD.
struct StateD {
    std::vector<std::vector<double>> m, v;
    int t = 0;
};

void updateD(const Case& c, double mu, std::vector<double>& p, const std::vector<double>& g, size_t slot, StateD& s) {
    // Slots are created on demand, and the backward pass brings the highest layer first. With two
    // layers slot 2 comes first, leaving slots 0 and 1 empty until their own first update, which
    // is why emptiness is tested separately.
    if (s.m.size() <= slot) {
        s.m.resize(slot + 1);
        s.v.resize(slot + 1);
    }
    if (s.m[slot].empty()) {
        s.m[slot].assign(p.size(), 0.0);
        s.v[slot].assign(p.size(), 0.0);
    }
    for (size_t i = 0; i < p.size(); ++i) {
        if (c.method == nn::Method::SGD) {
            p[i] -= c.rate * g[i];
        } else if (c.method == nn::Method::MOMENTUM) {
            s.m[slot][i] = mu * s.m[slot][i] + g[i];
            p[i] -= c.rate * s.m[slot][i];
        } else {
            s.m[slot][i] = 0.9 * s.m[slot][i] + 0.1 * g[i];
            s.v[slot][i] = 0.999 * s.v[slot][i] + 0.001 * g[i] * g[i];
            // Requires s.t to be at least 1; at 0 the divisor would be zero. Here the powers come
            // from std::pow, as this model is compared within a tolerance and not by bits.
            const double stepSize = c.rate / (1 - std::pow(0.9, s.t));
            const double denominator = std::sqrt(s.v[slot][i]) / std::sqrt(1 - std::pow(0.999, s.t)) + 1e-8;
            p[i] -= stepSize * s.m[slot][i] / denominator;
        }
    }
}

// One full training step in float64: forward through the layers, the loss gradient at the outputs,
// then backward with an update per layer. Arrays are flat and row by row, r * width + i for
// batches and j * in + i for weights.
void stepD(ModelD& m, const Case& c, double mu, Loss loss, const std::vector<double>& x, const std::vector<double>& t,
           size_t batch, StateD& s) {
    const size_t layers = m.w.size();
    // out[k] is what layer k reads and out[k + 1] what it produces. All are kept, since the
    // backward pass needs every layer's input and output.
    std::vector<std::vector<double>> out(layers + 1);
    out[0] = x;
    for (size_t k = 0; k < layers; ++k) {
        const size_t in = static_cast<size_t>(m.width[k]), o = static_cast<size_t>(m.width[k + 1]);
        out[k + 1].assign(batch * o, 0.0);
        for (size_t r = 0; r < batch; ++r)
            for (size_t j = 0; j < o; ++j) {
                double z = m.b[k][j];
                for (size_t i = 0; i < in; ++i) z += out[k][r * in + i] * m.w[k][j * in + i];
                out[k + 1][r * o + j] = actD(z, m.act[k]);
            }
    }
    const size_t width = static_cast<size_t>(m.width[layers]);
    std::vector<double> delta(batch * width);
    for (size_t r = 0; r < batch; ++r) {
        const double* y = &out[layers][r * width];
        double mx = y[0], sum = 0.0;
        for (size_t i = 0; i < width; ++i) mx = std::max(mx, y[i]);
        for (size_t i = 0; i < width; ++i) sum += std::exp(y[i] - mx);
        for (size_t i = 0; i < width; ++i) {
            const size_t e = r * width + i;
            const double dl =
                loss == Loss::MSE ? 2 * (y[i] - t[e]) / static_cast<double>(width) : std::exp(y[i] - mx) / sum - t[e];
            // The gradient is averaged over the batch, and for MSE over the columns as well: with
            // 2 rows and 3 columns the difference is scaled by 2 / 3 / 2 = 1/3.
            delta[e] = dl / static_cast<double>(batch) * slopeD(y[i], m.act[layers - 1]);
        }
    }
    // Counted before the updates, and once for all layers, because updateD uses t as the exponent
    // of its corrections.
    ++s.t;
    // The decrement within the condition lets an unsigned k run from layers - 1 down to 0 without
    // wrapping round.
    for (size_t k = layers; k-- > 0;) {
        const size_t in = static_cast<size_t>(m.width[k]), o = static_cast<size_t>(m.width[k + 1]);
        std::vector<double> gw(o * in, 0.0), gb(o, 0.0);
        for (size_t r = 0; r < batch; ++r)
            for (size_t j = 0; j < o; ++j) {
                const double d = delta[r * o + j];
                gb[j] += d;
                for (size_t i = 0; i < in; ++i) gw[j * in + i] += d * out[k][r * in + i];
            }
        // The gradient for the layer below must be computed before updateD changes m.w[k], or it
        // would use the new weights. Layer 0 has nothing below it, and act[k - 1] would be out of
        // range there.
        std::vector<double> below(batch * in, 0.0);
        if (k > 0)
            for (size_t r = 0; r < batch; ++r)
                for (size_t i = 0; i < in; ++i) {
                    double sum = 0.0;
                    for (size_t j = 0; j < o; ++j) sum += delta[r * o + j] * m.w[k][j * in + i];
                    below[r * in + i] = sum * slopeD(out[k][r * in + i], m.act[k - 1]);
                }
        updateD(c, mu, m.w[k], gw, 2 * k, s);
        updateD(c, mu, m.b[k], gb, 2 * k + 1, s);
        delta = below;
    }
}

TEST(Optimizer, NetworkStepsFollowTheFloat64ModelForEveryRuleAndLoss) {
    for (const Case& c : cases)
        for (const Loss loss : {Loss::MSE, Loss::CROSS_ENTROPY}) {
            SCOPED_TRACE(std::string(c.name) + (loss == Loss::MSE ? " MSE" : " CROSS_ENTROPY"));
            // Cross-entropy applies the softmax itself and so takes raw outputs from a LINEAR
            // layer.
            const Activation last = loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
            LearnNerualNetrowk net(
                3, {Layer(Vector(4, 0.0f), Activation::TANH, 0.0f), Layer(Vector(3, 0.0f), last, 0.0f)});
            for (int k = 0; k < 2; ++k) {
                LearnLayer& l = net.getLayer(k);
                // The weights get nine levels from -0.55 to 0.65 in steps of 0.15, none of them
                // zero, chosen by position so that swapped rows and columns would show.
                Matrix w(l.getOuputFeatures(), l.getInputFeatures(), 0.0f);
                for (int j = 0; j < w.getRows(); ++j)
                    for (int i = 0; i < w.getCols(); ++i)
                        w(j, i) = 0.15f * static_cast<float>((j * 5 + i * 3 + k) % 9 - 4) + 0.05f;
                Vector b(l.getOuputFeatures(), 0.0f);
                for (int j = 0; j < b.getSize(); ++j) b(j) = 0.1f * static_cast<float>((j * 7 + k) % 5 - 2) + 0.03f;
                l.setWeights(w);
                l.setBias(b);
            }
            // Taken after the weights and biases are set; an earlier copy would start the model
            // from other parameters.
            ModelD model = modelOf(net);
            nn::OptimizerSettings s;
            s.method = c.method;
            s.rate = c.rate;
            // Must agree with the 0.8 given to stepD below.
            s.momentum = 0.8f;
            nn::Optimizer optimizer(s);
            StateD state;
            const Matrix x(2, 3, {0.5f, -1.0f, 0.25f, 1.5f, 0.75f, -0.5f});
            const Matrix t(2, 3, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
            const std::vector<float> xf = x.toVector(), tf = t.toVector();
            for (int step = 0; step < 5; ++step) {
                net.train(x, t, loss, optimizer);
                stepD(model, c, 0.8, loss, {xf.begin(), xf.end()}, {tf.begin(), tf.end()}, 2, state);
            }
            for (int k = 0; k < 2; ++k) {
                const std::vector<float> w = net.getLayer(k).getWeights().toVector();
                const std::vector<float> b = net.getLayer(k).getBias().toVector();
                for (size_t i = 0; i < w.size(); ++i)
                    EXPECT_NEAR(model.w[static_cast<size_t>(k)][i], w[i], 2e-5) << k << " w " << i;
                for (size_t i = 0; i < b.size(); ++i)
                    EXPECT_NEAR(model.b[static_cast<size_t>(k)][i], b[i], 2e-5) << k << " b " << i;
            }
        }
}

// A layer of more than 2^17 weights is updated in parts on the threads: every rule gives the
// one-thread bits, parameters and state alike (the state shows in the later steps).
TEST(Optimizer, LargeLayersUpdatedInPartsOnThreadsKeepTheBits) {
    const Matrix x(4, 600, [] {
        std::vector<float> v(size_t{4} * 600);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 101) / 101.0f - 0.4f;
        return v;
    }());
    Matrix t(4, 10, 0.0f);
    // The rows get their ones in columns 0, 3, 6 and 9.
    for (int r = 0; r < 4; ++r) t(r, (3 * r) % 10) = 1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> runs;
        for (const int threads : {1, 3, 8}) {
            CPU::setThreads(threads);
            // Reseeded for each run, so that every thread count starts from the same initial
            // weights; otherwise the runs could not be compared.
            gen.seed(21);
            // The first layer has 600 * 256 = 153600 weights, above 2^17 = 131072; the second has
            // 2560 and stays below, so one network covers both cases.
            LearnNerualNetrowk net(600, {Layer(256, Activation::RELU, 0.0f), Layer(10, Activation::LINEAR, 0.0f)});
            net.initialize(Init::HE_UNIFORM);
            nn::OptimizerSettings s;
            s.method = c.method;
            s.rate = c.rate;
            nn::Optimizer optimizer(s);
            std::vector<float> all;
            for (int step = 0; step < 3; ++step) {
                // Losses are collected along with the final parameters, so a difference at an
                // earlier step is seen as well.
                const std::vector<float> loss = net.train(x, t, Loss::CROSS_ENTROPY, optimizer).toVector();
                all.insert(all.end(), loss.begin(), loss.end());
            }
            for (int k = 0; k < 2; ++k)
                for (const std::vector<float>& v :
                     {net.getLayer(k).getWeights().toVector(), net.getLayer(k).getBias().toVector()})
                    all.insert(all.end(), v.begin(), v.end());
            runs.push_back(all);
        }
        // Sets the thread count back to one so that later tests do not inherit 8.
        CPU::setThreads(1);
        EXPECT_TRUE(sameBits(runs[0], runs[1]));
        EXPECT_TRUE(sameBits(runs[0], runs[2]));
    }
}

// Two ways to the same step: train with a bare rate, and train with MSE and an SGD optimizer of
// that rate. Losses are compared after each step, parameters at the end.
TEST(Optimizer, MseWithSgdGivesTheBitsOfTheRateStep) {
    LearnNerualNetrowk a(
        3, {Layer(Vector(4, 0.1f), Activation::RELU, 0.0f), Layer(Vector(2, -0.2f), Activation::SIGMOID, 0.0f)});
    // Copied before any training, so both networks start alike.
    LearnNerualNetrowk b = a;
    nn::Optimizer sgd = nn::Optimizer::sgd(0.7f);
    const Matrix x(2, 3, {0.5f, -1.0f, 0.25f, 1.5f, 0.75f, -0.5f}), t(2, 2, {1.0f, 0.0f, 0.0f, 1.0f});
    for (int step = 0; step < 3; ++step) {
        const Matrix la = a.train(x, t, 0.7f);
        const Matrix lb = b.train(x, t, Loss::MSE, sgd);
        EXPECT_TRUE(sameBits(la.toVector(), lb.toVector()));
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(sameBits(a.getLayer(k).getWeights().toVector(), b.getLayer(k).getWeights().toVector()));
        EXPECT_TRUE(sameBits(a.getLayer(k).getBias().toVector(), b.getLayer(k).getBias().toVector()));
    }
    try {
        // Must be a value that no Loss has; adding a loss numbered 2 means changing this cast.
        b.train(x, t, static_cast<Loss>(2), sgd);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Unknown loss type", e.what());
    }
}

}  // namespace

/*
 * Checks a network's training step, its gradients, the transpose, the setters and the weight
 * initialisation against models worked out separately here. For a step, handSet builds a network
 * with fixed parameters, doubleStep and floatStep work out the result from the untouched network,
 * and train then changes that network in place, so the models have to run first. floatStep sets
 * the bits to match, while doubleStep and the central differences check the mathematics with
 * tolerances. The tests share the global generator gen, which some seed or snapshot to count the
 * draws.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"
#include "support/capture.hpp"
#include "support/network.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"

namespace {

// Alphas that are neither 0 nor 1, so a misplaced alpha shows.
float alphaFor(Activation a) { return a == Activation::ELU ? 0.7f : 0.1f; }

// Layer sizes from the input side: {2, {3, 1}} is 2 inputs, 3 hidden units and 1 output. Each
// width is also the input count of the layer after it, and widths.back() is the column count the
// targets need.
struct Topology {
    int inputs;
    std::vector<int> widths;
};

// A network with the given activations and hand-set parameters: no value is 0, signs mixed.
LearnNerualNetrowk handSet(const Topology& t, const std::vector<Activation>& activations) {
    std::vector<Layer> layers;
    // activations is indexed by layer without a check, so it needs at least one entry per width.
    for (size_t k = 0; k < t.widths.size(); ++k)
        layers.emplace_back(t.widths[k], activations[k], alphaFor(activations[k]));
    LearnNerualNetrowk nn(t.inputs, layers);
    for (int k = 0; k < nn.getLayerCount(); ++k) {
        LearnLayer& layer = nn.getLayer(k);
        // One row per unit and one column per input, the shape setWeights insists on.
        Matrix w(layer.getOuputFeatures(), layer.getInputFeatures(), 0.0f);
        // The remainder minus 4 runs from -4 to 4, so weights lie between -0.35 and 0.45; the
        // added 0.05 is what keeps a remainder of 4 from giving 0. Layer 0 starts with -0.35 at
        // (0, 0) and -0.05 at (0, 1).
        for (int j = 0; j < w.getRows(); ++j)
            for (int i = 0; i < w.getCols(); ++i)
                w(j, i) = 0.1f * static_cast<float>((j * 5 + i * 3 + k) % 9 - 4) + 0.05f;
        Vector b(layer.getOuputFeatures(), 0.0f);
        // The same scheme with a remainder of 5: biases lie between -0.17 and 0.23, and the 0.03
        // keeps them off 0.
        for (int j = 0; j < b.getSize(); ++j) b(j) = 0.1f * static_cast<float>((j * 7 + k) % 5 - 2) + 0.03f;
        layer.setWeights(w);
        layer.setBias(b);
    }
    return nn;
}

// Values from -0.9 to 1.1 in steps of 0.2, with the 0.1 keeping them off 0. Row 0 starts -0.9,
// 0.5. An input of 0 would hide an error in the weight gradient, which is multiplied by it.
Matrix sampleInputs(int rows, int cols) {
    Matrix x(rows, cols, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < cols; ++i) x(r, i) = 0.2f * static_cast<float>((r * 3 + i * 7) % 11 - 5) + 0.1f;
    return x;
}

// Targets are 0, 0.5 or 1; row 0 of three columns is 0, 1, 0.5. Neighbouring elements differ, so a
// mixed-up row or column changes the loss.
Matrix sampleTargets(int rows, int cols) {
    Matrix t(rows, cols, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t(r, c) = 0.5f * static_cast<float>((r + 2 * c) % 3);
    return t;
}

// ---- An independent model of one step in double precision, from the derivative at the pre-activation.

double activateD(double x, Activation type, double alpha) {
    // An x of exactly 0 takes the second branch of the three piecewise functions, which gives 0
    // there too. The return after the switch is reached only by a value outside these six cases.
    switch (type) {
    case Activation::LINEAR: return x;
    case Activation::SIGMOID: return 1.0 / (1.0 + std::exp(-x));
    case Activation::TANH: return std::tanh(x);
    case Activation::RELU: return x > 0 ? x : 0.0;
    case Activation::LEAKY_RELU: return x > 0 ? x : alpha * x;
    case Activation::ELU: return x > 0 ? x : alpha * (std::exp(x) - 1.0);
    }
    return 0.0;
}

// The slope is taken at the pre-activation x, whereas floatStep passes the activation's output to
// oracle::derivative; the two routes check each other. At x = 0 the second branch counts: 0 for
// RELU, alpha for LEAKY_RELU and ELU. SIGMOID at 0 gives 0.5 * 0.5 = 0.25.
double slopeD(double x, Activation type, double alpha) {
    switch (type) {
    case Activation::LINEAR: return 1.0;
    case Activation::SIGMOID: {
        const double s = 1.0 / (1.0 + std::exp(-x));
        return s * (1.0 - s);
    }
    case Activation::TANH: return 1.0 - std::tanh(x) * std::tanh(x);
    case Activation::RELU: return x > 0 ? 1.0 : 0.0;
    case Activation::LEAKY_RELU: return x > 0 ? 1.0 : alpha;
    case Activation::ELU: return x > 0 ? 1.0 : alpha * std::exp(x);
    }
    return 0.0;
}

// Outer index is the layer, inner vectors are flat and row by row: weight (j, i) is at j * inputs
// + i, and the output of unit j for batch row r is at r * units + j.
struct DoubleStep {
    std::vector<std::vector<double>> weights, bias;  // after the step
    std::vector<std::vector<double>> outputs;        // per layer, before the step
    std::vector<double> loss;                        // per element, before the step
};

// Objective: (1/B) * sum over rows of the row's mean squared error; plain gradient descent on it.
DoubleStep doubleStep(const LearnNerualNetrowk& nn, const Matrix& inputs, const Matrix& targets, double rate) {
    const int layers = nn.getLayerCount();
    const int batch = inputs.getRows();
    // Pre-activations and outputs are kept for all layers, because the backward pass needs the
    // slope at each layer's pre-activation after the forward pass is over.
    std::vector<std::vector<double>> pre(layers), post(layers);
    const std::vector<float> flat = inputs.toVector();
    std::vector<double> x(flat.begin(), flat.end());
    std::vector<std::vector<double>> layerInput(layers);
    for (int k = 0; k < layers; ++k) {
        const LearnLayer& l = nn.getLayer(k);
        const int in = l.getInputFeatures(), out = l.getOuputFeatures();
        // Saved before x is replaced below: the weight gradient of layer k is its delta times the
        // input it saw, which for layer 0 is the batch itself.
        layerInput[k] = x;
        pre[k].assign(static_cast<size_t>(batch) * static_cast<size_t>(out), 0.0);
        post[k] = pre[k];
        for (int r = 0; r < batch; ++r)
            for (int j = 0; j < out; ++j) {
                double z = l.getBias()(j);
                for (int i = 0; i < in; ++i) z += x[r * in + i] * l.getWeights()(j, i);
                pre[k][r * out + j] = z;
                post[k][r * out + j] = activateD(z, l.getActivation(), l.getAlpha());
            }
        // This layer's outputs become the next layer's inputs; after the last round x holds the
        // network's outputs, from which the loss and the first delta are taken.
        x = post[k];
    }
    DoubleStep s;
    s.outputs = post;
    const int width = nn.getLayer(layers - 1).getOuputFeatures();
    std::vector<double> delta(x.size());
    for (size_t e = 0; e < x.size(); ++e) {
        const double d = x[e] - targets[static_cast<int>(e)];
        // Divided by the output width but not by the batch, so the elements of one row add up to
        // that row's mean squared error. The batch enters only in delta.
        s.loss.push_back(d * d / width);
        const LearnLayer& last = nn.getLayer(layers - 1);
        // Derivative of the objective at the output's pre-activation. A difference of 0.5 with
        // width 2 and batch 4 gives 2 * 0.5 / 2 / 4 = 0.125, then times the slope. As 1/batch is
        // in here, the sums over rows below are not divided again.
        delta[e] = 2.0 * d / width / batch * slopeD(pre[layers - 1][e], last.getActivation(), last.getAlpha());
    }
    s.weights.resize(layers);
    s.bias.resize(layers);
    // Runs from the last layer down, because the delta of a layer is computed from the delta of
    // the layer above it.
    for (int k = layers - 1; k >= 0; --k) {
        const LearnLayer& l = nn.getLayer(k);
        const int in = l.getInputFeatures(), out = l.getOuputFeatures();
        s.weights[k].resize(static_cast<size_t>(out) * static_cast<size_t>(in));
        s.bias[k].resize(static_cast<size_t>(out));
        for (int j = 0; j < out; ++j) {
            double gb = 0.0;
            for (int r = 0; r < batch; ++r) gb += delta[r * out + j];
            s.bias[k][j] = l.getBias()(j) - rate * gb;
            for (int i = 0; i < in; ++i) {
                double gw = 0.0;
                // Gradient of weight (j, i): the delta of unit j times input i, summed over the
                // batch rows.
                for (int r = 0; r < batch; ++r) gw += delta[r * out + j] * layerInput[k][r * in + i];
                s.weights[k][j * in + i] = l.getWeights()(j, i) - rate * gw;
            }
        }
        // Layer 0 has no layer below to hand a delta to, and getLayer(k - 1) would ask for
        // position -1.
        if (k == 0) break;
        const LearnLayer& below = nn.getLayer(k - 1);
        std::vector<double> next(static_cast<size_t>(batch * in), 0.0);
        for (int r = 0; r < batch; ++r)
            for (int i = 0; i < in; ++i) {
                double sum = 0.0;
                // Reads the weights from nn, which this function never changes, so the delta
                // passes back through the values from before the step. Taking s.weights[k],
                // already stepped, would give a different gradient for the layers below.
                for (int j = 0; j < out; ++j) sum += delta[r * out + j] * l.getWeights()(j, i);
                next[r * in + i] = sum * slopeD(pre[k - 1][r * in + i], below.getActivation(), below.getAlpha());
            }
        delta = next;
    }
    return s;
}

// ---- The step as defined, in float with the plain loops of the test oracle: the bits to match.

struct FloatStep {
    // Laid out as in DoubleStep. The outputs are left out because the test compares those bits
    // with the ones learn leaves behind.
    std::vector<std::vector<float>> weights, bias;
};

// The results are compared bit for bit, and float rounds after each operation, so the order of the
// sums, divisions and products is part of the definition. Rearranging one into an algebraically
// equal form can break the comparison.
FloatStep floatStep(const LearnNerualNetrowk& nn, const Matrix& inputs, const Matrix& targets, float rate) {
    const int layers = nn.getLayerCount();
    const int batch = inputs.getRows();
    std::vector<std::vector<float>> in(layers), out(layers);
    std::vector<float> x = inputs.toVector();
    for (int k = 0; k < layers; ++k) {
        const LearnLayer& l = nn.getLayer(k);
        in[k] = x;
        const std::vector<float> w = l.getWeights().toVector(), b = l.getBias().toVector();
        // Batch rows of inputs times the weights, which are stored one row per unit, hence the
        // transposed form; the bias is added here, and z comes out as batch x units.
        std::vector<float> z =
            oracle::product(x.data(), w.data(), b.data(), batch, l.getInputFeatures(), l.getOuputFeatures(), true);
        // Overwrites the pre-activations; they are not needed later, since the slopes below are
        // taken from the outputs.
        for (float& v : z) v = oracle::activation(v, l.getActivation(), l.getAlpha());
        out[k] = x = z;
    }
    const LearnLayer& last = nn.getLayer(layers - 1);
    const std::vector<float> g = oracle::loss(x, targets.toVector(), last.getOuputFeatures(), true);
    std::vector<float> delta(g.size());
    for (size_t e = 0; e < g.size(); ++e) {
        // First the division by the batch, then the product with the slope. Multiplying first
        // could round to a neighbouring float.
        const float scaled = g[e] / static_cast<float>(batch);
        const float slope = oracle::derivative(x[e], last.getActivation(), last.getAlpha());
        delta[e] = scaled * slope;
    }
    FloatStep s;
    s.weights.resize(layers);
    s.bias.resize(layers);
    for (int k = layers - 1; k >= 0; --k) {
        const LearnLayer& l = nn.getLayer(k);
        const int nIn = l.getInputFeatures(), nOut = l.getOuputFeatures();
        // delta turned on its side, one row per unit, so that units x batch times batch x inputs
        // gives a gradient in the shape of the weights. With batch 4 and 3 units, row 2, unit 1
        // moves from index 2 * 3 + 1 = 7 to 1 * 4 + 2 = 6.
        std::vector<float> deltaT(delta.size());
        for (int r = 0; r < batch; ++r)
            for (int j = 0; j < nOut; ++j) deltaT[j * batch + r] = delta[r * nOut + j];
        const std::vector<float> gw = oracle::product(deltaT.data(), in[k].data(), nullptr, nOut, batch, nIn, false);
        std::vector<float> w = l.getWeights().toVector(), b = l.getBias().toVector();
        for (int j = 0; j < nOut; ++j) {
            float sum = 0.0f;
            // Added in row order starting from 0, because float addition gives other bits in
            // another order.
            for (int r = 0; r < batch; ++r) sum = sum + delta[r * nOut + j];
            const float step = rate * sum;
            b[j] = b[j] - step;
        }
        for (size_t e = 0; e < w.size(); ++e) {
            const float step = rate * gw[e];
            w[e] = w[e] - step;
        }
        s.weights[k] = w;
        s.bias[k] = b;
        if (k == 0) break;
        const LearnLayer& below = nn.getLayer(k - 1);
        // Read afresh from the network, since w above already has the step applied and the delta
        // has to pass back through the weights from before it.
        const std::vector<float> wOld = l.getWeights().toVector();
        std::vector<float> next = oracle::product(delta.data(), wOld.data(), nullptr, batch, nOut, nIn, false);
        for (size_t e = 0; e < next.size(); ++e) {
            // out[k - 1] holds the outputs of the layer below, not its pre-activations, as
            // oracle::derivative is used here.
            const float slope = oracle::derivative(out[k - 1][e], below.getActivation(), below.getAlpha());
            next[e] = next[e] * slope;
        }
        delta = next;
    }
    return s;
}


// ---- One step on small networks with every activation in hidden and output position.

TEST(Train, OneStepMatchesTheDefinitionBitForBitAndADoubleModelClosely) {
    // One output, as many outputs as hidden units, and three layers of different widths, where a
    // delta has to cross two hidden layers and swapped dimensions show.
    const Topology topologies[] = {{2, {3, 1}}, {2, {3, 3}}, {3, {4, 3, 2}}};
    const float rate = 0.5f;
    for (const Topology& topology : topologies)
        for (const ActivationRow& hiddenRow : activationTable)
            for (const ActivationRow& outputRow : activationTable)
                for (int batch : {1, 4}) {
                    const Activation hidden = hiddenRow.type, output = outputRow.type;
                    // All layers get the hidden activation first, then the last one is replaced,
                    // so each pair of table rows is tried in both positions.
                    std::vector<Activation> activations(topology.widths.size(), hidden);
                    activations.back() = output;
                    SCOPED_TRACE(std::to_string(topology.inputs) + " inputs, " +
                                 std::to_string(topology.widths.size()) + " layers, hidden " + activationName(hidden) +
                                 ", output " + activationName(output) + ", batch " + std::to_string(batch));
                    LearnNerualNetrowk nn = handSet(topology, activations);
                    const Matrix x = sampleInputs(batch, topology.inputs);
                    const Matrix t = sampleTargets(batch, topology.widths.back());
                    // Both models read the parameters before the step, so they must be computed
                    // before nn.train changes them.
                    const DoubleStep model = doubleStep(nn, x, t, rate);
                    const FloatStep exact = floatStep(nn, x, t, rate);

                    // learn's forward pass on a copy: train must leave the same internal and outputs.
                    LearnNerualNetrowk viaLearn = nn;
                    // Declared outside the block so the result outlives the capture, which holds
                    // file descriptor 1 only while learn runs.
                    Matrix learnLoss(0, 0, 0.0f);
                    {
                        FdCapture quiet(1);
                        learnLoss = viaLearn.learn(x, t);
                    }
                    const Matrix loss = nn.train(x, t, rate);
                    EXPECT_TRUE(sameBits(learnLoss.toVector(), loss.toVector()));

                    // Two kinds of check per layer. Equal bits catch a departure from floatStep or
                    // from learn's forward pass; the tolerances against the double model catch a
                    // mistake in the mathematics that the float versions have in common.
                    for (int k = 0; k < nn.getLayerCount(); ++k) {
                        SCOPED_TRACE("layer " + std::to_string(k));
                        const LearnLayer& layer = nn.getLayer(k);
                        EXPECT_TRUE(
                            sameBits(viaLearn.getLayer(k).getInternal().toVector(), layer.getInternal().toVector()));
                        EXPECT_TRUE(
                            sameBits(viaLearn.getLayer(k).getOutputs().toVector(), layer.getOutputs().toVector()));
                        EXPECT_TRUE(sameBits(exact.weights[k], layer.getWeights().toVector()));
                        EXPECT_TRUE(sameBits(exact.bias[k], layer.getBias().toVector()));
                        const std::vector<float> w = layer.getWeights().toVector(), b = layer.getBias().toVector();
                        for (size_t e = 0; e < w.size(); ++e) EXPECT_NEAR(model.weights[k][e], w[e], 2e-6) << e;
                        for (size_t e = 0; e < b.size(); ++e) EXPECT_NEAR(model.bias[k][e], b[e], 2e-6) << e;
                        const std::vector<float> o = layer.getOutputs().toVector();
                        for (size_t e = 0; e < o.size(); ++e) EXPECT_NEAR(model.outputs[k][e], o[e], 1e-6) << e;
                    }
                    for (size_t e = 0; e < model.loss.size(); ++e)
                        EXPECT_NEAR(model.loss[e], loss[static_cast<int>(e)], 1e-6);
                }
}

// ---- One step written out: hand-set parameters in, the parameters after the step as numbers.

// Steps apart on the float grid, 0 for the same bits; values of different signs are as far apart as can be.
std::uint32_t ulpsApart(float a, float b) {
    // Floats of one sign are ordered like their bit patterns, so the difference of the patterns
    // counts the steps: 1.0f is 0x3f800000 and the next float 0x3f800001, which is 1 apart. The
    // smaller is taken from the larger because the subtraction is unsigned. By the sign rule, 0.0f
    // and -0.0f count as far apart.
    if (std::signbit(a) != std::signbit(b)) return UINT32_MAX;
    return bits(a) > bits(b) ? bits(a) - bits(b) : bits(b) - bits(a);
}

TEST(Train, OneStepOfATwoTwoOneNetworkGivesTheseParameters) {
    const struct {
        const char* name;
        Activation hidden, output;
        std::vector<float> w1, b1, w2, b2, inputs, targets;  // 2 x 2, 2, 1 x 2, 1, batch x 2, batch x 1
        float rate;
        std::vector<float> w1After, b1After, w2After, b2After;
        std::uint32_t ulps;
    } cases[] = {
        // Short binary fractions: every intermediate is exact in float, so these are the bits. The
        // second row leaves hidden unit 1 at a RELU below zero, which passes no gradient back.
        {"relu-linear",
         Activation::RELU,
         Activation::LINEAR,
         {0.5f, -0.25f, 0.75f, 0.125f},
         {0.25f, -0.5f},
         {1.0f, -0.5f},
         {0.125f},
         {1.0f, 2.0f, 0.5f, -1.0f},
         {1.0f, 0.5f},
         0.5f,
         {0.84375f, 0.8125f, 0.53125f, -0.3125f},
         {0.5f, -0.71875f},
         {0.96875f, -0.28125f},
         {0.375f},
         0},
        // The float step rounds at every operation and takes the C library's expf, so it need not give
        // the float64 model's values rounded once: with glibc three of them are 1 step of the float
        // grid off. 2 steps allow for another expf; any fault in the step moves them by thousands.
        {"sigmoid-sigmoid",
         Activation::SIGMOID,
         Activation::SIGMOID,
         {0.15f, 0.2f, 0.25f, 0.3f},
         {0.35f, 0.35f},
         {0.4f, 0.45f},
         {0.6f},
         {0.05f, 0.1f},
         {0.01f},
         0.5f,
         {0.149331599f, 0.198663205f, 0.249250203f, 0.298500389f},
         {0.336632073f, 0.335003912f},
         {0.317832947f, 0.367332369f},
         {0.461501449f},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Alpha is 0 because RELU, LINEAR and SIGMOID do not use it.
        LearnNerualNetrowk nn(2, {Layer(2, c.hidden, 0.0f), Layer(1, c.output, 0.0f)});
        nn.getLayer(0).setWeights(Matrix(2, 2, c.w1));
        nn.getLayer(0).setBias(Vector(c.b1));
        nn.getLayer(1).setWeights(Matrix(1, 2, c.w2));
        nn.getLayer(1).setBias(Vector(c.b2));
        // There is one output per row, so the number of targets is the batch: 2 in the first case,
        // 1 in the second.
        const int batch = static_cast<int>(c.targets.size());
        // In relu-linear the hidden outputs are 0.25, 0.5 for row 0 and 0.75, 0 for row 1, so the
        // network gives 0.125 and 0.875. Against targets 1 and 0.5 the deltas are -0.875 and
        // 0.375. Their sum, -0.5, moves the output bias from 0.125 to 0.125 + 0.5 * 0.5 = 0.375;
        // the first output weight has gradient -0.875 * 0.25 + 0.375 * 0.75 = 0.0625 and goes from
        // 1 to 0.96875.
        nn.train(Matrix(batch, 2, c.inputs), Matrix(batch, 1, c.targets), c.rate);

        const struct {
            const char* what;
            std::vector<float> expected, actual;
        } results[] = {{"layer 0 weights", c.w1After, nn.getLayer(0).getWeights().toVector()},
                       {"layer 0 bias", c.b1After, nn.getLayer(0).getBias().toVector()},
                       {"layer 1 weights", c.w2After, nn.getLayer(1).getWeights().toVector()},
                       {"layer 1 bias", c.b2After, nn.getLayer(1).getBias().toVector()}};
        for (const auto& r : results) {
            // The sizes must agree before the loop, which indexes both vectors by the expected
            // one's length.
            ASSERT_EQ(r.expected.size(), r.actual.size()) << r.what;
            for (size_t e = 0; e < r.expected.size(); ++e)
                EXPECT_LE(ulpsApart(r.expected[e], r.actual[e]), c.ulps)
                    << r.what << " " << e << ": expected " << showFloat(r.expected[e]) << ", got "
                    << showFloat(r.actual[e]);
        }
    }
}

// Objective of the network's own forward pass: mean over rows of each row's mean squared error.
double objective(LearnNerualNetrowk& nn, const Matrix& x, const Matrix& t) {
    // forward stores its results in the layers, so nn cannot be const; the gradient test passes a
    // throwaway copy.
    const Matrix o = nn.forward(x);
    double sum = 0.0;
    for (int e = 0; e < static_cast<int>(o.getSize()); ++e) {
        const double d = static_cast<double>(o[e]) - static_cast<double>(t[e]);
        // Dividing by the columns makes each row's sum its mean squared error, and the division by
        // the rows at the end gives the mean over the batch, the same objective doubleStep
        // differentiates. The sum is kept in double so that adding up loses little beside
        // forward's float rounding.
        sum += d * d / o.getCols();
    }
    return sum / o.getRows();
}

// Checks the step's gradients without any backward formula: each parameter is shifted up and down,
// and the slope of the objective is compared with what train subtracted.
TEST(Train, GradientsMatchCentralDifferencesOfTheObjective) {
    SeededRandom random(20261222u);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Topology topologies[] = {{3, {5, 4, 2}}, {4, {6, 3}}, {2, {4, 3}}};
    // ELU with this alpha and LEAKY_RELU change slope abruptly at 0. A central difference
    // straddling that point mixes both slopes, so another seed or a larger shift can upset the
    // comparison if it puts a pre-activation right beside 0.
    const std::vector<Activation> activations[] = {{Activation::TANH, Activation::ELU, Activation::SIGMOID},
                                                   {Activation::LEAKY_RELU, Activation::LINEAR},
                                                   {Activation::SIGMOID, Activation::TANH}};
    // The count has to match both arrays above, which are read in pairs; each activation list
    // needs one entry per width.
    for (int n = 0; n < 3; ++n) {
        const struct {
            const Topology& topology;
            const std::vector<Activation>& activations;
        } c{topologies[n], activations[n]};
        std::vector<Layer> layers;
        for (size_t k = 0; k < c.topology.widths.size(); ++k)
            layers.emplace_back(c.topology.widths[k], c.activations[k], alphaFor(c.activations[k]));
        LearnNerualNetrowk nn(c.topology.inputs, layers);
        for (int k = 0; k < nn.getLayerCount(); ++k) {
            Matrix w = nn.getLayer(k).getWeights();
            Vector b = nn.getLayer(k).getBias();
            for (int e = 0; e < static_cast<int>(w.getSize()); ++e) w[e] = unit(random.engine);
            for (int e = 0; e < b.getSize(); ++e) b[e] = unit(random.engine);
            nn.getLayer(k).setWeights(w);
            nn.getLayer(k).setBias(b);
        }
        const int batch = 5;
        Matrix x(batch, c.topology.inputs, 0.0f), t(batch, c.topology.widths.back(), 0.0f);
        for (int e = 0; e < static_cast<int>(x.getSize()); ++e) x[e] = unit(random.engine);
        for (int e = 0; e < static_cast<int>(t.getSize()); ++e) t[e] = unit(random.engine);

        // With rate 1 a parameter moves by exactly its gradient, up to the rounding of the subtraction.
        LearnNerualNetrowk stepped = nn;
        // Only the copy is trained. nn keeps the starting parameters, from which the probes are
        // made and the movement is measured.
        stepped.train(x, t, 1.0f);
        // A smaller shift does not mean a better result: an error of 1e-7 in the objective from
        // float rounding becomes 1e-7 / 2e-3 = 5e-5 in the quotient, while a larger shift adds
        // error from the objective's curvature.
        const float h = 1e-3f;
        for (int k = 0; k < nn.getLayerCount(); ++k)
            for (bool isBias : {false, true}) {
                const int count = isBias ? nn.getLayer(k).getBias().getSize()
                                         : static_cast<int>(nn.getLayer(k).getWeights().getSize());
                for (int e = 0; e < count; ++e) {
                    // Starts from a new copy of nn on each call, so exactly one parameter differs
                    // from the starting point and shifts do not pile up.
                    const auto shifted = [&](float by) {
                        LearnNerualNetrowk probe = nn;
                        if (isBias) {
                            Vector b = probe.getLayer(k).getBias();
                            b[e] = b[e] + by;
                            probe.getLayer(k).setBias(b);
                        } else {
                            Matrix w = probe.getLayer(k).getWeights();
                            w[e] = w[e] + by;
                            probe.getLayer(k).setWeights(w);
                        }
                        return objective(probe, x, t);
                    };
                    const double numeric = (shifted(h) - shifted(-h)) / (2.0 * static_cast<double>(h));
                    const double analytic =
                        isBias
                            ? static_cast<double>(nn.getLayer(k).getBias()[e]) - stepped.getLayer(k).getBias()[e]
                            : static_cast<double>(nn.getLayer(k).getWeights()[e]) - stepped.getLayer(k).getWeights()[e];
                    // An absolute part for gradients near 0, where rounding dominates, plus one
                    // percent of the size: a gradient of 0.5 may be off by 0.0002 + 0.005 =
                    // 0.0052.
                    EXPECT_NEAR(numeric, analytic, 2e-4 + 1e-2 * std::fabs(numeric))
                        << "layer " << k << (isBias ? " bias " : " weight ") << e;
                }
            }
    }
}

TEST(Train, RepeatsItsBitsPrintsNothingAndLearns) {
    // initialize draws from the global generator, so a fixed seed keeps the starting weights, and
    // with them the learning check at the end, independent of the tests that ran before.
    gen.seed(7u);
    LearnNerualNetrowk a(2, {Layer(3, Activation::TANH, 0.0f), Layer(3, Activation::SIGMOID, 0.0f)});
    a.initialize(Init::GLOROT_UNIFORM);
    // Copied after initialize, so both networks start from the same weights; initialising b
    // separately would draw new ones.
    LearnNerualNetrowk b = a;
    const Matrix x(4, 2, {0, 0, 0, 1, 1, 0, 1, 1});
    // The columns are XOR, AND and OR of the two inputs. XOR cannot be separated by one straight
    // line, so the hidden layer has to learn something.
    const Matrix t(4, 3, {0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1});
    // The elements are already divided by the output width, so dividing their sum by the 4 rows
    // gives the mean of the rows' mean squared errors.
    const auto meanLoss = [](const std::vector<float>& loss) {
        double sum = 0.0;
        for (float v : loss) sum += static_cast<double>(v);
        return sum / 4;
    };
    // Plain values: a std::vector of tensors draws clang's warning about their non-virtual destructor.
    std::vector<std::vector<float>> lossesA, lossesB;
    FdCapture out(1);
    for (int i = 0; i < 300; ++i) {
        lossesA.push_back(a.train(x, t, 1.0f).toVector());
        lossesB.push_back(b.train(x, t, 1.0f).toVector());
    }
    const Matrix viaForward = a.forward(x);
    // b goes through the same forward pass as a, so the two have had identical calls when
    // sameNetwork compares them.
    b.forward(x);
    // Taken before the checks, because GoogleTest reports failures on standard output and such a
    // message would count as printed by the network.
    const std::string printed = out.text();
    EXPECT_EQ("", printed);
    for (size_t i = 0; i < lossesA.size(); ++i) ASSERT_TRUE(sameBits(lossesA[i], lossesB[i])) << "step " << i;
    EXPECT_TRUE(sameNetwork(a, b));
    EXPECT_TRUE(sameBits(a.getLayer(1).getOutputs().toVector(), viaForward.toVector()));
    EXPECT_LT(meanLoss(lossesA.back()), meanLoss(lossesA.front()) / 2);
}

TEST(Train, ReadsItsOwnMatricesAsInputsAndTargetsLikeCopies) {
    // Three inputs and widths of three, so that a layer's outputs, internal values and weights all
    // have the column count the network accepts as input.
    const Topology square{3, {3, 3}};
    const std::vector<Activation> acts{Activation::TANH, Activation::LINEAR};
    LearnNerualNetrowk nn = handSet(square, acts);
    // Fills the layers with the results of a batch of two before the copy is made, so both
    // networks hold the same matrices to feed back in.
    nn.forward(sampleInputs(2, 3));
    LearnNerualNetrowk copy = nn;

    // Layer 0's outputs as the inputs, layer 1's outputs as the targets, layer 1's weights as inputs.
    const Matrix x0 = copy.getLayer(0).getOutputs();
    const Matrix t0 = copy.getLayer(1).getOutputs();
    EXPECT_TRUE(sameBits(copy.train(x0, t0, 0.3f).toVector(),
                         nn.train(nn.getLayer(0).getOutputs(), nn.getLayer(1).getOutputs(), 0.3f).toVector()));
    EXPECT_TRUE(sameNetwork(copy, nn));

    // The weights are 3 x 3, so they act as a batch of three rows and need three rows of targets.
    // The step also updates these weights while they serve as its inputs.
    const Matrix w1 = copy.getLayer(1).getWeights();
    copy.train(w1, sampleTargets(3, 3), 0.3f);
    nn.train(nn.getLayer(1).getWeights(), sampleTargets(3, 3), 0.3f);
    EXPECT_TRUE(sameNetwork(copy, nn));

    const Matrix i0 = copy.getLayer(0).getInternal();
    EXPECT_TRUE(sameBits(copy.forward(i0).toVector(), nn.forward(nn.getLayer(0).getInternal()).toVector()));
    EXPECT_TRUE(sameNetwork(copy, nn));
}

// ---- Failed checks change nothing: not the layers, not the generator.

TEST(Train, RejectedCallsChangeNothing) {
    const Topology topology{2, {3, 3}};
    const std::vector<Activation> acts{Activation::SIGMOID, Activation::SIGMOID};
    LearnNerualNetrowk nn = handSet(topology, acts);
    // Gives the layers stored results, so a rejected call that cleared or resized them would show.
    nn.forward(sampleInputs(1, 2));
    // The unknown activation sits in the last layer: a check made only on reaching that layer
    // would come after layer 0 had already been overwritten, and the comparison below would fail.
    LearnNerualNetrowk bad(2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(3, static_cast<Activation>(9), 0.0f)});

    const Matrix x = sampleInputs(2, 2), t = sampleTargets(2, 3);
    const float nan = std::nanf("");
    // The calls are stored and run one by one in the loop. Messages are compared in full, so a
    // reworded exception needs its row changed. The two target rows differ on purpose: 2 x 2 has 4
    // values instead of 6, while 3 x 2 has the right 6 in the wrong shape.
    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"input width", [&] { nn.train(sampleInputs(2, 3), t, 0.1f); }, "Invalid matrix dimensions for multiplication"},
        {"forward input width", [&] { nn.forward(sampleInputs(1, 1)); },
         "Invalid matrix dimensions for multiplication"},
        {"target size", [&] { nn.train(x, sampleTargets(2, 2), 0.1f); }, "Tensors must have the same size"},
        {"target shape", [&] { nn.train(x, sampleTargets(3, 2), 0.1f); }, "Tensors must have the same shape"},
        {"empty batch", [&] { nn.train(Matrix(0, 2, 0.0f), Matrix(0, 3, 0.0f), 0.1f); },
         "Training batch must not be empty"},
        {"NaN rate", [&] { nn.train(x, t, nan); }, "Learning rate must be finite"},
        {"infinite rate", [&] { nn.train(x, t, INFINITY); }, "Learning rate must be finite"},
        {"unknown activation", [&] { bad.train(x, t, 0.1f); }, "Unknown activation type"},
        {"unknown activation forward", [&] { bad.forward(x); }, "Unknown activation type"},
        {"bias length", [&] { nn.getLayer(0).setBias(Vector(2, 0.0f)); },
         "Bias must have one value per output feature"},
        {"weight rows", [&] { nn.getLayer(1).setWeights(Matrix(2, 3, 0.0f)); },
         "Weights must be output features x input features"},
        {"weight columns", [&] { nn.getLayer(1).setWeights(Matrix(3, 2, 0.0f)); },
         "Weights must be output features x input features"},
        {"unknown scheme", [&] { nn.initialize(static_cast<Init>(3)); }, "Unknown initialisation scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Snapshots to compare with after the rejected call.
        const LearnNerualNetrowk before = nn, badBefore = bad;  // NOLINT(performance-unnecessary-copy-initialization)
        // Engines compare by their whole state, so a single draw made before the rejection is
        // noticed.
        const std::mt19937 genBefore = gen;
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_TRUE(sameNetwork(before, nn));
        EXPECT_TRUE(sameNetwork(badBefore, bad));
        EXPECT_TRUE(genBefore == gen);
    }
    // The network has two layers, so -1 and 2 are the positions just outside the valid 0 and 1.
    for (int position : {-1, 2}) EXPECT_THROW(nn.getLayer(position), std::out_of_range) << position;
}

// The blocked transpose (4 x 4 blocks on SSE2, in strips of 16 columns) and its edges: whole blocks
// and strips, rows and columns left over, and shapes below one block; the whole matrix, and a block
// of columns of a wider one (as a layer's units are); the guard values after the result stay untouched.
TEST(Transpose, EveryShapeCopiesLikeThePlainLoop) {
    // With strips of 16 columns and blocks of 4 rows, 16 x 16 and 196 x 32 divide evenly, 17 x 33
    // leaves one row and one column over, and 3 x 5 or 1 x 9 have too few rows for a block.
    const struct {
        int rows, cols;
    } shapes[] = {{1, 1},   {1, 9},   {9, 1},   {3, 5},    {4, 4},    {7, 8},    {8, 8},  {8, 7},
                  {9, 17},  {16, 16}, {17, 33}, {196, 32}, {784, 16}, {35, 3},   {5, 21}, {12, 36},
                  {32, 19}, {6, 20}};
    for (const auto& shape : shapes)
        for (const size_t extra : {size_t{0}, size_t{7}}) {
            SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + " of " +
                         std::to_string(static_cast<size_t>(shape.cols) + extra));
            const size_t m = static_cast<size_t>(shape.rows), n = static_cast<size_t>(shape.cols);
            // The block starts `first` columns into rows of lda floats.
            const size_t first = extra / 2, lda = n + extra;
            std::vector<float> a(m * lda);
            // Distinct values, all exact in float and none equal to the guard's -1, so an element
            // taken from the wrong place is recognised. With extra 7 the block has 3 foreign
            // columns before it and 4 after it in each row.
            for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) + 0.5f;
            std::vector<float> t(m * n + 8, -1.0f);
            if (extra == 0)
                nn::transpose(a.data(), t.data(), shape.rows, shape.cols);
            else
                nn::transpose(a.data() + first, t.data(), shape.rows, shape.cols, lda);
            std::vector<float> expected(m * n + 8, -1.0f);
            // Element (r, c) of the block lands at row c, column r of a result with m columns: for
            // 3 x 5, (1, 2) goes to 2 * 3 + 1 = 7. The 8 guards at the end keep -1 in both vectors
            // and are compared along with the rest.
            for (size_t r = 0; r < m; ++r)
                for (size_t c = 0; c < n; ++c) expected[c * m + r] = a[r * lda + first + c];
            EXPECT_TRUE(sameBits(expected, t));
        }
}

TEST(Layers, SettersAndUndrawnConstructorsTakeTheValuesGiven) {
    const std::mt19937 genBefore = gen;
    // The length of the bias vector sets the number of units, here 2, which the weight matrix must
    // match with its rows.
    const Layer described(Vector(std::vector<float>{0.5f, -1.0f}), Activation::ELU, 0.3f);
    const LearnLayer layer(described, Matrix(2, 3, {1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(genBefore == gen) << "given values draw nothing";
    EXPECT_EQ(2, layer.getOuputFeatures());
    EXPECT_EQ(3, layer.getInputFeatures());
    EXPECT_EQ((std::vector<float>{0.5f, -1.0f}), layer.getBias().toVector());
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), layer.getWeights().toVector());
    EXPECT_EQ((std::vector<int>{2, 3}), layer.getOutputs().getShape());
    EXPECT_EQ(Activation::ELU, layer.getActivation());
    try {
        const LearnLayer wrong(described, Matrix(3, 3, 0.0f));
        ADD_FAILURE() << "three rows for two units";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Weights must have one row per output feature", e.what());
    }

    LearnNerualNetrowk nn(3, {Layer(2, Activation::LINEAR, 0.0f)});
    // Unit 0 passes on the first input and unit 1 the second, so with biases 10 and 20 the row 1,
    // 2, 3 gives 11, 22 and the row 4, 5, 6 gives 14, 25. Weights read in transposed order would
    // give other sums.
    nn.getLayer(0).setWeights(Matrix(2, 3, {1, 0, 0, 0, 1, 0}));
    nn.getLayer(0).setBias(Vector(std::vector<float>{10, 20}));
    EXPECT_EQ((std::vector<float>{11, 22, 14, 25}), nn.forward(Matrix(2, 3, {1, 2, 3, 4, 5, 6})).toVector());
    EXPECT_EQ(1, nn.getLayerCount());
}

// ---- Re-initialisation.

// Each scheme's half-width, as the documentation writes it.
float modelLimit(Init scheme, int in, int out) {
    // For 50 inputs and 30 units the limits are about 0.346 for HE_UNIFORM, 0.274 for
    // GLOROT_UNIFORM and 0.141 for FAN_IN_UNIFORM. The tests compare exact floats, so the form of
    // these expressions matters.
    const float fanIn = static_cast<float>(in), fanOut = static_cast<float>(out);
    switch (scheme) {
    case Init::HE_UNIFORM: return std::sqrt(6.0f / fanIn);
    case Init::GLOROT_UNIFORM: return std::sqrt(6.0f / (fanIn + fanOut));
    case Init::FAN_IN_UNIFORM: return 1.0f / std::sqrt(fanIn);
    }
    return 0.0f;
}

TEST(Initialize, DrawsLayerByLayerRowByRowAndZeroesTheBiases) {
    for (Init scheme : {Init::HE_UNIFORM, Init::GLOROT_UNIFORM, Init::FAN_IN_UNIFORM}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        LearnNerualNetrowk nn(50, {Layer(30, Activation::RELU, 0.0f), Layer(10, Activation::SIGMOID, 0.0f)});
        // Copied after the network is built, so draws made by its construction are not counted;
        // from here the copy replays what initialize takes from gen.
        std::mt19937 copy = gen;
        nn.initialize(scheme);
        for (int k = 0; k < 2; ++k) {
            const LearnLayer& layer = nn.getLayer(k);
            const float limit = modelLimit(scheme, layer.getInputFeatures(), layer.getOuputFeatures());
            const std::vector<float> w = layer.getWeights().toVector();
            // Starting values beyond any limit used here, all of which are below 1, so the first
            // weight replaces both.
            float low = 1.0f, high = -1.0f;
            for (float v : w) {
                const float u = uniformFromRaw(static_cast<std::uint32_t>(copy()));
                // Stretches a u from 0 up to but not including 1 onto -1 up to 1: 0.75 becomes
                // 0.5, and the weight is half the limit. This is why the lower limit may be
                // reached below while the upper may not.
                const float centred = (u + u) - 1.0f;
                ASSERT_TRUE(sameFloat(centred * limit, v));
                low = std::min(low, v);
                high = std::max(high, v);
            }
            EXPECT_GE(low, -limit);
            EXPECT_LT(high, limit);
            // A quarter of a uniform range lies below minus half the limit, and with 1500 and 300
            // weights in the two layers some are practically certain to fall there.
            EXPECT_LT(low, -limit / 2) << "zero-centred over the whole range";
            EXPECT_GT(high, limit / 2);
            EXPECT_EQ(std::vector<float>(layer.getOuputFeatures(), 0.0f), layer.getBias().toVector());
        }
        EXPECT_TRUE(copy == gen) << "one draw per weight, none for the biases";
    }
}

// A convolution's fan-in is its input channels times the kernel's area, its fan-out the filters times
// the area; the convolutions draw first, in order, then the layers.
TEST(Initialize, DrawsTheConvolutionsFirstByTheirFanInAndFanOut) {
    for (Init scheme : {Init::HE_UNIFORM, Init::GLOROT_UNIFORM, Init::FAN_IN_UNIFORM}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        // Two channels of 6 x 6 go in. The first convolution makes 3 channels, pooling halves the
        // sides to 3, and the second convolution makes 2 channels of 3 x 3, so the layer has 2 * 3
        // * 3 = 18 inputs.
        LearnNerualNetrowk net({2, 6, 6},
                               {ImageStage::convolution(3, 3, 1, Activation::RELU, 0.0f), ImageStage::maxPool(),
                                ImageStage::convolution(2, 3, 1, Activation::RELU, 0.0f)},
                               {Layer(4, Activation::LINEAR, 0.0f)});
        std::mt19937 copy = gen;
        net.initialize(scheme);
        struct Part {
            std::vector<float> weights, bias;
            float limit;
        };
        // Listed in the order of drawing, since all parts replay the same copy of the generator.
        // Stage 1 is the pooling and has no entry. The first convolution has fan-in 2 * 9 = 18 and
        // fan-out 3 * 9 = 27.
        const std::vector<Part> parts = {
            {net.getStage(0).getWeights().toVector(), net.getStage(0).getBias().toVector(), modelLimit(scheme, 2 * 9, 3 * 9)},
            {net.getStage(2).getWeights().toVector(), net.getStage(2).getBias().toVector(), modelLimit(scheme, 3 * 9, 2 * 9)},
            {net.getLayer(0).getWeights().toVector(), net.getLayer(0).getBias().toVector(), modelLimit(scheme, 2 * 3 * 3, 4)}};
        for (const Part& part : parts) {
            for (float v : part.weights) {
                const float u = uniformFromRaw(static_cast<std::uint32_t>(copy()));
                ASSERT_TRUE(sameFloat(((u + u) - 1.0f) * part.limit, v));
            }
            EXPECT_EQ(std::vector<float>(part.bias.size(), 0.0f), part.bias);
        }
        // 3 filters times 2 channels times 9 kernel values is 54. Without a count, an empty weight
        // vector would pass the loop above unnoticed.
        EXPECT_EQ(3u * 2 * 9, parts[0].weights.size());
        EXPECT_TRUE(copy == gen) << "one draw per weight, none for the biases";
    }
}

}  // namespace

/*
 * Checks how a network is built from layer descriptions, which random numbers that uses up, and
 * what one learning step stores, returns and prints. The reference values come from a forward pass
 * computed here with the network's own weights and biases, so the random start needs no fixed
 * seed. Random draws are followed by copying the shared generator gen before the code under test
 * uses it and replaying the copy afterwards. Printed text is caught on file descriptor 1 around
 * each learn call, and results are mostly compared bit for bit.
 */
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"
#include "support/capture.hpp"
#include "support/oracle.hpp"

namespace {

// The generator is taken by reference and moves on by one draw, so successive calls replay the
// sequence in which the code under test used gen.
float nextDraw(std::mt19937& copy) { return uniformFromRaw(static_cast<std::uint32_t>(copy())); }

std::vector<float> drawn(std::mt19937& copy, size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = nextDraw(copy);
    return v;
}

Layer sigmoidLayer(int units) { return {units, Activation::SIGMOID, 0.0f}; }

TEST(Network, ShapesFollowTheDescriptions) {
    const LearnNerualNetrowk nn(2, {sigmoidLayer(3), sigmoidLayer(3)});
    const struct { int in, out; } expected[] = {{2, 3}, {3, 3}};
    for (int k = 0; k < 2; ++k) {
        const LearnLayer& layer = nn.getLayer(k);
        EXPECT_EQ(expected[k].in, layer.getInputFeatures());
        EXPECT_EQ(expected[k].out, layer.getOuputFeatures());
        EXPECT_EQ((std::vector<int>{expected[k].out, expected[k].in}), layer.getWeights().getShape());
        EXPECT_EQ(expected[k].out, layer.getBias().getSize());
        // Before any learning both result matrices are zeros in the shape of the weights, units by
        // inputs. The first learn call replaces them with matrices of rows by units.
        for (const Matrix* m : {&layer.getInternal(), &layer.getOutputs()}) {
            EXPECT_EQ(layer.getWeights().getShape(), m->getShape());
            EXPECT_EQ(std::vector<float>(m->getSize(), 0.0f), m->toVector());
        }
    }

    // The widths 5, 4 and 2 all differ, so swapped rows and columns show here. The 3 by 3 second
    // layer above could not reveal that.
    const LearnNerualNetrowk wide(5, {Layer(4, Activation::RELU, 0.0f), Layer(2, Activation::TANH, 0.0f)});
    EXPECT_EQ((std::vector<int>{4, 5}), wide.getLayer(0).getWeights().getShape());
    EXPECT_EQ((std::vector<int>{2, 4}), wide.getLayer(1).getWeights().getShape());

    const LearnNerualNetrowk single(7, {sigmoidLayer(2)});
    EXPECT_EQ((std::vector<int>{2, 7}), single.getLayer(0).getWeights().getShape());
}

TEST(Network, DrawsBiasesWithTheDescriptionsAndWeightsLayerAfterLayer) {
    // The copy has to be taken before the descriptions are built, because building a Layer already
    // draws its biases from gen.
    std::mt19937 copy = gen;
    const Layer first(3, Activation::SIGMOID, 0.0f);
    const Layer second(2, Activation::ELU, 0.5f);
    EXPECT_TRUE(sameBits(drawn(copy, 3), first.getBias().toVector()));
    EXPECT_TRUE(sameBits(drawn(copy, 2), second.getBias().toVector()));
    // Equal generator states mean that exactly the five bias draws were made, neither more nor
    // fewer.
    EXPECT_TRUE(copy == gen);

    const LearnNerualNetrowk nn(4, {first, second});
    // The first layer needs 3 * 4 = 12 weights and the second 2 * 3 = 6, drawn in that order
    // straight after the biases.
    EXPECT_TRUE(sameBits(drawn(copy, 12), nn.getLayer(0).getWeights().toVector()));
    EXPECT_TRUE(sameBits(drawn(copy, 6), nn.getLayer(1).getWeights().toVector()));
    EXPECT_TRUE(copy == gen) << "only the weights may be drawn while the network is built";

    EXPECT_TRUE(sameBits(first.getBias().toVector(), nn.getLayer(0).getBias().toVector()));
    EXPECT_TRUE(sameBits(second.getBias().toVector(), nn.getLayer(1).getBias().toVector()));
    EXPECT_EQ(Activation::ELU, nn.getLayer(1).getActivation());
    EXPECT_EQ(0.5f, nn.getLayer(1).getAlpha());
}

// The biases were drawn when the list was built and go into both networks, while each network
// draws weights of its own from gen as it is constructed.
TEST(Network, NetworksFromOneListShareBiasesNotWeights) {
    const std::vector<Layer> list{sigmoidLayer(3), sigmoidLayer(3)};
    const LearnNerualNetrowk a(2, list);
    const LearnNerualNetrowk b(2, list);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(a.getLayer(k).getBias().toVector(), b.getLayer(k).getBias().toVector());
        EXPECT_NE(a.getLayer(k).getWeights().toVector(), b.getLayer(k).getWeights().toVector());
        for (const Matrix* m : {&a.getLayer(k).getWeights(), &b.getLayer(k).getWeights()})
            for (float w : m->toVector()) {
                // Freshly drawn weights lie in [0, 1), with 1 itself excluded.
                EXPECT_GE(w, 0.0f);
                EXPECT_LT(w, 1.0f);
            }
    }
}

TEST(Network, RejectsAnEmptyListAndPositionsOutsideIt) {
    try {
        LearnNerualNetrowk nn(2, {});
        ADD_FAILURE() << "an empty network was built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Network needs at least one layer", e.what());
    }
    const LearnNerualNetrowk nn(2, {sigmoidLayer(3)});
    // With a single layer only position 0 exists, so 1 is the first one past the end and -1 must
    // not wrap round to a large index.
    for (int position : {-1, 1, 100}) {
        try {
            nn.getLayer(position);
            ADD_FAILURE() << position;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ("Layer index out of range", e.what());
        }
    }
}

// A setter takes over the new matrix with its shape: the outputs start as 3 by 3 and become 1 by 3
// here.
TEST(Layers, SettersReplaceTheShapeAndCopiesAreIndependent) {
    LearnLayer layer(3, sigmoidLayer(3));
    layer.setOutputs(Matrix(1, 3, {1, 2, 3}));
    EXPECT_EQ((std::vector<int>{1, 3}), layer.getOutputs().getShape());
    EXPECT_EQ((std::vector<float>{1, 2, 3}), layer.getOutputs().toVector());

    // The copy is changed and the original is read afterwards, so matrices shared between the two
    // would show. The weights stay equal because copying draws nothing new.
    LearnLayer copy = layer;
    copy.setInternal(Matrix(2, 2, 7.0f));
    copy.setOutputs(Matrix(1, 1, 0.0f));
    EXPECT_EQ((std::vector<int>{3, 3}), layer.getInternal().getShape());
    EXPECT_EQ((std::vector<float>{1, 2, 3}), layer.getOutputs().toVector());
    EXPECT_EQ(layer.getWeights().toVector(), copy.getWeights().toVector());
}

// The input width is the unit count of the first description, 4, and everything else, including
// the biases, comes from the second.
TEST(Layers, TwoDescriptionConstructorsTakeTheWidthFromTheFirst) {
    const Layer previous(4, Activation::LINEAR, 0.0f);
    const Layer next(2, Activation::RELU, 0.0f);
    const ConnectedLayer connected(previous, next);
    EXPECT_EQ(4, connected.getInputFeatures());
    EXPECT_EQ((std::vector<int>{2, 4}), connected.getWeights().getShape());
    const LearnLayer learning(previous, next);
    EXPECT_EQ(4, learning.getInputFeatures());
    EXPECT_EQ((std::vector<int>{2, 4}), learning.getOutputs().getShape());
    EXPECT_EQ(next.getBias().toVector(), learning.getBias().toVector());
}

// ---- The learning step, against a forward pass computed here.

struct Expected {
    // One entry per layer, each holding its rows one after another: internal before the
    // activation, outputs after it. The loss has one value per row and output unit.
    std::vector<std::vector<float>> internal, outputs;
    std::vector<float> loss;
};

// The forward pass of the first `layers` layers for `rows` input rows, and the loss against `target`.
Expected forward(const LearnNerualNetrowk& nn, int layers, const std::vector<float>& input, int rows,
                 const std::vector<float>& target) {
    // Weights and biases are read from the network at the time of the call, and x carries each
    // layer's activated outputs into the next. The loss is taken against the last layer computed,
    // so target needs that layer's width even when the caller ignores the loss.
    Expected e;
    std::vector<float> x = input;
    for (int k = 0; k < layers; ++k) {
        const LearnLayer& layer = nn.getLayer(k);
        const std::vector<float> weights = layer.getWeights().toVector();
        const std::vector<float> bias = layer.getBias().toVector();
        const std::vector<float> pre = oracle::product(x.data(), weights.data(), bias.data(), rows,
                                                       layer.getInputFeatures(), layer.getOuputFeatures(), true);
        std::vector<float> post = pre;
        for (float& v : post) v = oracle::activation(v, layer.getActivation(), layer.getAlpha());
        e.internal.push_back(pre);
        e.outputs.push_back(post);
        x = post;
    }
    e.loss = oracle::loss(x, target, nn.getLayer(layers - 1).getOuputFeatures());
    return e;
}

// Every number is followed by a space, so the separators in the trace line start directly with a
// bar: 0 and 12.3456 give "0.000 12.346 ". Even the largest float, with 39 digits before the
// point, fits the buffer.
std::string numbers(const std::vector<float>& values) {
    std::string s;
    char buffer[64];
    for (float v : values) {
        std::snprintf(buffer, sizeof buffer, "%5.3f ", static_cast<double>(v));
        s += buffer;
    }
    return s;
}

// Builds the complete expected line. Only the last layer's outputs appear in it, and several rows
// run on without a mark between them.
std::string traceLine(const std::vector<float>& in, const Expected& e, const std::vector<float>& target) {
    return "I: " + numbers(in) + "| NN: " + numbers(e.outputs.back()) + "| T: " + numbers(target) +
           "| L: " + numbers(e.loss) + "\n";
}

// Plain values in place of a Layer, since building a Layer draws from gen. The draws then happen
// inside the test body and not while the parameter list is set up.
struct LayerSpec {
    int units;
    Activation activation;
    float alpha;
};

// One learn call: the network's shape, the sample, and text the trace must hold where the values
// are the case's own (inputs and targets), written out.
struct LearnCase {
    // The sizes have to agree: in holds rows * inputs values, and target holds rows times the
    // units of the last layer.
    const char* name;
    int inputs;
    std::vector<LayerSpec> layers;
    int rows;
    std::vector<float> in, target;
    std::string prefix, fragment;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const LearnCase& c, std::ostream* os) { *os << c.name; }

class Learning : public ::testing::TestWithParam<LearnCase> {};

TEST_P(Learning, StoresEveryLayerReturnsTheLossAndPrintsOneTraceLine) {
    const LearnCase& c = GetParam();
    std::vector<Layer> descriptions;
    for (const LayerSpec& l : c.layers) descriptions.emplace_back(l.units, l.activation, l.alpha);
    LearnNerualNetrowk nn(c.inputs, descriptions);
    const int layers = static_cast<int>(c.layers.size());
    const int width = c.layers.back().units;
    // Computed before learn runs, from the same weights and biases that learn is about to use.
    const Expected e = forward(nn, layers, c.in, c.rows, c.target);

    FdCapture out(1);
    const Matrix loss = nn.learn(Matrix(c.rows, c.inputs, c.in), Matrix(c.rows, width, c.target));
    // The text is fetched before the checks below, so that only what learn printed is compared.
    const std::string line = out.text();

    for (int k = 0; k < layers; ++k) {
        // One row per sample and one column per unit, whatever shape the matrices had after
        // construction.
        const std::vector<int> shape{c.rows, c.layers[static_cast<size_t>(k)].units};
        EXPECT_EQ(shape, nn.getLayer(k).getInternal().getShape()) << "layer " << k;
        EXPECT_EQ(shape, nn.getLayer(k).getOutputs().getShape()) << "layer " << k;
        EXPECT_TRUE(sameBits(e.internal[k], nn.getLayer(k).getInternal().toVector())) << "layer " << k;
        EXPECT_TRUE(sameBits(e.outputs[k], nn.getLayer(k).getOutputs().toVector())) << "layer " << k;
    }
    EXPECT_EQ((std::vector<int>{c.rows, width}), loss.getShape());
    EXPECT_TRUE(sameBits(e.loss, loss.toVector()));
    EXPECT_EQ(traceLine(c.in, e, c.target), line);
    // The comparison above formats its numbers with the helper in this file. The prefix and
    // fragment are written out by hand, so a mistake in that helper cannot hide.
    EXPECT_EQ(0u, line.find(c.prefix)) << line;
    EXPECT_NE(std::string::npos, line.find(c.fragment)) << line;
}

INSTANTIATE_TEST_SUITE_P(Learn, Learning,
                         ::testing::Values(
                             // The network of the program's entry.
                             LearnCase{"TwoSigmoidLayers",
                                       2,
                                       {{3, Activation::SIGMOID, 0.0f}, {3, Activation::SIGMOID, 0.0f}},
                                       1,
                                       {0, 1},
                                       {1, 0, 1},
                                       "I: 0.000 1.000 | NN: ",
                                       "| T: 1.000 0.000 1.000 | L: "},
                             LearnCase{"NumbersInFixedNotation",
                                       5,
                                       {{2, Activation::LEAKY_RELU, 0.1f}},
                                       1,
                                       {0.0f, 1.0f, 0.8127f, -0.25f, 12.3456f},
                                       {-1.5f, 1000.0f},
                                       "I: 0.000 1.000 0.813 -0.250 12.346 | NN: ",
                                       "| T: -1.500 1000.000 | L: "},
                             // Rows follow each other in storage order, without a separator.
                             LearnCase{"SeveralRowsRowWise",
                                       2,
                                       {{3, Activation::SIGMOID, 0.0f}, {3, Activation::RELU, 0.0f}},
                                       2,
                                       {0, 1, 1, 0},
                                       {1, 0, 1, 1, 0, 1},
                                       "I: 0.000 1.000 1.000 0.000 | NN: ",
                                       "| T: 1.000 0.000 1.000 1.000 0.000 1.000 | L: "},
                             // Negative inputs keep some values below zero, where the piecewise activations differ.
                             LearnCase{"EveryActivationInItsOwnLayer",
                                       3,
                                       {{4, Activation::LINEAR, 0.0f},
                                        {4, Activation::SIGMOID, 0.0f},
                                        {4, Activation::TANH, 0.0f},
                                        {4, Activation::RELU, 0.0f},
                                        {4, Activation::LEAKY_RELU, 0.3f},
                                        {2, Activation::ELU, 0.7f}},
                                       2,
                                       {-2.0f, 0.5f, -0.25f, 1.0f, -1.0f, -3.0f},
                                       {0.25f, -0.5f, 1.0f, 0.0f},
                                       "I: -2.000 0.500 -0.250 1.000 -1.000 -3.000 | NN: ",
                                       "| T: 0.250 -0.500 1.000 0.000 | L: "}),
                         [](const ::testing::TestParamInfo<LearnCase>& info) { return std::string(info.param.name); });

// Equal losses and lines in both runs show that learn leaves weights, biases and input as they
// were. It computes the loss but takes no training step.
TEST(Learn, RepeatsExactly) {
    LearnNerualNetrowk nn(2, {sigmoidLayer(3), sigmoidLayer(3)});
    const Matrix in(1, 2, {1, 1});
    const Matrix target(1, 3, {0, 1, 1});
    std::string lines[2];
    std::vector<float> losses[2];
    for (int run = 0; run < 2; ++run) {
        // The capture lives for one pass of the loop, so each run's line is collected separately.
        FdCapture out(1);
        losses[run] = nn.learn(in, target).toVector();
        lines[run] = out.text();
    }
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_TRUE(sameBits(losses[0], losses[1]));
    EXPECT_EQ((std::vector<float>{1, 1}), in.toVector());
}

// Runs learn expecting std::invalid_argument; returns what reached standard output.
std::string failingLearn(LearnNerualNetrowk& nn, const Matrix& in, const Matrix& target, const std::string& message) {
    // The capture is opened outside the try block, so text printed before the exception is still
    // there to be returned.
    FdCapture out(1);
    try {
        nn.learn(in, target);
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(message, e.what());
    }
    return out.text();
}

TEST(Learn, FailuresLeaveTheStateReachedSoFar) {
    LearnNerualNetrowk nn(2, {sigmoidLayer(3), sigmoidLayer(3)});

    // A wrong input width fails in the first product: nothing written, nothing stored.
    EXPECT_EQ("",
              failingLearn(nn, Matrix(1, 3, 1.0f), Matrix(1, 3, 0.0f), "Invalid matrix dimensions for multiplication"));
    // These are still the zeros from construction: 3 * 2 = 6 values in the first layer and 3 * 3 =
    // 9 in the second.
    EXPECT_EQ(std::vector<float>(6, 0.0f), nn.getLayer(0).getInternal().toVector());
    EXPECT_EQ(std::vector<float>(9, 0.0f), nn.getLayer(1).getOutputs().toVector());

    // A wrong target fails in the loss, after the targets were written and before "| L: ".
    const std::vector<float> in{1, 0};
    // Two values against three outputs: the shapes differ as well, but the size is what gets
    // reported, so the size is compared first.
    const std::vector<float> shortTarget{1, 0};
    // The zero target only gives the reference loss the right width; that loss is not used here.
    const Expected e = forward(nn, 2, in, 1, {0, 0, 0});
    const std::string partial =
        failingLearn(nn, Matrix(1, 2, in), Matrix(1, 2, shortTarget), "Tensors must have the same size");
    EXPECT_EQ("I: " + numbers(in) + "| NN: " + numbers(e.outputs.back()) + "| T: " + numbers(shortTarget), partial);
    // The layers' results are stored before the loss is computed, so they survive its failure.
    EXPECT_TRUE(sameBits(e.outputs[1], nn.getLayer(1).getOutputs().toVector()));
    // A 3 by 1 target has as many values as the 1 by 3 output and therefore gets past the size
    // check to the shape check.
    const std::string shape =
        failingLearn(nn, Matrix(1, 2, in), Matrix(3, 1, {1, 0, 1}), "Tensors must have the same shape");
    EXPECT_EQ(std::string::npos, shape.find("| L: "));
    EXPECT_EQ(std::string::npos, shape.find('\n'));
}

TEST(Learn, UnknownActivationStopsInItsLayer) {
    // The network accepts the unknown value when it is built; only the forward pass through that
    // layer throws.
    LearnNerualNetrowk nn(2, {sigmoidLayer(3), Layer(3, static_cast<Activation>(7), 0.0f)});
    const std::vector<float> in{1, 1};
    const Expected e = forward(nn, 1, in, 1, {0, 0, 0});
    EXPECT_EQ("", failingLearn(nn, Matrix(1, 2, in), Matrix(1, 3, 0.0f), "Unknown activation type"));
    EXPECT_TRUE(sameBits(e.outputs[0], nn.getLayer(0).getOutputs().toVector()));
    // The second layer has stored its product, now 1 by 3, but its outputs still have the 3 by 3
    // shape from construction. The failure thus lies between the two steps, and nothing is printed
    // because the trace begins after the last layer.
    EXPECT_EQ((std::vector<int>{1, 3}), nn.getLayer(1).getInternal().getShape());
    EXPECT_EQ((std::vector<int>{3, 3}), nn.getLayer(1).getOutputs().getShape());
}

TEST(Learn, TheTraceLineIsOnTheDescriptorWhenLearnReturns) {
    LearnNerualNetrowk nn(2, {sigmoidLayer(3)});
    FdCapture out(1);
    nn.learn(Matrix(1, 2, {1, 0}), Matrix(1, 3, 0.0f));
    // Read without flushing: the line must have been flushed by learn itself.
    const std::string seen = out.peek();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(0u, seen.find("I: 1.000 0.000 | NN: "));
    EXPECT_EQ('\n', seen.back());
}

// Moving takes the layers along, so the source has none left. learn then reports the same message
// as the constructor does for an empty list, and position 0 is out of range.
TEST(Learn, AMovedFromNetworkRefusesBeforeWritingAnything) {
    LearnNerualNetrowk nn(2, {sigmoidLayer(3)});
    const LearnNerualNetrowk taken = std::move(nn);
    EXPECT_EQ(3, taken.getLayer(0).getOuputFeatures());
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ("", failingLearn(nn, Matrix(1, 2, 0.0f), Matrix(1, 3, 0.0f), "Network needs at least one layer"));
    EXPECT_THROW(nn.getLayer(0), std::out_of_range);
}

}  // namespace

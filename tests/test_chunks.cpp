#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"
#include "support/network.hpp"
#include "support/random.hpp"

namespace {

// 5 inputs, 4 RELU units, 3 SIGMOID outputs, weights drawn from `gen` with a fixed seed.
LearnNerualNetrowk smallNetwork(Activation output = Activation::SIGMOID) {
    gen.seed(7);
    LearnNerualNetrowk network(5, {Layer(4, Activation::RELU, 0.0f), Layer(3, output, 0.0f)});
    network.initialize();
    return network;
}

// The two-argument constructor draws its values from `gen`, so equal arguments give equal batches.
// The call reseeds the shared generator, which also decides whatever is drawn after it.
Matrix batchOf(int rows, int cols, unsigned seed) {
    gen.seed(seed);
    return {rows, cols};
}

// Index of (row, column) in a row-major buffer `width` wide.
size_t at(int row, int width, int column) {
    return static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
}

// One-hot targets, row r in class r mod cols.
Matrix oneHot(int rows, int cols) {
    Matrix t(rows, cols, 0.0f);
    // With 3 columns, row 4 gets its 1 in column 1.
    for (int r = 0; r < rows; ++r) t(r, r % cols) = 1.0f;
    return t;
}

// The network as the last step left it, and the loss terms of all steps joined in step order.
struct StepsRun {
    LearnNerualNetrowk network;
    std::vector<float> terms;
};

// Two steps of `method` on batches of 10 rows, the second batch short (7 rows).
StepsRun twoSteps(Loss loss, nn::Method method, nn::Chunking chunking) {
    // The squared error is paired with SIGMOID outputs and the cross-entropy with LINEAR ones.
    StepsRun run{smallNetwork(loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR), {}};
    nn::OptimizerSettings settings;
    settings.method = method;
    settings.rate = method == nn::Method::ADAM ? 0.01f : 0.5f;
    // One optimizer serves both steps, so moments built up in the first affect the second.
    nn::Optimizer optimizer(settings);
    for (const int rows : {10, 7}) {
        const Matrix x = batchOf(rows, 5, static_cast<unsigned>(rows));
        // Negative rows are this helper's own signal for the overload without chunking. The
        // chunked overload must not see them, since it rejects a negative row count.
        const Matrix terms = chunking.rows < 0 ? run.network.train(x, oneHot(rows, 3), loss, optimizer)
                                               : run.network.train(x, oneHot(rows, 3), loss, optimizer, chunking);
        const std::vector<float> t = terms.toVector();
        run.terms.insert(run.terms.end(), t.begin(), t.end());
    }
    return run;
}

TEST(ChunkedStep, OneChunkGivesThePlainStepsBitsAndEveryThreadCountTheSameBits) {
    const struct {
        Loss loss;
        nn::Method method;
    } cases[] = {{Loss::MSE, nn::Method::SGD}, {Loss::CROSS_ENTROPY, nn::Method::ADAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        const StepsRun plain = twoSteps(c.loss, c.method, nn::Chunking{-1, 1, nullptr});
        // Each of these leaves a batch whole: 10 is the size of the larger batch, 12 exceeds it,
        // and 0 is expected to act as one chunk too.
        for (const int rows : {0, 10, 12}) {
            SCOPED_TRACE(rows);
            const StepsRun one = twoSteps(c.loss, c.method, nn::Chunking{rows, 4, nullptr});
            EXPECT_TRUE(sameNetwork(plain.network, one.network));
            EXPECT_TRUE(sameBits(plain.terms, one.terms));
        }
        // Chunks of 3 rows (the last ones short): the loss terms and forward pass of every row are the
        // plain step's; the parameters are the same on every thread count.
        const StepsRun reference = twoSteps(c.loss, c.method, nn::Chunking{3, 1, nullptr});
        EXPECT_TRUE(sameBits(plain.terms, reference.terms));
        // Guards against a comparison that proves nothing. Chunks of 3 cut 10 rows into 3, 3, 3
        // and 1, and adding partial sums rounds differently from one long sum, so identical
        // parameters would suggest that no split took place.
        EXPECT_FALSE(sameNetwork(plain.network, reference.network, Compared::PARAMETERS));
        for (const int threads : {2, 3, 4, 8}) {
            SCOPED_TRACE(threads);
            const StepsRun threaded = twoSteps(c.loss, c.method, nn::Chunking{3, threads, nullptr});
            EXPECT_TRUE(sameNetwork(reference.network, threaded.network));
            EXPECT_TRUE(sameBits(reference.terms, threaded.terms));
        }
    }
}

// The rows of x as a batch given row by row.
nn::BatchRows rowsOf(const Matrix& x) {
    return {x.getRows(), x.getCols(), [&x](int r, float* to) {
                const size_t cols = static_cast<size_t>(x.getCols());
                std::copy_n(x.getData() + static_cast<size_t>(r) * cols, cols, to);
            }};
}

// The loss, optimizer and hidden layers of the steps on layers wide enough to split into blocks. With
// one hidden layer its blocks keep their outputs and take the last layer's gradient at their columns.
struct BlockRecipe {
    Loss loss;
    nn::Method method;
    Activation output;
    bool oneHidden;
};
const BlockRecipe blockRecipes[] = {{Loss::MSE, nn::Method::MOMENTUM, Activation::SIGMOID, false},
                                    {Loss::CROSS_ENTROPY, nn::Method::ADAM, Activation::LINEAR, false},
                                    {Loss::MSE, nn::Method::MOMENTUM, Activation::SIGMOID, true},
                                    {Loss::CROSS_ENTROPY, nn::Method::ADAM, Activation::LINEAR, true}};

struct BlockSteps {
    std::vector<LearnNerualNetrowk> after;  // the network after each step
    std::vector<float> terms;               // every step's loss terms
};

// The recipe's 300-72-64-10 or 300-72-10 network, its weights drawn with `seed`.
LearnNerualNetrowk blockNetwork(const BlockRecipe& recipe, unsigned seed) {
    gen.seed(seed);
    std::vector<Layer> layers{Layer(72, Activation::RELU, 0.0f), Layer(64, Activation::TANH, 0.0f),
                              Layer(10, recipe.output, 0.0f)};
    if (recipe.oneHidden) layers.erase(layers.begin() + 1);
    LearnNerualNetrowk network(300, layers);
    network.initialize();
    return network;
}

nn::Optimizer blockOptimizer(const BlockRecipe& recipe) {
    nn::OptimizerSettings settings;
    settings.method = recipe.method;
    settings.rate = 0.01f;
    return nn::Optimizer(settings);
}

// Three steps of the recipe's network (batches of 32, 32 and 20 rows), each batch given as a matrix
// or row by row.
BlockSteps blockSteps(const BlockRecipe& recipe, const nn::Chunking& chunking, bool byRows) {
    LearnNerualNetrowk network = blockNetwork(recipe, 11);
    nn::Optimizer optimizer = blockOptimizer(recipe);
    BlockSteps run;
    for (const int batch : {32, 32, 20}) {
        const Matrix x = batchOf(batch, 300, static_cast<unsigned>(batch + run.terms.size()));
        const Matrix t = oneHot(batch, 10);
        const Matrix step = byRows ? network.train(rowsOf(x), t, recipe.loss, optimizer, chunking)
                                   : network.train(x, t, recipe.loss, optimizer, chunking);
        const std::vector<float> v = step.toVector();
        run.terms.insert(run.terms.end(), v.begin(), v.end());
        run.after.push_back(network);
    }
    return run;
}

void expectSameSteps(const BlockSteps& a, const BlockSteps& b) {
    for (size_t step = 0; step < a.after.size(); ++step)
        EXPECT_TRUE(sameNetwork(a.after[step], b.after[step])) << "step " << step;
    EXPECT_TRUE(sameBits(a.terms, b.terms));
}

// Layers wide enough to split into several blocks of units, the last block short: every thread
// count gives the one-thread bits after every step, the last batch short too.
TEST(ChunkedStep, LayersSplitIntoBlocksGiveTheOneThreadBits) {
    for (const BlockRecipe& recipe : blockRecipes) {
        SCOPED_TRACE(std::to_string(static_cast<int>(recipe.method)) + (recipe.oneHidden ? ", one hidden" : ""));
        const BlockSteps one = blockSteps(recipe, nn::Chunking{8, 1, nullptr}, false);
        for (const int threads : {2, 4, 7}) {
            SCOPED_TRACE(threads);
            expectSameSteps(one, blockSteps(recipe, nn::Chunking{8, threads, nullptr}, false));
        }
    }
}

// The plain loops of one chunk: forward pass, output delta over the whole batch, gradients from +0.
void chunkGradient(const LearnNerualNetrowk& net, const Matrix& x, const Matrix& t, int first, int n, int batch,
                   std::vector<float>& gradient) {
    // The sizes 5, 4 and 3 in these loops are those of smallNetwork(), so this function fits that
    // network only.
    const LearnLayer& hidden = net.getLayer(0);
    const LearnLayer& out = net.getLayer(1);
    // These buffers hold the chunk's rows alone and count them from 0, while x and t are read from
    // row `first` on.
    std::vector<float> h(static_cast<size_t>(n) * 4), o(static_cast<size_t>(n) * 3);
    for (int r = 0; r < n; ++r) {
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            // The order of the additions and the separate rounding of each product decide the last
            // bits. Reordering the loop or fusing the multiplication with the addition could
            // change the result.
            for (int p = 0; p < 5; ++p) sum = sum + CPU::exact::mul(x(first + r, p), hidden.getWeights()(j, p));
            // The bias comes after all the products; starting the sum from it would round
            // differently.
            sum = sum + hidden.getBias()[j];
            nn::activate(&sum, &h[at(r, 4, j)], 1, Activation::RELU, 0.0f);
        }
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < 4; ++p) sum = sum + CPU::exact::mul(h[at(r, 4, p)], out.getWeights()(j, p));
            sum = sum + out.getBias()[j];
            nn::activate(&sum, &o[at(r, 3, j)], 1, Activation::SIGMOID, 0.0f);
        }
    }
    std::vector<float> dl(o.size()), d2(o.size()), d1(h.size());
    for (size_t i = 0; i < o.size(); ++i) {
        // Position i splits into row i / 3 and output i % 3: i = 7 is output 1 of the chunk's row
        // 2.
        const float diff = o[i] - t(first + static_cast<int>(i / 3), static_cast<int>(i % 3));
        // The derivative of the squared error averaged over the 3 outputs, 2 * diff / 3.
        dl[i] = (diff + diff) / 3.0f;
    }
    // Passes the size of the whole batch, not n, so that the chunks' gradients add up to the
    // batch's gradient. A chunk of 3 rows out of 10 still passes 10.
    nn::outputDelta(dl.data(), o.data(), d2.data(), o.size(), batch, Activation::SIGMOID, 0.0f);
    for (int r = 0; r < n; ++r)
        for (int p = 0; p < 4; ++p) {
            // Carries the output deltas back through the output weights, then hiddenDelta applies
            // the slope of RELU. The weights are those from before the update, as the step
            // requires.
            float sum = 0.0f;
            for (int j = 0; j < 3; ++j) sum = sum + CPU::exact::mul(d2[at(r, 3, j)], out.getWeights()(j, p));
            nn::hiddenDelta(&sum, &h[at(r, 4, p)], &d1[at(r, 4, p)], 1, Activation::RELU, 0.0f);
        }
    // Slots in order: hidden weights (4 x 5), hidden bias, output weights (3 x 4), output bias.
    gradient.clear();
    // Appends one layer's gradient, weights row by row and then biases, each value a sum over the
    // chunk's rows in ascending order. A null `in` means that the layer reads the network's
    // inputs, which need the offset `first`; otherwise `in` holds the previous layer's outputs,
    // counted from 0.
    const auto weights = [&](const std::vector<float>& delta, int units, const std::vector<float>* in, int width) {
        for (int j = 0; j < units; ++j)
            for (int p = 0; p < width; ++p) {
                float sum = 0.0f;
                for (int r = 0; r < n; ++r) {
                    const float input = in ? (*in)[at(r, width, p)] : x(first + r, p);
                    sum = sum + CPU::exact::mul(delta[at(r, units, j)], input);
                }
                gradient.push_back(sum);
            }
        for (int j = 0; j < units; ++j) {
            float sum = 0.0f;
            for (int r = 0; r < n; ++r) sum = sum + delta[at(r, units, j)];
            gradient.push_back(sum);
        }
    };
    // The two calls fill 20 + 4 and then 12 + 3 values, the order in which the test walks through
    // the parameters.
    weights(d1, 4, nullptr, 5);
    weights(d2, 3, &h, 4);
}

TEST(ChunkedStep, GradientIsTheChunksGradientsAddedInChunkOrder) {
    const int batch = 10;
    const Matrix x = batchOf(batch, 5, 3);
    const Matrix t = oneHot(batch, 3);
    const LearnNerualNetrowk before = smallNetwork();
    // For 10 rows these give ten chunks of 1, then 3, 3, 3 and 1, then 4, 4 and 2.
    for (const int rows : {1, 3, 4}) {
        SCOPED_TRACE(rows);
        // The left fold: the first chunk's gradient, then each next one added.
        std::vector<float> sum, chunk;
        chunkGradient(before, x, t, 0, rows, batch, sum);
        // Float addition is not associative, so this order is part of the expected result: ((g0 +
        // g1) + g2) + g3, whichever thread finishes first. The minimum shortens the last chunk:
        // with rows = 3 and first = 9, one row is left.
        for (int first = rows; first < batch; first += rows) {
            chunkGradient(before, x, t, first, std::min(rows, batch - first), batch, chunk);
            for (size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + chunk[i];
        }
        std::vector<float> expected;
        // Walks the summed gradient in step with the parameters of both layers. at() throws if the
        // parameters outnumber the gradient's values.
        size_t next = 0;
        for (int k = 0; k < 2; ++k) {
            const LearnLayer& layer = before.getLayer(k);
            // The casts to the common base let one list hold both a weight matrix and a bias
            // vector.
            for (const CPU::Tensor* params : {static_cast<const CPU::Tensor*>(&layer.getWeights()),
                                              static_cast<const CPU::Tensor*>(&layer.getBias())})
                for (float w : params->toVector()) expected.push_back(w - CPU::exact::mul(0.5f, sum.at(next++)));
        }
        // Built from the same seed as `before`, so the step starts from the weights that the
        // expected values were computed with. The rate of 0.5 also matches the factor used there.
        LearnNerualNetrowk net = smallNetwork();
        nn::Optimizer sgd = nn::Optimizer::sgd(0.5f);
        net.train(x, t, Loss::MSE, sgd, nn::Chunking{rows, 2, nullptr});
        std::vector<float> got;
        for (int k = 0; k < 2; ++k)
            for (const std::vector<float>& v :
                 {net.getLayer(k).getWeights().toVector(), net.getLayer(k).getBias().toVector()})
                got.insert(got.end(), v.begin(), v.end());
        EXPECT_TRUE(sameBits(expected, got));
    }
}

TEST(ChunkedStep, RejectsNegativeChunksAndThreadCounts) {
    LearnNerualNetrowk net = smallNetwork();
    nn::Optimizer sgd = nn::Optimizer::sgd(0.5f);
    const Matrix x = batchOf(4, 5, 1);
    // Each case breaks one argument and keeps the other valid, so the message can be tied to its
    // cause.
    const struct {
        nn::Chunking chunking;
        const char* message;
    } cases[] = {{{-1, 1, nullptr}, "Chunk rows must not be negative"},
                 {{2, 0, nullptr}, "Thread count must be at least 1"}};
    for (const auto& c : cases) {
        try {
            net.train(x, oneHot(4, 3), Loss::MSE, sgd, c.chunking);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
    }
}

// A batch given row by row gives the step on the matrix of those rows, bit for bit, step after step:
// on threads, where each first-layer block fills its own copy, and on the chunkings that fill one
// matrix (one chunk, the whole batch, one thread).
TEST(ChunkedStep, BatchGivenByRowsGivesTheMatrixStepsBits) {
    const nn::Chunking chunkings[] = {{8, 2, nullptr}, {8, 4, nullptr},  {8, 7, nullptr},
                                      {8, 1, nullptr}, {32, 4, nullptr}, {0, 4, nullptr}};
    for (const BlockRecipe& recipe : blockRecipes) {
        SCOPED_TRACE(std::to_string(static_cast<int>(recipe.method)) + (recipe.oneHidden ? ", one hidden" : ""));
        for (const nn::Chunking& chunking : chunkings) {
            SCOPED_TRACE(std::to_string(chunking.rows) + " rows, " + std::to_string(chunking.threads) + " threads");
            expectSameSteps(blockSteps(recipe, chunking, false), blockSteps(recipe, chunking, true));
        }
    }
}

TEST(ChunkedStep, BatchGivenByRowsIsCheckedAsTheMatrixStep) {
    const auto copyRows = [](int, float* to) { std::fill_n(to, 5, 0.25f); };
    const struct {
        const char* name;
        nn::BatchRows batch;
        int targetRows;
        nn::Chunking chunking;
        const char* message;
    } cases[] = {
        {"no fill", {4, 5, nullptr}, 4, {2, 2, nullptr}, "A batch of rows needs a fill function"},
        {"columns", {4, 6, copyRows}, 4, {2, 2, nullptr}, "Invalid matrix dimensions for multiplication"},
        {"columns, one thread", {4, 6, copyRows}, 4, {2, 1, nullptr}, "Invalid matrix dimensions for multiplication"},
        {"negative rows", {-1, 5, copyRows}, 4, {2, 2, nullptr}, "Tensor extents must not be negative"},
        {"negative columns", {4, -5, copyRows}, 4, {2, 2, nullptr}, "Tensor extents must not be negative"},
        {"targets", {4, 5, copyRows}, 3, {2, 2, nullptr}, "Tensors must have the same size"},
        {"chunk rows", {4, 5, copyRows}, 4, {-1, 2, nullptr}, "Chunk rows must not be negative"},
        {"threads", {4, 5, copyRows}, 4, {2, 0, nullptr}, "Thread count must be at least 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LearnNerualNetrowk net = smallNetwork();
        const LearnNerualNetrowk before = net;
        nn::Optimizer sgd = nn::Optimizer::sgd(0.5f);
        try {
            net.train(c.batch, oneHot(c.targetRows, 3), Loss::MSE, sgd, c.chunking);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
        EXPECT_TRUE(sameNetwork(before, net));
    }
}

// A fill that fails, on whichever thread, fails the step before it changes anything: the network (its
// last pass too, of another batch size) and the optimizer's state go on as if it had not been tried.
TEST(ChunkedStep, BatchRowsFillThatThrowsLeavesNetworkAndOptimizerAsTheyWere) {
    const auto network = [] {
        gen.seed(3);
        LearnNerualNetrowk net(300, {Layer(72, Activation::RELU, 0.0f), Layer(10, Activation::LINEAR, 0.0f)});
        net.initialize();
        return net;
    };
    const Matrix x = batchOf(32, 300, 9);
    const Matrix t = oneHot(32, 10);
    const Matrix earlier = batchOf(24, 300, 8);
    const nn::Chunking chunking{8, 4, nullptr};
    for (const int failingRow : {0, 13, 31}) {
        SCOPED_TRACE(failingRow);
        nn::OptimizerSettings settings;
        settings.method = nn::Method::ADAM;
        settings.rate = 0.01f;
        LearnNerualNetrowk tried = network(), untried = network();
        nn::Optimizer triedAdam(settings), untriedAdam(settings);
        tried.train(earlier, oneHot(24, 10), Loss::CROSS_ENTROPY, triedAdam, chunking);
        untried.train(earlier, oneHot(24, 10), Loss::CROSS_ENTROPY, untriedAdam, chunking);
        nn::BatchRows failing = rowsOf(x);
        failing.fill = [&x, failingRow](int r, float* to) {
            if (r == failingRow) throw std::runtime_error("row unreadable");
            std::copy_n(x.getData() + static_cast<size_t>(r) * 300, 300, to);
        };
        EXPECT_THROW(tried.train(failing, t, Loss::CROSS_ENTROPY, triedAdam, chunking), std::runtime_error);
        EXPECT_TRUE(sameNetwork(untried, tried));
        for (int step = 0; step < 2; ++step) {
            tried.train(rowsOf(x), t, Loss::CROSS_ENTROPY, triedAdam, chunking);
            untried.train(x, t, Loss::CROSS_ENTROPY, untriedAdam, chunking);
        }
        EXPECT_TRUE(sameNetwork(untried, tried));
    }
}

// ---- Runs of steps.

// Five steps' batches (`rows` rows of 300 inputs) and one-hot targets, the classes shifted each step.
struct RunData {
    // A step's batch and targets, in a struct of its own: a vector of the matrices themselves would
    // destroy them through their non-virtual destructor.
    struct Batch final {
        Matrix x, t;
    };
    int rows;
    std::vector<Batch> batches;
    explicit RunData(int batch = 32) : rows(batch) {
        for (int s = 0; s < 5; ++s) {
            Matrix targets(rows, 10, 0.0f);
            for (int r = 0; r < rows; ++r) targets(r, (r + s) % 10) = 1.0f;
            batches.push_back({batchOf(rows, 300, static_cast<unsigned>(40 + s)), targets});
        }
    }
    int count() const { return static_cast<int>(batches.size()); }
    const Matrix& x(int s) const { return batches[static_cast<size_t>(s)].x; }
    const Matrix& t(int s) const { return batches[static_cast<size_t>(s)].t; }
};

// What a run or a loop of steps leaves: the network, an optimizer to go on with, and each step's
// loss terms and last outputs.
struct RunResult {
    LearnNerualNetrowk network;
    nn::Optimizer optimizer;
    std::vector<float> terms, outputs;
    std::string calls;  // "t0 d0 t1 ..." for the run's callbacks
};

RunResult runStart(const BlockRecipe& recipe) {
    return {blockNetwork(recipe, 13), blockOptimizer(recipe), {}, {}, {}};
}

void keep(std::vector<float>& into, const Matrix& m) {
    const std::vector<float> v = m.toVector();
    into.insert(into.end(), v.begin(), v.end());
}

RunResult loopOf(const BlockRecipe& recipe, const RunData& data, const nn::Chunking& chunking) {
    RunResult result = runStart(recipe);
    for (int s = 0; s < data.count(); ++s) {
        keep(result.terms, result.network.train(rowsOf(data.x(s)), data.t(s),
                                                recipe.loss, result.optimizer, chunking));
        keep(result.outputs, result.network.getLayer(result.network.getLayerCount() - 1).getOutputs());
    }
    return result;
}

nn::Steps stepsOf(const RunData& data, RunResult& result) {
    nn::Steps steps;
    steps.count = data.count();
    steps.rows = data.rows;
    steps.cols = 300;
    steps.fill = [&data](int s, int r, float* to) {
        std::copy_n(data.x(s).getData() + static_cast<size_t>(r) * 300, 300, to);
    };
    steps.targets = [&data, &result](int s, float* to) {
        result.calls += "t" + std::to_string(s) + " ";
        const Matrix& t = data.t(s);
        for (size_t i = 0; i < t.getSize(); ++i)
            if (t.getData()[i] != 0.0f) to[i] = t.getData()[i];  // the rest is zeros already
    };
    steps.done = [&result](int s, const Matrix& terms, const Matrix& outputs) {
        result.calls += "d" + std::to_string(s) + " ";
        keep(result.terms, terms);
        keep(result.outputs, outputs);
    };
    return steps;
}

// One more plain step on both: the same network after it only if the optimizers' states were the same.
void expectSameAfterOneMore(const BlockRecipe& recipe, const RunData& data, RunResult& a, RunResult& b) {
    a.network.train(data.x(0), data.t(0), recipe.loss, a.optimizer);
    b.network.train(data.x(0), data.t(0), recipe.loss, b.optimizer);
    EXPECT_TRUE(sameNetwork(a.network, b.network, Compared::PARAMETERS));
}

// A run gives the loop's bits on every thread count: the network with its last pass, each step's loss
// terms and outputs as done receives them, and the optimizer's state; its callbacks come in step order.
// Batches of 32 rows in chunks of 8, and of 20 in chunks of 6 (the last chunk short, fewer blocks).
TEST(StepRuns, GiveTheBitsOfALoopOfStepsOnEveryThreadCount) {
    for (const auto& [rows, chunk] : {std::pair<int, int>{32, 8}, {20, 6}}) {
        const RunData data(rows);
        for (const BlockRecipe& recipe : blockRecipes) {
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(static_cast<int>(recipe.method)) +
                         (recipe.oneHidden ? ", one hidden" : ""));
            RunResult loop = loopOf(recipe, data, nn::Chunking{chunk, 1, nullptr});
            for (const int threads : {1, 2, 4, 7}) {
                SCOPED_TRACE(threads);
                RunResult run = runStart(recipe);
                run.network.train(stepsOf(data, run), recipe.loss, run.optimizer,
                                  nn::Chunking{chunk, threads, nullptr});
                EXPECT_EQ("t0 d0 t1 d1 t2 d2 t3 d3 t4 d4 ", run.calls);
                EXPECT_TRUE(sameNetwork(loop.network, run.network));
                EXPECT_TRUE(sameBits(loop.terms, run.terms));
                EXPECT_TRUE(sameBits(loop.outputs, run.outputs));
                RunResult again = loopOf(recipe, data, nn::Chunking{chunk, 1, nullptr});
                expectSameAfterOneMore(recipe, data, again, run);
            }
        }
    }
}

// A fill or targets that throws ends the run before its step, a done that throws after its step: the
// network and the optimizer are those of the loop of the steps before, and the exception reaches the
// caller.
TEST(StepRuns, CallbackThatThrowsEndsTheRunAfterTheLastWholeStep) {
    const RunData data;
    const BlockRecipe& recipe = blockRecipes[3];  // Adam, one hidden layer: the blocks keep their outputs
    enum class Where { FILL, TARGETS, DONE };
    const struct {
        Where where;
        int step;
        int whole;  // steps done when the run ends
    } cases[] = {{Where::FILL, 0, 0},    {Where::FILL, 3, 3},    {Where::TARGETS, 0, 0}, {Where::TARGETS, 2, 2},
                 {Where::TARGETS, 4, 4}, {Where::DONE, 0, 1},    {Where::DONE, 2, 3},    {Where::DONE, 4, 5}};
    for (const auto& c : cases)
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.where)) + " at step " + std::to_string(c.step) + ", " +
                         std::to_string(threads) + " threads");
            RunResult run = runStart(recipe);
            nn::Steps steps = stepsOf(data, run);
            const auto fill = steps.fill;
            const auto targets = steps.targets;
            const auto done = steps.done;
            steps.fill = [&](int s, int r, float* to) {
                if (c.where == Where::FILL && s == c.step && r == 17) throw std::runtime_error("bad row");
                fill(s, r, to);
            };
            steps.targets = [&](int s, float* to) {
                if (c.where == Where::TARGETS && s == c.step) throw std::runtime_error("bad targets");
                targets(s, to);
            };
            steps.done = [&](int s, const Matrix& terms, const Matrix& outputs) {
                done(s, terms, outputs);
                if (c.where == Where::DONE && s == c.step) throw std::runtime_error("bad step");
            };
            EXPECT_THROW(run.network.train(steps, recipe.loss, run.optimizer, nn::Chunking{8, threads, nullptr}),
                         std::runtime_error);
            RunResult loop = runStart(recipe);
            for (int s = 0; s < c.whole; ++s) {
                loop.network.train(data.x(s), data.t(s), recipe.loss,
                                   loop.optimizer, nn::Chunking{8, 1, nullptr});
            }
            EXPECT_TRUE(sameNetwork(loop.network, run.network, Compared::PARAMETERS));
            expectSameAfterOneMore(recipe, data, loop, run);
        }
}

TEST(StepRuns, AreCheckedBeforeAnyStep) {
    const RunData data;
    const BlockRecipe& recipe = blockRecipes[0];
    const LearnNerualNetrowk before = runStart(recipe).network;
    const auto bad = [&](const std::function<void(nn::Steps&)>& spoil, const char* message) {
        RunResult run = runStart(recipe);
        nn::Steps steps = stepsOf(data, run);
        spoil(steps);
        try {
            run.network.train(steps, recipe.loss, run.optimizer, nn::Chunking{8, 4, nullptr});
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(message), e.what());
        }
        EXPECT_TRUE(sameNetwork(before, run.network));
        EXPECT_EQ("", run.calls);
    };
    bad([](nn::Steps& s) { s.count = -1; }, "Step count must not be negative");
    bad([](nn::Steps& s) { s.fill = nullptr; }, "A run of steps needs fill and targets functions");
    bad([](nn::Steps& s) { s.targets = nullptr; }, "A run of steps needs fill and targets functions");
    bad([](nn::Steps& s) { s.cols = 299; }, "Invalid matrix dimensions for multiplication");
    bad([](nn::Steps& s) { s.rows = 0; }, "Training batch must not be empty");
}

}  // namespace

namespace {

// Threads update parts of one buffer: each method's parts give the whole buffer's bits, step after step.
TEST(ChunkedStep, OptimizerUpdatesOfPartsGiveTheWholeBuffersBits) {
    for (const nn::Method method : {nn::Method::SGD, nn::Method::MOMENTUM, nn::Method::ADAM}) {
        SCOPED_TRACE(static_cast<int>(method));
        nn::OptimizerSettings settings;
        settings.method = method;
        settings.rate = 0.01f;
        nn::Optimizer whole(settings), parts(settings);
        const size_t n = 37;
        gen.seed(5);
        // Both buffers start equal; `a` is updated whole and `b` in parts.
        std::vector<float> a = Matrix(1, static_cast<int>(n)).toVector(), b = a;
        for (int step = 0; step < 3; ++step) {
            const std::vector<float> g = Matrix(1, static_cast<int>(n)).toVector();
            whole.beginStep();
            whole.update(1, a.data(), g.data(), n);
            // The step begins once for all its parts, and the slot is prepared with its full
            // length before the first part is updated. Beginning a step for each part would count
            // several steps where the other optimizer counts one.
            parts.beginStep();
            parts.prepare(1, n);
            // The parts are [0, 3), [3, 19) and [19, 37). The parameter pointer stays at the start
            // of the buffer, while the gradient pointer is moved to the start of the part.
            for (const size_t cut : {size_t{0}, size_t{3}, size_t{19}})
                parts.updatePart(1, b.data(), g.data() + cut, n, cut, cut == 19 ? n : cut == 3 ? 19 : 3);
            EXPECT_TRUE(sameBits(a, b)) << step;
        }
    }
}

}  // namespace

namespace {

// Processes played by threads: a gather copies every other participant's block straight from its buffer.
class Rendezvous {
public:
    // One pointer slot for each participant, filled again at every exchange.
    explicit Rendezvous(int size) : published(static_cast<size_t>(size)), size(size) {}

    // Returns once all participants have arrived.
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex);
        // The round is read under the lock, before this arrival is counted, so that the thread can
        // tell when its own round has ended.
        const unsigned long long round = generation;
        if (++waiting == size) {
            // The last arrival resets the count before it wakes the others, so the barrier is
            // ready at once for its next use.
            waiting = 0;
            ++generation;
            wake.notify_all();
        } else {
            // Waits for the generation to change, not for the count to reach a value. That copes
            // with spurious wakeups, and with a thread that wakes only after others have begun to
            // arrive for the next round.
            wake.wait(lock, [&] { return generation != round; });
        }
    }

    // Each participant writes its own entry before arrive() and reads the others after it. The
    // barrier's mutex orders these accesses, so the entries need no lock of their own.
    std::vector<float*> published;

private:
    std::mutex mutex;
    std::condition_variable wake;
    int size, waiting = 0;
    unsigned long long generation = 0;
};

// One process's end of the exchange. It keeps a reference to the shared barrier, which has to
// outlive it.
class ThreadExchange final : public nn::ChunkExchange {
public:
    ThreadExchange(Rendezvous& shared, int size, int rank) : shared(shared), processes(size), me(rank) {}
    int size() const override { return processes; }
    int rank() const override { return me; }
    void allGatherInPlace(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) override {
        // The pointer must be published before the first barrier, because the others read it as
        // soon as they are through.
        shared.published[static_cast<size_t>(me)] = data;
        shared.arrive();
        for (int q = 0; q < processes; ++q) {
            const size_t i = static_cast<size_t>(q);
            // Counts and offsets are in floats. With counts {2, 1, 0} and offsets {0, 2, 3},
            // process 0 takes one float at offset 2 from process 1 and none from process 2. Others
            // read only this process's own block, which it does not write here, so the copies can
            // run at the same time.
            if (q != me) std::copy_n(shared.published[i] + offsets[i], counts[i], data + offsets[i]);
        }
        shared.arrive();  // no buffer changes before every copy of it is made
    }

private:
    Rendezvous& shared;
    int processes, me;
};

// 6 inputs, 5 TANH, 4 RELU, 3 outputs: three layers, so that a hidden delta is gathered.
LearnNerualNetrowk threeLayers(Activation output) {
    gen.seed(11);
    LearnNerualNetrowk network(
        6, {Layer(5, Activation::TANH, 0.0f), Layer(4, Activation::RELU, 0.0f), Layer(3, output, 0.0f)});
    network.initialize();
    return network;
}

// f(p, exchange) for p = 0 .. count - 1, each on a thread of its own playing process p of count;
// rethrows the first process's failure once all have returned.
template <class F>
void asProcesses(int count, const F& f) {
    Rendezvous shared(count);
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(count));
    for (int p = 0; p < count; ++p)
        threads.emplace_back([&, p] {
            try {
                ThreadExchange exchange(shared, count, p);
                f(p, exchange);
            } catch (...) {
                failures[static_cast<size_t>(p)] = std::current_exception();
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

struct ProcessRun {
    std::vector<LearnNerualNetrowk> networks;  // one per process
    std::vector<nn::OptimizerState> states;
    std::vector<std::vector<float>> terms, outputs;  // per process, every step's in turn
    std::vector<std::vector<float>> parameters;      // per process, after every step that settles
};

std::vector<float> parametersOf(const LearnNerualNetrowk& net) {
    std::vector<float> all;
    for (int k = 0; k < net.getLayerCount(); ++k)
        for (const std::vector<float>& v :
             {net.getLayer(k).getWeights().toVector(), net.getLayer(k).getBias().toVector()})
            all.insert(all.end(), v.begin(), v.end());
    return all;
}

// Four steps (batches of 10, 10, 7 and 3 rows) with chunks of `rows`, on `processes` threads playing
// processes, or in this process alone when processes is 0.
ProcessRun stepsOn(int processes, int rows, bool settleEachStep, Loss loss, nn::Method method, int wholeWidth = 16) {
    const int count = std::max(1, processes);
    const Activation output = loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
    ProcessRun run;
    nn::OptimizerSettings settings;
    settings.method = method;
    settings.rate = method == nn::Method::ADAM ? 0.01f : 0.5f;
    for (int p = 0; p < count; ++p) run.networks.push_back(threeLayers(output));
    run.states.resize(static_cast<size_t>(count));
    run.terms.resize(static_cast<size_t>(count));
    run.outputs.resize(static_cast<size_t>(count));
    run.parameters.resize(static_cast<size_t>(count));
    // Batches of 10, 10, 7 and 3 rows, each drawn after seeding with its rows plus its index.
    const Matrix inputs[] = {batchOf(10, 6, 10), batchOf(10, 6, 11), batchOf(7, 6, 9), batchOf(3, 6, 6)};
    const Matrix targets[] = {oneHot(10, 3), oneHot(10, 3), oneHot(7, 3), oneHot(3, 3)};
    asProcesses(count, [&](int p, ThreadExchange& exchange) {
        const size_t i = static_cast<size_t>(p);
        nn::Chunking chunking{rows, 1, processes > 0 ? &exchange : nullptr};
        chunking.settle = settleEachStep;
        chunking.wholeWidth = wholeWidth;
        nn::Optimizer optimizer(settings);
        LearnNerualNetrowk& net = run.networks[i];
        for (size_t step = 0; step < std::size(inputs); ++step) {
            const std::vector<float> t = net.train(inputs[step], targets[step], loss, optimizer, chunking).toVector();
            const std::vector<float> o = net.getLayer(2).getOutputs().toVector();
            run.terms[i].insert(run.terms[i].end(), t.begin(), t.end());
            run.outputs[i].insert(run.outputs[i].end(), o.begin(), o.end());
            if (settleEachStep) {
                const std::vector<float> w = parametersOf(net);
                run.parameters[i].insert(run.parameters[i].end(), w.begin(), w.end());
            }
        }
        net.settle(optimizer, chunking);
        run.states[i] = optimizer.getState();
    });
    return run;
}

::testing::AssertionResult sameState(const nn::OptimizerState& a, const nn::OptimizerState& b) {
    // The powers are compared as bits, so that rounding differences show up and equal NaNs count
    // as the same.
    if (a.steps != b.steps || bits(a.beta1Power) != bits(b.beta1Power) || bits(a.beta2Power) != bits(b.beta2Power))
        return ::testing::AssertionFailure() << "step counts or bias corrections differ";
    // Pairs of pointers let one loop check the first and the second moments without copying them.
    for (const auto& moments : {std::make_pair(&a.first, &b.first), std::make_pair(&a.second, &b.second)}) {
        if (moments.first->size() != moments.second->size())
            return ::testing::AssertionFailure() << "slot counts differ";
        for (size_t slot = 0; slot < moments.first->size(); ++slot) {
            const ::testing::AssertionResult same = sameBits((*moments.first)[slot], (*moments.second)[slot]);
            if (!same) return ::testing::AssertionFailure() << "slot " << slot << ": " << same.message();
        }
    }
    return ::testing::AssertionSuccess();
}

// Every process ends with the network, optimizer state, loss terms and outputs of the step in one
// process, whether the processes settle after each step (and then hold the whole network after
// each) or only at the end, and whether they keep every layer whole or none: with fewer units in a
// layer than processes (some own none), one chunk or several, a short last chunk and a short batch,
// and a batch of fewer rows than processes (some own none of a whole last layer's rows).
TEST(ChunkedStep, ProcessesSharingTheUnitsGiveTheOneProcessBits) {
    const struct {
        Loss loss;
        nn::Method method;
    } recipes[] = {
        {Loss::MSE, nn::Method::SGD}, {Loss::MSE, nn::Method::MOMENTUM}, {Loss::CROSS_ENTROPY, nn::Method::ADAM}};
    for (const auto& recipe : recipes)
        for (const int rows : {4, 10}) {
            const ProcessRun alone = stepsOn(0, rows, true, recipe.loss, recipe.method);
            for (const int processes : {1, 2, 3, 5})
                for (const bool settleEachStep : {true, false})
                    for (const int wholeWidth : {0, 16}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "method " << static_cast<int>(recipe.method) << ", rows " << rows
                                     << ", processes " << processes << ", settle each step " << settleEachStep
                                     << ", whole width " << wholeWidth);
                        const ProcessRun shared =
                            stepsOn(processes, rows, settleEachStep, recipe.loss, recipe.method, wholeWidth);
                        for (int p = 0; p < processes; ++p) {
                            const size_t i = static_cast<size_t>(p);
                            EXPECT_TRUE(sameNetwork(alone.networks[0], shared.networks[i], Compared::PARAMETERS)) << p;
                            EXPECT_TRUE(sameState(alone.states[0], shared.states[i])) << p;
                            EXPECT_TRUE(sameBits(alone.terms[0], shared.terms[i])) << p;
                            EXPECT_TRUE(sameBits(alone.outputs[0], shared.outputs[i])) << p;
                            if (settleEachStep) {
                                EXPECT_TRUE(sameBits(alone.parameters[0], shared.parameters[i])) << p;
                            }
                        }
                    }
        }
}

}  // namespace

namespace {

// 1 x 6 x 6 images: a 3 x 3 convolution of 2 filters (padding 1), a pooling, 3 outputs.
LearnNerualNetrowk imageNetwork(Activation output) {
    gen.seed(5);
    LearnNerualNetrowk net(nn::ImageShape{1, 6, 6},
                           {ImageStage::convolution(2, 3, 1, Activation::RELU, 0.0f), ImageStage::maxPool()},
                           {Layer(3, output, 0.0f)});
    net.initialize();
    return net;
}

// Every parameter, the layers' then the convolutions', in optimizer slot order.
std::vector<float> imageParameters(const LearnNerualNetrowk& net) {
    std::vector<float> all = parametersOf(net);
    for (int k = 0; k < net.getStageCount(); ++k)
        if (net.getStage(k).getKind() == nn::StageKind::CONVOLUTION)
            for (const std::vector<float>& v :
                 {net.getStage(k).getWeights().toVector(), net.getStage(k).getBias().toVector()})
                all.insert(all.end(), v.begin(), v.end());
    return all;
}

struct ImageRun {
    std::vector<std::vector<float>> parameters, terms, outputs;  // per process, after every step
    std::vector<nn::OptimizerState> states;
};

// Two steps (batches of 8 and 6 rows) with chunks of `rows` on `processes` threads playing processes
// (0: this process alone, without an exchange), the products and passes on `threads` threads; the
// processes settle after each step, or once after both.
ImageRun imageSteps(int processes, int rows, int threads, Loss loss, nn::Method method, bool settleEachStep = true) {
    const int count = std::max(1, processes);
    const Activation output = loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
    nn::OptimizerSettings settings;
    settings.method = method;
    settings.rate = method == nn::Method::ADAM ? 0.01f : 0.5f;
    const Matrix inputs[] = {batchOf(8, 36, 21), batchOf(6, 36, 22)};
    const Matrix targets[] = {oneHot(8, 3), oneHot(6, 3)};
    ImageRun run;
    run.parameters.resize(static_cast<size_t>(count));
    run.terms.resize(static_cast<size_t>(count));
    run.outputs.resize(static_cast<size_t>(count));
    run.states.resize(static_cast<size_t>(count));
    std::vector<LearnNerualNetrowk> networks;
    networks.reserve(static_cast<size_t>(count));
    for (int p = 0; p < count; ++p) networks.push_back(imageNetwork(output));
    CPU::setThreads(threads);
    // The thread count goes back to 1 whether or not a process fails.
    const auto steps = [&](int p, ThreadExchange& exchange) {
        const size_t i = static_cast<size_t>(p);
        nn::Chunking chunking{rows, 1, processes > 0 ? &exchange : nullptr};
        chunking.settle = settleEachStep;
        nn::Optimizer optimizer(settings);
        for (size_t step = 0; step < std::size(inputs); ++step) {
            const std::vector<float> t =
                networks[i].train(inputs[step], targets[step], loss, optimizer, chunking).toVector();
            const std::vector<float> o = networks[i].getLayer(0).getOutputs().toVector();
            const std::vector<float> w = imageParameters(networks[i]);
            run.terms[i].insert(run.terms[i].end(), t.begin(), t.end());
            run.outputs[i].insert(run.outputs[i].end(), o.begin(), o.end());
            run.parameters[i].insert(run.parameters[i].end(), w.begin(), w.end());
        }
        networks[i].settle(optimizer, chunking);
        run.states[i] = optimizer.getState();
    };
    try {
        asProcesses(count, steps);
    } catch (...) {
        CPU::setThreads(1);
        throw;
    }
    CPU::setThreads(1);
    return run;
}

// An image network's chunk gradient is that of its rows alone, divided by the whole batch: with a
// batch four times the chunk, exactly a quarter of the plain step's gradient on those rows. Momentum's
// first velocity is +0 plus the gradient, so both come out of the optimizer state.
TEST(ChunkedStep, ImageNetworksFoldTheirChunksGradientsInChunkOrder) {
    const int batch = 8, rows = 2;
    const Matrix x = batchOf(batch, 36, 31);
    const Matrix t = oneHot(batch, 3);
    for (const Loss loss : {Loss::MSE, Loss::CROSS_ENTROPY}) {
        SCOPED_TRACE(static_cast<int>(loss));
        const Activation output = loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
        std::vector<std::vector<float>> folded;
        for (int first = 0; first < batch; first += rows) {
            Matrix xs(rows, 36, 0.0f), ts(rows, 3, 0.0f);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < 36; ++c) xs(r, c) = x(first + r, c);
                for (int c = 0; c < 3; ++c) ts(r, c) = t(first + r, c);
            }
            LearnNerualNetrowk alone = imageNetwork(output);
            nn::Optimizer momentum = nn::Optimizer::momentum(0.5f, 0.9f);
            static_cast<void>(alone.train(xs, ts, loss, momentum));
            const std::vector<std::vector<float>>& velocity = momentum.getState().first;
            if (folded.empty()) folded.resize(velocity.size());
            for (size_t slot = 0; slot < velocity.size(); ++slot) {
                if (first == 0) folded[slot].assign(velocity[slot].size(), 0.0f);
                for (size_t i = 0; i < velocity[slot].size(); ++i) {
                    const float quarter = velocity[slot][i] / 4.0f;
                    folded[slot][i] = first == 0 ? quarter : folded[slot][i] + quarter;
                }
            }
        }
        LearnNerualNetrowk net = imageNetwork(output);
        nn::Optimizer momentum = nn::Optimizer::momentum(0.5f, 0.9f);
        static_cast<void>(net.train(x, t, loss, momentum, nn::Chunking{rows, 1, nullptr}));
        const std::vector<std::vector<float>>& velocity = momentum.getState().first;
        ASSERT_EQ(folded.size(), velocity.size());
        for (size_t slot = 0; slot < folded.size(); ++slot) {
            for (float& v : folded[slot]) v = 0.0f + v;
            EXPECT_TRUE(sameBits(folded[slot], velocity[slot])) << "slot " << slot;
        }
    }
}

// The same bits whoever computes the chunks: one process on 1, 2 or 4 threads, or 1 to 5 processes
// (some with no chunk of the short batch), each moving its slice of the parameters and keeping its
// slice of the optimizer state, settled after each step or once at the end; one chunk on several
// processes is the plain step.
TEST(ChunkedStep, ImageNetworksGiveTheOneProcessBitsOnEveryProcessAndThreadCount) {
    const struct {
        Loss loss;
        nn::Method method;
    } recipes[] = {{Loss::MSE, nn::Method::SGD}, {Loss::CROSS_ENTROPY, nn::Method::ADAM}};
    for (const auto& recipe : recipes)
        for (const int rows : {2, 3, 8}) {
            // With rows 8 (one chunk a batch) this is the plain step.
            const ImageRun alone = imageSteps(0, rows, 1, recipe.loss, recipe.method);
            const struct {
                int processes, threads;
                bool settleEachStep;
            } splits[] = {{0, 2, true}, {0, 4, true}, {1, 1, true}, {2, 1, true},
                          {2, 1, false}, {3, 2, true}, {5, 1, false}};
            for (const auto& split : splits) {
                SCOPED_TRACE(::testing::Message() << "method " << static_cast<int>(recipe.method) << ", rows " << rows
                                                  << ", processes " << split.processes << ", threads " << split.threads
                                                  << ", settle each step " << split.settleEachStep);
                const ImageRun shared = imageSteps(split.processes, rows, split.threads, recipe.loss, recipe.method,
                                                   split.settleEachStep);
                for (size_t p = 0; p < shared.parameters.size(); ++p) {
                    EXPECT_TRUE(sameBits(alone.parameters[0], shared.parameters[p])) << p;
                    EXPECT_TRUE(sameBits(alone.terms[0], shared.terms[p])) << p;
                    EXPECT_TRUE(sameBits(alone.outputs[0], shared.outputs[p])) << p;
                    EXPECT_TRUE(sameState(alone.states[0], shared.states[p])) << p;
                }
            }
        }
}

// ---- The step's phases on a team of threads.

// Phases of {count, ...} items whose items and `after`s record what they see: every item runs once,
// after every item of the phases before it and their `after`s; the caller returns once all is done.
struct PhaseLog {
    std::vector<std::atomic<int>> runs;         // per item, in phase order
    std::vector<std::atomic<int>> finishedSeen;  // per item: the items finished when it started
    std::atomic<int> finished{0};
    std::atomic<int> afters{0};
    std::vector<int> firstItem;
    std::vector<nn::Phase> phases;

    explicit PhaseLog(const std::vector<size_t>& counts)
        : runs(total(counts)), finishedSeen(total(counts)), firstItem(counts.size() + 1, 0) {
        for (size_t p = 0; p < counts.size(); ++p) firstItem[p + 1] = firstItem[p] + static_cast<int>(counts[p]);
        for (size_t p = 0; p < counts.size(); ++p)
            phases.push_back({counts[p],
                              [this, p](size_t i) {
                                  const size_t at = static_cast<size_t>(firstItem[p]) + i;
                                  finishedSeen[at] = finished.load() * 100 + afters.load();
                                  ++runs[at];
                                  // Long enough for the other threads to come and wait.
                                  std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 0));
                                  ++finished;
                              },
                              [p](size_t i) { return static_cast<int>((i + p) % 3) - 1; }, [this] { ++afters; }});
    }
    static size_t total(const std::vector<size_t>& counts) {
        size_t n = 0;
        for (size_t c : counts) n += c;
        return n;
    }
};

TEST(StepPhases, EveryItemRunsOnceAfterThePhasesBeforeOnAnyTeam) {
    const std::vector<size_t> counts = {3, 1, 0, 6, 2};
    for (const int team : {1, 2, 4, 9}) {
        SCOPED_TRACE(team);
        PhaseLog log(counts);
        nn::runPhases(log.phases, team);
        EXPECT_EQ(12, log.finished.load());
        EXPECT_EQ(5, log.afters.load());
        for (size_t p = 0; p < counts.size(); ++p)
            for (size_t i = 0; i < counts[p]; ++i) {
                const size_t at = static_cast<size_t>(log.firstItem[p]) + i;
                EXPECT_EQ(1, log.runs[at].load()) << "phase " << p << ", item " << i;
                // Every item of the phases before had finished, and every `after` of theirs had run.
                const int seen = log.finishedSeen[at].load();
                EXPECT_GE(seen / 100, log.firstItem[p]) << "phase " << p << ", item " << i;
                EXPECT_EQ(static_cast<int>(p), seen % 100) << "phase " << p << ", item " << i;
            }
    }
}

// An item that throws: the rest of its phase may run, but not its `after` nor any later phase; the
// first exception reaches the caller, and the team takes the next job.
TEST(StepPhases, ItemThatThrowsStopsTheLaterPhases) {
    for (const int team : {1, 4}) {
        SCOPED_TRACE(team);
        PhaseLog log({2, 5, 3});
        log.phases[1].item = [&log](size_t i) {
            ++log.runs[2 + i];
            if (i == 2) throw std::runtime_error("item 2 failed");
        };
        try {
            nn::runPhases(log.phases, team);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("item 2 failed"), e.what());
        }
        EXPECT_EQ(1, log.afters.load());
        for (size_t i = 7; i < 10; ++i) EXPECT_EQ(0, log.runs[i].load());
        PhaseLog next({4, 4});
        nn::runPhases(next.phases, team);
        EXPECT_EQ(8, next.finished.load());
    }
}

// Rounds of phases, the first of which follows: an item of a phase that follows starts once its own
// predecessor (item i of the round before's last phase) is done, every other item once all the
// phases before it and their afters are; every item runs once a round.
TEST(StepPhases, RoundsRunEveryItemOnceAndFollowingItemsAfterTheirPredecessor) {
    const std::vector<size_t> counts = {3, 2, 4};
    constexpr size_t rounds = 6;
    for (const int team : {1, 2, 4, 9}) {
        SCOPED_TRACE(team);
        const size_t width = counts.size();
        std::vector<size_t> first(width + 1, 0);
        for (size_t p = 0; p < width; ++p) first[p + 1] = first[p] + counts[p];
        std::vector<std::atomic<int>> runs(first[width] * rounds), finished(first[width] * rounds);
        std::vector<std::atomic<int>> started(width * rounds);  // per phase: items started
        std::atomic<int> afters{0};
        std::atomic<int> wrong{0};
        std::vector<std::atomic<size_t>> round(width);  // which round each phase is in, as its items see it
        std::vector<nn::Phase> phases;
        for (size_t p = 0; p < width; ++p) {
            nn::Phase phase{counts[p],
                            [&, p](size_t i) {
                                // A phase's items of one round all start before the next round's.
                                const size_t r = round[p]++ / counts[p];
                                const size_t q = r * width + p;
                                ++runs[r * first[width] + first[p] + i];
                                if (p == 0 && r > 0) {
                                    if (finished[(r - 1) * first[width] + first[width - 1] + i].load() == 0) ++wrong;
                                } else {
                                    for (size_t before = 0; before < q; ++before) {
                                        const size_t br = before / width, bp = before % width;
                                        for (size_t j = 0; j < counts[bp]; ++j)
                                            if (finished[br * first[width] + first[bp] + j].load() == 0) ++wrong;
                                    }
                                    if (afters.load() != static_cast<int>(r + (p > 1 ? 1 : 0))) ++wrong;
                                }
                                std::this_thread::sleep_for(std::chrono::microseconds(i % 2 == 0 ? 100 : 0));
                                ++finished[r * first[width] + first[p] + i];
                            },
                            [p, team](size_t i) { return static_cast<int>((i + p) % static_cast<size_t>(team)); },
                            nullptr};
            if (p == 0) phase.follows = true;
            if (p == 1) phase.after = [&afters] { ++afters; };
            phases.push_back(phase);
        }
        nn::runPhases(phases, team, rounds);
        EXPECT_EQ(0, wrong.load());
        EXPECT_EQ(static_cast<int>(rounds), afters.load());
        for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(1, runs[k].load()) << k;
    }
}

// An item of a round's phase that follows throws: the phases before it that are still to come finish,
// none after it starts, and the exception reaches the caller. A phase that follows an `after`, or more
// items than the phase before has, is refused.
TEST(StepPhases, ItemThatThrowsInARoundLetsTheEarlierPhasesFinish) {
    for (const int team : {1, 4}) {
        SCOPED_TRACE(team);
        // The round of an item, from its phase's items started so far: a phase's items of one round all
        // start before any of the next round's.
        std::atomic<int> firstStarts{0}, secondStarts{0}, roundOneDone{0}, later{0};
        std::vector<nn::Phase> phases(2);
        phases[0] = {2,
                     [&](size_t i) {
                         const int round = firstStarts++ / 2;
                         if (round == 2 && i == 1) throw std::runtime_error("round 2 failed");
                         if (round > 2) ++later;
                     },
                     [](size_t i) { return static_cast<int>(i); }, nullptr, true};
        phases[1] = {3,
                     [&](size_t i) {
                         const int round = secondStarts++ / 3;
                         if (round > 1) ++later;
                         if (round != 1) return;
                         // Item 2 of round 1 is still under way when round 2's item 1 throws.
                         if (i == 2) std::this_thread::sleep_for(std::chrono::microseconds(2000));
                         ++roundOneDone;
                     },
                     [](size_t i) { return static_cast<int>(i); }, nullptr};
        try {
            nn::runPhases(phases, team, 5);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("round 2 failed"), e.what());
        }
        EXPECT_EQ(3, roundOneDone.load());
        EXPECT_EQ(0, later.load());
    }
    std::vector<nn::Phase> afterBefore{{1, [](size_t) {}, nullptr, nullptr, true},
                                       {1, [](size_t) {}, nullptr, [] {}}};
    EXPECT_THROW(nn::runPhases(afterBefore, 2, 2), std::invalid_argument);
    std::vector<nn::Phase> wider{{3, [](size_t) {}, nullptr, nullptr, true}, {2, [](size_t) {}, nullptr, nullptr}};
    EXPECT_THROW(nn::runPhases(wider, 2, 2), std::invalid_argument);
}

// Phases started from a job of the team's itself find the team busy and run on the calling thread.
TEST(StepPhases, PhasesInsideATeamJobRunOnTheirThread) {
    std::atomic<int> finished{0};
    std::atomic<int> outerRuns{0};
    const auto outer = [&](int) {
        if (outerRuns++ > 0) return;
        PhaseLog log({3, 2});
        nn::runPhases(log.phases, 4);
        finished += log.finished.load();
    };
    ASSERT_TRUE(CPU::gemm::Team::instance().run(2, outer));
    EXPECT_EQ(5, finished.load());
}

}  // namespace

#include <algorithm>
#include <cstddef>
#include <string>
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
    for (int r = 0; r < rows; ++r) t(r, r % cols) = 1.0f;
    return t;
}

struct StepsRun {
    LearnNerualNetrowk network;
    std::vector<float> terms;
};

// Two steps of `method` on batches of 10 rows, the second batch short (7 rows).
StepsRun twoSteps(Loss loss, nn::Method method, nn::Chunking chunking) {
    StepsRun run{smallNetwork(loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR), {}};
    nn::OptimizerSettings settings;
    settings.method = method;
    settings.rate = method == nn::Method::ADAM ? 0.01f : 0.5f;
    nn::Optimizer optimizer(settings);
    for (const int rows : {10, 7}) {
        const Matrix x = batchOf(rows, 5, static_cast<unsigned>(rows));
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
        EXPECT_FALSE(sameNetwork(plain.network, reference.network, Compared::PARAMETERS));
        for (const int threads : {2, 3, 4, 8}) {
            SCOPED_TRACE(threads);
            const StepsRun threaded = twoSteps(c.loss, c.method, nn::Chunking{3, threads, nullptr});
            EXPECT_TRUE(sameNetwork(reference.network, threaded.network));
            EXPECT_TRUE(sameBits(reference.terms, threaded.terms));
        }
    }
}

// The plain loops of one chunk: forward pass, output delta over the whole batch, gradients from +0.
void chunkGradient(const LearnNerualNetrowk& net, const Matrix& x, const Matrix& t, int first, int n, int batch,
                   std::vector<float>& gradient) {
    const LearnLayer& hidden = net.getLayer(0);
    const LearnLayer& out = net.getLayer(1);
    std::vector<float> h(static_cast<size_t>(n) * 4), o(static_cast<size_t>(n) * 3);
    for (int r = 0; r < n; ++r) {
        for (int j = 0; j < 4; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < 5; ++p) sum = sum + CPU::exact::mul(x(first + r, p), hidden.getWeights()(j, p));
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
        const float diff = o[i] - t(first + static_cast<int>(i / 3), static_cast<int>(i % 3));
        dl[i] = (diff + diff) / 3.0f;
    }
    nn::outputDelta(dl.data(), o.data(), d2.data(), o.size(), batch, Activation::SIGMOID, 0.0f);
    for (int r = 0; r < n; ++r)
        for (int p = 0; p < 4; ++p) {
            float sum = 0.0f;
            for (int j = 0; j < 3; ++j) sum = sum + CPU::exact::mul(d2[at(r, 3, j)], out.getWeights()(j, p));
            nn::hiddenDelta(&sum, &h[at(r, 4, p)], &d1[at(r, 4, p)], 1,
                            Activation::RELU, 0.0f);
        }
    // Slots in order: hidden weights (4 x 5), hidden bias, output weights (3 x 4), output bias.
    gradient.clear();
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
    weights(d1, 4, nullptr, 5);
    weights(d2, 3, &h, 4);
}

TEST(ChunkedStep, GradientIsTheChunksGradientsAddedInChunkOrder) {
    const int batch = 10;
    const Matrix x = batchOf(batch, 5, 3);
    const Matrix t = oneHot(batch, 3);
    const LearnNerualNetrowk before = smallNetwork();
    for (const int rows : {1, 3, 4}) {
        SCOPED_TRACE(rows);
        // The left fold: the first chunk's gradient, then each next one added.
        std::vector<float> sum, chunk;
        chunkGradient(before, x, t, 0, rows, batch, sum);
        for (int first = rows; first < batch; first += rows) {
            chunkGradient(before, x, t, first, std::min(rows, batch - first), batch, chunk);
            for (size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + chunk[i];
        }
        std::vector<float> expected;
        size_t next = 0;
        for (int k = 0; k < 2; ++k) {
            const LearnLayer& layer = before.getLayer(k);
            for (const CPU::Tensor* params : {static_cast<const CPU::Tensor*>(&layer.getWeights()),
                                              static_cast<const CPU::Tensor*>(&layer.getBias())})
                for (float w : params->toVector()) expected.push_back(w - CPU::exact::mul(0.5f, sum.at(next++)));
        }
        LearnNerualNetrowk net = smallNetwork();
        nn::Optimizer sgd = nn::Optimizer::sgd(0.5f);
        net.train(x, t, Loss::MSE, sgd, nn::Chunking{rows, 2, nullptr});
        std::vector<float> got;
        for (int k = 0; k < 2; ++k)
            for (const std::vector<float>& v : {net.getLayer(k).getWeights().toVector(), net.getLayer(k).getBias().toVector()})
                got.insert(got.end(), v.begin(), v.end());
        EXPECT_TRUE(sameBits(expected, got));
    }
}

TEST(ChunkedStep, RejectsNegativeChunksAndThreadCounts) {
    LearnNerualNetrowk net = smallNetwork();
    nn::Optimizer sgd = nn::Optimizer::sgd(0.5f);
    const Matrix x = batchOf(4, 5, 1);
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
        std::vector<float> a = Matrix(1, static_cast<int>(n)).toVector(), b = a;
        for (int step = 0; step < 3; ++step) {
            const std::vector<float> g = Matrix(1, static_cast<int>(n)).toVector();
            whole.beginStep();
            whole.update(1, a.data(), g.data(), n);
            parts.beginStep();
            parts.prepare(1, n);
            for (const size_t cut : {size_t{0}, size_t{3}, size_t{19}})
                parts.updatePart(1, b.data(), g.data() + cut, n, cut, cut == 19 ? n : cut == 3 ? 19 : 3);
            EXPECT_TRUE(sameBits(a, b)) << step;
        }
    }
}

// Chunks of a network with image stages are refused, not computed on its dense layers alone.
TEST(Chunks, NetworksWithImageStagesAreRefused) {
    gen.seed(3);
    LearnNerualNetrowk net(nn::ImageShape{1, 4, 4}, {ImageStage::convolution(2, 3, 1, Activation::RELU, 0.0f)},
                           {Layer(2, Activation::LINEAR, 0.0f)});
    const Matrix x(4, 16, 0.5f), t(4, 2, 0.0f);
    nn::Optimizer sgd = nn::Optimizer::sgd(0.1f);
    try {
        static_cast<void>(net.train(x, t, Loss::MSE, sgd, nn::Chunking{2, 1, nullptr}));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Chunked steps take fully connected networks only", e.what());
    }
    // One chunk is the plain step, which they take.
    EXPECT_NO_THROW(static_cast<void>(net.train(x, t, Loss::MSE, sgd, nn::Chunking{4, 1, nullptr})));
}

}  // namespace

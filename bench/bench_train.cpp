// One training step of the Fashion-MNIST network (784-128 RELU-10 SIGMOID, batch 32), and its parts.
//
// An epoch of the 60000 training images at batch 32 is 1875 steps; the per-step time times 1875 is
// the epoch's compute time. The forward pass alone is timed too, so the backward share is visible.
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "main.hpp"

namespace {

constexpr int batch = 32;
constexpr int inputs = 784;
constexpr int hidden = 128;
constexpr int classes = 10;

struct Problem {
    Problem() : nn(makeNetwork()), x(batch, inputs), t(batch, classes, 0.0f) {
        // One-hot targets of a fixed class sequence; inputs are uniform draws like pixel intensities.
        for (int r = 0; r < batch; ++r) t(r, r % classes) = 1.0f;
    }
    static LearnNerualNetrowk makeNetwork() {
        gen.seed(42u);
        LearnNerualNetrowk n(inputs,
                             {Layer(hidden, Activation::RELU, 0.0f), Layer(classes, Activation::SIGMOID, 0.0f)});
        n.initialize(Init::HE_UNIFORM);
        return n;
    }
    LearnNerualNetrowk nn;
    Matrix x, t;
};

void trainStep(benchmark::State& state) {
    Problem p;
    for (auto _ : state) {
        Matrix loss = p.nn.train(p.x, p.t, 0.01f);
        benchmark::DoNotOptimize(loss);
    }
    state.counters["epoch_s"] =
        benchmark::Counter(1.0 / 1875.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(trainStep)->Name("train/784-128relu-10sigmoid/batch32")->Unit(benchmark::kMicrosecond);

void forwardPass(benchmark::State& state) {
    Problem p;
    for (auto _ : state) {
        Matrix out = p.nn.forward(p.x);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(forwardPass)->Name("forward/784-128relu-10sigmoid/batch32")->Unit(benchmark::kMicrosecond);

// The two big products of a step alone (forward 32x128x784 and weight gradient 128x784x32): the
// floor that a step's time is to be compared with.
void bigProducts(benchmark::State& state) {
    Problem p;
    const std::vector<float> x = p.x.toVector(), w = p.nn.getLayer(0).getWeights().toVector();
    std::vector<float> layer(static_cast<size_t>(batch) * hidden), deltaT(layer.size()), gradient(w.size());
    for (auto _ : state) {
        CPU::gemm::product(x.data(), w.data(), nullptr, layer.data(), batch, hidden, inputs, true);
        CPU::gemm::product(deltaT.data(), x.data(), nullptr, gradient.data(), hidden, inputs, batch, false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(bigProducts)->Name("products/784-128relu-10sigmoid/batch32")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// A consumer of the headers built straight with a compiler and flags, without the CMake targets: it
// runs a fixed workload through every host computation and prints a digest of all result bits per
// section. Builds that keep the fixed arithmetic print the same text.
//
// This file does no float arithmetic of its own (inputs come from integer bit patterns), so the
// flags under test can change only what the library computes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main.hpp"
#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/math.hpp"
#include "math/tensor/cpu/tensor.hpp"

namespace {

// FNV-1a over the bits of every value, with all NaNs folded to one pattern: which operand's payload
// a NaN carries is not part of the fixed arithmetic.
class Digest {
public:
    void add(float value) {
        std::uint32_t u = 0;
        std::memcpy(&u, &value, sizeof u);
        if ((u & 0x7f800000u) == 0x7f800000u && (u & 0x007fffffu) != 0) u = 0x7fc00000u;
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (u >> (8 * byte)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
        ++count;
    }
    void add(const CPU::Tensor& t) {
        for (size_t i = 0; i < t.getSize(); ++i) add(t[static_cast<int>(i)]);
    }
    void add(const std::vector<float>& values) {
        for (float v : values) add(v);
    }

    void print(const char* section) const {
        std::printf("%-12s %016llx %llu\n", section, static_cast<unsigned long long>(hash),
                    static_cast<unsigned long long>(count));
    }

private:
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t count = 0;
};

float fromBits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Integer generator for the inputs: the same sequence whatever the compiler and flags.
class Source {
public:
    explicit Source(std::uint64_t seed) : state(seed) {}

    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 32);
    }

    // Signed values with exponents from -4 to 3: sums cancel and products round, so a fused multiply-add
    // or a changed order shows in the bits.
    float value() {
        const std::uint32_t r = next();
        const std::uint32_t exponent = 127u - 4u + (r >> 24) % 8u;
        return fromBits((r & 0x80000000u) | (exponent << 23) | (next() & 0x007fffffu));
    }

    std::vector<float> values(size_t count) {
        std::vector<float> out(count);
        for (float& v : out) v = value();
        return out;
    }

    CPU::Matrix matrix(int rows, int cols) {
        return {rows, cols, values(static_cast<size_t>(rows) * static_cast<size_t>(cols))};
    }

private:
    std::uint64_t state;
};

const Activation activations[] = {Activation::LINEAR, Activation::SIGMOID,    Activation::TANH,
                                  Activation::RELU,   Activation::LEAKY_RELU, Activation::ELU};
const float alphas[] = {0.01f, 1.0f, -0.5f};

// Values every activation treats specially, then ordinary ones.
std::vector<float> activationInputs(Source& source) {
    const float nan = fromBits(0x7fc00000u), negativeNan = fromBits(0xffc00000u);
    const float inf = fromBits(0x7f800000u), negativeInf = fromBits(0xff800000u);
    const float denormal = fromBits(0x00000001u), negativeDenormal = fromBits(0x80000001u);
    const float smallestNormal = fromBits(0x00800000u);
    std::vector<float> v = {
        0.0f,           -0.0f,  nan,     negativeNan, inf,    negativeInf, denormal, negativeDenormal,
        smallestNormal, 100.0f, -100.0f, 88.0f,       -88.0f, 1e-7f,       -1e-7f,   0.5f,
        -0.5f,          1.0f,   -1.0f,   20.0f};
    const std::vector<float> more = source.values(200);
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// Products over shapes on both sides of the small-path threshold, ragged tile edges, several depth
// blocks, empty operands; with and without transpose and bias; every activation.
void products(Source& source) {
    struct Shape {
        int m, n, k;
    };
    const Shape shapes[] = {{1, 1, 1},    {1, 3, 2},   {2, 3, 1},    {3, 2, 3},    {1, 3, 3},    {4, 4, 16},
                            {2, 5, 7},    {7, 7, 7},   {8, 8, 8},    {6, 16, 9},   {13, 17, 5},  {5, 31, 4},
                            {1, 64, 100}, {33, 1, 64}, {12, 34, 67}, {49, 50, 51}, {7, 40, 800}, {170, 9, 3},
                            {3, 4, 0},    {0, 4, 3},   {4, 0, 3},    {100, 30, 20}};
    CPU::MatrixMath math;
    Digest plain;
    Digest activated;
    for (const Shape& s : shapes) {
        const CPU::Matrix a = source.matrix(s.m, s.k);
        const CPU::Matrix b = source.matrix(s.k, s.n);
        const CPU::Matrix bt = source.matrix(s.n, s.k);
        const CPU::Vector bias(source.values(static_cast<size_t>(s.n)));
        for (const bool transpose : {false, true}) {
            const CPU::Matrix& right = transpose ? bt : b;
            plain.add(math.dot(a, right, transpose, nullptr, Activation::LINEAR, 0.01f));
            plain.add(math.dot(a, right, transpose, &bias, Activation::LINEAR, 0.01f));
            for (const Activation type : activations)
                activated.add(math.dot(a, right, transpose, &bias, type, type == Activation::ELU ? 1.0f : 0.01f));
        }
    }
    plain.print("dot");
    activated.print("dot-act");
}

// The plain loop and every kernel behind dot (on one thread and on three) on shapes that fill whole
// tiles and leave ragged ones, so that the portable tile is covered on CPUs where dot picks the AVX2
// or AVX-512 one. All give the same bits.
void kernels(Source& source) {
    using CPU::gemm::Kernel;
    const int shapes[][3] = {{4, 8, 3}, {6, 16, 20}, {8, 32, 20}, {9, 21, 13}, {13, 33, 400}, {17, 70, 33}, {30, 3, 1}};
    struct Path {
        bool plain;
        Kernel kernel;
        int threads;
    };
    const Path paths[] = {{true, Kernel::PORTABLE, 1},
                          {false, Kernel::PORTABLE, 1},
                          {false, Kernel::PORTABLE, 3},
                          {false, Kernel::AVX2, 1},
                          {false, Kernel::AVX2, 3},
                          {false, Kernel::AVX512, 1},
                          {false, Kernel::AVX512, 3},
                          {false, Kernel::AVX512_NARROW, 1}};
    Digest digest;
    for (const Path& path : paths) {
        // Without AVX2 or AVX-512 the portable result stands in: the digest must not depend on the CPU.
        const Kernel used = CPU::gemm::hasKernel(path.kernel) ? path.kernel : Kernel::PORTABLE;
        for (const auto& s : shapes) {
            const int m = s[0], n = s[1], k = s[2];
            const std::vector<float> a = source.values(static_cast<size_t>(m) * static_cast<size_t>(k));
            const std::vector<float> b = source.values(static_cast<size_t>(k) * static_cast<size_t>(n));
            const std::vector<float> bias = source.values(static_cast<size_t>(n));
            std::vector<float> c(static_cast<size_t>(m) * static_cast<size_t>(n));
            for (const bool transpose : {false, true})
                for (const float* withBias : {bias.data(), static_cast<const float*>(nullptr)}) {
                    if (path.plain)
                        CPU::gemm::plain(a.data(), b.data(), withBias, c.data(), m, n, k, transpose);
                    else
                        CPU::gemm::productWith(used, path.threads, a.data(), b.data(), withBias, c.data(), m, n, k,
                                               transpose);
                    digest.add(c);
                }
        }
    }
    digest.print("kernels");
}

void activationsAndDerivatives(Source& source) {
    CPU::MatrixMath math;
    const std::vector<float> inputs = activationInputs(source);
    const CPU::Matrix x(1, static_cast<int>(inputs.size()), inputs);
    Digest digest;
    for (const Activation type : activations)
        for (const float alpha : alphas) {
            const CPU::Matrix f = math.activate(x, type, alpha);
            digest.add(f);
            digest.add(math.d_activate(f, type, alpha));
            digest.add(math.d_activate(x, type, alpha));
        }
    digest.print("activation");
}

void elementWise(Source& source) {
    CPU::MatrixMath math;
    Digest digest;
    const float scales[] = {0.5f, -0.3f, 3.0f, 0.0f, -0.0f, fromBits(0x7f800000u)};
    // Lengths around the vector width, so that whole vectors and the scalar tail are both covered.
    for (const int cols : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 1000}) {
        const CPU::Matrix a = source.matrix(2, cols);
        const CPU::Matrix b = source.matrix(2, cols);
        for (const float x : scales) {
            digest.add(math.mult(a, x));
            digest.add(math.add(a, x));
            digest.add(math.add(a, b, x));
        }
    }
    digest.print("elementwise");
}

void lossAndGradient(Source& source) {
    CPU::MatrixMath math;
    Digest digest;
    for (const int cols : {1, 3, 7, 10, 64}) {
        const CPU::Matrix a = source.matrix(3, cols);
        const CPU::Matrix b = source.matrix(3, cols);
        digest.add(math.loss(a, b, Loss::MSE));
        digest.add(math.d_loss(a, b, Loss::MSE));
        digest.add(math.d_loss(b, a, Loss::MSE));
    }
    digest.print("loss");
}

void addLayers(Digest& digest, const LearnNerualNetrowk& nn) {
    for (int k = 0; k < nn.getLayerCount(); ++k) {
        const LearnLayer& layer = nn.getLayer(k);
        digest.add(layer.getWeights());
        digest.add(layer.getBias());
        digest.add(layer.getInternal());
        digest.add(layer.getOutputs());
    }
}

// The network from a fixed seed: learn's forward pass and its trace lines (part of the output), then
// training steps, each a forward pass, loss and gradient, the deltas of all six activations, the
// weight and bias gradients and the SGD update, on products of the small path and of the tiles.
void network(Source& source) {
    gen.seed(20240601u);
    LearnNerualNetrowk small(
        2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(4, Activation::TANH, 0.0f), Layer(3, Activation::ELU, 0.5f)});
    Digest learned;
    for (int i = 0; i < 4; ++i) {
        const float v1 = static_cast<float>((i / 2) % 2);
        const float v2 = static_cast<float>(i % 2);
        learned.add(small.learn(CPU::Matrix(1, 2, {v1, v2}), CPU::Matrix(1, 3, {v2, v1, 1.0f})));
        addLayers(learned, small);
    }
    learned.print("learn");

    Digest trained;
    for (int step = 0; step < 2; ++step) {
        // Inputs before targets, one statement each: the order of a call's arguments is not fixed.
        const CPU::Matrix inputs = source.matrix(1, 2);
        const CPU::Matrix targets = source.matrix(1, 3);
        trained.add(small.train(inputs, targets, 0.5f));
        addLayers(trained, small);
    }
    for (const Init scheme : {Init::HE_UNIFORM, Init::GLOROT_UNIFORM, Init::FAN_IN_UNIFORM}) {
        LearnNerualNetrowk wide(20, {Layer(24, Activation::RELU, 0.0f), Layer(16, Activation::LEAKY_RELU, 0.01f),
                                     Layer(12, Activation::ELU, 1.0f), Layer(10, Activation::TANH, 0.0f),
                                     Layer(10, Activation::SIGMOID, 0.0f), Layer(6, Activation::LINEAR, 0.0f)});
        wide.initialize(scheme);
        addLayers(trained, wide);
        for (const int batch : {8, 1, 30}) {
            const CPU::Matrix inputs = source.matrix(batch, 20);
            const CPU::Matrix targets = source.matrix(batch, 6);
            trained.add(wide.train(inputs, targets, 0.05f));
            addLayers(trained, wide);
        }
        trained.add(wide.forward(source.matrix(5, 20)));
    }
    trained.print("train");
}

void addStages(Digest& digest, const LearnNerualNetrowk& nn) {
    for (int k = 0; k < nn.getStageCount(); ++k) {
        const ImageStage& stage = nn.getStage(k);
        digest.add(stage.getWeights());
        digest.add(stage.getBias());
        digest.add(stage.getInternal());
        digest.add(stage.getOutputs());
    }
    addLayers(digest, nn);
}

// Convolutions and poolings on odd sizes with paddings 0 to 2, several activations: forward passes,
// then SGD steps, whose gradients cover the weights, the biases and the inputs of the stages; the
// second network's products are large enough for the tiles and for threads.
void convolutions(Source& source) {
    gen.seed(20240602u);
    Digest digest;
    LearnNerualNetrowk odd({3, 9, 7},
                           {ImageStage::convolution(4, 3, 0, Activation::TANH, 0.0f), ImageStage::maxPool(),
                            ImageStage::convolution(5, 2, 1, Activation::ELU, 0.5f),
                            ImageStage::convolution(3, 1, 0, Activation::SIGMOID, 0.0f), ImageStage::maxPool()},
                           {Layer(6, Activation::LEAKY_RELU, 0.01f), Layer(4, Activation::LINEAR, 0.0f)});
    odd.initialize(Init::GLOROT_UNIFORM);
    CPU::setThreads(3);
    LearnNerualNetrowk wide({2, 16, 16},
                            {ImageStage::convolution(16, 5, 2, Activation::RELU, 0.0f), ImageStage::maxPool(),
                             ImageStage::convolution(12, 3, 1, Activation::RELU, 0.0f), ImageStage::maxPool()},
                            {Layer(10, Activation::LINEAR, 0.0f)});
    wide.initialize();
    for (int step = 0; step < 2; ++step) {
        const CPU::Matrix inputs = source.matrix(3, 3 * 9 * 7);
        const CPU::Matrix targets = source.matrix(3, 4);
        digest.add(odd.forward(inputs));
        digest.add(odd.train(inputs, targets, 0.01f));
        addStages(digest, odd);
        const CPU::Matrix wideInputs = source.matrix(24, 2 * 16 * 16);
        const CPU::Matrix wideTargets = source.matrix(24, 10);
        digest.add(wide.train(wideInputs, wideTargets, 0.001f));
        addStages(digest, wide);
    }
    CPU::setThreads(1);
    digest.print("conv");
}

// Each optimizer on both losses, then chunked steps on one and on three threads: the rules' vector
// lanes and scalar tails (buffers of 9 and 5 floats), the softmax, and the chunks' fold.
void optimizers(Source& source) {
    Digest digest;
    const nn::Method methods[] = {nn::Method::SGD, nn::Method::MOMENTUM, nn::Method::ADAM};
    for (const nn::Method method : methods)
        for (const Loss loss : {Loss::MSE, Loss::CROSS_ENTROPY}) {
            gen.seed(20240603u);
            LearnNerualNetrowk net(9, {Layer(5, Activation::RELU, 0.0f), Layer(3, Activation::LINEAR, 0.0f)});
            net.initialize();
            nn::OptimizerSettings settings;
            settings.method = method;
            settings.rate = 0.01f;
            nn::Optimizer optimizer(settings);
            for (int step = 0; step < 3; ++step) {
                const CPU::Matrix inputs = source.matrix(6, 9);
                const CPU::Matrix targets = source.matrix(6, 3);
                digest.add(net.train(inputs, targets, loss, optimizer));
                addLayers(digest, net);
            }
            for (const int threads : {1, 3}) {
                const CPU::Matrix inputs = source.matrix(8, 9);
                const CPU::Matrix targets = source.matrix(8, 3);
                digest.add(net.train(inputs, targets, loss, optimizer, nn::Chunking{2, threads, nullptr}));
                addLayers(digest, net);
            }
        }
    digest.print("optimizers");
}

}  // namespace

// An exception ends the program, which fails the build under test, as it should.
int main() {  // NOLINT(bugprone-exception-escape)
    Source source(0x5eedu);
    products(source);
    kernels(source);
    activationsAndDerivatives(source);
    elementWise(source);
    lossAndGradient(source);
    network(source);
    convolutions(source);
    optimizers(source);
    return 0;
}

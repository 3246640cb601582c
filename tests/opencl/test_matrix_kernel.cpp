// The kernels of ./kernels/matrix.cl, run through the runtime's own context, queue and program,
// against the host math. Where the arithmetic is fixed the floats must be identical; exp and tanh
// are the device's own functions, so those activations get a few ulp.

#include "math/opencl/opencl.hpp"
#include "math/tensor/cpu/math.hpp"
#include "output.hpp"
#include "support/bits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Distance in representable floats; NaN only matches NaN.
std::int64_t ulpDistance(float a, float b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<std::int64_t>::max();
    auto ordered = [](float f) {
        const auto i = static_cast<std::int32_t>(bits(f));
        return i < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - i : std::int64_t{i};
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// exp may be 3 ulp off in OpenCL C and tanh 5, sigmoid adds a division to exp: 5 ulp covers all.
// ELU's exp(x) - 1 cancels near 0, so there exp's own error is bounded instead: a few ulp of a
// value below 1, scaled by alpha. Its positive branch is the identity and must match exactly.
::testing::AssertionResult closeActivation(float host, float device, float x, Activation type, float alpha) {
    if (std::isnan(host) || std::isnan(device)) {
        if (std::isnan(host) && std::isnan(device)) return ::testing::AssertionSuccess();
    } else if (type == Activation::ELU && x > 0.0f) {
        if (bits(host) == bits(device)) return ::testing::AssertionSuccess();
    } else if (type == Activation::ELU) {
        if (std::fabs(device - host) <= 4.0f * 0x1p-24f * std::fabs(alpha)) return ::testing::AssertionSuccess();
    } else if (ulpDistance(host, device) <= 5) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "at x = " << x << ": host " << host << " (0x" << std::hex << bits(host)
                                         << "), device " << device << " (0x" << bits(device) << ")";
}

std::size_t elements(int rows, int cols) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }

// Signed values over a spread of magnitudes, so that a different summation order shows.
class Values {
public:
    explicit Values(std::uint32_t seed) : engine(seed) {}
    float next() {
        const float unit = static_cast<float>(engine() >> 8) * 0x1p-24f;
        const int exponent = static_cast<int>(engine() % 17) - 8;
        return std::ldexp(unit * 2.0f - 1.0f, exponent);
    }
    std::vector<float> take(std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = next();
        return v;
    }
    int extent(int low, int high) {
        return low + static_cast<int>(engine() % static_cast<std::uint32_t>(high - low + 1));
    }

private:
    std::mt19937 engine;
};

struct DotCase {
    int m, n, k;
    bool transpose;
    bool bias;
    Activation type;
    float alpha;
    std::uint32_t seed;
};

std::string describe(const DotCase& c) {
    return "seed " + std::to_string(c.seed) + ", " + std::to_string(c.m) + "x" + std::to_string(c.k) + " times " +
           (c.transpose ? "transposed " : "") + "k=" + std::to_string(c.k) + " n=" + std::to_string(c.n) +
           (c.bias ? ", bias" : ", no bias") + ", activation " + std::to_string(static_cast<int>(c.type)) + ", alpha " +
           std::to_string(c.alpha);
}

// Every combination of transposition and bias for each activation: a few fixed shapes, including
// one long inner dimension, and random ones drawn from the case's own seed.
std::vector<DotCase> dotCases(const std::vector<Activation>& types) {
    std::vector<DotCase> cases;
    std::uint32_t seed = 20240611;
    const float alphas[] = {0.01f, 0.3f, 1.0f, -0.5f};
    int alphaIndex = 0;
    for (Activation type : types)
        for (bool transpose : {false, true})
            for (bool bias : {false, true}) {
                const float alpha = alphas[alphaIndex++ % 4];
                cases.push_back({1, 1, 1, transpose, bias, type, alpha, seed++});
                cases.push_back({33, 65, 513, transpose, bias, type, alpha, seed++});
                for (int r = 0; r < 3; ++r) {
                    Values shape(seed);
                    cases.push_back({shape.extent(1, 17), shape.extent(1, 29), shape.extent(1, 200), transpose, bias,
                                     type, alpha, seed++});
                }
            }
    return cases;
}

// A case's operands, drawn from its seed in the order a, b, bias.
struct DotOperands {
    explicit DotOperands(const DotCase& c) : DotOperands(c, Values(c.seed)) {}
    DotOperands(const DotCase& c, Values values)
        : a(c.m, c.k, values.take(elements(c.m, c.k))),
          b(c.transpose ? CPU::Matrix(c.n, c.k, values.take(elements(c.n, c.k)))
                        : CPU::Matrix(c.k, c.n, values.take(elements(c.k, c.n)))),
          bias(values.take(static_cast<std::size_t>(c.n))),
          biasOrNull(c.bias ? &bias : nullptr) {}
    DotOperands(const DotOperands&) = delete;
    DotOperands& operator=(const DotOperands&) = delete;

    CPU::Matrix a;
    CPU::Matrix b;
    CPU::Vector bias;
    const CPU::Vector* biasOrNull;
};

struct DotRun {
    std::vector<float> host;
    std::vector<float> hostLinear;
    std::vector<float> device;
};

class MatrixKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing_support::OutputCapture quiet;
        opencl = std::make_unique<OpenCL>();
        quiet.finish();
    }
    static void TearDownTestSuite() { opencl.reset(); }

    cl::Buffer input(const std::vector<float>& values) {
        return {opencl->getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, values.size() * sizeof(float),
                const_cast<float*>(values.data())};
    }

    std::vector<float> output(const cl::Buffer& buffer, std::size_t count) {
        std::vector<float> values(count);
        opencl->getDefaultQueue().enqueueReadBuffer(buffer, CL_TRUE, 0, count * sizeof(float), values.data());
        return values;
    }

    cl::Kernel kernel(const char* name) { return {opencl->getProgram(OpenCL::Program::MATRIX), name}; }

    std::vector<float> deviceDot(const CPU::Matrix& a, const CPU::Matrix& b, bool transpose, const CPU::Vector* bias,
                                 Activation type, float alpha) {
        const int n = transpose ? b.getRows() : b.getCols();
        return launchDot(a, b, transpose, bias, type, alpha, std::vector<float>(elements(a.getRows(), n)), 1);
    }

    // dot_fused into a buffer that starts as `c` (the result and anything after it), over a global
    // range of n x m rounded up to whole multiples of `pad`; returns the whole buffer.
    std::vector<float> launchDot(const CPU::Matrix& a, const CPU::Matrix& b, bool transpose, const CPU::Vector* bias,
                                 Activation type, float alpha, std::vector<float> c, std::size_t pad) {
        const int m = a.getRows();
        const int k = a.getCols();
        const int n = transpose ? b.getRows() : b.getCols();
        const cl::Buffer da = input(a.toVector());
        const cl::Buffer db = input(b.toVector());
        // Without a bias the kernel gets a null buffer, which it must not touch.
        const cl::Buffer dbias = bias ? input(bias->toVector()) : cl::Buffer();
        const cl::Buffer dc(opencl->getContext(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, c.size() * sizeof(float),
                            c.data());
        cl::Kernel dot = kernel("dot_fused");
        dot.setArg(0, da);
        dot.setArg(1, db);
        dot.setArg(2, dbias);
        dot.setArg(3, cl_int{m});
        dot.setArg(4, cl_int{n});
        dot.setArg(5, cl_int{k});
        dot.setArg(6, cl_int{transpose ? 1 : 0});
        dot.setArg(7, cl_int{bias ? 1 : 0});
        dot.setArg(8, cl_int{static_cast<int>(type)});
        dot.setArg(9, alpha);
        dot.setArg(10, dc);
        const auto padded = [pad](int extent) { return (static_cast<std::size_t>(extent) + pad - 1) / pad * pad; };
        // One fixed work-group shape: PoCL compiles a kernel afresh for every new one.
        opencl->getDefaultQueue().enqueueNDRangeKernel(dot, cl::NullRange, cl::NDRange(padded(n), padded(m)),
                                                       cl::NDRange(1, 1));
        return output(dc, c.size());
    }

    DotRun runDot(const DotCase& c) {
        const DotOperands o(c);
        const CPU::Matrix& a = o.a;
        const CPU::Matrix& b = o.b;
        const CPU::Vector* biasOrNull = o.biasOrNull;
        CPU::MatrixMath mm;
        DotRun result;
        result.host = mm.dot(a, b, c.transpose, biasOrNull, c.type, c.alpha).toVector();
        result.hostLinear = mm.dot(a, b, c.transpose, biasOrNull, Activation::LINEAR, c.alpha).toVector();
        result.device = deviceDot(a, b, c.transpose, biasOrNull, c.type, c.alpha);
        return result;
    }

    static std::unique_ptr<OpenCL> opencl;
};

std::unique_ptr<OpenCL> MatrixKernel::opencl;

TEST_F(MatrixKernel, DotIsBitExactForPiecewiseLinearActivations) {
    for (const DotCase& c : dotCases({Activation::LINEAR, Activation::RELU, Activation::LEAKY_RELU})) {
        SCOPED_TRACE(describe(c));
        const DotRun r = runDot(c);
        EXPECT_TRUE(sameBits(r.host, r.device));
    }
}

// A launch rounded up to whole groups has work-items past both edges of the result: they must write
// nothing. A canary after c, as long as the whole padded range, catches a guard that is off by one.
TEST_F(MatrixKernel, DotOverAPaddedRangeWritesOnlyTheResult) {
    const float canary = fromBits(0x7fc0deadu);
    for (const DotCase& c : {DotCase{5, 7, 3, false, true, Activation::LINEAR, 0.0f, 11},
                             DotCase{9, 13, 20, true, false, Activation::RELU, 0.0f, 12},
                             DotCase{8, 8, 4, false, false, Activation::LINEAR, 0.0f, 13}}) {
        SCOPED_TRACE(describe(c));
        const std::size_t pad = 16;
        const DotOperands o(c);
        const CPU::Matrix& a = o.a;
        const CPU::Matrix& b = o.b;
        const CPU::Vector* biasOrNull = o.biasOrNull;
        const std::vector<float> host =
            CPU::MatrixMath().dot(a, b, c.transpose, biasOrNull, c.type, c.alpha).toVector();

        const std::size_t after =
            (static_cast<std::size_t>(c.m) / pad + 1) * pad * (static_cast<std::size_t>(c.n) / pad + 1) * pad;
        std::vector<float> buffer(host.size() + after, canary);
        const std::vector<float> device = launchDot(a, b, c.transpose, biasOrNull, c.type, c.alpha, buffer, pad);
        EXPECT_TRUE(sameBits(host.data(), device.data(), host.size()));
        EXPECT_TRUE(
            sameBits(std::vector<float>(after, canary),
                     std::vector<float>(device.begin() + static_cast<std::ptrdiff_t>(host.size()), device.end())))
            << "written past the result";
    }
}

// Without this, an exact match could also come from data too tame to notice a changed order.
TEST_F(MatrixKernel, DotDataTellContractedOrReorderedSumsApart) {
    const DotCase c{33, 65, 513, false, true, Activation::LINEAR, 0.0f, 7};
    SCOPED_TRACE(describe(c));
    Values values(c.seed);
    const std::vector<float> a = values.take(elements(c.m, c.k));
    const std::vector<float> b = values.take(elements(c.k, c.n));
    const std::vector<float> bias = values.take(static_cast<std::size_t>(c.n));
    CPU::MatrixMath mm;
    const CPU::Vector hostBias(bias);
    const std::vector<float> host =
        mm.dot(CPU::Matrix(c.m, c.k, a), CPU::Matrix(c.k, c.n, b), false, &hostBias, Activation::LINEAR, 0.0f)
            .toVector();
    int contractedDiffers = 0, reversedDiffers = 0;
    for (int i = 0; i < c.m; ++i)
        for (int j = 0; j < c.n; ++j) {
            float fused = 0.0f, reversed = 0.0f;
            for (int p = 0; p < c.k; ++p) fused = std::fma(a[i * c.k + p], b[p * c.n + j], fused);
            for (int p = c.k - 1; p >= 0; --p) {
                const float product = a[i * c.k + p] * b[p * c.n + j];
                reversed = reversed + product;
            }
            contractedDiffers += bits(fused + bias[j]) != bits(host[i * c.n + j]);
            reversedDiffers += bits(reversed + bias[j]) != bits(host[i * c.n + j]);
        }
    EXPECT_GT(contractedDiffers, 0);
    EXPECT_GT(reversedDiffers, 0);
}

TEST_F(MatrixKernel, DotIsWithinFewUlpForExpAndTanhActivations) {
    for (const DotCase& c : dotCases({Activation::SIGMOID, Activation::TANH, Activation::ELU})) {
        SCOPED_TRACE(describe(c));
        const DotRun r = runDot(c);
        ASSERT_EQ(r.host.size(), r.device.size());
        for (std::size_t i = 0; i < r.host.size(); ++i)
            EXPECT_TRUE(closeActivation(r.host[i], r.device[i], r.hostLinear[i], c.type, c.alpha)) << "element " << i;
    }
}

// Inputs that reach every branch: signs, zeros of both signs, NaN, infinities, overflow of exp.
std::vector<float> edgeAndRandomValues(std::uint32_t seed) {
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.5f,
                            -0.5f,
                            100.0f,
                            -100.0f,
                            1e-30f,
                            -1e-30f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    Values values(seed);
    for (float x : values.take(243)) v.push_back(x);
    return v;
}

TEST_F(MatrixKernel, ElementWiseKernelsMatchTheHost) {
    const std::uint32_t seed = 99;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<float> t = edgeAndRandomValues(seed);
    const std::vector<float> u = edgeAndRandomValues(seed + 1);
    const int count = static_cast<int>(t.size());
    const CPU::Matrix ht(1, count, t);
    const CPU::Matrix hu(1, count, u);
    const cl::Buffer dt = input(t);
    const cl::Buffer du = input(u);
    const cl::Buffer dr(opencl->getContext(), CL_MEM_WRITE_ONLY, t.size() * sizeof(float));
    const cl::NDRange global(t.size());
    CPU::MatrixMath mm;
    const float alpha = 0.2f;

    // Every element-wise kernel takes its arguments in order, then the result buffer and the count.
    auto runOnDevice = [&](const char* name, const auto&... args) {
        cl::Kernel k = kernel(name);
        cl_uint index = 0;
        (k.setArg(index++, args), ...);
        k.setArg(index++, dr);
        k.setArg(index, cl_int{count});
        opencl->getDefaultQueue().enqueueNDRangeKernel(k, cl::NullRange, global);
        return output(dr, t.size());
    };

    for (int type = 0; type <= 5; ++type) {
        SCOPED_TRACE("activation " + std::to_string(type));
        const Activation activation = static_cast<Activation>(type);
        const bool exact =
            activation == Activation::LINEAR || activation == Activation::RELU || activation == Activation::LEAKY_RELU;

        const std::vector<float> host = mm.activate(ht, activation, alpha).toVector();
        const std::vector<float> device = runOnDevice("activate", dt, cl_int{type}, alpha);
        if (exact) {
            EXPECT_TRUE(sameBits(host, device));
        } else {
            for (std::size_t i = 0; i < t.size(); ++i)
                EXPECT_TRUE(closeActivation(host[i], device[i], t[i], activation, alpha));
        }

        EXPECT_TRUE(sameBits(mm.d_activate(ht, activation, alpha).toVector(),
                             runOnDevice("d_activate", dt, cl_int{type}, alpha)));
    }

    for (float x : {0.0f, -0.75f, 3.0f}) {
        SCOPED_TRACE("x = " + std::to_string(x));
        EXPECT_TRUE(sameBits(mm.mult(ht, x).toVector(), runOnDevice("mult", dt, x)));
        EXPECT_TRUE(sameBits(mm.add(ht, hu, x).toVector(), runOnDevice("add", dt, du, x)));
        EXPECT_TRUE(sameBits(mm.add(ht, x).toVector(), runOnDevice("add_scalar", dt, x)));
    }
}

}  // namespace

// kernels/matrix.cl against the host's table of activations: every row has its code under the same
// number and a case in both device functions, and the kernels compute each row's function. A new
// row without its kernel case fails here.

#include "math/opencl/opencl.hpp"
#include "math/tensor/cpu/math.hpp"
#include "math/tensor/math.hpp"
#include "output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// The body of the device function whose definition starts with `head`, up to its closing brace.
std::string functionBody(const std::string& source, const std::string& head) {
    const std::size_t start = source.find(head);
    if (start == std::string::npos) return "";
    const std::size_t end = source.find("\n}\n", start);
    return source.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

TEST(KernelActivations, TheSourceNumbersAndHandlesEveryRow) {
    const std::string source = readFile(kernelPath);
    const std::string value = functionBody(source, "float activateX(");
    const std::string derivative = functionBody(source, "float d_activateX(");
    ASSERT_FALSE(value.empty());
    ASSERT_FALSE(derivative.empty());
    for (const ActivationRow& row : activationTable) {
        SCOPED_TRACE(row.name);
        const std::string code = std::string("ACT_") + row.name;
        EXPECT_EQ(1u, occurrences(source, "#define " + code + " " + std::to_string(static_cast<int>(row.type)) + "\n"));
        EXPECT_EQ(1u, occurrences(value, "case " + code + ":"));
        EXPECT_EQ(1u, occurrences(derivative, "case " + code + ":"));
    }
    EXPECT_EQ(std::size(activationTable), occurrences(source, "#define ACT_")) << "a code the host does not have";
}

class KernelActivationRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OutputCapture quiet;
        opencl = std::make_unique<OpenCL>();
        quiet.finish();
    }
    static void TearDownTestSuite() { opencl.reset(); }

    // One element-wise kernel ("activate" or "d_activate") over `values` with the row's number.
    std::vector<float> run(const char* name, const std::vector<float>& values, Activation type, float alpha) {
        const cl::Buffer in(opencl->getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                            values.size() * sizeof(float), const_cast<float*>(values.data()));
        const cl::Buffer out(opencl->getContext(), CL_MEM_WRITE_ONLY, values.size() * sizeof(float));
        cl::Kernel k(opencl->getProgram(OpenCL::Program::MATRIX), name);
        k.setArg(0, in);
        k.setArg(1, cl_int{static_cast<int>(type)});
        k.setArg(2, alpha);
        k.setArg(3, out);
        k.setArg(4, cl_int{static_cast<int>(values.size())});
        opencl->getDefaultQueue().enqueueNDRangeKernel(k, cl::NullRange, cl::NDRange(values.size()));
        std::vector<float> result(values.size());
        opencl->getDefaultQueue().enqueueReadBuffer(out, CL_TRUE, 0, result.size() * sizeof(float), result.data());
        return result;
    }

    static inline std::unique_ptr<OpenCL> opencl;
};

// The bits and the ulp bounds of each function are the matrix kernel tests' business; this only
// tells a row the kernels compute (within 1e-5) from one they do not know (NaN) or compute otherwise.
TEST_F(KernelActivationRuns, EveryRowIsComputedOnTheDevice) {
    const std::vector<float> x{-2.0f, -0.5f, 0.25f, 1.5f};
    const float alpha = 0.2f;
    CPU::MatrixMath mm;
    for (const ActivationRow& row : activationTable) {
        SCOPED_TRACE(row.name);
        const CPU::Matrix host = mm.activate(CPU::Matrix(1, 4, x), row.type, alpha);
        const std::vector<float> f = host.toVector();
        const std::vector<float> slope = mm.d_activate(host, row.type, alpha).toVector();
        const std::vector<float> deviceValue = run("activate", x, row.type, alpha);
        const std::vector<float> deviceSlope = run("d_activate", f, row.type, alpha);
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(f[i], deviceValue[i], 1e-5f) << "value at " << x[i];
            EXPECT_NEAR(slope[i], deviceSlope[i], 1e-5f) << "derivative at " << f[i];
        }
    }
}

}  // namespace

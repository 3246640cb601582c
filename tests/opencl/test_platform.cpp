// The runtime on the platform the machine has installed (PoCL's CPU device in CI). Run from the
// project root, where ./kernels/matrix.cl lives.

#include "attempt.hpp"
#include "output.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Builds the runtime on the installed OpenCL platform and compares its printed text, handles and
// exceptions with values the tests ask for separately through the C API. SetUp works out the
// expected device first; a test then constructs the runtime, either through construct() or inside
// its own attempt(), which hands back the captured output and the kind of exception. The failure
// tests swap the working directory before constructing, because the constructor itself reads and
// builds the kernel source.
const std::string loadedLine = "Loaded program: ./kernels/matrix.cl\n";

class OpenCLOnPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        choice = policyChoice();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use
        // choice.device without checking it again.
        ASSERT_NE(choice.device, nullptr) << "no OpenCL GPU or CPU device is installed";
    }

    // Constructs the runtime with its output captured; the test fails unless that worked silently.
    void construct() {
        const Attempt a = attempt([&] { opencl.emplace(); });
        ASSERT_EQ(a.kind, "none") << a.what << "\n" << a.output.err;
        ASSERT_EQ(a.output.err, "");
    }

    Choice choice;
    // Left empty until a test constructs it, so that construction happens inside attempt() and its
    // output is captured.
    std::optional<OpenCL> opencl;
};

TEST_F(OpenCLOnPlatform, ConstructionReportsThePolicyChoiceAndLoadsTheProgram) {
    const Attempt a = attempt([&] { opencl.emplace(); });

    ASSERT_EQ(a.kind, "none") << a.what << "\n" << a.output.err;
    // The second pair of parentheses unwraps the C handle, so this compares the device itself and
    // not a name that two devices could share.
    EXPECT_EQ(opencl->getDevice()(), choice.device);
    EXPECT_EQ(a.output.out, expectedReport(choice) + loadedLine);
    EXPECT_EQ(a.output.err, "");
}

TEST_F(OpenCLOnPlatform, DescriptionCarriesThePlatformValuesOnEveryCall) {
    construct();
    const cl_device_id d = choice.device;
    const std::string expected =
        "=== OpenCL Device Info ===\n"
        "Name: " +
        deviceText(d, CL_DEVICE_NAME) + "\n" + "Vendor: " + deviceText(d, CL_DEVICE_VENDOR) + "\n" +
        "Version: " + deviceText(d, CL_DEVICE_VERSION) + "\n" +
        "Compute Units: " + std::to_string(deviceValue<cl_uint>(d, CL_DEVICE_MAX_COMPUTE_UNITS)) + "\n" +
        "Global Memory: " + std::to_string(deviceValue<cl_ulong>(d, CL_DEVICE_GLOBAL_MEM_SIZE) / bytesPerMB) + " MB\n" +
        "Local Memory: " + std::to_string(deviceValue<cl_ulong>(d, CL_DEVICE_LOCAL_MEM_SIZE) / 1024) + " KB\n" +
        "Max Work Group Size: " + std::to_string(deviceValue<std::size_t>(d, CL_DEVICE_MAX_WORK_GROUP_SIZE)) + "\n";

    const Attempt a = attempt([&] {
        // Calling through a const reference compiles only while printDeviceInfo is a const method.
        const OpenCL& constant = *opencl;
        constant.printDeviceInfo();
        constant.printDeviceInfo();
    });

    ASSERT_EQ(a.kind, "none") << a.what;
    EXPECT_EQ(a.output.out, expected + expected);
    EXPECT_EQ(a.output.err, "");
}

TEST_F(OpenCLOnPlatform, ContextQueueAndProgramBelongToTheChosenDeviceOnly) {
    construct();
    cl_context context = opencl->getContext()();
    cl_command_queue queue = opencl->getDefaultQueue()();
    cl_program program = opencl->getProgram(OpenCL::Program::MATRIX)();

    // A count of one is what allows the next check to read the device list as a single
    // cl_device_id.
    EXPECT_EQ(infoValue<cl_uint>(clGetContextInfo, context, CL_CONTEXT_NUM_DEVICES), 1u);
    EXPECT_EQ(infoValue<cl_device_id>(clGetContextInfo, context, CL_CONTEXT_DEVICES), choice.device);

    EXPECT_EQ(infoValue<cl_context>(clGetCommandQueueInfo, queue, CL_QUEUE_CONTEXT), context);
    EXPECT_EQ(infoValue<cl_device_id>(clGetCommandQueueInfo, queue, CL_QUEUE_DEVICE), choice.device);
    EXPECT_EQ(infoValue<cl_command_queue_properties>(clGetCommandQueueInfo, queue, CL_QUEUE_PROPERTIES), 0u)
        << "the queue must be in order, with profiling off";

    EXPECT_EQ(infoValue<cl_context>(clGetProgramInfo, program, CL_PROGRAM_CONTEXT), context);
    // CL_BUILD_SUCCESS is 0, so the variable starts from a different value and cannot pass by
    // being left untouched.
    cl_build_status status = CL_BUILD_NONE;
    ASSERT_EQ(clGetProgramBuildInfo(program, choice.device, CL_PROGRAM_BUILD_STATUS, sizeof status, &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_BUILD_SUCCESS);
    const std::string source = readFile("./kernels/matrix.cl");
    std::size_t size = 0;
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_SOURCE, 0, nullptr, &size), CL_SUCCESS);
    std::string programSource(size, '\0');
    ASSERT_EQ(clGetProgramInfo(program, CL_PROGRAM_SOURCE, size, programSource.data(), nullptr), CL_SUCCESS);
    // OpenCL counts the terminating NUL in the source size, so a 100-byte file comes back as 101
    // bytes.
    EXPECT_EQ(programSource, source + '\0');
}

TEST_F(OpenCLOnPlatform, GetProgramReturnsTheSameStoredProgramEveryTime) {
    construct();
    cl::Program& first = opencl->getProgram(OpenCL::Program::MATRIX);
    cl::Program& second = opencl->getProgram(OpenCL::Program::MATRIX);
    // Equal addresses show that both references lead to one stored object; two wrappers around the
    // same handle would differ here.
    EXPECT_EQ(&first, &second);
    EXPECT_NE(first(), nullptr);
}

TEST_F(OpenCLOnPlatform, GetProgramRejectsKindsOutsideTheTable) {
    construct();
    for (int value : {7, -1, 1}) {
        SCOPED_TRACE(value);
        const Attempt a = attempt([&] { opencl->getProgram(static_cast<OpenCL::Program>(value)); });
        EXPECT_EQ(a.kind, "std::invalid_argument");
        EXPECT_EQ(a.what, "Program not loaded: " + std::to_string(value));
        EXPECT_EQ(a.output.out, "");
        EXPECT_EQ(a.output.err, "");
    }
}

TEST_F(OpenCLOnPlatform, MissingKernelFileThrowsAfterTheReportWithoutAnErrorLine) {
    WorkingDirectory withoutKernels;

    const Attempt a = attempt([] { OpenCL opencl; });

    EXPECT_EQ(a.kind, "std::runtime_error");
    EXPECT_EQ(a.what, "Cannot open file: ./kernels/matrix.cl");
    // The report is already out when the file is opened, and the loaded line does not follow it.
    EXPECT_EQ(a.output.out, expectedReport(choice));
    EXPECT_EQ(a.output.err, "");
}

// What the platform itself writes while failing to build `source` (PoCL prints the compiler's
// summary on standard error), seen by building it once through the plain C API.
Output platformOwnBuildOutput(cl_device_id device, const std::string& source) {
    cl_int error = CL_SUCCESS;
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &error);
    EXPECT_EQ(error, CL_SUCCESS);
    const char* text = source.c_str();
    const std::size_t length = source.size();
    cl_program program = clCreateProgramWithSource(context, 1, &text, &length, &error);
    EXPECT_EQ(error, CL_SUCCESS);
    // Capture starts after the program is created and finishes before the releases, so it holds
    // what the build alone prints.
    OutputCapture capture;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_NE(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr), CL_SUCCESS);
    Output output = capture.finish();
    clReleaseProgram(program);
    clReleaseContext(context);
    return output;
}

TEST_F(OpenCLOnPlatform, BrokenKernelWritesThePlatformBuildLogThenTheErrorLine) {
    const std::string source = "__kernel void broken(__global float* x) {\n    x[0] = undefined_name;\n}\n";
    // On a platform that prints nothing while failing, both captured texts are empty and the
    // comparisons below still hold.
    const Output platformOwn = platformOwnBuildOutput(choice.device, source);
    WorkingDirectory broken(source);

    const Attempt a = attempt([] { OpenCL opencl; });

    ASSERT_EQ(a.kind, "cl::BuildError") << a.what;
    EXPECT_EQ(a.what, "clBuildProgram");
    EXPECT_NE(a.code, CL_SUCCESS);
    ASSERT_EQ(a.buildLogs.size(), 1u);
    const std::string& log = a.buildLogs[0];
    EXPECT_NE(log.find("undefined_name"), std::string::npos) << log;
    // The order is fixed: the platform's own text, the log under its heading, then the one error
    // line with the code taken from the exception.
    EXPECT_EQ(a.output.err, platformOwn.err + "Build log:\n" + log + "\n" + errorLine("clBuildProgram", a.code));
    EXPECT_EQ(a.output.out, expectedReport(choice) + platformOwn.out);
}

}  // namespace

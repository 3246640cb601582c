// The example program: a normal run, and a run whose output cannot be written.

#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace {

TEST(DeviceInfo, DescribesTheDeviceAndExitsCleanly) {
    const ProcessRun run = runProcess(NNCORE_DEVICE_INFO, {});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0u, run.out.find("Using device: "));
    EXPECT_NE(std::string::npos, run.out.find("\nLoaded program: ./kernels/matrix.cl\n=== OpenCL Device Info ===\n"));
    EXPECT_EQ('\n', run.out.back());
}

TEST(DeviceInfo, OutputThatCannotBeWrittenFailsTheRun) {
    expectOutputFailuresReported(NNCORE_DEVICE_INFO, "device_info");
}

}  // namespace

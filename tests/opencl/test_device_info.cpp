// The example program: a normal run, and a run whose output cannot be written.

#include <gtest/gtest.h>

#include <string>

#include "support/child.hpp"

namespace {

TEST(DeviceInfo, DescribesTheDeviceAndExitsCleanly) {
    const ChildRun run = runChild(NNCORE_DEVICE_INFO, {});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0u, run.out.find("Using device: "));
    EXPECT_NE(std::string::npos, run.out.find("\nLoaded program: ./kernels/matrix.cl\n=== OpenCL Device Info ===\n"));
    EXPECT_EQ('\n', run.out.back());
}

TEST(DeviceInfo, OutputThatCannotBeWrittenFailsTheRun) {
    const struct {
        ChildOutput output;
        const char* err;
    } cases[] = {
        {ChildOutput::FULL, "device_info: write error: No space left on device\n"},
        {ChildOutput::CLOSED, "device_info: write error: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ChildRun run = runChild(NNCORE_DEVICE_INFO, {}, c.output);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(c.err, run.err);
    }
}

}  // namespace

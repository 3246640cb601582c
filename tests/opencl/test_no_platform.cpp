// The real loader with no platform registered. The loader reads its environment once per
// process, so CTest starts this executable with OCL_ICD_VENDORS naming an empty directory.

#include "attempt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using testing_support::attempt;
using testing_support::Attempt;
using testing_support::errorLine;

TEST(OpenCLWithoutPlatforms, FailedEnumerationGoesThroughTheErrorLine) {
    // Without the set-up this test would prove nothing, so a missing one fails it.
    const char* vendors = std::getenv("OCL_ICD_VENDORS");
    ASSERT_NE(vendors, nullptr) << "run through CTest, which points OCL_ICD_VENDORS at an empty directory";
    ASSERT_TRUE(std::filesystem::is_directory(vendors)) << vendors;
    ASSERT_TRUE(std::filesystem::is_empty(vendors)) << vendors;
    ASSERT_EQ(std::getenv("OCL_ICD_FILENAMES"), nullptr);

    cl_uint count = 0;
    const cl_int code = clGetPlatformIDs(0, nullptr, &count);
    ASSERT_NE(code, CL_SUCCESS) << "the loader found " << count << " platform(s)";

    const Attempt a = attempt([] { OpenCL opencl; });

    EXPECT_EQ(a.kind, "cl::Error");
    EXPECT_EQ(a.what, "clGetPlatformIDs");
    EXPECT_EQ(a.code, code);
    EXPECT_EQ(a.output.out, "");
    EXPECT_EQ(a.output.err, errorLine("clGetPlatformIDs", code));
}

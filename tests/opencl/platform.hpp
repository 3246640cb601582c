#pragma once

// What the installed platforms say, asked through the plain C API, so the runtime's output can be
// compared with the platform's own answers rather than with the runtime's code.

#include "math/opencl/opencl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testing_support {

constexpr cl_ulong bytesPerMB = 1024ull * 1024ull;

// A text answer of clGetDeviceInfo or clGetPlatformInfo, without its terminating NUL.
template <typename Object, typename Param, typename Query>
std::string infoText(Query query, Object object, Param param) {
    std::size_t size = 0;
    EXPECT_EQ(query(object, param, 0, nullptr, &size), CL_SUCCESS);
    std::string text(size, '\0');
    EXPECT_EQ(query(object, param, size, text.data(), nullptr), CL_SUCCESS);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

inline std::string deviceText(cl_device_id device, cl_device_info param) {
    return infoText(clGetDeviceInfo, device, param);
}

inline std::string platformText(cl_platform_id platform, cl_platform_info param) {
    return infoText(clGetPlatformInfo, platform, param);
}

// One fixed-size answer of any info query: clGetDeviceInfo, clGetContextInfo and the like.
template <typename T, typename Query, typename Object>
T infoValue(Query query, Object object, cl_uint param) {
    T value{};
    // NOLINTNEXTLINE(bugprone-sizeof-expression): for handle answers the pointer's size is the one asked.
    EXPECT_EQ(query(object, param, sizeof(T), &value, nullptr), CL_SUCCESS);
    return value;
}

template <typename T>
T deviceValue(cl_device_id device, cl_device_info param) {
    return infoValue<T>(clGetDeviceInfo, device, param);
}

struct Choice {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
};

// The selection rule done by hand: the first GPU of the first platform with one, else the same for CPUs.
inline Choice policyChoice() {
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return {};
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return {};
    for (cl_device_type type : {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU}) {
        for (cl_platform_id platform : platforms) {
            cl_uint devices = 0;
            if (clGetDeviceIDs(platform, type, 0, nullptr, &devices) != CL_SUCCESS || devices == 0) continue;
            std::vector<cl_device_id> ids(devices);
            if (clGetDeviceIDs(platform, type, devices, ids.data(), nullptr) != CL_SUCCESS) continue;
            return {platform, ids[0]};
        }
    }
    return {};
}

// The four report lines for a choice, from the platform's answers.
inline std::string expectedReport(const Choice& choice) {
    return "Using device: " + deviceText(choice.device, CL_DEVICE_NAME) +
           "\nPlatform: " + platformText(choice.platform, CL_PLATFORM_NAME) +
           "\nCompute units: " + std::to_string(deviceValue<cl_uint>(choice.device, CL_DEVICE_MAX_COMPUTE_UNITS)) +
           "\nGlobal memory: " +
           std::to_string(deviceValue<cl_ulong>(choice.device, CL_DEVICE_GLOBAL_MEM_SIZE) / bytesPerMB) + " MB\n";
}

}  // namespace testing_support

#pragma once

// A scripted replacement for the OpenCL API. A test executable links it in place of the loader;
// each test describes the platforms, devices and failing calls it wants, and the stand-in answers
// the API calls from that script, logs them and counts every reference it hands out.

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 300
#endif
#include <CL/cl.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace standin {

struct Device {
    cl_device_type type = CL_DEVICE_TYPE_GPU;
    std::string name = "Stand-in GPU";
    std::string vendor = "Stand-in Vendor";
    std::string version = "OpenCL 3.0 stand-in";
    cl_uint computeUnits = 8;
    cl_ulong globalMemSize = 4096ull * 1024 * 1024;
    cl_ulong localMemSize = 64ull * 1024;
    std::size_t maxWorkGroupSize = 256;
    // Exact answer bytes for a query, terminating NUL or not; takes precedence over the fields.
    std::map<cl_device_info, std::string> raw;
};

struct Platform {
    std::string name = "Stand-in Platform";
    std::vector<Device> devices;
    // When not CL_SUCCESS, every clGetDeviceIDs on this platform returns it.
    cl_int deviceQueryError = CL_SUCCESS;
};

// A call that fails: `function` returns `code`, or hands it out through errcode_ret.
struct Fault {
    std::string function;
    cl_int code = CL_SUCCESS;
    // Info queries: only calls for this parameter name (clGetDeviceIDs: this device type); 0 for any.
    cl_uint param = 0;
    // Only the n-th matching call, counted from 1; 0 for every matching call.
    int call = 0;
};

struct Scenario {
    std::vector<Platform> platforms;
    std::vector<Fault> faults;
    // What clGetProgramBuildInfo reports as the log once a build was attempted.
    std::string buildLog;
};

// Starts a scenario. Objects of the previous one stay allocated but are no longer valid handles.
void load(const Scenario& scenario);

// Arms one more failure from now on, e.g. after a successful construction.
void addFault(const Fault& fault);

// One line per object that still holds a reference, e.g. "context C1: 1 reference(s) left".
std::vector<std::string> leaks();

// Calls the real API would reject or that break the reference rules: releases past zero,
// handles that were never handed out or are already gone, invalid arguments, unknown queries.
std::vector<std::string> misuse();

// Every API call of the scenario in order, with its arguments, e.g. "clGetDeviceIDs(P1, GPU)".
// Platforms are P<i>, devices D<platform>.<i>, contexts C<n>, queues Q<n>, programs G<n>.
std::vector<std::string> calls();

// For each call of calls(), how many bytes had reached descriptors 1 and 2 when it was made
// (-1 where the descriptor is not a regular file): shows which output was flushed before which call.
struct Written {
    long long out;
    long long err;
};
std::vector<Written> written();

// What the last clCreateProgramWithSource received.
struct SourceRecord {
    cl_uint count = 0;
    bool lengthsGiven = false;
    std::vector<std::size_t> lengths;
    // The bytes the API reads: each string for its given length, or up to its NUL where none is given.
    std::string source;
};
SourceRecord lastSource();

}  // namespace standin

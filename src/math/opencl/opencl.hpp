// Class OpenCL, the one entry to an OpenCL device, and the bindings configured as it uses them.
#pragma once

#ifndef CL_HPP_ENABLE_EXCEPTIONS
#define CL_HPP_ENABLE_EXCEPTIONS
#endif
#ifndef CL_HPP_TARGET_OPENCL_VERSION
#define CL_HPP_TARGET_OPENCL_VERSION 300
#endif
#ifndef CL_HPP_MINIMUM_OPENCL_VERSION
#define CL_HPP_MINIMUM_OPENCL_VERSION 200
#endif

#include <CL/opencl.hpp>

#include <string>
#include <unordered_map>

// The one entry to an OpenCL device. Construction picks the device (any GPU before any CPU),
// creates a context and an in-order queue on it, reports the choice on standard output and
// builds every registered kernel program; a constructed object is always complete.
class OpenCL {
public:
    // Kinds of kernel program; keys of the program registry.
    enum class Program : int { MATRIX = 0 };

    // Throws cl::Error (after one "OpenCL error: " line on standard error) or std::runtime_error.
    // Reads the kernels from ./kernels, relative to the working directory.
    OpenCL();
    // The same with the kernels read from the folder given, such as the one an installed package
    // names: kernelDirectory + "/matrix.cl" ("matrix.cl" for an empty name).
    explicit OpenCL(const std::string& kernelDirectory);

    // Owns its OpenCL objects where it was built: no copies, no moves.
    OpenCL(const OpenCL&) = delete;
    OpenCL& operator=(const OpenCL&) = delete;
    OpenCL(OpenCL&&) = delete;
    OpenCL& operator=(OpenCL&&) = delete;

    cl::Device& getDevice() { return device; }
    cl::Context& getContext() { return context; }
    const cl::CommandQueue& getDefaultQueue() { return defaultQueue; }

    // The built program of a kind; std::invalid_argument for a kind that was never registered.
    cl::Program& getProgram(Program program);

    // Eight lines describing the device, each value queried afresh.
    void printDeviceInfo() const;

private:
    void initializeDevice();
    std::string readProgram(const std::string& filePath) const;
    cl::Program compileProgram(const std::string& file) const;
    void loadPrograms();

    cl::Device device;
    cl::Context context;
    cl::CommandQueue defaultQueue;
    std::unordered_map<Program, cl::Program> programs;
    std::unordered_map<Program, std::string> programPaths;
};

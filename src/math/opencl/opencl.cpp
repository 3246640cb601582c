// The OpenCL runtime: device choice, context and queue, the device reports, the kernel program registry.

#include "math/opencl/opencl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/files.hpp"

namespace {

// Sizes are reported in whole units, truncated.
constexpr cl_ulong bytesPerMB = 1024ull * 1024ull;
constexpr cl_ulong bytesPerKB = 1024ull;

// A device and the index of the platform that supplied it.
struct DeviceChoice {
    cl::Device device;
    std::size_t platform = 0;
};

// Any GPU before any CPU: every platform is asked for a GPU before any is asked for a CPU, and the
// first device of the first platform that has one wins. Empty when no platform offers either.
std::optional<DeviceChoice> chooseDevice(const std::vector<cl::Platform>& platforms) {
    std::vector<cl::Device> devices;
    for (const cl_device_type type : {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU}) {
        for (std::size_t i = 0; i < platforms.size(); ++i) {
            try {
                platforms[i].getDevices(type, &devices);
            } catch (const cl::Error&) {
                // A platform that cannot list its devices is passed over; the list may be stale.
                continue;
            }
            // Moved rather than copied: a copy's retain can fail after the handle is stored,
            // leaving the holder to release a reference it never got.
            if (!devices.empty()) return DeviceChoice{std::move(devices[0]), i};
        }
    }
    return std::nullopt;
}

// The registry's table: every kernel file in one folder.
std::unordered_map<OpenCL::Program, std::string> kernelFiles(const std::string& directory) {
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    return {{OpenCL::Program::MATRIX, prefix + "matrix.cl"}};
}

}  // namespace

OpenCL::OpenCL() : OpenCL("./kernels") {}

OpenCL::OpenCL(const std::string& kernelDirectory) : programPaths(kernelFiles(kernelDirectory)) {
    try {
        initializeDevice();
        loadPrograms();
    } catch (const cl::Error& e) {
        std::cerr << "OpenCL error: " << e.what() << " (" << e.err() << ")" << std::endl;
        throw;
    }
}

cl::Program& OpenCL::getProgram(Program program) {
    auto found = programs.find(program);
    if (found == programs.end())
        throw std::invalid_argument("Program not loaded: " + std::to_string(static_cast<int>(program)));
    return found->second;
}

void OpenCL::initializeDevice() {
    // Counted first because asking the bindings for the list when there is no platform makes them
    // ask the API for zero entries with nowhere to put them, which a conforming implementation
    // rejects: the empty machine would show up as an error code instead of its own message.
    cl_uint count = 0;
    const cl_int counted = ::clGetPlatformIDs(0, nullptr, &count);
    if (counted != CL_SUCCESS) throw cl::Error(counted, "clGetPlatformIDs");
    if (count == 0) throw std::runtime_error("No OpenCL platforms found");
    std::vector<cl::Platform> platforms;
    cl::Platform::get(&platforms);

    std::optional<DeviceChoice> choice = chooseDevice(platforms);
    if (!choice) throw std::runtime_error("No suitable OpenCL devices found");
    device = std::move(choice->device);
    context = cl::Context(device);
    defaultQueue = cl::CommandQueue(context, device, cl_command_queue_properties{0});

    // Each value is asked for only once its label is out, so a failed query shows where it stopped.
    std::cout << "Using device: ";
    std::cout << device.getInfo<CL_DEVICE_NAME>();
    // The platform that supplied the device, which is not always the first one listed.
    std::cout << "\nPlatform: ";
    std::cout << platforms[choice->platform].getInfo<CL_PLATFORM_NAME>();
    std::cout << "\nCompute units: ";
    std::cout << device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
    std::cout << "\nGlobal memory: ";
    std::cout << device.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>() / bytesPerMB;
    std::cout << " MB" << std::endl;
}

void OpenCL::printDeviceInfo() const {
    std::cout << "=== OpenCL Device Info ===" << std::endl;
    std::cout << "Name: ";
    std::cout << device.getInfo<CL_DEVICE_NAME>() << std::endl;
    std::cout << "Vendor: ";
    std::cout << device.getInfo<CL_DEVICE_VENDOR>() << std::endl;
    std::cout << "Version: ";
    std::cout << device.getInfo<CL_DEVICE_VERSION>() << std::endl;
    std::cout << "Compute Units: ";
    std::cout << device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>() << std::endl;
    std::cout << "Global Memory: ";
    std::cout << device.getInfo<CL_DEVICE_GLOBAL_MEM_SIZE>() / bytesPerMB << " MB" << std::endl;
    std::cout << "Local Memory: ";
    std::cout << device.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>() / bytesPerKB << " KB" << std::endl;
    std::cout << "Max Work Group Size: ";
    std::cout << device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>() << std::endl;
}

std::string OpenCL::readProgram(const std::string& filePath) const {
    // Only a regular file, read whole, byte for byte: anything else, or a read that fails part-way
    // and would hand the compiler a short source, is a file that cannot be had.
    try {
        return io::readWhole<std::string>(filePath);
    } catch (const io::Failure&) {
        throw std::runtime_error("Cannot open file: " + filePath);
    }
}

cl::Program OpenCL::compileProgram(const std::string& file) const {
    const std::string source = readProgram(file);
    cl::Program program(context, source);
    try {
        program.build(device);
    } catch (const cl::Error&) {
        // Fetched before anything is written: if the log cannot be had, nothing half-written remains.
        const std::string log = program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(device);
        std::cerr << "Build log:\n" << log << std::endl;
        throw;
    }
    return program;
}

void OpenCL::loadPrograms() {
    for (const auto& [kind, path] : programPaths) {
        cl::Program program = compileProgram(path);
        programs[kind] = std::move(program);
        std::cout << "Loaded program: " << path << std::endl;
    }
}

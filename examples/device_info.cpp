// Picks the OpenCL device, builds the kernels and describes the device.
// Run from the project root so that ./kernels/matrix.cl is found.
#include <nncore/math/opencl/opencl.hpp>
#include <nncore/output_status.hpp>

#include <exception>
#include <iostream>

int main() {
    holdClosedOutput();
    bool constructed = false;
    try {
        OpenCL opencl;
        constructed = true;
        opencl.printDeviceInfo();
    } catch (const cl::Error& e) {
        // The constructor names its own failed call; a failed description query is named here.
        if (constructed) std::cerr << "OpenCL error: " << e.what() << " (" << e.err() << ")" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return outputStatus("device_info");
}

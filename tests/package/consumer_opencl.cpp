#include <nncore/math/opencl/opencl.hpp>

// Builds the installed kernels from wherever it runs.
int main() {
    OpenCL opencl(NNCORE_KERNEL_DIR);
    return 0;
}

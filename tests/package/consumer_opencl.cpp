#include <nncore/math/opencl/opencl.hpp>

// Builds the installed kernels from wherever it runs.
// A failure throws, and ends the program with its message.
int main() {  // NOLINT(bugprone-exception-escape)
    OpenCL opencl(NNCORE_KERNEL_DIR);
    return 0;
}

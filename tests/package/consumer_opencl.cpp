#include "math/opencl/opencl.hpp"

// Links only: constructing needs a platform and the kernel file.
int main() { return sizeof(OpenCL) > 0 ? 0 : 1; }

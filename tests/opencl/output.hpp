#pragma once

// Helpers shared by the OpenCL tests: byte-exact capture of both output streams at the
// descriptor level, and throw-away working directories with a chosen kernel file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/capture.hpp"
#include "support/files.hpp"

namespace testing_support {

// The kernel file the runtime reads, relative to the working directory.
inline constexpr const char* kernelPath = "./kernels/matrix.cl";

// Descriptor-level capture shared with the host tests.
using DescriptorCapture = FdCapture;

struct Output {
    std::string out;
    std::string err;
};

// Both streams at once; finish() stops both and returns what each received.
class OutputCapture {
public:
    Output finish() { return Output{out.text(), err.text()}; }

private:
    DescriptorCapture out{1};
    DescriptorCapture err{2};
};

// A fresh directory under /tmp that becomes the working directory for the object's life.
// With `kernel` set, it holds kernels/matrix.cl with exactly those bytes.
class WorkingDirectory {
public:
    WorkingDirectory() : previous(std::filesystem::current_path()) {
        char name[] = "/tmp/nncore-opencl-cwd-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        root = name;
        std::filesystem::current_path(root);
    }
    explicit WorkingDirectory(const std::string& kernel) : WorkingDirectory() {
        std::filesystem::create_directory(root / "kernels");
        std::ofstream file(root / "kernels" / "matrix.cl", std::ios::binary);
        file.write(kernel.data(), static_cast<std::streamsize>(kernel.size()));
        if (!file) throw std::runtime_error("cannot write the kernel file");
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::filesystem::path previous;
    std::filesystem::path root;
};


}  // namespace testing_support

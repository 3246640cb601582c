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

namespace testing_support {

inline void flushStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// Sends one descriptor into a temporary file until text() is called or the object dies, so
// std::cout, printf and raw writes all land in the order they reach the descriptor.
class DescriptorCapture {
public:
    explicit DescriptorCapture(int fd) : fd(fd) {
        flushStreams();
        char name[] = "/tmp/nncore-opencl-capture-XXXXXX";
        file = mkstemp(name);
        if (file < 0) throw std::runtime_error("mkstemp failed");
        path = name;
        saved = dup(fd);
        if (saved < 0 || dup2(file, fd) < 0) throw std::runtime_error("dup2 failed");
    }
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;
    ~DescriptorCapture() {
        restore();
        close(file);
        unlink(path.c_str());
    }

    // Stops the capture and returns every byte written meanwhile.
    std::string text() {
        restore();
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    void restore() {
        if (saved < 0) return;
        flushStreams();
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }

    int fd;
    int file = -1;
    int saved = -1;
    std::string path;
};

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

// The whole of a file, bytes unchanged.
inline std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace testing_support

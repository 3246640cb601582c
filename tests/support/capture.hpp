#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/files.hpp"

// Redirects a file descriptor (1 or 2) into a temporary file for the lifetime of the object,
// so that std::cout, printf and raw writes are all caught in the order they reach the descriptor.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd(fd) {
        flushAll();
        char name[] = "/tmp/nncore-capture-XXXXXX";
        file = mkstemp(name);
        if (file < 0) throw std::runtime_error("mkstemp failed");
        path = name;
        saved = dup(fd);
        if (saved < 0 || dup2(file, fd) < 0) throw std::runtime_error("dup2 failed");
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() {
        restore();
        close(file);
        unlink(path.c_str());
    }

    // Everything written so far; stops the capture.
    std::string text() {
        restore();
        return peek();
    }

    // What has reached the descriptor, without flushing any buffer.
    std::string peek() const { return readFile(path); }

private:
    static void flushAll() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }
    void restore() {
        if (saved < 0) return;
        flushAll();
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }

    int fd;
    int file = -1;
    int saved = -1;
    std::string path;
};

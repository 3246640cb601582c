// Standard output of the programs: a closed one kept closed, and the exit status it leaves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

// With standard output closed, the next file the process opens becomes descriptor 1 and receives
// the program's output (an OpenCL platform's cache file, say). /dev/null opened for reading only
// takes its place, so every write still fails as it would on the closed descriptor.
inline void holdClosedOutput() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd > STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        if (fd > STDERR_FILENO) ::close(fd);
    }
}

// 0 when everything written to standard output reached it. Otherwise the run was no normal one:
// one line on standard error names the failure, as the standard tools word it, and the status is 1.
// std::cout writes through stdout (the streams stay synchronised), so one flush covers both.
inline int outputStatus(const char* program) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    int error = flushed ? 0 : errno;
    if (flushed && !std::ferror(stdout) && std::cout.good()) return 0;
    // A write that failed earlier left no reason behind; an empty write asks the descriptor again
    // (it names a closed descriptor or a full device, and writes nothing anywhere).
    if (error == 0 && ::write(STDOUT_FILENO, "", 0) < 0) error = errno;
    if (error != 0)
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
    else
        std::fprintf(stderr, "%s: write error\n", program);
    return 1;
}

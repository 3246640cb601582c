#pragma once

// Runs a program as a child process with a chosen standard output and collects what it wrote.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

// Where the child's standard output goes. Standard error always goes to a file.
enum class Stdout {
    FILE,     // a temporary file: however much it writes, the child never blocks
    PACKETS,  // a packet socket: each write of the child arrives as one packet, so flushes show
    FULL,     // /dev/full: every write fails with ENOSPC
    CLOSED,   // descriptor 1 closed
};

// A finished child process: what it wrote and its exit status (-1 when killed by a signal).
struct ProcessRun {
    std::string out, err;
    std::vector<std::string> writes;  // with PACKETS: standard output, one entry per write
    int status = -1;
};

namespace process_detail {
inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return text;
    }
}

// A temporary file, removed with the object.
struct TempFile {
    TempFile() : fd(mkstemp(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd >= 0) {
            close(fd);
            unlink(name);
        }
    }
    std::string text() const { return readFile(name); }
    char name[32] = "/tmp/nncore-run-XXXXXX";
    int fd;
};

inline int waitFor(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace process_detail

// Starts `program` with `args`, its standard output on `out` (closed when -1) and its standard error
// on `err`; the child's pid, or -1 when fork failed. Both streams are flushed first so nothing is
// written twice.
inline pid_t startProcess(const std::string& program, const std::vector<std::string>& args, int out, int err) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
        } else {
            close(1);
        }
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

inline ProcessRun runProcess(const std::string& program, const std::vector<std::string>& args,
                             Stdout output = Stdout::FILE) {
    using namespace process_detail;
    ProcessRun run;
    TempFile err, out;
    int packets[2] = {-1, -1};
    if (output == Stdout::PACKETS && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets) != 0) return run;
    const int full = output == Stdout::FULL ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    if (err.fd < 0 || out.fd < 0 || (output == Stdout::FULL && full < 0)) return run;
    const int target = output == Stdout::FILE ? out.fd : output == Stdout::PACKETS ? packets[1] : full;
    const pid_t pid = startProcess(program, args, target, err.fd);
    if (full >= 0) close(full);
    if (packets[1] >= 0) {
        close(packets[1]);
        char packet[1 << 16];
        for (ssize_t n; (n = recv(packets[0], packet, sizeof packet, 0)) > 0 || (n < 0 && errno == EINTR);) {
            if (n < 0) continue;
            run.writes.emplace_back(packet, static_cast<size_t>(n));
            run.out += run.writes.back();
        }
        close(packets[0]);
    }
    run.status = waitFor(pid);
    if (output == Stdout::FILE) run.out = out.text();
    run.err = err.text();
    return run;
}

// As runProcess, but standard error is a pseudo-terminal whose bytes are collected in err.
inline ProcessRun runProcessOnTerminal(const std::string& program, const std::vector<std::string>& args) {
    using namespace process_detail;
    ProcessRun run;
    TempFile out;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // Opened here too, so that the terminal stays readable until the child has opened its end.
    const int terminal =
        master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? open(ptsname(master), O_RDWR | O_NOCTTY) : -1;
    if (out.fd < 0 || terminal < 0) {
        for (const int fd : {master, terminal})
            if (fd >= 0) close(fd);
        return run;
    }
    const pid_t pid = startProcess(program, args, out.fd, terminal);
    close(terminal);
    // Reading ends with EIO once the child's end is closed.
    run.err = drain(master);
    run.status = waitFor(pid);
    close(master);
    run.out = out.text();
    return run;
}

// A run whose standard output is a full device or closed is no normal run: status 1 and one line on
// standard error naming the failure, as `name: write error: REASON`.
inline void expectOutputFailuresReported(const std::string& program, const std::string& name) {
    const struct {
        Stdout output;
        const char* reason;
    } cases[] = {
        {Stdout::FULL, "No space left on device"},
        {Stdout::CLOSED, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const ProcessRun run = runProcess(program, {}, c.output);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(name + ": write error: " + c.reason + "\n", run.err);
    }
}

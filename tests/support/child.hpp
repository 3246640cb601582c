#pragma once

// Runs a program as a child process with a chosen standard output and collects what it wrote.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

enum class ChildOutput {
    PIPE,     // an ordinary pipe
    PACKETS,  // a packet socket: each write of the child arrives as one packet, so flushes show
    FULL,     // /dev/full: every write fails with ENOSPC
    CLOSED,   // descriptor 1 closed
};

struct ChildRun {
    std::string out, err;
    std::vector<std::string> writes;  // with PACKETS: standard output, one entry per write
    int status = -1;                  // exit status, -1 when killed by a signal
};

namespace child_detail {
inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}
}  // namespace child_detail

inline ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                         ChildOutput output = ChildOutput::PIPE) {
    int out[2] = {-1, -1}, err[2];
    if (pipe(err) != 0) return {};
    if (output == ChildOutput::PIPE && pipe(out) != 0) return {};
    if (output == ChildOutput::PACKETS && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out) != 0) return {};
    const int full = output == ChildOutput::FULL ? open("/dev/full", O_WRONLY) : -1;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (out[1] >= 0) dup2(out[1], 1);
        if (full >= 0) dup2(full, 1);
        if (output == ChildOutput::CLOSED) close(1);
        dup2(err[1], 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (full >= 0) close(full);
    close(err[1]);
    ChildRun run;
    if (out[1] >= 0) {
        close(out[1]);
        if (output == ChildOutput::PACKETS) {
            char packet[1 << 16];
            ssize_t n;
            while ((n = recv(out[0], packet, sizeof packet, 0)) > 0) {
                run.writes.emplace_back(packet, static_cast<size_t>(n));
                run.out += run.writes.back();
            }
        } else {
            run.out = child_detail::drain(out[0]);
        }
        close(out[0]);
    }
    // Small outputs: reading one stream after the other cannot block the child.
    run.err = child_detail::drain(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A run whose standard output is a full device or closed is no normal run: status 1 and one line on
// standard error naming the failure, as `name: write error: REASON`.
inline void expectOutputFailuresReported(const std::string& program, const std::string& name) {
    const struct {
        ChildOutput output;
        const char* reason;
    } cases[] = {
        {ChildOutput::FULL, "No space left on device"},
        {ChildOutput::CLOSED, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const ChildRun run = runChild(program, {}, c.output);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(name + ": write error: " + c.reason + "\n", run.err);
    }
}

#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A finished child process: its standard output, standard error and exit status (-1 when killed).
struct ProcessRun {
    std::string out, err;
    int status = -1;
};

namespace process_detail {
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
// Starts `program` with `args`, its standard output on `out` and its standard error on `err`; the
// child's pid, or -1 when fork failed. Both streams are flushed first so nothing is written twice.
inline pid_t start(const std::string& program, const std::vector<std::string>& args, int out, int err) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace process_detail

// Runs `program` with `args`; both output streams go to files, so neither can fill up and block the child.
inline ProcessRun runProcess(const std::string& program, const std::vector<std::string>& args) {
    char outName[] = "/tmp/nncore-out-XXXXXX";
    char errName[] = "/tmp/nncore-err-XXXXXX";
    const int out = mkstemp(outName);
    const int err = mkstemp(errName);
    ProcessRun run;
    if (out < 0 || err < 0) {
        if (out >= 0) {
            close(out);
            unlink(outName);
        }
        if (err >= 0) {
            close(err);
            unlink(errName);
        }
        return run;
    }
    const pid_t pid = process_detail::start(program, args, out, err);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    close(out);
    close(err);
    run.out = process_detail::slurp(outName);
    run.err = process_detail::slurp(errName);
    unlink(outName);
    unlink(errName);
    run.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// As runProcess, but standard error is a pseudo-terminal whose bytes are collected in err.
inline ProcessRun runProcessOnTerminal(const std::string& program, const std::vector<std::string>& args) {
    ProcessRun run;
    char outName[] = "/tmp/nncore-out-XXXXXX";
    const int out = mkstemp(outName);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // Opened here too, so that the terminal stays readable until the child has opened its end.
    const int terminal =
        master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? open(ptsname(master), O_RDWR | O_NOCTTY) : -1;
    if (out < 0 || terminal < 0) {
        for (const int fd : {out, master, terminal})
            if (fd >= 0) close(fd);
        if (out >= 0) unlink(outName);
        return run;
    }
    const pid_t pid = process_detail::start(program, args, out, terminal);
    close(terminal);
    // Reading ends with EIO once the child's end is closed.
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.err.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    close(master);
    close(out);
    run.out = process_detail::slurp(outName);
    unlink(outName);
    run.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

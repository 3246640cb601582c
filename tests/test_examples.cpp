/*
 * Runs the xor example as a child process and judges it by exit status and standard output. `run`
 * collects both; the first test runs the program twice, compares the bytes, then parses one epoch
 * line and four result rows by their fixed positions.
 */
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

struct ProgramOutput {
    std::string out;
    // Stays -1 when popen fails or the child did not exit normally; real exit statuses run from 0
    // to 255.
    int status = -1;
};

ProgramOutput run(const char* program) {
    ProgramOutput r;
    FILE* pipe = popen(program, "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(XorExample, LearnsTheSamplesAndPrintsTheSameBytesEveryRun) {
    const ProgramOutput first = run(NNCORE_XOR_PROGRAM);
    const ProgramOutput second = run(NNCORE_XOR_PROGRAM);
    ASSERT_EQ(0, first.status);
    EXPECT_EQ(first.out, second.out);

    std::vector<std::string> lines;
    std::istringstream in(first.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Asserted because lines up to index 16 are read below.
    ASSERT_EQ(17u, lines.size()) << first.out;

    int epoch = -1;
    double loss = 1.0;
    ASSERT_EQ(2, std::sscanf(lines[11].c_str(), "epoch %d  mean loss %lf", &epoch, &loss)) << lines[11];
    EXPECT_EQ(2000, epoch);
    EXPECT_LT(loss, 0.01);

    // Every output on the right side of one half: xor, and, or of the two bits.
    for (int r = 0; r < 4; ++r) {
        int a = -1, b = -1;
        double xorOut = 0, andOut = 0, orOut = 0;
        const std::string& line = lines[13 + static_cast<size_t>(r)];
        ASSERT_EQ(5, std::sscanf(line.c_str(), "%d %d %lf %lf %lf", &a, &b, &xorOut, &andOut, &orOut)) << line;
        // The rows count upward in binary: r = 2 gives a = 1 and b = 0, so the xor and or columns
        // must exceed 0.5 while the and column must not.
        EXPECT_EQ(r / 2, a);
        EXPECT_EQ(r % 2, b);
        EXPECT_EQ((a ^ b) == 1, xorOut > 0.5) << line;
        EXPECT_EQ((a & b) == 1, andOut > 0.5) << line;
        EXPECT_EQ((a | b) == 1, orOut > 0.5) << line;
    }
}

TEST(XorExample, OutputThatCannotBeWrittenFailsTheRun) {
    expectOutputFailuresReported(NNCORE_XOR_PROGRAM, "xor");
}

}  // namespace

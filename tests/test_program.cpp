/*
 * Runs the built program as a child process and checks its exit status and output from outside.
 * Helpers start it, cut the output into lines and parse a line into numbers, and the tests compare
 * these with the fixed inputs and targets or with a second run. Network outputs differ between
 * runs, so they are checked only for range and for agreement with the printed loss. The last two
 * tests look at how output is written: line by line, and with failures reported.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

ProcessRun runProgram(const std::vector<std::string>& args, Stdout output = Stdout::FILE) {
    return runProcess(NNCORE_PROGRAM, args, output);
}

// getline drops the newline and also returns a last piece that has none, so the number of lines
// does not prove that the text ends in a newline. Tests that care check the last character
// themselves.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

struct Trace {
    std::vector<double> in, nn, target, loss;
};

// Splits "I: a b | NN: c d e | T: f g h | L: i j k " into its four groups.
Trace parse(const std::string& line) {
    Trace t;
    std::istringstream words(line);
    // No group is chosen until the first label, so words before it are ignored. After a label each
    // word except the bar must be a number, because stod throws on anything else.
    std::vector<double>* group = nullptr;
    for (std::string word; words >> word;) {
        if (word == "I:")
            group = &t.in;
        else if (word == "NN:")
            group = &t.nn;
        else if (word == "T:")
            group = &t.target;
        else if (word == "L:")
            group = &t.loss;
        else if (word != "|" && group)
            group->push_back(std::stod(word));
    }
    return t;
}

TEST(Program, PrintsFiveLinesAndExitsCleanly) {
    const ProcessRun run = runProgram({});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    ASSERT_EQ('\n', run.out.back());
    const std::vector<std::string> text = lines(run.out);
    ASSERT_EQ(5u, text.size()) << run.out;
    EXPECT_EQ("NN created!", text[0]);

    // The rows come in the order the program prints them. The target columns are XOR, AND and OR
    // of the two inputs: for 1 and 1 that gives 0, 1, 1.
    const double samples[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const double targets[4][3] = {{0, 0, 0}, {1, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    for (int i = 0; i < 4; ++i) {
        const std::string& line = text[static_cast<size_t>(i) + 1];
        SCOPED_TRACE(line);
        EXPECT_EQ(' ', line.back());
        const std::string prefix = std::string("I: ") + (samples[i][0] != 0.0 ? "1.000 " : "0.000 ") +
                                   (samples[i][1] != 0.0 ? "1.000 " : "0.000 ") + "| NN: ";
        EXPECT_EQ(0u, line.find(prefix));
        const Trace t = parse(line);
        ASSERT_EQ(2u, t.in.size());
        ASSERT_EQ(3u, t.nn.size());
        ASSERT_EQ(3u, t.target.size());
        ASSERT_EQ(3u, t.loss.size());
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(targets[i][j], t.target[j]);
            EXPECT_GT(t.nn[j], 0.0);
            EXPECT_LT(t.nn[j], 1.0);
            // The printed output is rounded to three decimals; the loss must agree with it.
            const double d = t.nn[j] - t.target[j];
            // Rounding moves the output by up to 0.0005, which shifts d * d / 3 by about 0.00033
            // at most since d stays within 1. The printed loss adds another 0.0005, so 0.0015
            // leaves room.
            EXPECT_NEAR(d * d / 3.0, t.loss[j], 0.0015) << j;
        }
    }
}

TEST(Program, IgnoresArgumentsAndDrawsAnewEachRun) {
    const ProcessRun first = runProgram({"--help", "extra"});
    const ProcessRun second = runProgram({});
    EXPECT_EQ(0, first.status);
    EXPECT_EQ(0, second.status);
    EXPECT_EQ(5u, lines(first.out).size());
    // Compares whole outputs, so one differing digit among the twelve network outputs or their
    // losses is enough.
    EXPECT_NE(first.out, second.out);
    // Inputs and targets do not change between runs.
    const std::vector<std::string> a = lines(first.out), b = lines(second.out);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(parse(a[i]).in, parse(b[i]).in);
        EXPECT_EQ(parse(a[i]).target, parse(b[i]).target);
    }
}

TEST(Program, EveryLineIsFlushedAsItEnds) {
    // Through a packet socket each write arrives on its own: a line left in the buffer would
    // arrive joined to the next one.
    const ProcessRun run = runProgram({}, Stdout::PACKETS);
    EXPECT_EQ(0, run.status);
    ASSERT_EQ(5u, run.writes.size()) << run.out;
    EXPECT_EQ("NN created!\n", run.writes[0]);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(0u, run.writes[i].find("I: ")) << run.writes[i];
        // One line here and a newline at the end together mean the write holds exactly one
        // complete line, neither a fragment nor two joined.
        EXPECT_EQ(1u, lines(run.writes[i]).size()) << run.writes[i];
        EXPECT_EQ('\n', run.writes[i].back());
    }
}

TEST(Program, OutputThatCannotBeWrittenFailsTheRun) {
    expectOutputFailuresReported(NNCORE_PROGRAM, "nn");
}

}  // namespace

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/fixture.hpp"

namespace {

class ChunkedFashion : public FashionRuns {
protected:
    // fashion with `flags` (which save the network to path("net")) on 1, 2 and 4 threads: the same
    // output apart from the seconds, and the same network.
    void expectTheSameOnEveryThreadCount(const std::vector<std::string>& flags) {
        std::string expected, expectedOut;
        for (const char* threads : {"1", "2", "4"}) {
            SCOPED_TRACE(threads);
            std::vector<std::string> args = flags;
            args.insert(args.end(), {"--threads", threads});
            const ProcessRun run = fashion(args);
            ASSERT_EQ(0, run.status) << run.err;
            if (expected.empty()) {
                expected = readFile(path("net"));
                expectedOut = withoutSeconds(run.out);
            }
            EXPECT_EQ(expected, readFile(path("net")));
            EXPECT_EQ(expectedOut, withoutSeconds(run.out));
        }
    }
};

const std::vector<std::string> common = {"--epochs", "2", "--hidden", "12,6", "--batch", "16", "--seed", "8"};

std::vector<std::string> with(std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
}

TEST_F(ChunkedFashion, ChunksOfTheWholeBatchGiveThePlainRunsBytes) {
    const ProcessRun plain = fashion(with({"--save", path("plain.net")}));
    ASSERT_EQ(0, plain.status) << plain.err;
    // A chunk of 16 equals the batch of 16 in the common flags, so a full batch is one chunk.
    const ProcessRun whole = fashion(with({"--chunk", "16", "--threads", "3", "--save", path("whole.net")}));
    ASSERT_EQ(0, whole.status) << whole.err;
    EXPECT_EQ(withoutSeconds(plain.out), withoutSeconds(whole.out));
    EXPECT_EQ(readFile(path("plain.net")), readFile(path("whole.net")));
}

TEST_F(ChunkedFashion, EveryThreadCountSavesTheSameNetwork) {
    for (const char* loss : {"mse", "cross-entropy"}) {
        SCOPED_TRACE(loss);
        expectTheSameOnEveryThreadCount(
            with({"--chunk", "4", "--loss", loss, "--optimizer", "adam", "--rate", "0.003", "--save", path("net")}));
    }
}

// A convolutional network's chunks go down the whole network one after the other, on the threads of
// its passes: the same output and network on every thread count.
TEST_F(ChunkedFashion, ConvolutionalNetworksSaveTheSameNetworkOnEveryThreadCount) {
    const std::vector<std::string> flags = {"--conv",   "2", "--hidden", "6",    "--batch",     "16",   "--chunk",
                                            "4",        "--epochs", "1", "--seed", "8", "--loss", "cross-entropy",
                                            "--optimizer", "adam", "--rate", "0.003", "--save", path("net")};
    expectTheSameOnEveryThreadCount(flags);
}

TEST_F(ChunkedFashion, ChunkThatDoesNotDivideTheBatchExitsTwo) {
    const struct {
        std::vector<std::string> args;
        const char* err;  // the whole of standard error, or null to check the status alone
    } cases[] = {
        {{"--batch", "16", "--chunk", "5"}, "fashion: --chunk 5 does not divide --batch 16\n"},
        {{"--chunk", "64"}, "fashion: --chunk 64 does not divide --batch 32\n"},
        {{"--batch", "16", "--chunk", "0"}, nullptr},
        {{"--chunk", "x"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        // The common flags are left out because they set --batch 16, while the second case needs a
        // run without --batch, whose message reports 32.
        args.insert(args.end(), {"--epochs", "1", "--hidden", "4"});
        const ProcessRun run = fashion(args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        if (c.err) {
            EXPECT_EQ(c.err, run.err);
        }
    }
}

}  // namespace

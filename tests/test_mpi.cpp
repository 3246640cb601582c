#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/fixture.hpp"

namespace {

using MpiFashion = FashionRuns;

// 19 steps an epoch, the last one of 12 rows: 4 chunks a step, then 3.
const std::vector<std::string> common = {"--hidden", "12,6", "--batch", "16", "--chunk", "4", "--seed", "8"};

// The common flags go in front, so a test's own flags follow them on the command line.
std::vector<std::string> with(std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
}

TEST_F(MpiFashion, EveryRankCountSavesThePlainRunsNetwork) {
    for (const char* optimizer : {"sgd", "adam"}) {
        SCOPED_TRACE(optimizer);
        const std::vector<std::string> flags = with({"--epochs", "2", "--threads", "1", "--optimizer", optimizer, "--rate", "0.01", "--save", path("net")});
        const ProcessRun plain = fashion(flags);
        ASSERT_EQ(0, plain.status) << plain.err;
        const std::string expected = readFile(path("net"));
        // More ranks than chunks leaves some with none. On one machine the ranks gather through shared
        // memory; the collective, which ranks on several machines use, is checked on some counts too.
        struct Case {
            int count;
            bool collective;
        };
        for (const Case c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{4, false}, Case{5, false},
                             Case{2, true}, Case{3, true}}) {
            SCOPED_TRACE(std::to_string(c.count) + (c.collective ? " ranks, MPI_Allgatherv" : " ranks"));
            std::remove(path("net").c_str());
            if (c.collective) setenv("NNCORE_FASHION_GATHER", "collective", 1);
            const ProcessRun run = ranks(c.count, flags);
            unsetenv("NNCORE_FASHION_GATHER");
            ASSERT_EQ(0, run.status) << run.err;
            EXPECT_EQ(withoutSeconds(plain.out), withoutSeconds(run.out));
            EXPECT_EQ(expected, readFile(path("net")));
        }
    }
}

// A convolutional network's ranks take whole chunks and gather every chunk's gradients; each keeps
// its slice of Adam's state, which the checkpoint gathers: it resumes on other counts.
TEST_F(MpiFashion, ConvolutionalNetworksSaveTheOneProcessNetworkOnEveryRankCount) {
    const std::vector<std::string> recipe = {"--conv", "2", "--hidden", "6", "--batch", "16", "--chunk", "4",
                                             "--seed", "8", "--threads", "1", "--loss", "cross-entropy",
                                             "--optimizer", "adam", "--rate", "0.003"};
    const auto with = [&recipe](std::vector<std::string> more) {
        more.insert(more.begin(), recipe.begin(), recipe.end());
        return more;
    };
    const ProcessRun twoEpochs = fashion(with({"--epochs", "2", "--save", path("two.net")}));
    ASSERT_EQ(0, twoEpochs.status) << twoEpochs.err;
    const ProcessRun first = ranks(3, with({"--epochs", "1", "--checkpoint", path("ckpt")}));
    ASSERT_EQ(0, first.status) << first.err;
    for (const int count : {1, 2}) {
        SCOPED_TRACE(std::to_string(count) + " ranks resume");
        std::remove(path("resumed.net").c_str());
        const std::vector<std::string> resume = with({"--epochs", "2", "--resume", path("ckpt"), "--save", path("resumed.net")});
        const ProcessRun run = count == 1 ? fashion(resume) : ranks(count, resume);
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ(readFile(path("two.net")), readFile(path("resumed.net")));
    }

    const std::vector<std::string> flags = with({"--epochs", "1", "--save", path("net")});
    const ProcessRun plain = fashion(flags);
    ASSERT_EQ(0, plain.status) << plain.err;
    const std::string expected = readFile(path("net"));
    for (const int count : {1, 2, 3, 5}) {
        for (const bool collective : {false, true}) {
            if (collective && count != 2) continue;
            SCOPED_TRACE(std::to_string(count) + (collective ? " ranks, MPI_Allgatherv" : " ranks"));
            std::remove(path("net").c_str());
            if (collective) setenv("NNCORE_FASHION_GATHER", "collective", 1);
            const ProcessRun run = ranks(count, flags);
            unsetenv("NNCORE_FASHION_GATHER");
            ASSERT_EQ(0, run.status) << run.err;
            EXPECT_EQ(withoutSeconds(plain.out), withoutSeconds(run.out));
            EXPECT_EQ(expected, readFile(path("net")));
        }
    }
}

TEST_F(MpiFashion, KilledRankEndsTheJobAndItsCheckpointResumesOnOtherCounts) {
    const std::vector<std::string> three = with({"--epochs", "3", "--threads", "1", "--save", path("whole.net")});
    const ProcessRun whole = ranks(2, three);
    ASSERT_EQ(0, whole.status) << whole.err;

    // Rank 1 kills itself at the sixth step of the second epoch.
    setenv("NNCORE_FASHION_KILL", "1:25", 1);
    // The kill value 25 is the 19 steps of the first epoch plus 6, so one epoch is complete when
    // the rank dies.
    const ProcessRun killed = ranks(3, with({"--epochs", "3", "--checkpoint", path("ckpt")}));
    // Child processes inherit the environment, so the variable has to go before the resumed runs
    // start.
    unsetenv("NNCORE_FASHION_KILL");
    EXPECT_NE(0, killed.status);
    EXPECT_NE("", killed.err);
    // The added 1 turns position 0 into 1 and npos into 0, so the check passes only when the text
    // opens the output.
    EXPECT_EQ(1u, killed.out.find("epoch 1/3") + 1) << killed.out;
    EXPECT_EQ(std::string::npos, killed.out.find("epoch 2/3")) << killed.out;

    // The checkpoint of the first epoch goes on, alone or on two ranks, to the uninterrupted run's end.
    const ProcessRun alone = fashion(with({"--epochs", "3", "--threads", "2", "--resume", path("ckpt"), "--save",
                                           path("alone.net")}));
    ASSERT_EQ(0, alone.status) << alone.err;
    EXPECT_EQ(readFile(path("whole.net")), readFile(path("alone.net")));
    const ProcessRun two = ranks(4, with({"--epochs", "3", "--resume", path("ckpt"), "--save", path("two.net")}));
    ASSERT_EQ(0, two.status) << two.err;
    EXPECT_EQ(readFile(path("whole.net")), readFile(path("two.net")));
}

TEST_F(MpiFashion, RanksStartedDifferentlyStopNamingTheRankAndTheDifference) {
    const std::string other = path("other");
    ASSERT_EQ(0, system(("mkdir " + other).c_str()));
    writeData(other, 2);
    const std::vector<std::string> base = {"--data", dir, "--epochs", "1", "--hidden", "4", "--batch", "8"};
    const auto plus = [&base](std::vector<std::string> more) {
        more.insert(more.begin(), base.begin(), base.end());
        return more;
    };
    const struct {
        std::vector<std::pair<int, std::vector<std::string>>> groups;
        const char* err;
    } cases[] = {
        {{{1, plus({"--chunk", "4"})}, {1, plus({"--chunk", "2"})}}, "fashion: rank 1's --chunk differs from rank 0's\n"},
        {{{2, plus({"--seed", "3"})}, {1, plus({"--seed", "4"})}}, "fashion: rank 2's --seed differs from rank 0's\n"},
        {{{1, plus({})}, {1, {"--data", other, "--epochs", "1", "--hidden", "4", "--batch", "8"}}},
         "fashion: rank 1's training data differs from rank 0's\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ProcessRun run = mpirun(c.groups);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        // mpirun adds its own report of the ranks' status, which its event loop may print before or
        // after the rank's line that it forwards: the line must be there whole, once.
        const std::string text = "\n" + run.err, line = "\n" + std::string(c.err);
        const size_t at = text.find(line);
        ASSERT_NE(std::string::npos, at) << run.err;
        EXPECT_EQ(std::string::npos, text.find(line, at + 1)) << run.err;
    }
}

}  // namespace

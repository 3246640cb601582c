// The checkpoint file: what goes in comes out, and every damaged file is refused with its fault named.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "nn/checkpoint.hpp"
#include "support/bits.hpp"
#include "support/temp_dir.hpp"

namespace {

// A small run's checkpoint after a few Adam steps: every record holds something.
nn::Checkpoint sample() {
    // Seeding right before the network is built makes each call of sample() produce the same
    // content. Tests that call it more than once depend on that.
    gen.seed(7);
    LearnNerualNetrowk net(3, {Layer(4, Activation::RELU, 0.0f), Layer(2, Activation::LINEAR, 0.0f)});
    nn::Optimizer adam = nn::Optimizer::adam(0.01f);
    const Matrix x(2, 3, {0.5f, -1.0f, 0.25f, 1.5f, 0.75f, -0.5f}), t(2, 2, {1.0f, 0.0f, 0.0f, 1.0f});
    for (int i = 0; i < 3; ++i) net.train(x, t, Loss::CROSS_ENTROPY, adam);
    nn::Checkpoint c;
    c.epoch = 4;
    c.settings = {{"--batch", "2"}, {"--rate", "0.01"}};
    // Discarding 1000 draws leaves the engine in the middle of its sequence, so its recorded state
    // is not the one that seeding alone would give.
    c.generator.seed(99);
    c.generator.discard(1000);
    c.order = {2, 0, 3, 1};
    // Taken after the training loop, so that the step count, the beta powers and both sets of
    // moments have moved away from their starting values.
    c.optimizer = adam.getSettings();
    c.optimizerState = adam.getState();
    c.network = net.toModel();
    return c;
}

// Turns a refusal into its text, with an empty string meaning that the bytes decoded. Only
// nn::format::Bad is caught; another exception type escapes and fails the calling test.
std::string fault(const std::vector<unsigned char>& bytes) {
    try {
        nn::decodeCheckpointOrThrow(bytes);
    } catch (const nn::format::Bad& bad) {
        return bad.what;
    }
    return "";
}

TEST(Checkpoint, HoldsEveryRecordThroughTheFile) {
    const nn::Checkpoint c = sample();
    const nn::Checkpoint back = nn::decodeCheckpointOrThrow(nn::encode(c));
    EXPECT_EQ(c.epoch, back.epoch);
    EXPECT_EQ(c.settings, back.settings);
    EXPECT_EQ(c.generator, back.generator);
    EXPECT_EQ(c.order, back.order);
    EXPECT_EQ(nn::Method::ADAM, back.optimizer.method);
    EXPECT_EQ(c.optimizerState.steps, back.optimizerState.steps);
    EXPECT_TRUE(sameBits({c.optimizerState.beta1Power, c.optimizerState.beta2Power},
                         {back.optimizerState.beta1Power, back.optimizerState.beta2Power}));
    // One buffer for the weights and one for the bias of each of the two layers. It is an ASSERT
    // because the loop below indexes all four.
    ASSERT_EQ(4u, back.optimizerState.first.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(sameBits(c.optimizerState.first[i], back.optimizerState.first[i]));
        EXPECT_TRUE(sameBits(c.optimizerState.second[i], back.optimizerState.second[i]));
    }
    EXPECT_EQ(nn::encode(c.network), nn::encode(back.network));
    // The same content gives the same bytes.
    EXPECT_EQ(nn::encode(c), nn::encode(back));
}

TEST(Checkpoint, RefusesEveryTruncationAndEveryFlippedByte) {
    const std::vector<unsigned char> bytes = nn::encode(sample());
    // Covers each proper prefix, from no bytes at all to one byte short.
    for (size_t n = 0; n < bytes.size(); ++n)
        ASSERT_NE("", fault(std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(n))))
            << "truncated to " << n;
    // With one byte too many, the length in the header is what gets reported, not the checksum.
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(
        "file has " + std::to_string(longer.size()) + " bytes but its header says " + std::to_string(bytes.size()),
        fault(longer));
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::vector<unsigned char> flipped = bytes;
        flipped[i] ^= 0x10;
        ASSERT_NE("", fault(flipped)) << "byte " << i;
    }
    std::vector<unsigned char> payload = bytes;
    // The expected text shows that this byte passes the header checks and that the checksum alone
    // catches the change.
    payload[20] ^= 1;
    EXPECT_EQ("checksum mismatch", fault(payload));
    EXPECT_EQ("not a checkpoint file (wrong magic)", fault(nn::encode(sample().network)));
}

// Contents that a sound checksum does not excuse.
TEST(Checkpoint, RefusesStateThatDoesNotFitTheNetwork) {
    // The damage is done to the checkpoint before it is encoded, so the checksum is computed over
    // the damaged content and the decoder has to find the fault in the values themselves.
    struct Case {
        const char* name;
        void (*damage)(nn::Checkpoint&);
        std::string fault;
    };
    const Case cases[] = {
        {"order repeats",
         [](nn::Checkpoint& c) {
             // Four entries, as the network's sample order needs, but 0 comes twice and 3 is
             // absent.
             c.order = {0, 0, 1, 2};
         },
         "the order is not a permutation"},
        {"order out of range",
         [](nn::Checkpoint& c) {
             // For four entries the valid indices are 0 to 3, so 4 is one past the end.
             c.order = {0, 1, 4, 2};
         },
         "the order is not a permutation"},
        {"buffer too short", [](nn::Checkpoint& c) { c.optimizerState.first[0].pop_back(); },
         "the optimizer's first state does not fit layer 0"},
        {"too many buffers", [](nn::Checkpoint& c) { c.optimizerState.second.resize(5); },
         "the optimizer's second state has more buffers than the network"},
        {"moments unpaired", [](nn::Checkpoint& c) { c.optimizerState.second[3].clear(); },
         "optimizer: Optimizer state does not fit the optimizer"},
        {"state for SGD", [](nn::Checkpoint& c) { c.optimizer.method = nn::Method::SGD; },
         "the optimizer has no first state"},
        {"unknown method", [](nn::Checkpoint& c) { c.optimizer.method = static_cast<nn::Method>(9); },
         "unknown optimizer 9"},
        {"bad rate", [](nn::Checkpoint& c) { c.optimizer.rate = INFINITY; }, "optimizer: Learning rate must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample for each case keeps one case's damage out of the next.
        nn::Checkpoint damaged = sample();
        c.damage(damaged);
        EXPECT_EQ(c.fault, fault(nn::encode(damaged)));
    }
}

using CheckpointFile = TempDirTest;

TEST_F(CheckpointFile, SavesAtomicallyAndNamesTheFileWhenItCannot) {
    const nn::Checkpoint c = sample();
    nn::saveCheckpoint(path("run.ckpt"), c);
    EXPECT_EQ(nn::encode(c), nn::encode(nn::loadCheckpoint(path("run.ckpt"))));
    try {
        // The directory "none" does not exist in the temporary directory, so the save has nowhere
        // to put its file.
        nn::saveCheckpoint(path("none/run.ckpt"), c);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Only the start of the message is fixed here; what follows the colon is the reason for
        // the failure. A find() result of 0 means that the message begins with this text.
        EXPECT_EQ(0u, std::string(e.what()).find("Cannot save checkpoint to " + path("none/run.ckpt") + ": "))
            << e.what();
    }
    try {
        nn::loadCheckpoint(path("missing"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Cannot load checkpoint from " + path("missing") + ": cannot open (No such file or directory)",
                  std::string(e.what()));
    }
}

}  // namespace

/*
 * Saves small networks to a binary file, loads them back and compares the two bit for bit, then
 * feeds the loader damaged, forged and unreadable files and checks the message it throws. Most
 * tests start from one hand-set network that encodes to 100 bytes, and several offsets and
 * messages below depend on that size. Failing saves are also provoked, with a look at the folder
 * afterwards, since a failed save has to leave the earlier file and no temporary. The folder
 * belongs to the fixture, so a test can count its entries without interference from another.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"
#include "support/file_bytes.hpp"
#include "support/network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// A fresh folder per test, removed afterwards.
class ModelFile : public TempDirTest {
protected:
    // Bytes are held unsigned so that values such as 0x89 compare as written; a plain char may be
    // signed.
    static Bytes read(const std::string& p) {
        const std::string text = readFile(p);
        return {text.begin(), text.end()};
    }
    static void write(const std::string& p, const Bytes& bytes) {
        // Truncation lets one path be rewritten in a loop with shorter content. The stream closes
        // on return, so the data is in the file before a load opens it.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Directory order is unspecified, so callers compare names only where a single entry is
    // expected and otherwise compare the count.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }

    // The message of the runtime_error that loading `p` throws; empty when it loads.
    static std::string loadError(const std::string& p) {
        try {
            static_cast<void>(LearnNerualNetrowk::load(p));
        } catch (const std::runtime_error& e) {
            // Other exception types are not caught here and would fail the test, so a non-empty
            // result also proves the type thrown.
            return e.what();
        }
        return "";
    }
};

// 2 inputs, layers of 3 TANH and 1 LEAKY_RELU units, hand-set values.
LearnNerualNetrowk small() {
    // The 13 parameters are 6 weights and 3 biases in layer 0, then 3 weights and 1 bias in layer
    // 1. Changing a layer's size shifts the offsets and byte counts used by the layout and forgery
    // tests.
    LearnNerualNetrowk nn(2, {Layer(3, Activation::TANH, 0.0f), Layer(1, Activation::LEAKY_RELU, 0.25f)});
    nn.getLayer(0).setWeights(Matrix(3, 2, {0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 1.5f}));
    nn.getLayer(0).setBias(Vector(std::vector<float>{0.1f, -0.2f, 0.3f}));
    nn.getLayer(1).setWeights(Matrix(1, 3, {1.0f, -2.0f, 0.125f}));
    nn.getLayer(1).setBias(Vector(std::vector<float>{-0.5f}));
    return nn;
}

TEST(Checksum, IsTheStandardCrc32) {
    const char* check = "123456789";
    // The nine digits are the customary check input for CRC-32, and this is its well-known result.
    EXPECT_EQ(0xCBF43926u, nn::format::crc32(reinterpret_cast<const unsigned char*>(check), 9));
    EXPECT_EQ(0u, nn::format::crc32(nullptr, 0));
}

TEST_F(ModelFile, RoundTripKeepsEveryBitAndTrainsAlike) {
    // A fixed seed makes the random weights the same on each run.
    gen.seed(3u);
    LearnNerualNetrowk nn(
        4, {Layer(5, Activation::ELU, 0.7f), Layer(3, Activation::SIGMOID, 0.0f), Layer(2, Activation::LINEAR, -0.0f)});
    nn.initialize(Init::HE_UNIFORM);
    // Values a text format would lose: -0, a NaN payload, a subnormal, infinity.
    Matrix w = nn.getLayer(1).getWeights();
    // These values are set after the random fill, which would otherwise overwrite them.
    w[0] = -0.0f;
    w[1] = fromBits(0x7fc01234u);
    w[2] = fromBits(0x00000001u);
    w[3] = -INFINITY;
    nn.getLayer(1).setWeights(w);
    nn.getLayer(0).setBias(Vector(std::vector<float>{1e-30f, -3.0f, 0.0f, 7.5f, -0.0f}));

    const std::string file = path("net.nnc");
    nn.save(file);
    // The copy holds the generator's whole state, so even one number drawn during the load would
    // make the comparison fail.
    const std::mt19937 genBefore = gen;
    LearnNerualNetrowk loaded = LearnNerualNetrowk::load(file);
    EXPECT_TRUE(genBefore == gen) << "loading draws nothing";
    // A NaN is unequal to itself under ==, so the weights set above can pass only in a comparison
    // of bits.
    EXPECT_TRUE(sameNetwork(nn, loaded, Compared::PARAMETERS));
    EXPECT_EQ(4, loaded.getLayer(0).getInputFeatures());
    for (int k = 0; k < loaded.getLayerCount(); ++k)
        EXPECT_EQ(loaded.getLayer(k).getWeights().getShape(), loaded.getLayer(k).getOutputs().getShape());
    EXPECT_EQ((std::vector<std::string>{"net.nnc"}), entries()) << "no temporary left behind";

    // Saving the loaded network gives the same bytes; both train to the same bits.
    loaded.save(path("again.nnc"));
    EXPECT_EQ(read(file), read(path("again.nnc")));
    // The NaN and the infinity would spread into the training results and hide real differences,
    // so both networks get the same finite weights first: 3 units by 5 inputs.
    nn.getLayer(1).setWeights(Matrix(3, 5, 0.5f));
    loaded.getLayer(1).setWeights(Matrix(3, 5, 0.5f));
    const Matrix x(3, 4, {0.1f, 0.2f, -0.3f, 0.4f, 1, -1, 0.5f, 0, 2, 0.25f, -0.5f, 0.75f});
    const Matrix t(3, 2, {0, 1, 1, 0, 0.5f, 0.5f});
    // A later step starts from the weights the earlier one updated, so a small difference left by
    // loading has several steps in which to show.
    for (int step = 0; step < 5; ++step)
        EXPECT_TRUE(sameBits(nn.train(x, t, 0.1f).toVector(), loaded.train(x, t, 0.1f).toVector())) << step;
    EXPECT_TRUE(sameNetwork(nn, loaded, Compared::PARAMETERS));
}

TEST_F(ModelFile, LayoutIsLittleEndianWithTheChecksumLast) {
    small().save(path("small.nnc"));
    const Bytes b = read(path("small.nnc"));
    // Header 20, two layer entries of 12, 6 + 3 + 3 + 1 floats, checksum 4.
    ASSERT_EQ(20u + 24u + 13u * 4u + 4u, b.size());
    // The signature contains both a CR LF pair and a lone LF, so a transfer that rewrites line
    // endings changes it.
    EXPECT_EQ((Bytes{0x89, 'N', 'N', 'C', '\r', '\n', 0x1A, '\n'}), Bytes(b.begin(), b.begin() + 8));
    EXPECT_EQ(1u, getU32(b, 8));
    EXPECT_EQ(2u, getU32(b, 12));
    EXPECT_EQ(2u, getU32(b, 16));
    // Entry k starts at 20 + 12k and holds the width, the activation and the activation's
    // parameter, 4 bytes apiece. Layer 1 therefore has them at 32, 36 and 40.
    EXPECT_EQ(3u, getU32(b, 20));
    EXPECT_EQ(static_cast<std::uint32_t>(Activation::TANH), getU32(b, 24));
    EXPECT_EQ(bits(0.0f), getU32(b, 28));
    EXPECT_EQ(1u, getU32(b, 32));
    EXPECT_EQ(static_cast<std::uint32_t>(Activation::LEAKY_RELU), getU32(b, 36));
    EXPECT_EQ(bits(0.25f), getU32(b, 40));
    // 0.5f has the bits 0x3F000000, so the lowest byte comes first and 0x3F last. Comparing raw
    // bytes checks the order without relying on getU32.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x3F}), Bytes(b.begin() + 44, b.begin() + 48)) << "0.5 little-endian";
    EXPECT_EQ(bits(-1.0f), getU32(b, 48));
    // Parameters start at 44. Six weights take 24 bytes, which puts this bias at 68; three biases
    // lead to layer 1's weights at 80, and three weights to its bias at 92.
    EXPECT_EQ(bits(0.1f), getU32(b, 68)) << "layer 0's bias follows its weights";
    EXPECT_EQ(bits(1.0f), getU32(b, 80));
    EXPECT_EQ(bits(-0.5f), getU32(b, 92));
    // The checksum covers the bytes before it, header included, but not its own four.
    EXPECT_EQ(nn::format::crc32(b.data(), b.size() - 4), getU32(b, b.size() - 4));
}

TEST_F(ModelFile, EveryTruncationIsRejectedAsSuch) {
    small().save(path("small.nnc"));
    const Bytes good = read(path("small.nnc"));
    const std::string cut = path("cut.nnc");
    // Lengths run from 0, an empty file, to 99. Cuts inside the signature must also be reported as
    // truncation, not as a wrong magic.
    for (size_t length = 0; length < good.size(); ++length) {
        write(cut, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
        const std::string message = loadError(cut);
        // A position of 0 means the message starts with this text, so the path and reason are
        // checked while the byte counts after them stay free.
        EXPECT_EQ(0u, message.find("Cannot load network from " + cut + ": file is truncated"))
            << length << ": " << message;
    }
}

TEST_F(ModelFile, EverySingleFlippedByteIsRejected) {
    small().save(path("small.nnc"));
    const Bytes good = read(path("small.nnc"));
    const std::string bad = path("bad.nnc");
    // What a damaged byte is reported as, by the field it falls in.
    const auto expectedFor = [](size_t at) -> std::vector<std::string> {
        if (at < 8) return {"not a network file (wrong magic)"};
        if (at < 12) return {"unknown format version"};
        // True for the input width, the layer count and the width in a layer entry. Byte 33 gives
        // (33 - 20) % 12 = 1, inside layer 1's width; byte 36 gives 4, the start of its
        // activation, where damage is reported by the checksum.
        const bool width = at < 20 || (at < 44 && (at - 20) % 12 < 4);
        // The reason depends on the new value. Byte 20 turns width 3 into 2 with mask 0x01, and
        // the header then describes 84 bytes instead of 100; with 0x80 it becomes 131 and the file
        // is too short.
        if (width) return {"file is truncated", "out of range", "too large", "no layers", "header describes"};
        return {"checksum mismatch"};
    };
    // The masks flip the lowest bit, the highest bit and all eight. None is zero, so the byte is
    // sure to change.
    for (unsigned char mask : {0x01, 0x80, 0xFF})
        for (size_t at = 0; at < good.size(); ++at) {
            Bytes damaged = good;
            damaged[at] = static_cast<unsigned char>(damaged[at] ^ mask);
            write(bad, damaged);
            const std::string message = loadError(bad);
            SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(mask) + ": " + message);
            ASSERT_EQ(0u, message.find("Cannot load network from " + bad + ": "));
            bool matched = false;
            for (const std::string& reason : expectedFor(at))
                matched = matched || message.find(reason) != std::string::npos;
            EXPECT_TRUE(matched);
        }
}

TEST_F(ModelFile, ForgedHeadersAreRejectedBeforeAnyAllocation) {
    small().save(path("small.nnc"));
    const Bytes good = read(path("small.nnc"));
    struct Forgery {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*forge)(Bytes&);
        const char* reason;
    };
    // For a billion units, n = 2^30 - 1: layer 0 has 2n weights and n biases, layer 1 has n
    // weights and 1 bias, so 4n + 1 = 2^32 - 3 floats. At 4 bytes apiece, plus 48 for header,
    // entries and checksum, that is 17179869220. The last two rows edit just before the final four
    // bytes, which keeps room for the checksum.
    const Forgery forgeries[] = {
        {"activation 6", [](Bytes& b) { putU32(b, 36, 6); }, "unknown activation 6 in layer 1"},
        {"activation -1", [](Bytes& b) { putU32(b, 24, 0xFFFFFFFFu); }, "unknown activation -1 in layer 0"},
        {"version 3", [](Bytes& b) { putU32(b, 8, 3); }, "unknown format version 3"},
        {"no layers", [](Bytes& b) { putU32(b, 16, 0); }, "no layers"},
        {"input width 0", [](Bytes& b) { putU32(b, 12, 0); }, "input width 0 is out of range"},
        {"width 0", [](Bytes& b) { putU32(b, 32, 0); }, "layer 1 width 0 is out of range"},
        {"negative width", [](Bytes& b) { putU32(b, 20, 0x80000000u); }, "layer 0 width 2147483648 is out of range"},
        {"2^31-1 units of 2 inputs", [](Bytes& b) { putU32(b, 20, 0x7FFFFFFFu); }, "layer 0 is too large"},
        {"4 billion layers", [](Bytes& b) { putU32(b, 16, 0xFFFFFFFFu); }, "file is truncated"},
        {"a million units", [](Bytes& b) { putU32(b, 32, 1000000); }, "file is truncated (100 bytes, at least"},
        // Every width in range, 2^32 - 3 parameters: 16 GiB by the header, and a length that wraps in 32 bits.
        {"a billion units", [](Bytes& b) { putU32(b, 20, 0x3FFFFFFFu); },
         "file is truncated (100 bytes, at least 17179869220 needed)"},
        {"a byte too many", [](Bytes& b) { b.insert(b.end() - 4, 0); },
         "file has 101 bytes but its header describes 100"},
        {"a float too few", [](Bytes& b) { b.erase(b.end() - 8, b.end() - 4); }, "file is truncated (96 bytes"},
    };
    const std::string forged = path("forged.nnc");
    for (const Forgery& f : forgeries) {
        SCOPED_TRACE(f.name);
        // A fresh copy keeps one forgery from carrying over into the next.
        Bytes b = good;
        f.forge(b);
        // With a stale checksum a changed activation would be reported as a checksum mismatch, as
        // the flipped-byte test shows, and the check meant here would not be reached.
        reseal(b);
        write(forged, b);
        const std::string message = loadError(forged);
        EXPECT_EQ(0u, message.find("Cannot load network from " + forged + ": ")) << message;
        EXPECT_NE(std::string::npos, message.find(f.reason)) << message;
    }
}

TEST_F(ModelFile, MissingAndNonRegularFilesAreRejected) {
    const std::string missing = path("missing.nnc");
    EXPECT_EQ("Cannot load network from " + missing + ": cannot open (No such file or directory)", loadError(missing));
    EXPECT_EQ("Cannot load network from " + dir + ": not a regular file", loadError(dir));
}

TEST_F(ModelFile, SaveReplacesAWholeFileOrNothing) {
    const std::string file = path("net.nnc");
    LearnNerualNetrowk first = small();
    first.save(file);
    LearnNerualNetrowk second = small();
    // One changed bias is the sole difference between the two networks, so the comparison below
    // fails if the first file is still in place.
    second.getLayer(1).setBias(Vector(std::vector<float>{9.0f}));
    second.save(file);
    EXPECT_TRUE(sameNetwork(second, LearnNerualNetrowk::load(file), Compared::PARAMETERS));
    EXPECT_EQ((std::vector<std::string>{"net.nnc"}), entries());

    // Failures name the path and leave no temporary behind.
    const std::string noFolder = path("absent/net.nnc");
    try {
        first.save(noFolder);
        // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Cannot save network to " + noFolder + ": ")) << e.what();
    }
    ASSERT_EQ(0, mkdir(path("folder").c_str(), 0755));
    try {
        first.save(path("folder"));
        ADD_FAILURE() << "saved over a folder";
    } catch (const std::runtime_error& e) {
        // A regular file cannot be renamed over a folder. The save gets as far as this step, so
        // there is a finished temporary to clean up.
        EXPECT_EQ(0u, std::string(e.what()).find("Cannot save network to " + path("folder") + ": rename failed"))
            << e.what();
    }
    // The two entries are net.nnc and the folder made above.
    EXPECT_EQ(2u, entries().size());

    // A write that fails part-way (the file size limit) keeps the old file whole.
    const Bytes before = read(file);
    // 64 * 64 weights and 64 biases are 4160 floats, or 16640 bytes, well past the 4096-byte limit
    // set below.
    LearnNerualNetrowk big(64, {Layer(64, Activation::RELU, 0.0f)});
    // The lowered limit and the ignored signal stay in the child, so the later tests in this
    // process are unaffected.
    const pid_t child = fork();
    if (child == 0) {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write returns an error that the save can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            big.save(file);
        } catch (const std::runtime_error& e) {
            const bool named = std::string(e.what()).find("Cannot save network to " + file + ": write failed") == 0;
            // _exit skips destructors and exit handlers, so the child does not run the fixture's
            // cleanup on the folder the parent still uses.
            _exit(named ? 0 : 2);
        }
        _exit(1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the save succeeded, 2: the message does not name the path and failure";
    EXPECT_EQ(before, read(file));
    EXPECT_EQ(2u, entries().size()) << "no temporary left behind";
}

TEST_F(ModelFile, FifosAndFilesThatFailToReadAreRejected) {
    // Opening a FIFO for reading would wait for a writer.
    const std::string fifo = path("fifo.nnc");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("Cannot load network from " + fifo + ": not a regular file", loadError(fifo));
    // A regular file whose size reads as 0 and whose first read fails (address 0 is not mapped).
    EXPECT_EQ("Cannot load network from /proc/self/mem: read failed (Input/output error)", loadError("/proc/self/mem"));
}

// A save whose flush to disk fails is no save: it throws, the old file stays whole and no temporary
// is left. The child saves with every fsync failing with EIO, through a preloaded library.
TEST_F(ModelFile, SaveFailsWhenTheFlushToDiskFails) {
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
    GTEST_SKIP() << "GCC's AddressSanitizer runtime is a shared library that must come first in the preload list";
#endif
    const std::string file = path("net.nnc");
    small().save(file);
    const Bytes before = read(file);

    // A run without the preloaded library must succeed first, so that the failure below can be put
    // down to the failing fsync.
    const ProcessRun plain = runProcess(NNCORE_SAVE_NETWORK, {path("other.nnc")});
    ASSERT_EQ(0, plain.status) << plain.err;
    // Removing this file leaves net.nnc as the sole entry, which the last check relies on.
    ASSERT_TRUE(std::filesystem::remove(path("other.nnc")));

    // Going through env sets LD_PRELOAD for the child alone, not for the test process.
    const ProcessRun run = runProcess("/usr/bin/env", {std::string("LD_PRELOAD=") + NNCORE_FSYNC_EIO, NNCORE_SAVE_NETWORK, file});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("Cannot save network to " + file + ": flush failed (Input/output error)\n", run.err);
    EXPECT_EQ(before, read(file));
    EXPECT_EQ((std::vector<std::string>{"net.nnc"}), entries()) << "no temporary left behind";
}

// A layer one unit wide takes 20 bytes of a file and some 630 in memory. Beyond the first 1024,
// every layer must come with 1 KiB of file, or the file is refused before anything is allocated.
TEST_F(ModelFile, LayerCountIsBoundedByWhatTheFilePaysFor) {
    // Builds the bytes of a network whose layers have as many units as inputs, so that any number
    // of them can be chained.
    const auto file = [](int layers, int width) {
        nn::ModelFile model;
        model.inputFeatures = width;
        const size_t parameters = static_cast<size_t>(width) * static_cast<size_t>(width);
        for (int k = 0; k < layers; ++k)
            model.layers.push_back({width, Activation::RELU, 0.0f, std::vector<float>(parameters, 0.5f),
                                    std::vector<float>(static_cast<size_t>(width), -0.25f)});
        // Encoding directly yields the oversized files without going through a network object or
        // its save.
        return nn::encode(model);
    };
    // The limit is 1024 plus the file size divided by 1024, rounded down. One-wide layers make 24
    // + 20 * layers bytes: 1045 give 20924, which pays for 20 more and so allows 1044. For 100000
    // layers it is 1024 + 1953 = 2977. Layers 16 wide take 12 + 1024 + 64 = 1100 bytes, so 3000 of
    // them stay within the limit.
    const struct {
        int layers, width;
        const char* refusal;  // empty when it loads
    } cases[] = {
        {1044, 1, ""},  // 20904 bytes pay for 20 layers beyond the first 1024
        {1045, 1, "1045 layers are too many for a file of 20924 bytes (at most 1044)"},
        {100000, 1, "100000 layers are too many for a file of 2000024 bytes (at most 2977)"},
        {3000, 16, ""},  // 1100 bytes a layer: deep networks that hold parameters load
    };
    const std::string bounded = path("deep.nnc");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.layers) + " layers of " + std::to_string(c.width));
        write(bounded, file(c.layers, c.width));
        const std::string message = loadError(bounded);
        // An empty refusal matches the empty string that loadError returns on success.
        if (*c.refusal == '\0')
            EXPECT_EQ("", message);
        else
            EXPECT_EQ("Cannot load network from " + bounded + ": " + c.refusal, message);
    }
}

TEST_F(ModelFile, SaveRefusesWhatLoadWouldReject) {
    // The layer has 2 units but no inputs, the zero input width that the forged-header test sees
    // refused on loading.
    const LearnNerualNetrowk empty(0, {Layer(2, Activation::LINEAR, 0.0f)});
    const std::string file = path("empty.nnc");
    try {
        empty.save(file);
        ADD_FAILURE() << "saved a layer without inputs";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Cannot save network to " + file + ": layer 0 has a width of 0", std::string(e.what()));
    }
    // The refusal must leave neither the target file nor a temporary.
    EXPECT_TRUE(entries().empty());
}

}  // namespace

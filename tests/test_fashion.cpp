/*
 * Checks the IDX reader, the trainer's helpers and the training program against files the tests
 * write themselves into a temporary folder. The reader and helper tests call idx:: and fashion::
 * functions in-process, and the helpers' random draws come from the shared generator gen, so tests
 * that depend on it seed it first. The program tests start NNCORE_FASHION as a child process and
 * compare its exit status, standard output, standard error and written files with exact text.
 * Their fixture makes the data sets, prepends the data folder to the flags and blanks out the
 * timings, the one part of the output that changes between equal runs.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/idx.hpp"
#include "support/idx_files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "trainer.hpp"

namespace {

using namespace idx_files;

// Pixel values 0..255 in a fixed pattern, so that every value is read back.
Bytes patternPixels(std::size_t n) {
    Bytes pixels(n);
    // Because 37 is odd, i * 37 + 11 takes each of the 256 values once in any 256 consecutive
    // positions. For example, i = 0 gives 11 and i = 7 gives 270 % 256 = 14. A pattern shorter
    // than 256 would leave values out.
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
    return pixels;
}

using IdxReader = TempDirTest;

TEST_F(IdxReader, ReadsPlainAndGzippedFilesAlike) {
    // Three images make 2352 pixels, so the pattern runs through all byte values nine times and a
    // misplaced row or image shows up as a wrong value.
    const Bytes pixels = patternPixels(std::size_t{3} * 28 * 28);
    const Bytes images = imageFile(3, 28, 28, pixels);
    const Bytes labels = labelFile(3, {9, 0, 4});
    writeFile(path("images"), images);
    writeFile(path("images.gz"), gzipped(images));
    writeFile(path("labels"), labels);
    writeFile(path("labels.gz"), gzipped(labels));

    for (const char* suffix : {"", ".gz"}) {
        SCOPED_TRACE(suffix);
        const idx::Images read = idx::readImages(path(std::string("images") + suffix));
        EXPECT_EQ(3, read.count);
        EXPECT_EQ(28, read.rows);
        EXPECT_EQ(28, read.cols);
        ASSERT_EQ(pixels.size(), read.pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The comparison is exact, with no tolerance: the reader must give the very float that
            // dividing by 255.0f gives, such as 0.2f for byte 51. Multiplying by a rounded 1/255
            // could differ in the last bit.
            const float expected = static_cast<float>(pixels[i]) / 255.0f;
            ASSERT_EQ(expected, read.pixels[i]) << i;
        }
        const idx::ImageBytes raw = idx::readImageBytes(path(std::string("images") + suffix));
        EXPECT_EQ(3, raw.count);
        EXPECT_EQ(pixels, raw.values);
        const idx::Labels readLabels = idx::readLabels(path(std::string("labels") + suffix));
        EXPECT_EQ(3, readLabels.count);
        EXPECT_EQ((Bytes{9, 0, 4}), readLabels.values);
    }
    // Looks up where the pattern first holds byte 0, which is index 145 (145 * 37 + 11 = 5376 = 21
    // * 256), and checks that black stays exactly 0.
    EXPECT_EQ(0.0f, idx::readImages(path("images"))
                        .pixels[static_cast<std::size_t>(std::find(pixels.begin(), pixels.end(), 0) - pixels.begin())]);
}

// One row of the table of rejected inputs. The contents come from a function, so each write builds
// them anew and a row can derive them from a valid file. The last field may be left out of a row;
// null then means the gzipped file must give the same full message as the plain one.
struct BadFile {
    const char* name;
    std::function<Bytes()> bytes;     // written to the file, plain
    bool images;                      // read as images, else as labels
    const char* problem;              // the message after "PATH: "
    const char* gzProblem = nullptr;  // how it starts when the file is gzipped, if that differs
};

TEST_F(IdxReader, RejectsEachBadFileWithOneLineNamingIt) {
    const Bytes twoImages = imageFile(2, 28, 28, patternPixels(std::size_t{2} * 784));
    // The lambdas hold twoImages by reference, so it has to stay alive and unchanged while the
    // table is in use. Expected numbers follow from it: 2 * 784 = 1568 bytes, and without the last
    // row of 28 pixels 1540 are left.
    const std::vector<BadFile> cases = {
        {"empty", [] { return Bytes{}; }, true, "truncated: the header ends after 0 of 16 bytes"},
        {"short header", [&] { return Bytes(twoImages.begin(), twoImages.begin() + 10); }, true,
         "truncated: the header ends after 10 of 16 bytes"},
        {"label magic in an image file", [] { return labelFile(1, {1}); }, true,
         "wrong magic number 0x00000801 (an IDX image file starts with 0x00000803)"},
        {"image magic in a label file", [&]() -> const Bytes& { return twoImages; }, false,
         "wrong magic number 0x00000803 (an IDX label file starts with 0x00000801)"},
        {"float elements", [] { return imageFile(1, 28, 28, Bytes(std::size_t{784} * 4), 0xd03); }, true,
         "wrong magic number 0x00000d03 (an IDX image file starts with 0x00000803)"},
        {"not 28x28", [] { return imageFile(1, 32, 32, Bytes(1024)); }, true, "images are 32x32, expected 28x28"},
        {"one row short", [&] { return Bytes(twoImages.begin(), twoImages.end() - 28); }, true,
         "header claims 2 images (1568 bytes) but the file holds 1540"},
        {"header claims far more", [] { return imageFile(4000000000u, 28, 28, Bytes(784)); }, true,
         "header claims 4000000000 images, too many"},
        {"header claims more", [] { return imageFile(1000000, 28, 28, Bytes(784)); }, true,
         "header claims 1000000 images (784000000 bytes) but the file holds 784",
         "header claims 1000000 images (784000000 bytes) but the file holds at most "},
        {"trailing data",
         [&] {
             Bytes b = twoImages;
             // A single extra byte after complete data is enough for rejection.
             b.push_back(0);
             return b;
         },
         true, "the file holds more data than its header describes (2 images)"},
        {"label above 9",
         [] {
             // Items are counted from 0, so the 10 in third place is reported as item 2.
             return labelFile(4, {0, 9, 10, 3});
         },
         false, "label 10 of item 2 is above 9"},
        {"labels cut short",
         [] {
             return labelFile(4, {0, 9});
         },
         false, "header claims 4 labels (4 bytes) but the file holds 2"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice with the same contents, since the reader must judge the unpacked
        // data by the same rules as plain data.
        for (const bool compress : {false, true}) {
            const std::string file = path(compress ? "bad.gz" : "bad");
            writeFile(file, compress ? gzipped(c.bytes()) : c.bytes());
            try {
                if (c.images)
                    idx::readImages(file);
                else
                    idx::readLabels(file);
                // Reached only when the reader returned without throwing. ADD_FAILURE records that
                // and lets the remaining cases run.
                ADD_FAILURE() << "accepted, compressed " << compress;
            } catch (const idx::Error& e) {
                // For such a case just the start of the message is compared: it ends in a byte
                // count after "at most " that the table does not fix. A find result of 0 means the
                // message begins with the expected text.
                if (compress && c.gzProblem)
                    EXPECT_EQ(0u, std::string(e.what()).find(file + ": " + c.gzProblem)) << e.what();
                else
                    EXPECT_EQ(file + ": " + c.problem, e.what()) << "compressed " << compress;
            }
        }
    }
}

TEST_F(IdxReader, RejectsMissingFilesFoldersAndDamagedCompression) {
    // Runs a read and returns its error text. A read that succeeds gives "accepted" instead, which
    // matches none of the expected messages, so success and a wrong message fail the same
    // comparison.
    const auto message = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const idx::Error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(path("none") + ": cannot open (No such file or directory)",
              message([&] { idx::readImages(path("none")); }));
    EXPECT_EQ(dir + ": not a regular file", message([&] { idx::readLabels(dir); }));

    // The 300 labels are all 1 and the count agrees, so the unpacked file would be valid and the
    // flipped byte is the sole reason to reject it. The byte sits halfway, inside the compressed
    // stream. What the message says after the path is left open, because it depends on how the
    // damage comes to light.
    Bytes packed = gzipped(labelFile(300, Bytes(300, 1)));
    packed[packed.size() / 2] ^= 0xff;
    writeFile(path("damaged.gz"), packed);
    EXPECT_EQ(0u, message([&] { idx::readLabels(path("damaged.gz")); }).find(path("damaged.gz") + ": "));
}

// Every prefix of a valid file, plain and gzipped, is rejected cleanly and never read as valid.
TEST_F(IdxReader, RejectsEveryTruncation) {
    // The plain image file is 16 + 784 = 800 bytes and the label file 8 + 5 = 13, small enough to
    // try each cut one by one.
    const Bytes images = imageFile(1, 28, 28, patternPixels(784));
    const Bytes labels = labelFile(5, {1, 2, 3, 4, 5});
    for (const bool compress : {false, true}) {
        for (const bool isImages : {true, false}) {
            const Bytes whole = compress ? gzipped(isImages ? images : labels) : (isImages ? images : labels);
            const std::string file = path(compress ? "cut.gz" : "cut");
            // Starts with the empty file and stops one byte short of the whole, which is valid and
            // would be accepted.
            for (std::size_t size = 0; size < whole.size(); ++size) {
                writeFile(file, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
                // A gzip file cut inside its 8-byte trailer still holds all the data: zlib flags it anyway.
                try {
                    if (isImages)
                        idx::readImages(file);
                    else
                        idx::readLabels(file);
                    ADD_FAILURE() << "accepted " << size << " of " << whole.size() << " bytes, compressed " << compress;
                } catch (const idx::Error& e) {
                    // An accepted prefix is recorded and the loop goes on, but a message that does
                    // not start with the path ends the test at once.
                    ASSERT_EQ(0u, std::string(e.what()).find(file + ": ")) << e.what();
                }
            }
        }
    }
}

// The trainer's conversion of rows (8 or 16 at a time where the CPU has AVX2 or AVX-512) gives the reader's floats
// for every byte, at every length and offset around a vector's width; nothing past the end is written.
TEST(FashionPixels, ConvertsEveryByteAsTheReaderScalesIt) {
    // The 40 bytes beyond 256 leave room for the start offset: the furthest read ends at 3 + 256 =
    // 259 of 296. The factor 7 is odd, so a run of 256 bytes from any offset holds each value
    // once.
    std::vector<std::uint8_t> bytes(256 + 40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 256);
    for (size_t first : {0, 1, 3}) {
        // The lengths sit on and beside multiples of 8 and 16, so both the vector loop and the
        // leftover elements after it are exercised, down to no elements at all.
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 256}) {
            // Four guard elements follow the n to be written. They hold -1, which no byte converts
            // to, since the results lie between 0 and 1; a vector store that runs past the end
            // would overwrite them.
            std::vector<float> to(n + 4, -1.0f);
            fashion::pixels(bytes.data() + first, to.data(), n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(static_cast<float>(bytes[first + i]) / 255.0f, to[i]) << first << ", " << n << ", " << i;
            for (size_t i = n; i < to.size(); ++i) ASSERT_EQ(-1.0f, to[i]) << first << ", " << n;
        }
    }
}

TEST(FashionShuffle, DrawsEveryPermutationFromTheSeedAlone) {
    // fashion::shuffle draws from the global gen, so seeding it fixes the result, whichever tests
    // ran before.
    gen.seed(20261222);
    std::cout << "seed 20261222\n";
    std::vector<int> order(257);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    fashion::shuffle(order);
    const std::vector<int> first = order;
    std::vector<int> sorted = order;
    // Once sorted, the result must be 0 to 256 again, which proves that no item was lost or
    // doubled.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(static_cast<int>(i), sorted[i]);

    // Both the generator and the starting order are reset. With either left as it was, the second
    // shuffle would give another order even if the shuffle itself were right.
    gen.seed(20261222);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    fashion::shuffle(order);
    EXPECT_EQ(first, order);

    // All six orders of three items turn up, each about equally often.
    std::map<std::vector<int>, int> seen;
    // With six orders, 6000 runs give about 1000 each, with a standard deviation near 29. The
    // limits of 850 and 1150 lie some five deviations away, so an even shuffle fits easily while a
    // biased one falls outside. The generator carries on from its seeded state, so the counts
    // repeat from run to run.
    for (int run = 0; run < 6000; ++run) {
        std::vector<int> three{0, 1, 2};
        fashion::shuffle(three);
        ++seen[three];
    }
    ASSERT_EQ(6u, seen.size());
    for (const auto& entry : seen) {
        EXPECT_GT(entry.second, 850);
        EXPECT_LT(entry.second, 1150);
    }
    // Each result must stay below its bound, so bound 1 can only give 0. The two large bounds lie
    // just above half of the 32-bit range and at its top, where signed or overflowing arithmetic
    // would show.
    for (const std::uint32_t bound : {1u, 2u, 3u, 0x80000001u, 0xffffffffu})
        for (int i = 0; i < 100; ++i) ASSERT_LT(fashion::drawIndex(bound), bound);
}

// Fisher-Yates draws once for each position from n - 1 down to 1: n - 1 draws of `gen` for n items (a draw
// for position 0 has bound 1, changes nothing, and would shift every later shuffle and initialisation).
TEST(FashionShuffle, TakesOneDrawPerPositionAboveZero) {
    for (const std::size_t n : {0u, 1u, 2u, 3u, 10u, 257u}) {
        SCOPED_TRACE("n " + std::to_string(n) + ", seed 77");
        gen.seed(77);
        // A copy of the engine serves as the yardstick: it is moved on by the expected number of
        // draws, 256 for 257 items, and must then equal gen in its whole state. One draw more or
        // less makes them differ.
        std::mt19937 expected = gen;
        // The condition keeps n = 0 from wrapping around: n is unsigned, and n - 1 would ask for
        // an enormous discard.
        expected.discard(n > 1 ? n - 1 : 0);
        std::vector<int> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
        fashion::shuffle(order);
        EXPECT_TRUE(expected == gen);
    }
}

// Whether text has the given shape: '9' stands for one digit, '*' for one or more, anything else for itself.
bool fits(const std::string& text, const std::string& shape) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    for (const char want : shape) {
        if (want == '9' || want == '*') {
            // The end of the text is tested before the character is read, so a text shorter than
            // its shape is a mismatch and not a read past the end.
            if (at == text.size() || !digit(text[at])) return false;
            ++at;
            // A '*' takes as many digits as there are and gives none back, so '9' or '*' right
            // after it can never match. In "*.99%" the point ends the run: "97.50%" fits, with 97
            // taken by the '*'.
            if (want == '*')
                while (at < text.size() && digit(text[at])) ++at;
        } else {
            if (at == text.size() || text[at] != want) return false;
            ++at;
        }
    }
    // Text left over after the shape is a mismatch, so the two must agree from end to end.
    return at == text.size();
}

// The program, on small synthetic data sets written by the test.
class FashionProgram : public TempDirTest {
protected:
    // Ten classes, each lighting its own band of two rows above a faint noise: linearly separable.
    static void synthetic(std::uint32_t count, std::uint32_t seed, Bytes& pixels, Bytes& labels) {
        // The generator's state is local and starts from the argument, so the same count and seed
        // give the same data, independent of gen and of other tests.
        std::uint32_t state = seed;
        // A linear congruential step that wraps modulo 2^32, which unsigned arithmetic defines.
        // The top eight bits are returned, 0 to 255, because the low bits of such a generator
        // repeat with short periods.
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return state >> 24;
        };
        pixels.assign(static_cast<std::size_t>(count) * 784, 0);
        labels.assign(count, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Labels cycle through 0 to 9, so a count divisible by ten has equally many images of
            // each class. Tests build on that: 100 images mean ten per class.
            const int label = static_cast<int>(i % 10);
            labels[i] = static_cast<std::uint8_t>(label);
            for (int p = 0; p < 784; ++p) {
                const int row = p / 28;
                // Class 0 lights rows 4 and 5, class 9 rows 22 and 23. The bands do not overlap
                // and stay within the 28 rows.
                const bool lit = row == 4 + 2 * label || row == 5 + 2 * label;
                // Noise is at most 255 / 4 = 63 while lit pixels run from 160 to 223, so the two
                // ranges never meet. One number is drawn per pixel either way.
                pixels[static_cast<std::size_t>(i) * 784 + static_cast<std::size_t>(p)] =
                    static_cast<std::uint8_t>(lit ? 160 + next() / 4 : next() / 4);
            }
        }
    }

    // Training files plain, test files gzipped: the reader goes by content, not by name.
    void writeData(std::uint32_t trainCount = 400, std::uint32_t testCount = 100) {
        // Writing again replaces all four files, so a test can restore good data after damaging
        // it, or change the number of samples under the same names.
        Bytes pixels, labels;
        synthetic(trainCount, 1, pixels, labels);
        writeFile(path("train-images-idx3-ubyte"), imageFile(trainCount, 28, 28, pixels));
        writeFile(path("train-labels-idx1-ubyte"), labelFile(trainCount, labels));
        // Another seed gives the test images different noise from the training images. The vectors
        // can be reused because synthetic assigns them afresh.
        synthetic(testCount, 2, pixels, labels);
        writeFile(path("t10k-images-idx3-ubyte.gz"), gzipped(imageFile(testCount, 28, 28, pixels)));
        writeFile(path("t10k-labels-idx1-ubyte.gz"), gzipped(labelFile(testCount, labels)));
    }

    // Takes the flags by value so that it can put the data folder in front of them. Tests that
    // need another folder, a terminal or an unwritable output start the program directly.
    ProcessRun fashion(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--data", dir});
        return runProcess(NNCORE_FASHION, args);
    }

    // A network of 784 inputs and `outputs` units of the given activation, every weight and bias 0, saved as name.
    void saveZeroNetwork(const std::string& name, Activation activation, int outputs = 10) const {
        // With zero weights and biases the image has no influence: each output is the activation
        // of 0, which is 0.5 for SIGMOID and 0 for LINEAR. Losses and accuracies of such a network
        // can be worked out by hand.
        LearnNerualNetrowk network(784, {Layer(Vector(outputs, 0.0f), activation, 0.0f)});
        network.getLayer(0).setWeights(Matrix(outputs, 784, 0.0f));
        network.save(path(name));
    }

    // The number before "%" that follows label in line ("train " or "test "), or -1.
    static double percentAfter(const std::string& line, const std::string& label) {
        // The two spaces in front tie the label to the start of a column. In "  train 97.50%  test
        // 95.00%" the label "train " gives 97.5: stod begins right after the label and stops at
        // the percent sign.
        const std::size_t at = line.find("  " + label);
        return at == std::string::npos ? -1.0 : std::stod(line.substr(at + 2 + label.size()));
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream in(text);
        // A final newline does not produce an extra empty line, and empty text gives an empty
        // vector, so a caller must know there are lines before it takes the first or the last.
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    // The output without the seconds of each epoch line.
    static std::string withoutSeconds(const std::string& out) {
        std::string result;
        for (std::string line : lines(out)) {
            const std::size_t last = line.rfind("  ");
            // Only a line that starts with "epoch " and ends in a column of seconds is changed: "
            // 0.12 s" becomes "  - s". A timing in any other format stays in place and makes
            // comparisons fail.
            if (line.rfind("epoch ", 0) == 0 && last != std::string::npos && fits(line.substr(last), "  *.99 s"))
                line.replace(last, std::string::npos, "  - s");
            result += line + "\n";
        }
        return result;
    }
};

TEST_F(FashionProgram, LearnsSeparableDataAndReportsInItsFormat) {
    writeData();
    const ProcessRun run = fashion(
        {"--epochs", "3", "--hidden", "16", "--batch", "8", "--rate", "1", "--seed", "3", "--log", path("log.csv")});
    // A failed run ends the test here, before the code below indexes lines that would not exist.
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);  // no progress bar when standard error is not a terminal
    const std::vector<std::string> text = lines(run.out);
    // Three epoch lines, twelve for the matrix (title, column heads, ten classes) and the final
    // accuracy. That puts the epochs at 0 to 2, the title at 3, the heads at 4, the classes at 5
    // to 14 and the accuracy at 15.
    ASSERT_EQ(3u + 12u + 1u, text.size()) << run.out;
    for (int e = 0; e < 3; ++e) {
        const std::string& line = text[static_cast<std::size_t>(e)];
        EXPECT_TRUE(fits(line, "epoch " + std::to_string(e + 1) + "/3  loss 9.9999  train *.99%  test *.99%  *.99 s"))
            << line;
    }
    EXPECT_EQ("confusion matrix (rows: true class, columns: predicted class)", text[3]);
    EXPECT_EQ("                    0     1     2     3     4     5     6     7     8     9", text[4]);
    EXPECT_EQ(0u, text[5].find("0 T-shirt/top   "));
    EXPECT_EQ(0u, text[14].find("9 Ankle boot    "));
    // Each row of the confusion matrix counts the ten test images of its class.
    for (int c = 0; c < 10; ++c) {
        // The first 15 characters hold the class number and its name. They are cut off so that the
        // number is not added to the counts and the name does not stop the extraction.
        std::istringstream row(text[5 + static_cast<std::size_t>(c)].substr(15));
        int sum = 0;
        for (int n = 0; row >> n;) sum += n;
        EXPECT_EQ(10, sum) << text[5 + static_cast<std::size_t>(c)];
    }
    // The classes are separable: three short epochs must find them.
    const std::string prefix = "test accuracy: ";
    ASSERT_TRUE(fits(text.back(), prefix + "*.99%")) << text.back();
    // Takes the prefix and the percent sign away, which leaves the bare number as text. It is kept
    // as text because it is also searched for in the last epoch's line.
    const std::string accuracy = text.back().substr(prefix.size(), text.back().size() - prefix.size() - 1);
    EXPECT_GE(std::stod(accuracy), 95.0) << run.out;
    // The closing accuracy must be the very figure of the third epoch, as no training takes place
    // between the two.
    EXPECT_NE(std::string::npos, text[2].find("  test " + accuracy + "%  "));
    // Counted against the labels of the shuffled rows, the training accuracy is as high.
    EXPECT_GE(percentAfter(text[2], "train "), 90.0) << text[2];

    std::ifstream log(path("log.csv"));
    std::string header, row;
    std::getline(log, header);
    EXPECT_EQ("epoch,loss,train_accuracy,test_accuracy,seconds", header);
    int rows = 0;
    while (std::getline(log, row)) {
        // The running count doubles as the epoch number expected in the row, so missing, repeated
        // or swapped rows are caught.
        ++rows;
        EXPECT_TRUE(fits(row, std::to_string(rows) + ",9.999999,*.99,*.99,*.999")) << row;
    }
    EXPECT_EQ(3, rows);
}

TEST_F(FashionProgram, DrawsProgressOnlyWhenStandardErrorIsATerminal) {
    writeData(300, 50);
    // The seed is given so that the two runs train alike and their standard outputs can be
    // compared.
    std::vector<std::string> args = {"--epochs", "2", "--hidden", "8", "--seed", "4"};
    args.insert(args.begin(), {"--data", dir});
    const ProcessRun plain = runProcess(NNCORE_FASHION, args);
    const ProcessRun terminal = runProcessOnTerminal(NNCORE_FASHION, args);
    ASSERT_EQ(0, plain.status) << plain.err;
    ASSERT_EQ(0, terminal.status) << terminal.err;
    EXPECT_EQ("", plain.err);
    // The bar goes to standard error alone; standard output is the same either way.
    EXPECT_EQ(withoutSeconds(plain.out), withoutSeconds(terminal.out));
    // Each epoch must reach a full bar of 30 signs at 300/300. The sequence in front returns to
    // the start of the line and clears it, so a redraw replaces the previous bar.
    for (const char* epoch : {"1/2", "2/2"})
        EXPECT_NE(std::string::npos,
                  terminal.err.find(std::string("\r\033[Kepoch ") + epoch + " [" + std::string(30, '=') + "] 300/300  "))
            << terminal.err;
    EXPECT_NE(std::string::npos, terminal.err.find(" samples/s")) << terminal.err;
    // Each epoch's bar is wiped before its line is printed.
    const std::string wipe = "\r\033[K";
    // Guards the subtraction below: with less text than the wipe sequence the unsigned start would
    // wrap and substr would throw.
    ASSERT_GE(terminal.err.size(), wipe.size());
    EXPECT_EQ(wipe, terminal.err.substr(terminal.err.size() - wipe.size()));
}

TEST_F(FashionProgram, SameSeedSameOutputOnEveryRunAndThreadCount) {
    writeData(300, 50);
    // Wide enough that the first layer's products go to four threads or more; 300 rows end in a short batch.
    const std::int64_t width = 4 * CPU::gemm::workPerThread / (std::int64_t{64} * 784) + 1;
    const std::vector<std::string> flags = {"--epochs", "2",  "--hidden", std::to_string(width) + ",6",
                                            "--batch",  "64", "--seed",   "11"};
    const ProcessRun first = fashion(flags);
    ASSERT_EQ(0, first.status) << first.err;
    const std::string expected = withoutSeconds(first.out);
    // No --threads means one per core.
    for (const char* threads : {"", "1", "2", "3", "7", "16"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        std::vector<std::string> args = flags;
        // The flag is left out altogether for the first entry, so the program's own default is
        // tested too.
        if (*threads != '\0') args.insert(args.end(), {"--threads", threads});
        const ProcessRun run = fashion(args);
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ(expected, withoutSeconds(run.out));
    }
    // The seed has to stay the last flag, because this replaces the last element. Another seed
    // must change the output; if it did not, the equalities above would prove nothing.
    std::vector<std::string> other = flags;
    other.back() = "12";
    EXPECT_NE(expected, withoutSeconds(fashion(other).out));
}

TEST_F(FashionProgram, SavedNetworkEvaluatesAndTrainsOnAsBefore) {
    writeData(300, 50);
    const ProcessRun trained = fashion({"--epochs", "2", "--hidden", "12", "--seed", "5", "--save", path("net")});
    ASSERT_EQ(0, trained.status) << trained.err;
    const ProcessRun evaluated = fashion({"--load", path("net")});
    ASSERT_EQ(0, evaluated.status) << evaluated.err;
    // Without --epochs a loaded network is only evaluated: the same matrix and accuracy.
    const std::vector<std::string> t = lines(trained.out), e = lines(evaluated.out);
    // The title, the column heads, ten classes and the accuracy make 13 lines, the same ones that
    // end the training run's output. An epoch line here would mean the network had been trained
    // further.
    ASSERT_EQ(13u, e.size()) << evaluated.out;
    EXPECT_EQ(std::vector<std::string>(t.end() - 13, t.end()), e);

    const ProcessRun more = fashion({"--load", path("net"), "--epochs", "1", "--seed", "6"});
    ASSERT_EQ(0, more.status) << more.err;
    // Training on from a saved network counts its epochs from 1 again; a saved network, unlike a
    // checkpoint, does not continue the numbering.
    EXPECT_EQ(0u, more.out.find("epoch 1/1  "));

    const ProcessRun cannot = fashion({"--epochs", "1", "--hidden", "4", "--save", path("no/such/folder/net")});
    // Checked before any work, so no training is lost to it.
    EXPECT_EQ(1, cannot.status);
    EXPECT_EQ("", cannot.out);
    EXPECT_EQ("fashion: " + path("no/such/folder/net") + ": cannot write (No such file or directory)\n", cannot.err);
}

TEST_F(FashionProgram, BadFlagsExitWithStatusTwo) {
    writeData(20, 10);
    // The data are valid, so the flag is the one thing to object to. 4294967296 is 2^32, one more
    // than 32 bits hold. No file net is written: the clash of --load with --hidden must give
    // status 2, not the status 1 of a file that cannot be opened.
    const std::vector<std::vector<std::string>> cases = {
        {"--epochs", "-1"}, {"--epochs", "many"},     {"--batch", "0"},      {"--rate", "0"},
        {"--rate", "-0.5"}, {"--rate", "nan"},        {"--rate", "inf"},     {"--rate", "fast"},
        {"--hidden", "0"},  {"--hidden", "16,x"},     {"--hidden", "16,-2"}, {"--threads", "0"},
        {"--seed", "-1"},   {"--seed", "4294967296"}, {"--unknown"},         {"--load", "net", "--hidden", "8"},
        {"stray"},
    };
    for (const std::vector<std::string>& args : cases) {
        const ProcessRun run = fashion(args);
        // Entries such as "--unknown" have no value, so the second element is read only if it
        // exists.
        EXPECT_EQ(2, run.status) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ("", run.out);
        EXPECT_NE("", run.err);
    }
    const ProcessRun help = runProcess(NNCORE_FASHION, {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("--hidden"));
}

TEST_F(FashionProgram, BadDataStopsWithOneLineNamingTheFile) {
    struct Case {
        const char* name;
        // Runs after good data have been written and spoils one file. The functions use the
        // fixture's paths, so they belong to the running test.
        std::function<void()> damage;
        std::string file;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { std::filesystem::remove(path("t10k-labels-idx1-ubyte.gz")); },
         path("t10k-labels-idx1-ubyte.gz"), "cannot open (No such file or directory)"},
        {"counts disagree", [&] { writeFile(path("train-labels-idx1-ubyte"), labelFile(19, Bytes(19, 1))); },
         path("train-labels-idx1-ubyte"), "19 labels for the 20 images of " + path("train-images-idx3-ubyte")},
        {"label above 9",
         [&] { writeFile(path("t10k-labels-idx1-ubyte.gz"), gzipped(labelFile(10, Bytes(10, 200)))); },
         path("t10k-labels-idx1-ubyte.gz"), "label 200 of item 0 is above 9"},
        {"not 28x28", [&] { writeFile(path("train-images-idx3-ubyte"), imageFile(20, 28, 27, Bytes(std::size_t{20} * 28 * 27))); },
         path("train-images-idx3-ubyte"), "images are 28x27, expected 28x28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Good files are written again before each case. Otherwise the label file removed by the
        // first case would still be missing and hide the next problem.
        writeData(20, 10);
        c.damage();
        const ProcessRun run = fashion({"--epochs", "1"});
        // Bad data end with status 1, while bad flags end with 2.
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("fashion: " + c.file + ": " + c.problem + "\n", run.err);
    }
}

// Each squared error of a 0.5 output against a 0 or 1 target is 0.25: the loss of a sample (the mean over its ten
// outputs) is 0.25 as well, and so is the mean over the epoch, whatever the batch size.
TEST_F(FashionProgram, EpochLossIsTheMeanOverSamplesOfEachSamplesMeanError) {
    // Both sets hold each class equally often, so a network that always answers class 0 is right
    // for 2 of 20 training images and 1 of 10 test images, 10.00% each.
    writeData(20, 10);
    saveZeroNetwork("zero", Activation::SIGMOID);
    // Batches of 7, 7 and 6; a tiny rate keeps every output at 0.5.
    const ProcessRun run =
        fashion({"--load", path("zero"), "--epochs", "1", "--batch", "7", "--rate", "1e-30", "--log", path("log.csv")});
    ASSERT_EQ(0, run.status) << run.err;
    const std::vector<std::string> text = lines(run.out);
    ASSERT_FALSE(text.empty());
    // Every output ties, so every sample is taken for class 0: a tenth of them is right.
    EXPECT_TRUE(fits(text[0], "epoch 1/1  loss 0.2500  train 10.00%  test 10.00%  *.99 s")) << text[0];
    const std::vector<std::string> log = lines(readFile(path("log.csv")));
    // The header and the row of the single epoch.
    ASSERT_EQ(2u, log.size());
    EXPECT_TRUE(fits(log[1], "1,0.250000,10.00,10.00,*.999")) << log[1];
}

// An epoch's row reaches the log file before the next epoch starts. The test reads standard output through the
// smallest pipe, byte by byte: when epoch 2's line arrives, the lines still to come do not fit in the pipe, so the
// program is still running, with its log open, and row 1 must already be in the file.
TEST_F(FashionProgram, LogHoldsEachRowOnceItsEpochEnds) {
    writeData(20, 10);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // The kernel may grant more than the 4096 bytes asked for and returns the real capacity, so
    // the number of epochs is worked out from that. With 4096 it is 3 + 102 = 105: after epoch 2
    // there are 103 lines to come, at least 4120 bytes, more than the pipe takes.
    const int capacity = fcntl(out[1], F_SETPIPE_SZ, 4096);
    // Every epoch line is longer than 40 bytes.
    const int epochs = 3 + capacity / 40;
    const int err = open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program is started only if the pipe and the error file were set up. Its standard error
    // goes to a file, which cannot fill up and stall it as an unread pipe could.
    const pid_t pid = capacity > 0 && err >= 0
                          ? startProcess(NNCORE_FASHION,
                                                  {"--data", dir, "--epochs", std::to_string(epochs), "--hidden", "1",
                                                   "--batch", "20", "--log", path("log.csv")},
                                                  out[1], err)
                          : -1;
    // The child has its own copy of the write end. This one must be closed, or reading would never
    // see the end of the output.
    close(out[1]);
    if (err >= 0) close(err);
    // Without a child the assertion below leaves the test, so the read end is closed first.
    if (pid <= 0) close(out[0]);
    ASSERT_GT(pid, 0) << "pipe capacity " << capacity;
    std::string line, logThen;
    // One byte per read keeps the test from taking in more than the line it waits for; a larger
    // read would free room in the pipe and let the program run ahead. The loop also ends when the
    // output does.
    for (char c; read(out[0], &c, 1) == 1;) {
        line += c;
        if (c != '\n') continue;
        if (line.rfind("epoch 2/", 0) == 0) {
            // The log is copied at this moment and examined later, when the program has ended and
            // has long filled the file.
            logThen = readFile(path("log.csv"));
            break;
        }
        line.clear();
    }
    // The rest of the output has to be read before the wait. The program would otherwise block on
    // the full pipe and waitpid would not return, and closing the pipe early would break its
    // writes.
    process_detail::drain(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(path("err"));
    // The line keeps its text only when the loop stopped at epoch 2, since it is cleared after
    // each other line.
    ASSERT_EQ(0u, line.rfind("epoch 2/", 0)) << "no line for epoch 2";
    const std::vector<std::string> rows = lines(logThen);
    // At least the header and row 1. Row 2 may or may not have been written by then, so an exact
    // count would depend on timing.
    ASSERT_GE(rows.size(), 2u) << logThen;
    EXPECT_EQ("epoch,loss,train_accuracy,test_accuracy,seconds", rows[0]);
    EXPECT_TRUE(fits(rows[1], "1,9.999999,*.99,*.99,*.999")) << rows[1];
}

// Output that cannot be written ends the run as in the other programs: status 1 and one line naming the failure.
TEST_F(FashionProgram, ReportsOutputThatCannotBeWritten) {
    writeData(20, 10);
    const std::vector<std::string> args = {"--data", dir, "--epochs", "2", "--hidden", "4", "--log", path("log.csv")};
    // The two outputs fail in different ways: a full device takes the open but refuses the data,
    // while a closed one has no descriptor at all. In the second case the next file opened can
    // receive the free number 1, so a log could end up where standard output belongs.
    const struct {
        Stdout output;
        const char* reason;
    } cases[] = {
        {Stdout::FULL, "No space left on device"},
        {Stdout::CLOSED, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const ProcessRun run = runProcess(NNCORE_FASHION, args, c.output);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(std::string("fashion: write error: ") + c.reason + "\n", run.err);
        // The run stops at the first line it cannot write; the log never stands in for a closed output.
        EXPECT_EQ("epoch,loss,train_accuracy,test_accuracy,seconds\n", readFile(path("log.csv")));
        // The help text goes to the same output and is held to the same rule: failing to print it
        // is an error, not a success.
        const ProcessRun help = runProcess(NNCORE_FASHION, {"--help"}, c.output);
        EXPECT_EQ(1, help.status);
        EXPECT_EQ(std::string("fashion: write error: ") + c.reason + "\n", help.err);
    }
}

// The trainer's own failures: status 1, nothing on standard output after the lines of the epochs that ended, and
// one line naming what failed.
TEST_F(FashionProgram, TrainerFailuresStopWithOneLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;  // the first bytes of standard output
        std::string err;
    };
    writeData(20, 10);
    saveZeroNetwork("five", Activation::SIGMOID, 5);
    // Linear outputs and a huge rate: the first step throws the weights to 1e28, the second squares 1e30s.
    saveZeroNetwork("linear", Activation::LINEAR);
    // Batches of 5 out of 20 images make four steps. With zero outputs one of ten targets is
    // missed by 1, so step 1 has a loss of 1 / 10 = 0.1 and step 2 is the first to overflow. With
    // batches of 20 an epoch is one step: epoch 1 still ends and prints 0.1000, and epoch 2 fails.
    const std::vector<Case> cases = {
        {"network of the wrong shape",
         {"--load", path("five")},
         "",
         "fashion: " + path("five") + ": network maps 784 inputs to 5 outputs, expected 784 to 10\n"},
        {"log in no folder",
         {"--epochs", "1", "--hidden", "4", "--log", path("no/log.csv")},
         "",
         "fashion: " + path("no/log.csv") + ": cannot write (No such file or directory)\n"},
        {"log on a full device",
         {"--epochs", "1", "--hidden", "4", "--log", "/dev/full"},
         "",
         "fashion: /dev/full: cannot write (No space left on device)\n"},
        {"loss no longer finite",
         {"--load", path("linear"), "--epochs", "2", "--batch", "5", "--rate", "1e30"},
         "",
         "fashion: epoch 1, step 2 of 4: the loss is not finite\n"},
        {"loss no longer finite, steps on threads",
         {"--load", path("linear"), "--epochs", "2", "--batch", "5", "--chunk", "1", "--threads", "4", "--rate",
          "1e30"},
         "",
         "fashion: epoch 1, step 2 of 4: the loss is not finite\n"},
        {"loss no longer finite in epoch 2",
         {"--load", path("linear"), "--epochs", "3", "--batch", "20", "--rate", "1e30"},
         "epoch 1/3  loss 0.1000  ",
         "fashion: epoch 2, step 1 of 1: the loss is not finite\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessRun run = fashion(c.args);
        EXPECT_EQ(1, run.status);
        // Only the beginning is compared, because the accuracies and the seconds follow it on the
        // line.
        EXPECT_EQ(c.out, run.out.substr(0, c.out.size()));
        // A failure in the first epoch or before it leaves no line, one in epoch 2 exactly one;
        // the line of an unfinished epoch must not appear.
        EXPECT_EQ(c.out.empty() ? 0u : 1u, lines(run.out).size()) << run.out;
        EXPECT_EQ(c.err, run.err);
    }
    // They are the trainer's, not the IDX reader's.
    try {
        fashion::checkTopology(LearnNerualNetrowk::load(path("five")), path("five"));
        ADD_FAILURE() << "accepted";
    } catch (const idx::Error& e) {
        // Handlers are tried in order, so this one would also catch a fashion::Error that derived
        // from idx::Error. The test therefore keeps the two types apart as well as checking the
        // message.
        ADD_FAILURE() << "an idx::Error: " << e.what();
    } catch (const fashion::Error& e) {
        EXPECT_EQ(path("five") + ": network maps 784 inputs to 5 outputs, expected 784 to 10", std::string(e.what()));
    }
}

// Each bad flag says what is wrong with it, exits 2 and writes nothing on standard output.
TEST_F(FashionProgram, BadFlagsSayWhatIsWrong) {
    writeData(20, 10);
    // Values at and beyond the limits: 65537 is one above the widest layer, 1e39 exceeds the
    // largest float of about 3.4e38, and 1e-50 lies below the smallest positive one of about
    // 1.4e-45. A list is checked entry by entry, so "16,x" is reported as x, while an empty entry
    // is reported with the whole list.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--epochs", "2.5"}, "--epochs: must be a whole number: 2.5"},
        {{"--epochs", "-1"}, "--epochs: Value -1 not in range 0 to 1000000"},
        {{"--batch", "8x"}, "--batch: must be a whole number: 8x"},
        {{"--threads", "1.5"}, "--threads: must be a whole number: 1.5"},
        {{"--seed", "2.5"}, "--seed: must be a whole number: 2.5"},
        {{"--hidden", "1e3"}, "--hidden: must be a whole number: 1e3"},
        {{"--hidden", "16,x"}, "--hidden: must be a whole number: x"},
        {{"--hidden", "8,0"}, "--hidden: Value 0 not in range 1 to 65536"},
        {{"--hidden", "65537"}, "--hidden: Value 65537 not in range 1 to 65536"},
        {{"--hidden", "128,,64"}, "--hidden: has an empty width: 128,,64"},
        {{"--hidden", ",64"}, "--hidden: has an empty width: ,64"},
        {{"--hidden", "64,"}, "--hidden: has an empty width: 64,"},
        {{"--rate", "0"}, "--rate: must be greater than 0: 0"},
        {{"--rate", "-0.5"}, "--rate: must be greater than 0: -0.5"},
        {{"--rate", "fast"}, "--rate: must be a finite number: fast"},
        {{"--rate", "1e39"}, "--rate: is too large for a float: 1e39"},
        {{"--rate", "1e-50"}, "--rate: is too small for a float: 1e-50"},
        // Known only once the training set is read.
        {{"--batch", "21"}, "fashion: --batch 21 is more than the 20 training images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first[0] + " " + c.first[1]);
        const ProcessRun run = fashion(c.first);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        // Only the first line of standard error is compared, and a silent run counts as an empty
        // message instead of indexing an empty vector.
        EXPECT_EQ(c.second, lines(run.err).empty() ? "" : lines(run.err)[0]);
    }
    // A batch of the whole set is fine, and widths may be given in one list or one by one.
    EXPECT_EQ(0, fashion({"--epochs", "1", "--hidden", "3", "--batch", "20"}).status);
    const ProcessRun list = fashion({"--epochs", "1", "--hidden", "6,4", "--seed", "2"});
    ASSERT_EQ(0, list.status) << list.err;
    EXPECT_EQ(withoutSeconds(list.out),
              withoutSeconds(fashion({"--epochs", "1", "--hidden", "6", "4", "--seed", "2"}).out));
    // Dropping the second width must change the result. Otherwise the two spellings could agree
    // simply because both ignored the 4.
    EXPECT_NE(withoutSeconds(list.out), withoutSeconds(fashion({"--epochs", "1", "--hidden", "6", "--seed", "2"}).out));
}

// Without its folder the run names the package that provides the data.
TEST_F(FashionProgram, MissingDataFolderNamesThePackage) {
    // Started directly, because the fixture's helper would put its own existing folder in front.
    const ProcessRun run = runProcess(NNCORE_FASHION, {"--data", path("none"), "--epochs", "1"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("fashion: " + path("none") +
                  ": no such folder (the Debian package dataset-fashion-mnist installs the data in "
                  "/usr/share/datasets/fashion-mnist)\n",
              run.err);
}

// ---- Losses, optimizers and checkpoints.

TEST_F(FashionProgram, ResumedRunEqualsOneUninterruptedRun) {
    writeData(300, 50);
    // The order within a row matters: elements 1 and 3 are the loss and the optimizer that label a
    // failure. Momentum and adam carry state from step to step, so a checkpoint that left it out
    // would make the resumed run drift.
    const std::vector<std::vector<std::string>> runs = {
        {"--loss", "mse", "--optimizer", "sgd"},
        {"--loss", "mse", "--optimizer", "momentum", "--momentum", "0.5", "--rate", "0.5"},
        {"--loss", "cross-entropy", "--optimizer", "adam", "--rate", "0.003"},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[1] + " " + run[3]);
        std::vector<std::string> common = {"--hidden", "12,6", "--batch", "16", "--seed", "8"};
        common.insert(common.end(), run.begin(), run.end());
        // Puts the settings that all three runs share in front of those that differ, so that a run
        // cannot deviate by accident; a resume with other settings is refused.
        const auto with = [&common](std::vector<std::string> more) {
            more.insert(more.begin(), common.begin(), common.end());
            return more;
        };
        const ProcessRun whole =
            fashion(with({"--epochs", "3", "--checkpoint", path("whole.ckpt"), "--save", path("whole.net")}));
        ASSERT_EQ(0, whole.status) << whole.err;
        const ProcessRun first =
            fashion(with({"--epochs", "1", "--checkpoint", path("part.ckpt"), "--log", path("log")}));
        ASSERT_EQ(0, first.status) << first.err;
        // Resumes from the checkpoint and writes to the same path, so the file must be read in
        // full before it is replaced. --epochs is the total, not the number to add: 3 means two
        // more.
        const ProcessRun rest = fashion(with({"--epochs", "3", "--resume", path("part.ckpt"), "--checkpoint",
                                              path("part.ckpt"), "--save", path("part.net"), "--log", path("log")}));
        ASSERT_EQ(0, rest.status) << rest.err;
        EXPECT_EQ("", rest.err);
        const std::vector<std::string> w = lines(withoutSeconds(whole.out)), f = lines(withoutSeconds(first.out)),
                                       r = lines(withoutSeconds(rest.out));
        ASSERT_EQ(3u + 12u + 1u, w.size()) << whole.out;
        // The first lines differ only in the total, 1/1 against 1/3, so the rest is compared
        // behind that prefix.
        EXPECT_EQ("epoch 1/1" + w[0].substr(std::string("epoch 1/3").size()), f[0]);
        EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()), r);
        EXPECT_EQ(readFile(path("whole.net")), readFile(path("part.net")));
        // Checkpoints are compared byte for byte: nothing stored in one may depend on how the
        // training was split up or how long it took.
        EXPECT_EQ(readFile(path("whole.ckpt")), readFile(path("part.ckpt")));
        // The resumed run adds its rows to the log.
        EXPECT_EQ(4u, lines(readFile(path("log"))).size());
        // The next case starts without a log, so its four lines are the header and its own three
        // epochs.
        std::filesystem::remove(path("log"));
    }
}

TEST_F(FashionProgram, DefaultLossAndOptimizerAreTheOnesWithoutFlags) {
    writeData(100, 20);
    const std::vector<std::string> flags = {"--epochs", "2", "--hidden", "8", "--seed", "2"};
    std::vector<std::string> named = flags;
    // Names the defaults outright. The momentum is given as well and must make no difference,
    // since sgd does not use it.
    named.insert(named.end(), {"--loss", "mse", "--optimizer", "sgd", "--momentum", "0.3"});
    const ProcessRun plain = fashion(flags), explicitly = fashion(named);
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(withoutSeconds(plain.out), withoutSeconds(explicitly.out));
}

TEST_F(FashionProgram, CrossEntropyWithAdamLearnsSeparableData) {
    writeData();
    const ProcessRun run = fashion({"--epochs", "3", "--hidden", "16", "--batch", "8", "--loss", "cross-entropy",
                                    "--optimizer", "adam", "--rate", "0.001", "--seed", "3"});
    ASSERT_EQ(0, run.status) << run.err;
    const std::string prefix = "test accuracy: ";
    const std::string last = lines(run.out).back();
    // The prefix is checked before the number behind it is parsed, as stod would throw on other
    // text.
    ASSERT_EQ(0u, last.find(prefix)) << run.out;
    EXPECT_GE(std::stod(last.substr(prefix.size())), 95.0) << run.out;
}

TEST_F(FashionProgram, ResumeWithOtherFlagsExitsTwoNamingTheFlag) {
    writeData(40, 10);
    const std::vector<std::string> flags = {"--hidden",    "8",        "--seed", "4",
                                            "--optimizer", "momentum", "--rate", "0.25"};
    std::vector<std::string> make = flags;
    make.insert(make.end(), {"--epochs", "2", "--checkpoint", path("c")});
    ASSERT_EQ(0, fashion(make).status);
    const std::string file = path("c");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Except for the flag named in its message, each case repeats the checkpoint's settings. A
    // flag left out counts with its default: without --rate the default 2 meets the stored 0.25.
    // In the same way the stored batch of 32 and momentum of 0.9 are defaults, as the checkpoint
    // was made without those flags.
    const std::vector<Case> cases = {
        {{"--hidden", "8", "--seed", "4", "--optimizer", "momentum"}, "--rate 2 differs from the checkpoint's 0.25"},
        {{"--hidden", "8", "--seed", "5", "--optimizer", "momentum", "--rate", "0.25"},
         "--seed 5 differs from the checkpoint's 4"},
        {{"--hidden", "9", "--seed", "4", "--optimizer", "momentum", "--rate", "0.25"},
         "--hidden 9 differs from the checkpoint's 8"},
        {{"--hidden", "8", "--seed", "4", "--optimizer", "adam", "--rate", "0.25"},
         "--optimizer adam differs from the checkpoint's momentum"},
        {{"--hidden", "8", "--seed", "4", "--optimizer", "momentum", "--rate", "0.25", "--momentum", "0.8"},
         "--momentum 0.8 differs from the checkpoint's 0.9"},
        {{"--hidden", "8", "--seed", "4", "--optimizer", "momentum", "--rate", "0.25", "--batch", "4"},
         "--batch 4 differs from the checkpoint's 32"},
        {{"--hidden", "8", "--seed", "4", "--optimizer", "momentum", "--rate", "0.25", "--loss", "cross-entropy"},
         "--loss cross-entropy differs from the checkpoint's mse"},
        {{"--hidden", "8", "--seed", "4", "--optimizer", "momentum", "--rate", "0.25", "--epochs", "1"},
         "--epochs 1 is below the checkpoint's 2 epochs done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--resume", file});
        const ProcessRun run = fashion(args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("fashion: " + file + ": " + c.message + "\n", run.err);
    }
    // The same flags go on; with --epochs at the checkpoint's epoch nothing is trained.
    std::vector<std::string> same = flags;
    // Two epochs are already done and two are asked for, so the output goes straight to the matrix
    // without an epoch line.
    same.insert(same.end(), {"--epochs", "2", "--resume", file});
    const ProcessRun done = fashion(same);
    EXPECT_EQ(0, done.status) << done.err;
    EXPECT_EQ(0u, done.out.find("confusion matrix")) << done.out;
}

TEST_F(FashionProgram, DamagedCheckpointExitsOneNamingTheFile) {
    writeData(40, 10);
    ASSERT_EQ(0, fashion({"--hidden", "8", "--epochs", "1", "--checkpoint", path("c")}).status);
    // The intact bytes are kept, since each step below writes its own variant over the file.
    const std::string bytes = readFile(path("c"));
    // Uses the settings the checkpoint was made with, so a refusal comes from the file or the data
    // and not from a flag.
    const auto resume = [this] { return fashion({"--hidden", "8", "--epochs", "2", "--resume", path("c")}); };
    writeFile(path("c"), Bytes(bytes.begin(), bytes.begin() + 100));
    ProcessRun run = resume();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("fashion: Cannot load checkpoint from " + path("c") + ": file is truncated (100 bytes, at least " +
                  std::to_string(bytes.size()) + " needed)\n",
              run.err);
    Bytes flipped(bytes.begin(), bytes.end());
    // One flipped bit in the middle leaves the length right, so the checksum has to find it.
    flipped[bytes.size() / 2] ^= 0x40;
    writeFile(path("c"), flipped);
    run = resume();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("fashion: Cannot load checkpoint from " + path("c") + ": checksum mismatch\n", run.err);
    // A checkpoint of other training data: its order does not cover this data's samples.
    writeFile(path("c"), Bytes(bytes.begin(), bytes.end()));
    // The checkpoint is whole again but was made with 40 samples. Its stored order would point
    // past the end of 30, so the sizes must be compared before training.
    writeData(30, 10);
    run = resume();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("fashion: " + path("c") + ": the checkpoint's order holds 40 samples, the training data 30\n", run.err);
}

TEST_F(FashionProgram, BadLossOptimizerAndCheckpointFlagsExitWithStatusTwo) {
    writeData(20, 10);
    // Momentum must lie from 0 up to but not including 1. In the last case neither file exists;
    // the two flags exclude each other, and that is reported as a usage error before anything is
    // opened.
    const std::vector<std::vector<std::string>> cases = {
        {"--loss", "hinge"},
        {"--optimizer", "rmsprop"},
        {"--momentum", "1"},
        {"--momentum", "-0.1"},
        {"--momentum", "nan"},
        {"--momentum", "x"},
        {"--load", "n", "--resume", "c"},
    };
    for (const std::vector<std::string>& args : cases) {
        const ProcessRun run = fashion(args);
        EXPECT_EQ(2, run.status) << args[0] << " " << args[1];
        EXPECT_EQ("", run.out);
        EXPECT_NE("", run.err);
    }
}

}  // namespace

// ---- Convolutions.

namespace {

using FashionConv = FashionProgram;

TEST_F(FashionConv, LearnsAndPrintsTheSameBytesOnEveryThreadCount) {
    writeData(200, 50);
    // --conv and its value must stay in front, because the dense comparison at the end drops the
    // first two elements.
    const std::vector<std::string> flags = {
        "--conv", "4,6",           "--hidden",    "16",   "--epochs", "2",     "--batch", "16",
        "--loss", "cross-entropy", "--optimizer", "adam", "--rate",   "0.01", "--seed",  "5"};
    std::string expected;
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"--threads", threads});
        const ProcessRun run = fashion(args);
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ("", run.err);
        // The first thread count sets the expected text, and the others are measured against it.
        if (expected.empty()) expected = withoutSeconds(run.out);
        EXPECT_EQ(expected, withoutSeconds(run.out));
    }
    const std::string last = lines(expected).back();
    ASSERT_EQ(0u, last.find("test accuracy: ")) << expected;
    // "test accuracy: " is 15 characters long, and stod stops at the percent sign.
    EXPECT_GE(std::stod(last.substr(15)), 90.0) << expected;
    // The convolutions change what is trained.
    std::vector<std::string> dense(flags.begin() + 2, flags.end());
    EXPECT_NE(expected, withoutSeconds(fashion(dense).out));
}

TEST_F(FashionConv, BadFilterListsExitWithStatusTwo) {
    writeData(20, 10);
    // Covers empty entries, text, fractions, values out of range and a number too large for 32
    // bits. Five entries fail because the image would have to be halved once more after reaching
    // 1. The last case sets filters for a loaded network, which already has its layers.
    const std::vector<std::vector<std::string>> cases = {
        {"--conv", ""},
        {"--conv", "4,"},
        {"--conv", ",4"},
        {"--conv", "4,,4"},
        {"--conv", "x"},
        {"--conv", "4,y"},
        {"--conv", "0"},
        {"--conv", "-3"},
        {"--conv", "4097"},
        {"--conv", "99999999999"},
        {"--conv", "1,1,1,1,1"},
        {"--conv", "4.5"},
        {"--load", "net", "--conv", "4"},
    };
    for (const std::vector<std::string>& args : cases) {
        // The last element is the offending value, which is enough to tell the cases apart.
        SCOPED_TRACE(args[args.size() - 1]);
        const ProcessRun run = fashion(args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_NE("", run.err);
    }
    // As many entries as the 28 x 28 image halves: 28, 14, 7, 3, 1.
    const ProcessRun four = fashion({"--conv", "1,1,1,1", "--hidden", "4", "--epochs", "1"});
    EXPECT_EQ(0, four.status) << four.err;
}

TEST_F(FashionConv, SavedResumedAndCheckedLikeTheDenseNetworks) {
    writeData(60, 20);
    const std::vector<std::string> common = {"--conv",      "3",      "--hidden", "8",      "--batch",
                                             "16",          "--seed", "6",        "--loss", "cross-entropy",
                                             "--optimizer", "adam",   "--rate",   "0.003"};
    const auto with = [&common](std::vector<std::string> more) {
        more.insert(more.begin(), common.begin(), common.end());
        return more;
    };
    const ProcessRun whole = fashion(with({"--epochs", "2", "--save", path("whole.net")}));
    ASSERT_EQ(0, whole.status) << whole.err;
    // Stops after one epoch with otherwise equal settings, so that the next run has exactly the
    // second epoch left to do.
    ASSERT_EQ(0, fashion(with({"--epochs", "1", "--checkpoint", path("c")})).status);
    const ProcessRun rest = fashion(with({"--epochs", "2", "--resume", path("c"), "--save", path("part.net")}));
    ASSERT_EQ(0, rest.status) << rest.err;
    EXPECT_EQ(readFile(path("whole.net")), readFile(path("part.net")));
    const std::vector<std::string> w = lines(withoutSeconds(whole.out)), r = lines(withoutSeconds(rest.out));
    // The resumed run prints everything but the first epoch's line of the uninterrupted one.
    EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()), r);

    // Evaluated alone, the saved network gives the same matrix and accuracy.
    const ProcessRun evaluated = fashion({"--load", path("whole.net")});
    ASSERT_EQ(0, evaluated.status) << evaluated.err;
    EXPECT_EQ(std::vector<std::string>(w.end() - 13, w.end()), lines(evaluated.out));

    ASSERT_EQ(0, fashion({"--hidden", "8", "--epochs", "1", "--checkpoint", path("dense")}).status);
    struct Case {
        std::vector<std::string> args;
        std::string file, message;
    };
    // In the second case --conv is given twice, and the entries add up to 3,4 rather than the
    // later one replacing the earlier. The first and third cases cover both directions of a
    // mismatch: no filters against a convolutional checkpoint, and filters against a dense one.
    const std::vector<Case> cases = {
        {{"--hidden", "8", "--batch", "16", "--seed", "6", "--loss", "cross-entropy", "--optimizer", "adam", "--rate",
          "0.003"},
         path("c"),
         "--conv (none) differs from the checkpoint's 3"},
        {with({"--conv", "4"}), path("c"), "--conv 3,4 differs from the checkpoint's 3"},
        {{"--conv", "3", "--hidden", "8"}, path("dense"), "--conv 3 differs from the checkpoint's (none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--epochs", "2", "--resume", c.file});
        const ProcessRun run = fashion(args);
        // A mismatch counts as a usage error with status 2, although the message names the
        // checkpoint file.
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("fashion: " + c.file + ": " + c.message + "\n", run.err);
    }
}

}  // namespace

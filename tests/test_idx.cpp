// The IDX reader on what a data file can be beyond the plain cases: extreme compression, gzip
// members one after another, files that are not what they seem.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/idx.hpp"
#include "support/idx_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace idx_files;

// 28 x 28 images.
Bytes imageFile(std::uint32_t count, const Bytes& pixels) { return idx_files::imageFile(count, 28, 28, pixels); }

// The message an attempt throws, "accepted" when it throws nothing.
std::string failure(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const idx::Error& e) {
        return e.what();
    }
    return "accepted";
}

using IdxFile = TempDirTest;

// Deflate reaches about 1030:1 on blank data; the bound on what a gzip file can expand to must not
// refuse that.
TEST_F(IdxFile, ReadsTheMostCompressibleFiles) {
    const Bytes plain = imageFile(2000, Bytes(std::size_t{2000} * 784, 0));
    const Bytes packed = gzipped(plain);
    ASSERT_LT(packed.size(), 1600u) << "1.5 MB in about 1.5 KiB";
    writeFile(path("blank.gz"), packed);
    const idx::Images images = idx::readImages(path("blank.gz"));
    EXPECT_EQ(2000, images.count);
    ASSERT_EQ(std::size_t{2000} * 784, images.pixels.size());
    for (const float p : images.pixels) ASSERT_EQ(0.0f, p);
}

// As zlib's gzread: members one after another are one stream, and what follows a member that is
// not another one is ignored; the bytes in memory read as the file does.
TEST_F(IdxFile, ReadsGzipMembersAsOneStream) {
    Bytes pixels(784);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes whole = imageFile(1, pixels);
    const Bytes head(whole.begin(), whole.begin() + 100);
    const Bytes tail(whole.begin() + 100, whole.end());
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"two members", joined(gzipped(head), gzipped(tail))},
        {"an empty member between", joined(joined(gzipped(head), gzipped({})), gzipped(tail))},
        {"something else after", joined(gzipped(whole), Bytes{'x', 0x1f})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("members.gz"), c.bytes);
        const idx::Images fromFile = idx::readImages(path("members.gz"));
        const idx::Images fromMemory = idx::parseImages(c.bytes, "memory");
        ASSERT_EQ(784u, fromFile.pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i)
            ASSERT_EQ(static_cast<float>(pixels[i]) / 255.0f, fromFile.pixels[i]) << i;
        EXPECT_EQ(fromFile.pixels, fromMemory.pixels);
    }
    // A second member cut short is a truncation, and one more image's worth is more than described.
    Bytes cut = joined(gzipped(head), gzipped(tail));
    cut.resize(cut.size() - 20);
    EXPECT_EQ("memory: truncated: the compressed data ends early", failure([&] { idx::parseImages(cut, "memory"); }));
    EXPECT_EQ("memory: the file holds more data than its header describes (1 images)",
              failure([&] { idx::parseImages(joined(gzipped(whole), gzipped(pixels)), "memory"); }));
}

TEST_F(IdxFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(fifo + ": not a regular file", failure([&] { idx::readLabels(fifo); }));
    EXPECT_EQ("/proc/self/mem: read error (Input/output error)",
              failure([] { idx::readImages("/proc/self/mem"); }));
}

}  // namespace

// Reader for IDX image and label files (the MNIST family's format), plain or gzipped, checked against the file.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace idx {

// Every failure: "PATH: what is wrong", one line.
class Error : public std::runtime_error {
public:
    Error(const std::string& path, const std::string& problem) : std::runtime_error(path + ": " + problem) {}
};

// count images of rows x cols pixels, row after row, each pixel scaled from 0..255 to [0, 1].
struct Images {
    int count = 0;
    int rows = 0;
    int cols = 0;
    std::vector<float> pixels;
};

struct Labels {
    int count = 0;
    std::vector<std::uint8_t> values;
};

namespace detail {

constexpr std::uint32_t imageMagic = 0x00000803;  // unsigned bytes, three extents
constexpr std::uint32_t labelMagic = 0x00000801;  // unsigned bytes, one extent
// Deflate cannot expand data by more than about 1032:1, which bounds what a gzip file can hold.
constexpr std::uint64_t maxDeflateRatio = 1032;

inline std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(v));
    return text;
}

inline std::uint32_t bigEndian(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

struct GzClose {
    void operator()(gzFile_s* file) const { gzclose(file); }
};

// One IDX file opened for reading; zlib passes a file that is not gzipped through unchanged.
class Source {
public:
    explicit Source(const std::string& path) : path(path) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) fail(std::string("cannot open (") + std::strerror(errno) + ")");
        if (!S_ISREG(info.st_mode)) fail("not a regular file");
        fileSize = static_cast<std::uint64_t>(info.st_size);
        file.reset(gzopen(path.c_str(), "rb"));
        if (!file) fail(std::string("cannot open (") + std::strerror(errno) + ")");
        gzbuffer(file.get(), 1 << 17);
    }

    // Reads up to n bytes; fewer only at the end of the data.
    std::size_t read(std::uint8_t* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n - done, 1u << 20));
            const int got = gzread(file.get(), out + done, chunk);
            if (got < 0) failCompressed();
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        // A gzip stream cut short still hands out what it had; zlib flags it afterwards.
        int code = Z_OK;
        gzerror(file.get(), &code);
        if (code != Z_OK) failCompressed();
        return done;
    }

    // The most data bytes the file can hold after a header of `header` bytes (valid after the first read).
    std::uint64_t capacity(std::uint64_t header) const {
        if (gzdirect(file.get())) return fileSize > header ? fileSize - header : 0;
        return fileSize * maxDeflateRatio;
    }
    bool compressed() const { return gzdirect(file.get()) == 0; }

    [[noreturn]] void fail(const std::string& problem) const { throw Error(path, problem); }

private:
    [[noreturn]] void failCompressed() const {
        int code = Z_OK;
        const char* message = gzerror(file.get(), &code);
        if (code == Z_BUF_ERROR) fail("truncated: the compressed data ends early");
        if (code == Z_ERRNO) fail(std::string("read error (") + std::strerror(errno) + ")");
        fail(std::string("corrupt compressed data (") + (message ? message : "unknown zlib error") + ")");
    }

    std::string path;
    std::uint64_t fileSize = 0;
    std::unique_ptr<gzFile_s, GzClose> file;
};

// Reads the magic and the extents; checks the magic.
inline std::vector<std::uint32_t> readHeader(Source& source, std::uint32_t magic, const char* kind) {
    const std::size_t dims = magic & 0xffu;
    const std::size_t size = 4 + 4 * dims;
    std::uint8_t header[16] = {};
    const std::size_t got = source.read(header, 4);
    if (got < 4)
        source.fail("truncated: the header ends after " + std::to_string(got) + " of " + std::to_string(size) +
                    " bytes");
    const std::uint32_t found = bigEndian(header);
    if (found != magic)
        source.fail("wrong magic number " + hex32(found) + " (an IDX " + kind + " file starts with " + hex32(magic) +
                    ")");
    const std::size_t rest = source.read(header + 4, size - 4);
    if (rest < size - 4)
        source.fail("truncated: the header ends after " + std::to_string(4 + rest) + " of " + std::to_string(size) +
                    " bytes");
    std::vector<std::uint32_t> extents;
    for (std::size_t d = 0; d < dims; ++d) extents.push_back(bigEndian(header + 4 + 4 * d));
    return extents;
}

// Reads exactly `size` data bytes, allocating no more than the file turns out to hold; rejects less or more.
inline std::vector<std::uint8_t> readBody(Source& source, std::uint64_t size, std::uint64_t header,
                                          const std::string& claim) {
    const std::string holds = "header claims " + claim + " (" + std::to_string(size) + " bytes) but the file holds ";
    const std::uint64_t capacity = source.capacity(header);
    if (!source.compressed() && size > capacity) source.fail(holds + std::to_string(capacity));
    if (size > capacity) source.fail(holds + "at most " + std::to_string(capacity) + " when decompressed");
    std::vector<std::uint8_t> body;
    if (!source.compressed()) {
        // The file's length bounds the claim, so it can be allocated at once.
        body.resize(static_cast<std::size_t>(size));
        const std::size_t got = source.read(body.data(), body.size());
        if (got < size) source.fail(holds + std::to_string(got));
    } else {
        // Compressed: grow with the data that actually arrives, never past the claim (reserve sets the
        // capacity exactly, where resize alone may double it).
        const std::size_t step = std::size_t{1} << 22;
        std::size_t have = 0;
        while (have < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - have));
            if (body.capacity() < have + want)
                body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max(2 * have, have + want))));
            body.resize(have + want);
            const std::size_t got = source.read(body.data() + have, want);
            have += got;
            if (got < want) break;
        }
        if (have < size) source.fail(holds + std::to_string(have));
    }
    std::uint8_t extra = 0;
    if (source.read(&extra, 1) != 0) source.fail("the file holds more data than its header describes (" + claim + ")");
    return body;
}

inline std::string items(std::uint64_t n, const char* noun) { return std::to_string(n) + " " + noun; }

}  // namespace detail

// Reads an image file whose images must be rows x cols.
inline Images readImages(const std::string& path, int rows = 28, int cols = 28) {
    detail::Source source(path);
    const std::vector<std::uint32_t> extents = detail::readHeader(source, detail::imageMagic, "image");
    if (extents[1] != static_cast<std::uint32_t>(rows) || extents[2] != static_cast<std::uint32_t>(cols))
        source.fail("images are " + std::to_string(extents[1]) + "x" + std::to_string(extents[2]) + ", expected " +
                    std::to_string(rows) + "x" + std::to_string(cols));
    if (extents[0] > 0x7fffffffu) source.fail("header claims " + detail::items(extents[0], "images") + ", too many");
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    const std::vector<std::uint8_t> body =
        detail::readBody(source, extents[0] * pixels, 16, detail::items(extents[0], "images"));

    float scale[256];
    for (int v = 0; v < 256; ++v) scale[v] = static_cast<float>(v) / 255.0f;
    Images images;
    images.count = static_cast<int>(extents[0]);
    images.rows = rows;
    images.cols = cols;
    images.pixels.resize(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) images.pixels[i] = scale[body[i]];
    return images;
}

// Reads a label file; every label must be at most maxLabel.
inline Labels readLabels(const std::string& path, int maxLabel = 9) {
    detail::Source source(path);
    const std::vector<std::uint32_t> extents = detail::readHeader(source, detail::labelMagic, "label");
    if (extents[0] > 0x7fffffffu) source.fail("header claims " + detail::items(extents[0], "labels") + ", too many");
    Labels labels;
    labels.values = detail::readBody(source, extents[0], 8, detail::items(extents[0], "labels"));
    labels.count = static_cast<int>(extents[0]);
    for (std::size_t i = 0; i < labels.values.size(); ++i)
        if (labels.values[i] > maxLabel)
            source.fail("label " + std::to_string(labels.values[i]) + " of item " + std::to_string(i) + " is above " +
                        std::to_string(maxLabel));
    return labels;
}

}  // namespace idx

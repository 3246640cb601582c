// Reader for IDX image and label files (the MNIST family's format), plain or gzipped, checked against the
// file; from a path or from the file's bytes in memory.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/files.hpp"
#include "math/tensor/cpu/huge_pages.hpp"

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

// The same images as the file holds them: a byte of 0..255 a pixel, a quarter of the floats' memory.
struct ImageBytes {
    int count = 0;
    int rows = 0;
    int cols = 0;
    std::vector<std::uint8_t> values;
};

// A pixel's value in [0, 1], as Images holds it.
inline float pixel(std::uint8_t v) { return static_cast<float>(v) / 255.0f; }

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

// One IDX file's bytes, handed out in order: as they are, or inflated when they are gzipped. Like
// zlib's gzread, anything that does not start with the gzip magic is taken as plain, gzip members
// that follow one another are read as one stream, and whatever else follows a member is ignored.
class Source {
public:
    Source(std::vector<std::uint8_t> bytes, std::string name) : bytes(std::move(bytes)), name(std::move(name)) {
        gzipped = startsMember(0);
        if (gzipped && inflateInit2(&stream, 16 + 15) != Z_OK) {
            gzipped = false;
            failCompressed("out of memory");
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() {
        if (gzipped) inflateEnd(&stream);
    }

    // Reads up to n bytes; fewer only at the end of the data.
    std::size_t read(std::uint8_t* out, std::size_t n) {
        if (!gzipped) {
            const std::size_t got = std::min(n, bytes.size() - at);
            if (got > 0) std::memcpy(out, bytes.data() + at, got);
            at += got;
            return got;
        }
        std::size_t done = 0;
        while (done < n && !ended) {
            if (finished) {
                // After a member: another one, or the end of the data.
                if (!startsMember(at)) {
                    ended = true;
                    break;
                }
                inflateReset(&stream);
                finished = false;
            }
            const std::size_t avail = std::min<std::size_t>(bytes.size() - at, 1u << 30);
            const std::size_t room = std::min<std::size_t>(n - done, 1u << 30);
            stream.next_in = const_cast<Bytef*>(bytes.data() + at);
            stream.avail_in = static_cast<uInt>(avail);
            stream.next_out = out + done;
            stream.avail_out = static_cast<uInt>(room);
            const int code = inflate(&stream, Z_NO_FLUSH);
            at += avail - stream.avail_in;
            done += room - stream.avail_out;
            if (code == Z_STREAM_END) {
                finished = true;
            } else if (code == Z_NEED_DICT || code == Z_DATA_ERROR) {
                failCompressed(stream.msg ? stream.msg : "compressed data error");
            } else if (code == Z_MEM_ERROR) {
                failCompressed("out of memory");
            } else if (code == Z_BUF_ERROR) {
                // All input taken with the member still open.
                fail("truncated: the compressed data ends early");
            }
        }
        return done;
    }

    // The most data bytes the file can hold after a header of `header` bytes.
    std::uint64_t capacity(std::uint64_t header) const {
        const std::uint64_t size = bytes.size();
        if (!gzipped) return size > header ? size - header : 0;
        return size * maxDeflateRatio;
    }
    bool compressed() const { return gzipped; }

    // The next n plain bytes where they lie, without a copy; `got` says how many there were.
    const std::uint8_t* take(std::size_t n, std::size_t& got) {
        got = std::min(n, bytes.size() - at);
        const std::uint8_t* where = bytes.data() + at;
        at += got;
        return where;
    }

    // Frees the file's bytes once a compressed file has been inflated and checked.
    void release() {
        if (gzipped) std::vector<std::uint8_t>().swap(bytes);
    }

    [[noreturn]] void fail(const std::string& problem) const { throw Error(name, problem); }

private:
    bool startsMember(std::size_t from) const {
        return bytes.size() - from > 1 && bytes[from] == 0x1f && bytes[from + 1] == 0x8b;
    }
    // In zlib's words, which name the file as gzread would.
    [[noreturn]] void failCompressed(const std::string& message) const {
        fail("corrupt compressed data (" + name + ": " + message + ")");
    }

    std::vector<std::uint8_t> bytes;
    std::string name;
    std::size_t at = 0;
    bool gzipped = false;
    bool finished = false;  // the current gzip member is complete
    bool ended = false;     // no member follows
    z_stream stream{};
};

// Every byte of the file at path, failures worded as the reader's.
inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
    try {
        return io::readWhole<std::vector<std::uint8_t>>(path);
    } catch (const io::Failure& failure) {
        switch (failure.step) {
            case io::Failure::OPEN:
            case io::Failure::STAT: throw Error(path, "cannot open (" + failure.reason() + ")");
            case io::Failure::NOT_REGULAR: throw Error(path, "not a regular file");
            case io::Failure::READ: break;
        }
        throw Error(path, "read error (" + failure.reason() + ")");
    }
}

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

// Reads exactly `size` data bytes, allocating no more than the file turns out to hold; rejects less
// or more. Returns where they are: in the file's bytes when it is plain, else inflated into `inflated`.
inline const std::uint8_t* readBody(Source& source, std::uint64_t size, std::uint64_t header, const std::string& claim,
                                    std::vector<std::uint8_t>& inflated) {
    const std::string holds = "header claims " + claim + " (" + std::to_string(size) + " bytes) but the file holds ";
    const std::uint64_t capacity = source.capacity(header);
    if (!source.compressed() && size > capacity) source.fail(holds + std::to_string(capacity));
    if (size > capacity) source.fail(holds + "at most " + std::to_string(capacity) + " when decompressed");
    const std::uint8_t* body = nullptr;
    if (!source.compressed()) {
        // The file's length bounds the claim: the bytes are used where they are.
        std::size_t got = 0;
        body = source.take(static_cast<std::size_t>(size), got);
        if (got < size) source.fail(holds + std::to_string(got));
    } else {
        // Compressed: grow with the data that actually arrives, never past the claim (reserve sets the
        // capacity exactly, where resize alone may double it).
        const std::size_t step = std::size_t{1} << 22;
        std::size_t have = 0;
        while (have < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - have));
            if (inflated.capacity() < have + want)
                inflated.reserve(
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max(2 * have, have + want))));
            inflated.resize(have + want);
            const std::size_t got = source.read(inflated.data() + have, want);
            have += got;
            if (got < want) break;
        }
        if (have < size) source.fail(holds + std::to_string(have));
        body = inflated.data();
    }
    std::uint8_t extra = 0;
    if (source.read(&extra, 1) != 0) source.fail("the file holds more data than its header describes (" + claim + ")");
    return body;
}

inline std::string items(std::uint64_t n, const char* noun) { return std::to_string(n) + " " + noun; }

}  // namespace detail

// Parses the bytes of an image file whose images must be rows x cols; `name` starts every message.
inline ImageBytes parseImageBytes(std::vector<std::uint8_t> bytes, const std::string& name, int rows = 28,
                                  int cols = 28) {
    detail::Source source(std::move(bytes), name);
    const std::vector<std::uint32_t> extents = detail::readHeader(source, detail::imageMagic, "image");
    if (extents[1] != static_cast<std::uint32_t>(rows) || extents[2] != static_cast<std::uint32_t>(cols))
        source.fail("images are " + std::to_string(extents[1]) + "x" + std::to_string(extents[2]) + ", expected " +
                    std::to_string(rows) + "x" + std::to_string(cols));
    if (extents[0] > 0x7fffffffu) source.fail("header claims " + detail::items(extents[0], "images") + ", too many");
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    const std::uint64_t size = extents[0] * pixels;
    std::vector<std::uint8_t> inflated;
    const std::uint8_t* body = detail::readBody(source, size, 16, detail::items(extents[0], "images"), inflated);
    source.release();
    ImageBytes images;
    images.count = static_cast<int>(extents[0]);
    images.rows = rows;
    images.cols = cols;
    // Training gathers shuffled rows from all of it every step: on 2 MiB pages that takes half as long
    // (measured on Fashion-MNIST's 188 MB of floats: 0.05 s an epoch against 0.022).
    images.values.reserve(static_cast<std::size_t>(size));
    CPU::adviseHugePages(images.values.data(), static_cast<std::size_t>(size));
    images.values.assign(body, body + size);
    return images;
}

inline Images parseImages(std::vector<std::uint8_t> bytes, const std::string& name, int rows = 28, int cols = 28) {
    const ImageBytes raw = parseImageBytes(std::move(bytes), name, rows, cols);
    float scale[256];
    for (int v = 0; v < 256; ++v) scale[v] = pixel(static_cast<std::uint8_t>(v));
    Images images;
    images.count = raw.count;
    images.rows = raw.rows;
    images.cols = raw.cols;
    CPU::reserveFloats(images.pixels, raw.values.size());
    images.pixels.resize(raw.values.size());
    for (std::size_t i = 0; i < images.pixels.size(); ++i) images.pixels[i] = scale[raw.values[i]];
    return images;
}

// Parses the bytes of a label file; every label must be at most maxLabel.
inline Labels parseLabels(std::vector<std::uint8_t> bytes, const std::string& name, int maxLabel = 9) {
    detail::Source source(std::move(bytes), name);
    const std::vector<std::uint32_t> extents = detail::readHeader(source, detail::labelMagic, "label");
    if (extents[0] > 0x7fffffffu) source.fail("header claims " + detail::items(extents[0], "labels") + ", too many");
    Labels labels;
    std::vector<std::uint8_t> inflated;
    const std::uint8_t* body = detail::readBody(source, extents[0], 8, detail::items(extents[0], "labels"), inflated);
    if (source.compressed())
        labels.values = std::move(inflated);
    else
        labels.values.assign(body, body + extents[0]);
    labels.count = static_cast<int>(extents[0]);
    for (std::size_t i = 0; i < labels.values.size(); ++i)
        if (labels.values[i] > maxLabel)
            source.fail("label " + std::to_string(labels.values[i]) + " of item " + std::to_string(i) + " is above " +
                        std::to_string(maxLabel));
    return labels;
}

// Reads an image file whose images must be rows x cols.
inline Images readImages(const std::string& path, int rows = 28, int cols = 28) {
    return parseImages(detail::fileBytes(path), path, rows, cols);
}

inline ImageBytes readImageBytes(const std::string& path, int rows = 28, int cols = 28) {
    return parseImageBytes(detail::fileBytes(path), path, rows, cols);
}

// Reads a label file; every label must be at most maxLabel.
inline Labels readLabels(const std::string& path, int maxLabel = 9) {
    return parseLabels(detail::fileBytes(path), path, maxLabel);
}

}  // namespace idx

// The network file format: encoding, checked decoding, atomic writing and whole-file reading.
//
// All integers are little-endian; floats are IEEE binary32 stored as their little-endian bits.
//   offset  size  field
//   0       8     magic: 89 4E 4E 43 0D 0A 1A 0A ("\x89NNC\r\n\x1a\n")
//   8       4     format version, 1
//   12      4     input width of layer 0 (1 .. 2^31-1)
//   16      4     layer count L (at least 1)
//   20      12*L  per layer: output width (1 .. 2^31-1), activation (0 .. 5), alpha (float)
//   ...           per layer in order: weights, output width x input width floats row by row, then
//                 bias, output width floats (the input width of layer k > 0 is the output width of k - 1)
//   end-4   4     CRC-32 (IEEE 802.3, as zlib's crc32) of every byte before it
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/files.hpp"
#include "math/tensor/math.hpp"

namespace nn {

struct LayerRecord {
    int outputFeatures;
    Activation activation;
    float alpha;
    std::vector<float> weights;  // outputFeatures x input width, row-major
    std::vector<float> bias;     // outputFeatures
};

struct ModelFile {
    int inputFeatures = 0;
    std::vector<LayerRecord> layers;
};

namespace format {

constexpr std::array<unsigned char, 8> magic{0x89, 'N', 'N', 'C', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t version = 1;
constexpr size_t headerSize = 20;
constexpr size_t layerEntrySize = 12;
constexpr size_t checksumSize = 4;

// CRC-32 with the reflected polynomial 0xEDB88320, initial value and final xor all ones.
inline std::uint32_t crc32(const unsigned char* data, size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

inline void putF32(std::vector<unsigned char>& out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    putU32(out, v);
}

inline std::uint32_t getU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline float getF32(const unsigned char* p) {
    const std::uint32_t v = getU32(p);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

// A layer costs memory beside its parameters: its record here and the network layer built from it,
// each a few vectors with their own allocations (about 630 bytes for a layer one unit wide, against
// the 20 it takes in a file). A file pays for that with its length beyond the first freeLayers, so
// that what it decodes to, and the network built from it, stay within a small multiple of its size.
constexpr std::uint64_t layerFootprint = 1024;
constexpr std::uint64_t freeLayers = 1024;

// The most layers a file of `size` bytes may have.
constexpr std::uint64_t maxLayers(std::uint64_t size) { return freeLayers + size / layerFootprint; }

// Thrown for a bad file; the caller adds the path.
struct Bad {
    std::string what;
};

}  // namespace format

inline std::vector<unsigned char> encode(const ModelFile& model) {
    using namespace format;
    std::vector<unsigned char> out(magic.begin(), magic.end());
    putU32(out, version);
    putU32(out, static_cast<std::uint32_t>(model.inputFeatures));
    putU32(out, static_cast<std::uint32_t>(model.layers.size()));
    for (const LayerRecord& layer : model.layers) {
        putU32(out, static_cast<std::uint32_t>(layer.outputFeatures));
        putU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(layer.activation)));
        putF32(out, layer.alpha);
    }
    for (const LayerRecord& layer : model.layers) {
        for (float w : layer.weights) putF32(out, w);
        for (float b : layer.bias) putF32(out, b);
    }
    putU32(out, crc32(out.data(), out.size()));
    return out;
}

// Checks the structure against the file's length before anything is allocated from it (the layer
// count too, by what each layer costs in memory), then the checksum, then the values; throws
// format::Bad naming the first fault.
inline ModelFile decodeOrThrow(const std::vector<unsigned char>& bytes) {
    using namespace format;
    const size_t size = bytes.size();
    const unsigned char* p = bytes.data();
    const auto truncated = [](size_t needed, size_t have) {
        return Bad{"file is truncated (" + std::to_string(have) + " bytes, at least " + std::to_string(needed) +
                   " needed)"};
    };

    const size_t magicPart = size < magic.size() ? size : magic.size();
    if (magicPart > 0 && std::memcmp(p, magic.data(), magicPart) != 0) throw Bad{"not a network file (wrong magic)"};
    if (size < magic.size() + 4) throw truncated(magic.size() + 4, size);
    const std::uint32_t fileVersion = getU32(p + 8);
    if (fileVersion != version) throw Bad{"unknown format version " + std::to_string(fileVersion)};
    if (size < headerSize) throw truncated(headerSize, size);

    const std::uint32_t inputFeatures = getU32(p + 12);
    const std::uint32_t layerCount = getU32(p + 16);
    if (inputFeatures == 0 || inputFeatures > INT_MAX)
        throw Bad{"input width " + std::to_string(inputFeatures) + " is out of range"};
    if (layerCount == 0) throw Bad{"no layers"};
    const std::uint64_t tableEnd = headerSize + std::uint64_t{layerEntrySize} * layerCount;
    if (tableEnd + checksumSize > size) throw truncated(static_cast<size_t>(tableEnd + checksumSize), size);

    // Parameter count in 64 bits: at most 2^32 layers of at most 2^31 - 1 parameters each.
    std::uint64_t parameters = 0;
    std::uint64_t width = inputFeatures;
    for (std::uint32_t k = 0; k < layerCount; ++k) {
        const std::uint32_t out = getU32(p + headerSize + layerEntrySize * k);
        if (out == 0 || out > INT_MAX)
            throw Bad{"layer " + std::to_string(k) + " width " + std::to_string(out) + " is out of range"};
        if (std::uint64_t{out} * width > INT_MAX) throw Bad{"layer " + std::to_string(k) + " is too large"};
        parameters += std::uint64_t{out} * width + out;
        width = out;
    }
    const std::uint64_t expected = tableEnd + 4 * parameters + checksumSize;
    if (expected > size) throw truncated(static_cast<size_t>(expected), size);
    if (expected < size)
        throw Bad{"file has " + std::to_string(size) + " bytes but its header describes " + std::to_string(expected)};
    if (layerCount > maxLayers(size))
        throw Bad{std::to_string(layerCount) + " layers are too many for a file of " + std::to_string(size) +
                  " bytes (at most " + std::to_string(maxLayers(size)) + ")"};

    if (crc32(p, size - checksumSize) != getU32(p + size - checksumSize)) throw Bad{"checksum mismatch"};

    ModelFile model;
    model.inputFeatures = static_cast<int>(inputFeatures);
    model.layers.reserve(layerCount);
    const unsigned char* data = p + tableEnd;
    int in = model.inputFeatures;
    for (std::uint32_t k = 0; k < layerCount; ++k) {
        const unsigned char* entry = p + headerSize + layerEntrySize * k;
        const std::int32_t activation = static_cast<std::int32_t>(getU32(entry + 4));
        if (!knownActivation(static_cast<Activation>(activation)))
            throw Bad{"unknown activation " + std::to_string(activation) + " in layer " + std::to_string(k)};
        LayerRecord layer{
            static_cast<int>(getU32(entry)), static_cast<Activation>(activation), getF32(entry + 8), {}, {}};
        layer.weights.resize(static_cast<size_t>(layer.outputFeatures) * static_cast<size_t>(in));
        for (float& w : layer.weights) {
            w = getF32(data);
            data += 4;
        }
        layer.bias.resize(static_cast<size_t>(layer.outputFeatures));
        for (float& b : layer.bias) {
            b = getF32(data);
            data += 4;
        }
        in = layer.outputFeatures;
        model.layers.push_back(std::move(layer));
    }
    return model;
}

inline std::string systemError(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

// The whole of a regular file; format::Bad on any failure.
inline std::vector<unsigned char> readWhole(const std::string& path) {
    try {
        return io::readWhole(path);
    } catch (const io::Failure& failure) {
        throw format::Bad{failure.what()};
    }
}

inline ModelFile load(const std::string& path) {
    try {
        return decodeOrThrow(readWhole(path));
    } catch (const format::Bad& bad) {
        throw std::runtime_error("Cannot load network from " + path + ": " + bad.what);
    }
}

// Writes bytes to a new file beside `path`, flushes it to disk and renames it over `path`, so that
// `path` holds either its old content or all of the new one. The temporary is removed on failure.
// `what` names the content in the messages.
inline void writeAtomically(const std::string& path, const std::vector<unsigned char>& bytes,
                            const char* what = "network") {
    const auto fail = [&path, what](const std::string& why) {
        return std::runtime_error(std::string("Cannot save ") + what + " to " + path + ": " + why);
    };
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) throw fail(systemError("cannot create a temporary file"));
    }
    if (fd < 0) throw fail("cannot create a temporary file");

    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = systemError("write failed");
            ::close(fd);
            ::unlink(temporary.c_str());
            throw fail(why);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const std::string why = systemError("flush failed");
        ::close(fd);
        ::unlink(temporary.c_str());
        throw fail(why);
    }
    if (::close(fd) != 0) {
        const std::string why = systemError("close failed");
        ::unlink(temporary.c_str());
        throw fail(why);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = systemError("rename failed");
        ::unlink(temporary.c_str());
        throw fail(why);
    }
    // The rename itself lasts through a power cut only once the folder is flushed too. The new file
    // is in place by now, so a folder that cannot be flushed does not make the save a failure.
    const int dir = ::open(io::folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace nn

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
//
// Version 2, for networks with image stages in front of the layers (dense-only networks stay version 1):
//   8       4     format version, 2
//   12      12    input shape: channels, height, width (each at least 1)
//   24      4     stage count S (at least 1)
//   28      24*S  per stage: kind (0 convolution, 1 max pooling), filters, kernel, padding, activation,
//                 alpha (float); a pooling's five fields are all 0
//   ...     4     layer count L (at least 1), then 12*L per layer as in version 1
//   ...           per convolution in order: weights, filters x (channels x kernel x kernel) floats row by
//                 row ((c, kr, kc) ascending), then bias, filters floats; then the layers' parameters
//                 as in version 1, layer 0 taking the last stage's output size as its input width
//   end-4   4     CRC-32 of every byte before it
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/files.hpp"
#include "math/tensor/math.hpp"
#include "nn/image.hpp"

namespace nn {

struct LayerRecord {
    int outputFeatures;
    Activation activation;
    float alpha;
    std::vector<float> weights;  // outputFeatures x input width, row-major
    std::vector<float> bias;     // outputFeatures
};

struct StageRecord {
    StageKind kind;
    int filters, kernel, padding;  // 0 for a pooling
    Activation activation;
    float alpha;
    std::vector<float> weights;  // filters x (channels x kernel x kernel), row-major; empty for a pooling
    std::vector<float> bias;     // filters
};

struct ModelFile {
    int inputFeatures = 0;  // the width of a row of inputs
    std::vector<LayerRecord> layers;
    ImageShape image;  // with stages: one sample's shape
    std::vector<StageRecord> stages;
};

// The size of each parameter buffer in the optimizer's slot order: layer k's weights and bias at 2k
// and 2k + 1, then the i-th convolution's at 2L + 2i and 2L + 2i + 1; `owners` names each slot's layer
// or stage. The model's shapes must be valid.
inline std::vector<size_t> parameterSizes(const ModelFile& model, std::vector<std::string>* owners = nullptr) {
    std::vector<size_t> sizes;
    ImageShape shape = model.image;
    std::vector<size_t> stageSizes;
    std::vector<std::string> stageOwners;
    for (size_t k = 0; k < model.stages.size(); ++k) {
        const StageRecord& stage = model.stages[k];
        if (stage.kind == StageKind::MAX_POOL) {
            shape = poolOutput(shape);
            continue;
        }
        const size_t filters = static_cast<size_t>(stage.filters);
        stageSizes.insert(stageSizes.end(), {filters * static_cast<size_t>(shape.channels) *
                                                 static_cast<size_t>(stage.kernel) * static_cast<size_t>(stage.kernel),
                                             filters});
        stageOwners.insert(stageOwners.end(), 2, "stage " + std::to_string(k));
        shape = convolutionOutput(shape, stage.filters, stage.kernel, stage.padding);
    }
    size_t in = model.stages.empty() ? static_cast<size_t>(model.inputFeatures) : shape.size();
    for (size_t k = 0; k < model.layers.size(); ++k) {
        const size_t out = static_cast<size_t>(model.layers[k].outputFeatures);
        sizes.insert(sizes.end(), {out * in, out});
        if (owners) owners->insert(owners->end(), 2, "layer " + std::to_string(k));
        in = out;
    }
    sizes.insert(sizes.end(), stageSizes.begin(), stageSizes.end());
    if (owners) owners->insert(owners->end(), stageOwners.begin(), stageOwners.end());
    return sizes;
}

namespace format {

constexpr std::array<unsigned char, 8> magic{0x89, 'N', 'N', 'C', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t version = 1;
constexpr std::uint32_t imageVersion = 2;
constexpr size_t headerSize = 20;
constexpr size_t layerEntrySize = 12;
constexpr size_t imageHeaderSize = 28;
constexpr size_t stageEntrySize = 24;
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
    const bool image = !model.stages.empty();
    putU32(out, image ? imageVersion : version);
    if (image) {
        for (int extent : {model.image.channels, model.image.height, model.image.width})
            putU32(out, static_cast<std::uint32_t>(extent));
        putU32(out, static_cast<std::uint32_t>(model.stages.size()));
        for (const StageRecord& stage : model.stages) {
            const bool pool = stage.kind == StageKind::MAX_POOL;
            putU32(out, static_cast<std::uint32_t>(stage.kind));
            for (int field : {stage.filters, stage.kernel, stage.padding, static_cast<int>(stage.activation)})
                putU32(out, pool ? 0u : static_cast<std::uint32_t>(field));
            putF32(out, pool ? 0.0f : stage.alpha);
        }
    } else {
        putU32(out, static_cast<std::uint32_t>(model.inputFeatures));
    }
    putU32(out, static_cast<std::uint32_t>(model.layers.size()));
    for (const LayerRecord& layer : model.layers) {
        putU32(out, static_cast<std::uint32_t>(layer.outputFeatures));
        putU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(layer.activation)));
        putF32(out, layer.alpha);
    }
    for (const StageRecord& stage : model.stages) {
        for (float w : stage.weights) putF32(out, w);
        for (float b : stage.bias) putF32(out, b);
    }
    for (const LayerRecord& layer : model.layers) {
        for (float w : layer.weights) putF32(out, w);
        for (float b : layer.bias) putF32(out, b);
    }
    putU32(out, crc32(out.data(), out.size()));
    return out;
}

namespace format {

// A version 2 file's stages: the structure against the file's length, each stage's shape. Returns
// the offset of the layer count and sets width to the last stage's output size.
inline size_t readStageTable(const unsigned char* p, size_t size, std::uint64_t& width, std::uint64_t& parameters,
                             const std::function<Bad(size_t, size_t)>& truncated) {
    if (size < imageHeaderSize) throw truncated(imageHeaderSize, size);
    const std::uint32_t c = getU32(p + 12), h = getU32(p + 16), w = getU32(p + 20);
    if (c == 0 || h == 0 || w == 0 || c > INT_MAX || h > INT_MAX || w > INT_MAX || !fitsRow(c, h, w))
        throw Bad{"input shape " + std::to_string(c) + " x " + std::to_string(h) + " x " + std::to_string(w) +
                  " is out of range"};
    const std::uint32_t stageCount = getU32(p + 24);
    if (stageCount == 0) throw Bad{"no stages"};
    const std::uint64_t tableEnd = imageHeaderSize + std::uint64_t{stageEntrySize} * stageCount;
    if (tableEnd + 4 + checksumSize > size) throw truncated(static_cast<size_t>(tableEnd + 4 + checksumSize), size);
    if (stageCount > maxLayers(size))
        throw Bad{std::to_string(stageCount) + " stages are too many for a file of " + std::to_string(size) +
                  " bytes (at most " + std::to_string(maxLayers(size)) + ")"};
    ImageShape shape{static_cast<int>(c), static_cast<int>(h), static_cast<int>(w)};
    for (std::uint32_t k = 0; k < stageCount; ++k) {
        const unsigned char* entry = p + imageHeaderSize + stageEntrySize * k;
        const std::uint32_t kind = getU32(entry);
        const std::uint32_t filters = getU32(entry + 4), kernel = getU32(entry + 8), padding = getU32(entry + 12);
        const std::string stage = "stage " + std::to_string(k);
        try {
            if (kind == static_cast<std::uint32_t>(StageKind::MAX_POOL)) {
                if (filters != 0 || kernel != 0 || padding != 0 || getU32(entry + 16) != 0 || getU32(entry + 20) != 0)
                    throw Bad{stage + " is a pooling with nonzero fields"};
                shape = poolOutput(shape);
            } else if (kind == static_cast<std::uint32_t>(StageKind::CONVOLUTION)) {
                if (filters > INT_MAX || kernel > INT_MAX || padding > INT_MAX)
                    throw Bad{stage + " has a filter count, kernel or padding out of range"};
                const std::uint64_t patch = std::uint64_t{static_cast<std::uint32_t>(shape.channels)} * kernel * kernel;
                shape = convolutionOutput(shape, static_cast<int>(filters), static_cast<int>(kernel),
                                          static_cast<int>(padding));
                parameters += patch * filters + filters;
            } else {
                throw Bad{"unknown stage kind " + std::to_string(kind) + " in " + stage};
            }
        } catch (const std::invalid_argument& e) {
            throw Bad{stage + ": " + e.what()};
        }
    }
    width = shape.size();
    return static_cast<size_t>(tableEnd);
}

}  // namespace format

// Checks the structure against the file's length before anything is allocated from it (the layer
// and stage counts too, by what each costs in memory), then the checksum, then the values; throws
// format::Bad naming the first fault.
inline ModelFile decodeOrThrow(const std::vector<unsigned char>& bytes) {
    using namespace format;
    const size_t size = bytes.size();
    const unsigned char* p = bytes.data();
    const std::function<Bad(size_t, size_t)> truncated = [](size_t needed, size_t have) {
        return Bad{"file is truncated (" + std::to_string(have) + " bytes, at least " + std::to_string(needed) +
                   " needed)"};
    };

    const size_t magicPart = size < magic.size() ? size : magic.size();
    if (magicPart > 0 && std::memcmp(p, magic.data(), magicPart) != 0) throw Bad{"not a network file (wrong magic)"};
    if (size < magic.size() + 4) throw truncated(magic.size() + 4, size);
    const std::uint32_t fileVersion = getU32(p + 8);
    if (fileVersion != version && fileVersion != imageVersion)
        throw Bad{"unknown format version " + std::to_string(fileVersion)};
    const bool image = fileVersion == imageVersion;

    // Parameter count in 64 bits: at most 2^32 layers of at most 2^31 - 1 parameters each.
    std::uint64_t parameters = 0;
    std::uint64_t width = 0;
    size_t countAt = 16;
    if (image) {
        countAt = readStageTable(p, size, width, parameters, truncated);
    } else {
        if (size < headerSize) throw truncated(headerSize, size);
        width = getU32(p + 12);
        if (width == 0 || width > INT_MAX) throw Bad{"input width " + std::to_string(width) + " is out of range"};
    }
    const std::uint64_t inputWidth = width;
    const size_t layerTable = countAt + 4;
    const std::uint32_t layerCount = getU32(p + countAt);
    if (layerCount == 0) throw Bad{"no layers"};
    const std::uint64_t tableEnd = layerTable + std::uint64_t{layerEntrySize} * layerCount;
    if (tableEnd + checksumSize > size) throw truncated(static_cast<size_t>(tableEnd + checksumSize), size);

    for (std::uint32_t k = 0; k < layerCount; ++k) {
        const std::uint32_t out = getU32(p + layerTable + layerEntrySize * k);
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
    model.inputFeatures = static_cast<int>(inputWidth);
    const unsigned char* data = p + tableEnd;
    const auto floats = [&data](std::vector<float>& v, size_t n) {
        v.resize(n);
        for (float& f : v) {
            f = getF32(data);
            data += 4;
        }
    };
    if (image) {
        model.image = {static_cast<int>(getU32(p + 12)), static_cast<int>(getU32(p + 16)),
                       static_cast<int>(getU32(p + 20))};
        model.inputFeatures = static_cast<int>(model.image.size());
        const std::uint32_t stageCount = getU32(p + 24);
        model.stages.reserve(stageCount);
        int channels = model.image.channels;
        for (std::uint32_t k = 0; k < stageCount; ++k) {
            const unsigned char* entry = p + imageHeaderSize + stageEntrySize * k;
            StageRecord stage{static_cast<StageKind>(getU32(entry)), 0, 0, 0, Activation::LINEAR, 0.0f, {}, {}};
            if (stage.kind == StageKind::CONVOLUTION) {
                const std::int32_t activation = static_cast<std::int32_t>(getU32(entry + 16));
                if (!knownActivation(static_cast<Activation>(activation)))
                    throw Bad{"unknown activation " + std::to_string(activation) + " in stage " + std::to_string(k)};
                stage.filters = static_cast<int>(getU32(entry + 4));
                stage.kernel = static_cast<int>(getU32(entry + 8));
                stage.padding = static_cast<int>(getU32(entry + 12));
                stage.activation = static_cast<Activation>(activation);
                stage.alpha = getF32(entry + 20);
                const size_t filters = static_cast<size_t>(stage.filters);
                floats(stage.weights, filters * static_cast<size_t>(channels) * static_cast<size_t>(stage.kernel) *
                                          static_cast<size_t>(stage.kernel));
                floats(stage.bias, filters);
                channels = stage.filters;
            }
            model.stages.push_back(std::move(stage));
        }
    }
    model.layers.reserve(layerCount);
    size_t in = static_cast<size_t>(inputWidth);
    for (std::uint32_t k = 0; k < layerCount; ++k) {
        const unsigned char* entry = p + layerTable + layerEntrySize * k;
        const std::int32_t activation = static_cast<std::int32_t>(getU32(entry + 4));
        if (!knownActivation(static_cast<Activation>(activation)))
            throw Bad{"unknown activation " + std::to_string(activation) + " in layer " + std::to_string(k)};
        LayerRecord layer{
            static_cast<int>(getU32(entry)), static_cast<Activation>(activation), getF32(entry + 8), {}, {}};
        floats(layer.weights, static_cast<size_t>(layer.outputFeatures) * in);
        floats(layer.bias, static_cast<size_t>(layer.outputFeatures));
        in = static_cast<size_t>(layer.outputFeatures);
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

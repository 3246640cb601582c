// The checkpoint file: what a training run needs to go on exactly where it stopped.
//
// Little-endian throughout, floats as their binary32 bits, texts as a u32 length and that many bytes.
//   offset  size  field
//   0       8     magic: 89 4E 4E 4B 0D 0A 1A 0A ("\x89NNK\r\n\x1a\n")
//   8       4     format version, 1
//   12      4     length of the whole file in bytes, checksum included
//   16      4     epochs done
//   20      ...   settings: u32 count, then per setting its name and its value (texts)
//           ...   generator: the standard text form of the std::mt19937 (text)
//           ...   order: u32 count, then that many u32 sample indices (a permutation)
//           ...   optimizer: u32 method (0 SGD, 1 MOMENTUM, 2 ADAM), f32 rate, momentum, beta1, beta2,
//                 epsilon, u64 steps (low word first), f32 beta1^steps, beta2^steps, then the first and the
//                 second state: each a u32 buffer count, then per buffer a u32 length and its floats
//           ...   network: u32 length, then a whole network file (see nn/model_file.hpp)
//   end-4   4     CRC-32 (as in the network file) of every byte before it
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nn/model_file.hpp"
#include "nn/optimizer.hpp"

namespace nn {

struct Checkpoint {
    std::uint32_t epoch = 0;
    // The run's settings that a resumed run must repeat, by name, as text.
    std::vector<std::pair<std::string, std::string>> settings;
    std::mt19937 generator;
    std::vector<std::uint32_t> order;
    OptimizerSettings optimizer;
    OptimizerState optimizerState;
    ModelFile network;
};

namespace checkpoint {

constexpr std::array<unsigned char, 8> magic{0x89, 'N', 'N', 'K', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t version = 1;
constexpr size_t headerSize = 16;

inline void putText(std::vector<unsigned char>& out, const std::string& text) {
    format::putU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

inline void putFloats(std::vector<unsigned char>& out, const std::vector<float>& values) {
    format::putU32(out, static_cast<std::uint32_t>(values.size()));
    for (float v : values) format::putF32(out, v);
}

inline void putBuffers(std::vector<unsigned char>& out, const std::vector<std::vector<float>>& buffers) {
    format::putU32(out, static_cast<std::uint32_t>(buffers.size()));
    for (const std::vector<float>& b : buffers) putFloats(out, b);
}

// Reads the records in order; every read is checked against what is left.
class Cursor {
public:
    Cursor(const unsigned char* p, size_t size) : p(p), left(size) {}

    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = format::getU32(p);
        skip(4);
        return v;
    }
    float f32() {
        need(4);
        const float v = format::getF32(p);
        skip(4);
        return v;
    }
    std::string text() {
        const std::uint32_t n = u32();
        need(n);
        std::string s(reinterpret_cast<const char*>(p), n);
        skip(n);
        return s;
    }
    std::vector<float> floats() {
        const std::uint32_t n = u32();
        need(std::uint64_t{n} * 4);
        std::vector<float> v(n);
        for (float& f : v) f = f32();
        return v;
    }
    std::vector<std::vector<float>> buffers() {
        const std::uint32_t n = u32();
        // Each buffer takes at least its length word.
        need(std::uint64_t{n} * 4);
        std::vector<std::vector<float>> v;
        v.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) v.push_back(floats());
        return v;
    }
    std::vector<unsigned char> bytes() {
        const std::uint32_t n = u32();
        need(n);
        std::vector<unsigned char> v(p, p + n);
        skip(n);
        return v;
    }
    size_t remaining() const { return left; }

private:
    void need(std::uint64_t n) const {
        if (n > left) throw format::Bad{"a record runs past the end of the file"};
    }
    void skip(size_t n) {
        p += n;
        left -= n;
    }

    const unsigned char* p;
    size_t left;
};

// Each optimizer buffer is empty or as long as the parameter buffer of its slot (see parameterSizes).
inline void checkStateFits(const std::vector<std::vector<float>>& buffers, const ModelFile& network, bool used,
                           const char* which) {
    if (!used) {
        if (!buffers.empty()) throw format::Bad{std::string("the optimizer has no ") + which + " state"};
        return;
    }
    std::vector<std::string> owners;
    const std::vector<size_t> sizes = parameterSizes(network, &owners);
    if (buffers.size() > sizes.size())
        throw format::Bad{std::string("the optimizer's ") + which + " state has more buffers than the network"};
    for (size_t slot = 0; slot < buffers.size(); ++slot)
        if (!buffers[slot].empty() && buffers[slot].size() != sizes[slot])
            throw format::Bad{std::string("the optimizer's ") + which + " state does not fit " + owners[slot]};
}

}  // namespace checkpoint

inline std::vector<unsigned char> encode(const Checkpoint& c) {
    using namespace format;
    using namespace checkpoint;
    std::vector<unsigned char> out(checkpoint::magic.begin(), checkpoint::magic.end());
    putU32(out, checkpoint::version);
    putU32(out, 0);  // the length, filled in below
    putU32(out, c.epoch);
    putU32(out, static_cast<std::uint32_t>(c.settings.size()));
    for (const auto& setting : c.settings) {
        putText(out, setting.first);
        putText(out, setting.second);
    }
    std::ostringstream generator;
    generator.imbue(std::locale::classic());
    generator << c.generator;
    putText(out, generator.str());
    putU32(out, static_cast<std::uint32_t>(c.order.size()));
    for (std::uint32_t i : c.order) putU32(out, i);

    const OptimizerSettings& o = c.optimizer;
    putU32(out, static_cast<std::uint32_t>(o.method));
    for (float f : {o.rate, o.momentum, o.beta1, o.beta2, o.epsilon}) putF32(out, f);
    putU32(out, static_cast<std::uint32_t>(c.optimizerState.steps));
    putU32(out, static_cast<std::uint32_t>(c.optimizerState.steps >> 32));
    putF32(out, c.optimizerState.beta1Power);
    putF32(out, c.optimizerState.beta2Power);
    putBuffers(out, c.optimizerState.first);
    putBuffers(out, c.optimizerState.second);

    const std::vector<unsigned char> network = encode(c.network);
    putU32(out, static_cast<std::uint32_t>(network.size()));
    out.insert(out.end(), network.begin(), network.end());

    const std::uint64_t length = out.size() + checksumSize;
    if (length > UINT32_MAX) throw std::invalid_argument("Checkpoint is too large");
    const std::vector<unsigned char> lengthBytes = [length] {
        std::vector<unsigned char> b;
        putU32(b, static_cast<std::uint32_t>(length));
        return b;
    }();
    std::memcpy(out.data() + 12, lengthBytes.data(), 4);
    putU32(out, crc32(out.data(), out.size()));
    return out;
}

// Checks the magic, the version, the length and the checksum before reading any record, then every
// record against what is left and the state against the network; throws format::Bad naming the fault.
inline Checkpoint decodeCheckpointOrThrow(const std::vector<unsigned char>& bytes) {
    using namespace format;
    using format::Bad;
    const size_t size = bytes.size();
    const unsigned char* p = bytes.data();
    const auto truncated = [size](size_t needed) {
        return Bad{"file is truncated (" + std::to_string(size) + " bytes, at least " + std::to_string(needed) +
                   " needed)"};
    };
    const size_t magicPart = size < checkpoint::magic.size() ? size : checkpoint::magic.size();
    if (magicPart > 0 && std::memcmp(p, checkpoint::magic.data(), magicPart) != 0)
        throw Bad{"not a checkpoint file (wrong magic)"};
    if (size < 12) throw truncated(12);
    const std::uint32_t fileVersion = getU32(p + 8);
    if (fileVersion != checkpoint::version) throw Bad{"unknown format version " + std::to_string(fileVersion)};
    if (size < checkpoint::headerSize) throw truncated(checkpoint::headerSize);
    const std::uint32_t length = getU32(p + 12);
    if (length < checkpoint::headerSize + checksumSize)
        throw Bad{"length " + std::to_string(length) + " in the header is too small"};
    if (length > size) throw truncated(length);
    if (length < size)
        throw Bad{"file has " + std::to_string(size) + " bytes but its header says " + std::to_string(length)};
    if (crc32(p, size - checksumSize) != getU32(p + size - checksumSize)) throw Bad{"checksum mismatch"};

    checkpoint::Cursor in(p + 12 + 4, size - 12 - 4 - checksumSize);
    Checkpoint c;
    c.epoch = in.u32();
    const std::uint32_t settingCount = in.u32();
    for (std::uint32_t i = 0; i < settingCount; ++i) {
        std::string name = in.text();
        std::string value = in.text();
        c.settings.emplace_back(std::move(name), std::move(value));
    }
    std::istringstream generator(in.text());
    generator.imbue(std::locale::classic());
    generator >> c.generator;
    if (generator.fail() || !(generator >> std::ws).eof()) throw Bad{"the generator's state is unreadable"};

    const std::uint32_t orderCount = in.u32();
    if (std::uint64_t{orderCount} * 4 > in.remaining()) throw Bad{"a record runs past the end of the file"};
    c.order.resize(orderCount);
    std::vector<bool> seen(orderCount, false);
    for (std::uint32_t& i : c.order) {
        i = in.u32();
        if (i >= orderCount || seen[i]) throw Bad{"the order is not a permutation"};
        seen[i] = true;
    }

    OptimizerSettings& o = c.optimizer;
    const std::uint32_t method = in.u32();
    o.method = static_cast<Method>(method);
    if (!knownMethod(o.method)) throw Bad{"unknown optimizer " + std::to_string(method)};
    o.rate = in.f32();
    o.momentum = in.f32();
    o.beta1 = in.f32();
    o.beta2 = in.f32();
    o.epsilon = in.f32();
    try {
        static_cast<void>(Optimizer(o));
    } catch (const std::invalid_argument& e) {
        throw Bad{std::string("optimizer: ") + e.what()};
    }
    const std::uint32_t low = in.u32();
    c.optimizerState.steps = std::uint64_t{in.u32()} << 32 | low;
    c.optimizerState.beta1Power = in.f32();
    c.optimizerState.beta2Power = in.f32();
    c.optimizerState.first = in.buffers();
    c.optimizerState.second = in.buffers();

    try {
        c.network = decodeOrThrow(in.bytes());
    } catch (const Bad& bad) {
        throw Bad{"network: " + bad.what};
    }
    if (in.remaining() != 0) throw Bad{std::to_string(in.remaining()) + " bytes after the last record"};
    checkpoint::checkStateFits(c.optimizerState.first, c.network, o.method != Method::SGD, "first");
    checkpoint::checkStateFits(c.optimizerState.second, c.network, o.method == Method::ADAM, "second");
    try {
        Optimizer(o).setState(c.optimizerState);
    } catch (const std::invalid_argument& e) {
        throw Bad{std::string("optimizer: ") + e.what()};
    }
    return c;
}

inline Checkpoint loadCheckpoint(const std::string& path) {
    try {
        return decodeCheckpointOrThrow(readWhole(path));
    } catch (const format::Bad& bad) {
        throw std::runtime_error("Cannot load checkpoint from " + path + ": " + bad.what);
    }
}

inline void saveCheckpoint(const std::string& path, const Checkpoint& c) {
    writeAtomically(path, encode(c), "checkpoint");
}

}  // namespace nn

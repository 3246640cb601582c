// libFuzzer target over the network file decoder. Any bytes either decode to a model that encodes
// back to exactly those bytes, with no more layers than the file pays for, or are refused with a
// message. Anything else prints what happened to stderr and aborts, which libFuzzer records.
//
// The first byte is a switch: when it is odd, the checksum is recomputed over the rest before it is
// decoded, so that mutations get past the checksum to the checks behind it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nn/model_file.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "model_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<unsigned char> bytes(data + 1, data + size);
    const std::size_t n = bytes.size();
    if ((data[0] & 1u) != 0 && n >= nn::format::checksumSize) {
        const std::uint32_t crc = nn::format::crc32(bytes.data(), n - nn::format::checksumSize);
        for (std::size_t i = 0; i < 4; ++i) bytes[n - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
    }
    try {
        const nn::ModelFile model = nn::decodeOrThrow(bytes);
        if (model.layers.size() > nn::format::maxLayers(n)) finding("more layers than the file pays for");
        if (nn::encode(model) != bytes) finding("a decoded file does not encode back to its bytes");
    } catch (const nn::format::Bad& bad) {
        if (bad.what.empty()) finding("a refusal without a message");
    }
    return 0;
}

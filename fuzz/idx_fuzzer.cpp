// libFuzzer target over the IDX parser, plain and gzipped. zlib's gzread is the reference for what a
// file holds: whatever it reads without error from the input must parse exactly as the same bytes
// given plain, and an input it cannot read must be refused. Anything else prints what happened to
// stderr and aborts, which libFuzzer records.
//
// The first byte chooses what is parsed: bit 0 images (else labels), bits 1-3 the rows less one,
// bits 4-6 the columns less one. The rest is the file.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "data/idx.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "idx_fuzzer: %s\n", what);
    std::abort();
}

// What gzread makes of the bytes: everything it reads, or nothing when it reports an error.
std::optional<Bytes> gzreadAll(const Bytes& file) {
    const int fd = memfd_create("idx", MFD_CLOEXEC);
    if (fd < 0) finding("memfd_create failed");
    if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        finding("write to the memfd failed");
    lseek(fd, 0, SEEK_SET);
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) finding("gzdopen failed");
    Bytes out;
    unsigned char buffer[1 << 16];
    int got = 0;
    while ((got = gzread(gz, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + got);
    int code = Z_OK;
    gzerror(gz, &code);
    gzclose(gz);
    if (got < 0 || code != Z_OK) return std::nullopt;
    return out;
}

// The parse's outcome as something to compare: the values read, or nothing when refused.
std::optional<std::vector<float>> parse(const Bytes& file, bool images, int rows, int cols) {
    try {
        if (images) return idx::parseImages(file, "fuzz", rows, cols).pixels;
        const idx::Labels labels = idx::parseLabels(file, "fuzz");
        if (labels.count != static_cast<int>(labels.values.size())) finding("label count and values disagree");
        return std::vector<float>(labels.values.begin(), labels.values.end());
    } catch (const idx::Error& e) {
        if (std::string(e.what()).rfind("fuzz: ", 0) != 0) finding("a refusal that does not name the file");
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool images = (data[0] & 1u) != 0;
    const int rows = 1 + ((data[0] >> 1) & 7);
    const int cols = 1 + ((data[0] >> 4) & 7);
    const Bytes file(data + 1, data + size);

    const std::optional<std::vector<float>> parsed = parse(file, images, rows, cols);
    if (parsed && parsed->size() > file.size() * 1032) finding("more values than the file can hold");
    const std::optional<Bytes> held = gzreadAll(file);
    if (!held) {
        if (parsed) finding("parsed a file gzread cannot read");
        return 0;
    }
    // Gzipped twice: the parser inflates once only, so the inner file would be read again.
    if (held->size() > 1 && (*held)[0] == 0x1f && (*held)[1] == 0x8b) return 0;
    const std::optional<std::vector<float>> plain = parse(*held, images, rows, cols);
    if (parsed.has_value() != plain.has_value()) finding("the file and what gzread reads of it parse differently");
    if (parsed && *parsed != *plain) finding("the file and what gzread reads of it give different values");
    if (plain && *held == file && images)
        for (std::size_t i = 0; i < plain->size(); ++i)
            if ((*plain)[i] != static_cast<float>(file[16 + i]) / 255.0f) finding("a pixel is not its byte scaled");
    return 0;
}

// Shapes of the image stages in front of a network's fully connected layers: integers only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace nn {

// One sample as channels x height x width, stored channel-major, row by row.
struct ImageShape {
    int channels = 0, height = 0, width = 0;

    size_t size() const {
        return static_cast<size_t>(channels) * static_cast<size_t>(height) * static_cast<size_t>(width);
    }
    bool operator==(const ImageShape& o) const {
        return channels == o.channels && height == o.height && width == o.width;
    }
    bool operator!=(const ImageShape& o) const { return !(*this == o); }
};

enum class StageKind : int { CONVOLUTION = 0, MAX_POOL = 1 };

// What a shape's size may reach: a row of the network's matrices is indexed by int.
inline bool fitsRow(std::int64_t channels, std::int64_t height, std::int64_t width) {
    return channels >= 1 && height >= 1 && width >= 1 && channels * height <= INT_MAX &&
           channels * height * width <= INT_MAX;
}

// A convolution of `filters` kernels of kernel x kernel, stride 1, `padding` zeros on every side.
// Throws std::invalid_argument when the stage cannot take `in`.
inline ImageShape convolutionOutput(const ImageShape& in, int filters, int kernel, int padding) {
    if (filters < 1) throw std::invalid_argument("Convolution needs at least one filter");
    if (kernel < 1) throw std::invalid_argument("Convolution kernel must be at least 1 x 1");
    if (padding < 0) throw std::invalid_argument("Convolution padding must not be negative");
    const std::int64_t h = std::int64_t{in.height} + 2 * std::int64_t{padding} - kernel + 1;
    const std::int64_t w = std::int64_t{in.width} + 2 * std::int64_t{padding} - kernel + 1;
    if (h < 1 || w < 1) throw std::invalid_argument("Convolution kernel is larger than its padded input");
    // Each product below stays within 2^62: a factor is checked before it multiplies another.
    const std::int64_t area = std::int64_t{kernel} * kernel;
    if (area > INT_MAX) throw std::invalid_argument("Convolution is too large");
    const std::int64_t patch = std::int64_t{in.channels} * area;
    if (!fitsRow(filters, h, w) || patch > INT_MAX || patch * filters > INT_MAX)
        throw std::invalid_argument("Convolution is too large");
    return {filters, static_cast<int>(h), static_cast<int>(w)};
}

// 2 x 2 max pooling with stride 2: odd sizes drop their last row or column.
inline ImageShape poolOutput(const ImageShape& in) {
    if (in.height < 2 || in.width < 2) throw std::invalid_argument("Pooling needs an input of at least 2 x 2");
    return {in.channels, in.height / 2, in.width / 2};
}

}  // namespace nn

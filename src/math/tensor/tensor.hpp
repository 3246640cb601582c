// Shape holder, rank interfaces and the process-wide random objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

// Shape holder shared by every tensor: extents outermost first.
class ITensor {
public:
    enum class Type : int { SCALAR = 0, VECTOR = 1, MATRIX = 2, TENSOR3 = 3 };

    ITensor(const std::vector<int>& shape) : shape(shape) { validateDimensions(shape); }
    ITensor(const ITensor&) = default;
    // The source keeps its rank with every extent 0, so its shape still describes its emptied storage.
    // That takes a few ints of new storage; failing to get them ends the program, which keeps the
    // move noexcept so that containers move tensors rather than copy them.
    ITensor(ITensor&& other) noexcept : shape(std::move(other.shape)) { other.shape.assign(shape.size(), 0); }

    const std::vector<int>& getShape() const { return shape; }
    int getDim() const { return static_cast<int>(shape.size()); }

    // Product of the extents, each widened with its sign; an empty shape is one element.
    size_t getSize() const { return elementCount(shape); }

    Type getType() const {
        switch (shape.size()) {
        case 0: return Type::SCALAR;
        case 1: return Type::VECTOR;
        case 2: return Type::MATRIX;
        case 3: return Type::TENSOR3;
        default: throw std::invalid_argument("Tensor has no type for more than 3 dimensions");
        }
    }

    static size_t elementCount(const std::vector<int>& shape) {
        size_t n = 1;
        for (int extent : shape) n *= static_cast<size_t>(static_cast<std::int64_t>(extent));
        return n;
    }

protected:
    // Assigning only the shape holder would leave a tensor's storage behind its shape: tensors assign
    // whole, through their own classes.
    ITensor& operator=(const ITensor&) = default;
    ITensor& operator=(ITensor&& other) noexcept {
        if (this != &other) {
            shape = other.shape;
            other.clearExtents();
        }
        return *this;
    }

    // A negative extent, or a product that wraps, would size the storage to something else.
    void validateDimensions(const std::vector<int>& shape) const { requireCountable(shape); }

    static void requireNonNegative(const std::vector<int>& shape) {
        for (int extent : shape)
            if (extent < 0) throw std::invalid_argument("Tensor extents must not be negative");
    }

    // Non-negative extents whose product fits in 64 bits; a zero extent makes any product fit.
    static void requireCountable(const std::vector<int>& shape) {
        requireNonNegative(shape);
        if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
        size_t n = 1;
        for (int extent : shape)
            if (__builtin_mul_overflow(n, static_cast<size_t>(extent), &n))
                throw std::invalid_argument("Tensor element count does not fit in 64 bits");
    }

    void clearExtents() noexcept { std::fill(shape.begin(), shape.end(), 0); }

    std::vector<int> shape;
};

// Rank interfaces. No virtual destructors: tensors are never deleted through them.
class ITensor0 {};

class ITensor1 {
public:
    virtual int getSize() const = 0;
};

class ITensor2 {
public:
    virtual int getRows() const = 0;
    virtual int getCols() const = 0;
};

class ITensor3 {};

// Process-wide random objects, one definition for the whole program.
inline std::random_device rd;
inline std::mt19937 gen(rd());

// Maps one raw 32-bit engine output to [0, 1): round to float, scale by 2^-32 (exact), clamp below 1.
// Computed from the raw output because standard distributions differ between libraries.
inline float uniformFromRaw(std::uint32_t raw) {
    const float scaled = static_cast<float>(raw) * 0x1p-32f;
    return scaled < 1.0f ? scaled : 0x1.fffffep-1f;
}

// One uniform draw from `gen`: exactly one engine output.
inline float drawUniform() { return uniformFromRaw(static_cast<std::uint32_t>(gen())); }

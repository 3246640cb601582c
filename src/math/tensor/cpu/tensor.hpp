// Host tensors: row-major float storage with its shape, the rank classes and their printing.
#pragma once

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "math/tensor/cpu/huge_pages.hpp"
#include "math/tensor/tensor.hpp"

namespace CPU {

class Tensor0;
class Tensor1;
class Tensor2;
class Tensor3;

// Tag of the constructors that size the storage with +0 and draw nothing, for callers that then
// write every element themselves.
struct ZeroFill {
    explicit ZeroFill() = default;
};
inline constexpr ZeroFill zeroFill{};

// Dense row-major float storage with its shape.
class Tensor : public ITensor {
public:
    // Random: one uniform draw per element, in storage order.
    Tensor(const std::vector<int>& shape) : ITensor(shape) {
        resize(shape);
        for (float& element : data) element = drawUniform();
    }

    // One pass over the storage: resizing first would write every element twice. A fill of +0 (every
    // result of the math starts as one) is what value-initialisation writes, which compilers turn into
    // memset: at -O2 a fill loop writes 4 MiB in 350 us, memset in 75 us.
    Tensor(const std::vector<int>& shape, float value) : ITensor(shape) {
        if (value == 0.0f && !std::signbit(value)) {
            resize(shape);
            return;
        }
        const size_t count = elementCount(shape);
        reserveFloats(data, count);
        data.assign(count, value);
    }

    Tensor(const std::vector<int>& shape, ZeroFill) : ITensor(shape) { resize(shape); }

    // Zero-filled without any draw, whatever `fill` says, as with the tag.
    Tensor(const std::vector<int>& shape, bool fill) : Tensor(shape, zeroFill) { static_cast<void>(fill); }

    Tensor(const Tensor& other) : ITensor(other) { copyData(other.data, data); }
    Tensor(Tensor&& other) noexcept : ITensor(std::move(other)), data(takeData(other)) {}

    // Through a Tensor reference a rank class could be handed a tensor of another rank: that is
    // refused with the class's own message before anything changes.
    Tensor& operator=(const Tensor& other) {
        requireAssignable(other);
        assign(other);
        return *this;
    }
    // Can throw for that refusal, so not noexcept; the rank classes' own move assignments are.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor,bugprone-exception-escape)
    Tensor& operator=(Tensor&& other) {
        requireAssignable(other);
        take(std::move(other));
        return *this;
    }

    // 64-bit index: a tensor may hold 2^31 elements or more.
    float& operator[](size_t index) {
        assert(index < data.size());
        return data[index];
    }
    const float& operator[](size_t index) const {
        assert(index < data.size());
        return data[index];
    }

    std::vector<float> toVector() const { return data; }

    // The elements as one array in storage order, for loops and kernels over raw storage.
    float* getData() { return data.data(); }
    const float* getData() const { return data.data(); }

    virtual void print() const {
        std::cout << "Tensor(" << getDim() << "): [";
        for (size_t i = 0; i < data.size(); ++i) {
            std::cout << data[i];
            if (i == 16) {
                std::cout << "... ";
                break;
            }
            if (i + 1 < data.size()) std::cout << ", ";
        }
        std::cout << "]" << std::endl;
    }

    // Checked conversions: null unless the tensor has that rank and class.
    static Tensor0* asScalar(Tensor* t);
    static const Tensor0* asScalar(const Tensor* t);
    static Tensor1* asVector(Tensor* t);
    static const Tensor1* asVector(const Tensor* t);
    static Tensor2* asMatrix(Tensor* t);
    static const Tensor2* asMatrix(const Tensor* t);
    static Tensor3* asTensor3(Tensor* t);
    static const Tensor3* asTensor3(const Tensor* t);

protected:
    void resize(size_t size) {
        reserveFloats(data, size);
        data.resize(size);
    }
    void resize(const std::vector<int>& shape) { resize(elementCount(shape)); }

    // Copy assignment with the strong guarantee: the storage is copied before the shape changes.
    void assign(const Tensor& other) {
        if (this == &other) return;
        std::vector<float> copy;
        copyData(other.data, copy);
        ITensor::operator=(other);
        data.swap(copy);
    }

    // Into storage with room made first, so that a large copy lands on huge pages too.
    static void copyData(const std::vector<float>& from, std::vector<float>& to) {
        reserveFloats(to, from.size());
        to.assign(from.begin(), from.end());
    }

    // Move assignment; the source is left as a move constructor leaves it.
    void take(Tensor&& other) noexcept {
        if (this == &other) return;
        data = takeData(other);
        ITensor::operator=(std::move(other));
    }

    // A source of rank 0 always holds its one element, so that is copied; any other source is left
    // without elements, which its extents, all set to 0 by ITensor, then say.
    static std::vector<float> takeData(Tensor& source) noexcept {
        if (source.shape.empty()) return source.data;
        std::vector<float> taken = std::move(source.data);
        source.data.clear();
        return taken;
    }

    // Rank check of Tensor2(shape, value), which builds its storage first.
    void requireDim(int dim, const char* message) const {
        if (getDim() != dim) throw std::invalid_argument(message);
    }

    // Rank check of the other shape-taking rank constructors, before anything is allocated or drawn.
    static const std::vector<int>& ofDim(const std::vector<int>& shape, size_t dim, const char* message) {
        if (shape.size() != dim) throw std::invalid_argument(message);
        return shape;
    }

    // An extent taken from a container's length; the shape holds ints.
    static int extentOf(size_t length) {
        if (length > static_cast<size_t>(INT_MAX)) throw std::invalid_argument("Tensor extents must fit in int");
        return static_cast<int>(length);
    }

    // Checks a value list against its shape before anything is allocated or read.
    static const std::vector<int>& checkedValues(const std::vector<int>& shape, const std::vector<float>& values,
                                                 const char* message) {
        requireCountable(shape);
        if (values.size() < elementCount(shape)) throw std::invalid_argument(message);
        return shape;
    }

    // The rank the object's class requires of an assigned tensor, or -1 for a plain Tensor.
    int requiredDim() const;
    void requireAssignable(const Tensor& other) const;

    std::vector<float> data;
};

// Copies and moves of a rank class: within one class the ranks agree, so there is no check to
// make and a move cannot fail (Tensor's own assignments check, for a reference to the base).
// NOLINTBEGIN(bugprone-macro-parentheses): Rank is a class name, which parentheses would break.
#define NNCORE_SAME_RANK_COPIES(Rank)        \
    Rank(const Rank&) = default;             \
    Rank(Rank&&) noexcept = default;         \
    Rank& operator=(const Rank& other) {     \
        assign(other);                       \
        return *this;                        \
    }                                        \
    Rank& operator=(Rank&& other) noexcept { \
        take(std::move(other));              \
        return *this;                        \
    }
// NOLINTEND(bugprone-macro-parentheses)

class Tensor0 : public Tensor, public ITensor0 {
public:
    Tensor0() : Tensor(std::vector<int>{}, 0.0f) {}
    Tensor0(float value) : Tensor(std::vector<int>{}, value) {}
    Tensor0(const std::vector<int>& shape) : Tensor(ofDim(shape, 0, "Tensor0 dimension must be 0")) {}
    Tensor0(const std::vector<int>& shape, float value)
        : Tensor(ofDim(shape, 0, "Tensor0 dimension must be 0"), value) {}

    NNCORE_SAME_RANK_COPIES(Tensor0)

    float& value() { return data[0]; }
    const float& value() const { return data[0]; }

    void print() const override { Tensor::print(); }
};

class Tensor1 : public Tensor, public ITensor1 {
public:
    Tensor1(int size) : Tensor(std::vector<int>{size}) {}
    Tensor1(int size, float value) : Tensor(std::vector<int>{size}, value) {}
    Tensor1(const std::vector<int>& shape) : Tensor(ofDim(shape, 1, "Tensor1 dimension must be 1")) {}
    Tensor1(const std::vector<int>& shape, float value)
        : Tensor(ofDim(shape, 1, "Tensor1 dimension must be 1"), value) {}
    Tensor1(const std::vector<float>& values) : Tensor(std::vector<int>{extentOf(values.size())}, zeroFill) {
        data = values;
    }

    NNCORE_SAME_RANK_COPIES(Tensor1)

    float& operator()(int i) { return (*this)[static_cast<size_t>(i)]; }
    const float& operator()(int i) const { return (*this)[static_cast<size_t>(i)]; }

    void print() const override {
        std::cout << "Vector(" << shape[0] << "): [";
        for (size_t i = 0; i < data.size(); ++i) {
            if (i > 0) std::cout << ", ";
            std::cout << data[i];
        }
        std::cout << "]" << std::endl;
    }

    int getSize() const override { return shape[0]; }
};

class Tensor2 : public ITensor2, public Tensor {
public:
    Tensor2(int rows, int cols) : Tensor(std::vector<int>{rows, cols}) {}
    Tensor2(int rows, int cols, float value) : Tensor(std::vector<int>{rows, cols}, value) {}
    Tensor2(const std::vector<int>& shape) : Tensor(ofDim(shape, 2, "Tensor2 dimension must be 2")) {}
    // Fills first, then checks the rank, in that order.
    Tensor2(const std::vector<int>& shape, float value) : Tensor(shape, value) {
        requireDim(2, "Tensor2 dimension must be 2");
    }
    // A braced shape such as {} or {2, 3} with a fill value must mean the shape, not (rows, cols).
    Tensor2(std::initializer_list<int> shape, float value) : Tensor2(std::vector<int>(shape), value) {}

    // The first rows x cols values, row after row; a shorter list is rejected.
    Tensor2(int rows, int cols, const std::vector<float>& values)
        : Tensor(checkedValues({rows, cols}, values, "Matrix values must hold rows x cols entries"), zeroFill) {
        // Row after row is storage order.
        std::copy_n(values.begin(), data.size(), data.begin());
    }

    Tensor2(const std::vector<std::vector<float>>& rows)
        : Tensor(std::vector<int>{extentOf(rows.size()), rows.empty() ? 0 : extentOf(rows[0].size())}, zeroFill) {
        for (const std::vector<float>& row : rows)
            if (row.size() != static_cast<size_t>(shape[1]))
                throw std::invalid_argument("Matrix rows must have equal length");
        size_t k = 0;
        for (const std::vector<float>& row : rows)
            for (float v : row) data[k++] = v;
    }

    NNCORE_SAME_RANK_COPIES(Tensor2)

    // Flat position of (i, j) with `cols` columns, in 64 bits.
    static size_t flatIndex(int i, int j, int cols) {
        return static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j);
    }

    float& operator()(int i, int j) { return (*this)[flatIndex(i, j, shape[1])]; }
    const float& operator()(int i, int j) const { return (*this)[flatIndex(i, j, shape[1])]; }

    int getRows() const override { return shape[0]; }
    int getCols() const override { return shape[1]; }

    void print() const override {
        std::cout << "Matrix(" << shape[0] << "x" << shape[1] << "):\n";
        for (int i = 0; i < shape[0]; ++i) {
            for (int j = 0; j < shape[1]; ++j) std::cout << data[flatIndex(i, j, shape[1])] << " ";
            std::cout << std::endl;
        }
    }
};

class Tensor3 : public Tensor, public ITensor3 {
public:
    Tensor3(const std::vector<int>& shape) : Tensor(ofDim(shape, 3, "Tensor3 dimension must be 3")) {}
    Tensor3(const std::vector<int>& shape, float value)
        : Tensor(ofDim(shape, 3, "Tensor3 dimension must be 3"), value) {}
    Tensor3(int d0, int d1, int d2) : Tensor(std::vector<int>{d0, d1, d2}) {}
    Tensor3(int d0, int d1, int d2, float value) : Tensor(std::vector<int>{d0, d1, d2}, value) {}
    Tensor3(int d0, int d1, int d2, const std::vector<float>& values)
        : Tensor(checkedValues({d0, d1, d2}, values, "Tensor3 values must hold d0 x d1 x d2 entries"), zeroFill) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = values[i];
    }
    Tensor3(const std::vector<std::vector<std::vector<float>>>& values) : Tensor(outerShape(values), zeroFill) {
        size_t k = 0;
        for (const auto& matrix : values) {
            if (matrix.size() != static_cast<size_t>(shape[1]))
                throw std::invalid_argument("Tensor3 slices must have equal shape");
            for (const auto& row : matrix) {
                if (row.size() != static_cast<size_t>(shape[2]))
                    throw std::invalid_argument("Tensor3 slices must have equal shape");
                for (float v : row) data[k++] = v;
            }
        }
    }

    NNCORE_SAME_RANK_COPIES(Tensor3)

    // Flat position of (i, j, k) with extents d1 and d2 after the first, in 64 bits.
    static size_t flatIndex(int i, int j, int k, int d1, int d2) {
        return (static_cast<size_t>(i) * static_cast<size_t>(d1) + static_cast<size_t>(j)) * static_cast<size_t>(d2) +
               static_cast<size_t>(k);
    }

    float& operator()(int i, int j, int k) { return (*this)[flatIndex(i, j, k, shape[1], shape[2])]; }
    const float& operator()(int i, int j, int k) const { return (*this)[flatIndex(i, j, k, shape[1], shape[2])]; }

    void print() const override { Tensor::print(); }

private:
    static std::vector<int> outerShape(const std::vector<std::vector<std::vector<float>>>& values) {
        const int d0 = extentOf(values.size());
        const int d1 = d0 == 0 ? 0 : extentOf(values[0].size());
        const int d2 = d1 == 0 ? 0 : extentOf(values[0][0].size());
        return {d0, d1, d2};
    }
};

#undef NNCORE_SAME_RANK_COPIES

using Vector = Tensor1;
using Matrix = Tensor2;

namespace detail {
// The tensor as rank class R when it has that rank and class, else null.
template <typename R, typename T>
R* asRank(T* t, int dim) {
    return t && t->getDim() == dim ? dynamic_cast<R*>(t) : nullptr;
}
}  // namespace detail

inline int Tensor::requiredDim() const {
    if (dynamic_cast<const Tensor0*>(this)) return 0;
    if (dynamic_cast<const Tensor1*>(this)) return 1;
    if (dynamic_cast<const Tensor2*>(this)) return 2;
    if (dynamic_cast<const Tensor3*>(this)) return 3;
    return -1;
}

inline void Tensor::requireAssignable(const Tensor& other) const {
    static const char* const messages[] = {"Tensor0 dimension must be 0", "Tensor1 dimension must be 1",
                                           "Tensor2 dimension must be 2", "Tensor3 dimension must be 3"};
    const int dim = requiredDim();
    if (dim >= 0 && other.getDim() != dim) throw std::invalid_argument(messages[dim]);
}

inline Tensor0* Tensor::asScalar(Tensor* t) { return detail::asRank<Tensor0>(t, 0); }
inline const Tensor0* Tensor::asScalar(const Tensor* t) { return detail::asRank<const Tensor0>(t, 0); }
inline Tensor1* Tensor::asVector(Tensor* t) { return detail::asRank<Tensor1>(t, 1); }
inline const Tensor1* Tensor::asVector(const Tensor* t) { return detail::asRank<const Tensor1>(t, 1); }
inline Tensor2* Tensor::asMatrix(Tensor* t) { return detail::asRank<Tensor2>(t, 2); }
inline const Tensor2* Tensor::asMatrix(const Tensor* t) { return detail::asRank<const Tensor2>(t, 2); }
inline Tensor3* Tensor::asTensor3(Tensor* t) { return detail::asRank<Tensor3>(t, 3); }
inline const Tensor3* Tensor::asTensor3(const Tensor* t) { return detail::asRank<const Tensor3>(t, 3); }

}  // namespace CPU

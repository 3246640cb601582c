// The host tensors: CPU::Tensor and its rank classes (CPU::Vector, CPU::Matrix), printing, checked conversions.
#pragma once

#include <cassert>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "math/tensor/tensor.hpp"

namespace CPU {

class Tensor0;
class Tensor1;
class Tensor2;
class Tensor3;
class Tensor2Math;

// Dense row-major float storage with its shape.
class Tensor : public ITensor {
public:
    // Random: one uniform draw per element, in storage order.
    Tensor(const std::vector<int>& shape) : ITensor(shape) {
        resize(shape);
        for (float& element : data) element = drawUniform();
    }

    Tensor(const std::vector<int>& shape, float value) : ITensor(shape) {
        resize(shape);
        for (float& element : data) element = value;
    }

    // Zero-filled without any draw, whatever `fill` says: the caller overwrites the elements.
    Tensor(const std::vector<int>& shape, bool fill) : ITensor(shape) {
        static_cast<void>(fill);
        resize(shape);
    }

    float& operator[](int index) {
        assert(index >= 0 && static_cast<size_t>(index) < data.size());
        return data[static_cast<size_t>(index)];
    }
    const float& operator[](int index) const {
        assert(index >= 0 && static_cast<size_t>(index) < data.size());
        return data[static_cast<size_t>(index)];
    }

    std::vector<float> toVector() const { return data; }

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
    void resize(size_t size) { data.resize(size); }
    void resize(const std::vector<int>& shape) { resize(elementCount(shape)); }

    // Rank check of the shape-taking rank constructors, run once the storage exists.
    void requireDim(int dim, const char* message) const {
        if (getDim() != dim) throw std::invalid_argument(message);
    }

    // Checks a value list against its shape before anything is allocated or read.
    static const std::vector<int>& checkedValues(const std::vector<int>& shape, const std::vector<float>& values,
                                                 const char* message) {
        requireNonNegative(shape);
        if (values.size() < elementCount(shape)) throw std::invalid_argument(message);
        return shape;
    }

    std::vector<float> data;

    // The matrix product reads and writes storage directly.
    friend class Tensor2Math;
};

class Tensor0 : public Tensor, public ITensor0 {
public:
    Tensor0() : Tensor(std::vector<int>{}, 0.0f) {}
    Tensor0(float value) : Tensor(std::vector<int>{}, value) {}
    Tensor0(const std::vector<int>& shape) : Tensor(shape) { requireDim(0, "Tensor0 dimension must be 0"); }
    Tensor0(const std::vector<int>& shape, float value) : Tensor(shape, value) {
        requireDim(0, "Tensor0 dimension must be 0");
    }

    float& value() { return data[0]; }
    const float& value() const { return data[0]; }

    void print() const override { Tensor::print(); }
};

class Tensor1 : public Tensor, public ITensor1 {
public:
    Tensor1(int size) : Tensor(std::vector<int>{size}) {}
    Tensor1(int size, float value) : Tensor(std::vector<int>{size}, value) {}
    Tensor1(const std::vector<int>& shape) : Tensor(shape) { requireDim(1, "Tensor1 dimension must be 1"); }
    Tensor1(const std::vector<int>& shape, float value) : Tensor(shape, value) {
        requireDim(1, "Tensor1 dimension must be 1");
    }
    Tensor1(const std::vector<float>& values) : Tensor(std::vector<int>{static_cast<int>(values.size())}, true) {
        data = values;
    }

    float& operator()(int i) { return (*this)[i]; }
    const float& operator()(int i) const { return (*this)[i]; }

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
    Tensor2(const std::vector<int>& shape) : Tensor(shape) { requireDim(2, "Tensor2 dimension must be 2"); }
    Tensor2(const std::vector<int>& shape, float value) : Tensor(shape, value) {
        requireDim(2, "Tensor2 dimension must be 2");
    }
    // A braced shape such as {} or {2, 3} with a fill value must mean the shape, not (rows, cols).
    Tensor2(std::initializer_list<int> shape, float value) : Tensor2(std::vector<int>(shape), value) {}

    // The first rows x cols values, row after row; a shorter list is rejected.
    Tensor2(int rows, int cols, const std::vector<float>& values)
        : Tensor(checkedValues({rows, cols}, values, "Matrix values must hold rows x cols entries"), true) {
        for (int i = 0; i < shape[0]; ++i)
            for (int j = 0; j < shape[1]; ++j) data[i * shape[1] + j] = values[i * shape[1] + j];
    }

    Tensor2(const std::vector<std::vector<float>>& rows)
        : Tensor(std::vector<int>{static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows[0].size())},
                 true) {
        for (const std::vector<float>& row : rows)
            if (row.size() != static_cast<size_t>(shape[1]))
                throw std::invalid_argument("Matrix rows must have equal length");
        for (int i = 0; i < shape[0]; ++i)
            for (int j = 0; j < shape[1]; ++j) data[i * shape[1] + j] = rows[i][j];
    }

    float& operator()(int i, int j) { return (*this)[i * shape[1] + j]; }
    const float& operator()(int i, int j) const { return (*this)[i * shape[1] + j]; }

    int getRows() const override { return shape[0]; }
    int getCols() const override { return shape[1]; }

    void print() const override {
        std::cout << "Matrix(" << shape[0] << "x" << shape[1] << "):\n";
        for (int i = 0; i < shape[0]; ++i) {
            for (int j = 0; j < shape[1]; ++j) std::cout << data[i * shape[1] + j] << " ";
            std::cout << std::endl;
        }
    }
};

class Tensor3 : public Tensor, public ITensor3 {
public:
    Tensor3(const std::vector<int>& shape) : Tensor(shape) { requireDim(3, "Tensor3 dimension must be 3"); }
    Tensor3(const std::vector<int>& shape, float value) : Tensor(shape, value) {
        requireDim(3, "Tensor3 dimension must be 3");
    }
    Tensor3(int d0, int d1, int d2) : Tensor(std::vector<int>{d0, d1, d2}) {}
    Tensor3(int d0, int d1, int d2, float value) : Tensor(std::vector<int>{d0, d1, d2}, value) {}
    Tensor3(int d0, int d1, int d2, const std::vector<float>& values)
        : Tensor(checkedValues({d0, d1, d2}, values, "Tensor3 values must hold d0 x d1 x d2 entries"), true) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = values[i];
    }
    Tensor3(const std::vector<std::vector<std::vector<float>>>& values) : Tensor(outerShape(values), true) {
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

    float& operator()(int i, int j, int k) { return (*this)[(i * shape[1] + j) * shape[2] + k]; }
    const float& operator()(int i, int j, int k) const { return (*this)[(i * shape[1] + j) * shape[2] + k]; }

    void print() const override { Tensor::print(); }

private:
    static std::vector<int> outerShape(const std::vector<std::vector<std::vector<float>>>& values) {
        const int d0 = static_cast<int>(values.size());
        const int d1 = d0 == 0 ? 0 : static_cast<int>(values[0].size());
        const int d2 = d1 == 0 ? 0 : static_cast<int>(values[0][0].size());
        return {d0, d1, d2};
    }
};

using Vector = Tensor1;
using Matrix = Tensor2;

namespace detail {
// The tensor as rank class R when it has that rank and class, else null.
template <typename R, typename T>
R* asRank(T* t, int dim) {
    return t && t->getDim() == dim ? dynamic_cast<R*>(t) : nullptr;
}
}  // namespace detail

inline Tensor0* Tensor::asScalar(Tensor* t) { return detail::asRank<Tensor0>(t, 0); }
inline const Tensor0* Tensor::asScalar(const Tensor* t) { return detail::asRank<const Tensor0>(t, 0); }
inline Tensor1* Tensor::asVector(Tensor* t) { return detail::asRank<Tensor1>(t, 1); }
inline const Tensor1* Tensor::asVector(const Tensor* t) { return detail::asRank<const Tensor1>(t, 1); }
inline Tensor2* Tensor::asMatrix(Tensor* t) { return detail::asRank<Tensor2>(t, 2); }
inline const Tensor2* Tensor::asMatrix(const Tensor* t) { return detail::asRank<const Tensor2>(t, 2); }
inline Tensor3* Tensor::asTensor3(Tensor* t) { return detail::asRank<Tensor3>(t, 3); }
inline const Tensor3* Tensor::asTensor3(const Tensor* t) { return detail::asRank<const Tensor3>(t, 3); }

}  // namespace CPU

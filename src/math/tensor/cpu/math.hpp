// Host math objects: element-wise operations, activations, the matrix product and the loss.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {

template <typename T>
class TensorMath : public ITensorMath<T> {
public:
    T activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) override {
        return map(t, [&](float x) { return activateX(x, type, alpha); });
    }

    T d_activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) override {
        return map(t, [&](float f) { return d_activateX(f, type, alpha); });
    }

    // The product is the result: nothing adds to it, so the plain multiply vectorises.
    T mult(const T& t, float x) override {
        return map(t, [x](float v) { return v * x; });
    }

    T add(const T& a, const T& b, float x) override {
        this->validateSameDimensions(a, b);
        T result(a.getShape(), 0.0f);
        const size_t size = a.getSize();
        size_t i = 0;
        // Whole vectors first, where the storage is known to be one array: the barrier in exact::mul
        // would keep a scalar loop from vectorising.
        if constexpr (std::is_base_of_v<Tensor, T>) {
            if (size >= exact::lanes) {
                const float* pa = &a[0];
                const float* pb = &b[0];
                float* out = &result[0];
                const exact::Vec scale = exact::broadcast(x);
                for (; i + exact::lanes <= size; i += exact::lanes) {
                    const exact::Vec scaled = exact::mul(exact::load(pb + i), scale);
                    exact::store(out + i, exact::load(pa + i) + scaled);
                }
            }
        }
        for (; i < size; ++i) {
            const float scaled = exact::mul(b[i], x);
            result[i] = a[i] + scaled;
        }
        return result;
    }

    T add(const T& t, float x) override {
        return map(t, [x](float v) { return v + x; });
    }

    // Host results are complete when an operation returns.
    void await() const override {}

protected:
    // A new tensor of t's shape with f applied to each element in storage order.
    template <typename F>
    static T map(const T& t, F f) {
        T result(t.getShape(), 0.0f);
        const size_t size = t.getSize();
        for (size_t i = 0; i < size; ++i) result[i] = f(t[i]);
        return result;
    }

    // Products go through exact::mul here too: inlined into a caller, a result may meet an add.
    float activateX(float x, Activation type, float alpha) const {
        switch (type) {
        case Activation::LINEAR: return x;
        case Activation::SIGMOID: {
            const float e = expf(-x);
            return 1.0f / (1.0f + e);
        }
        case Activation::TANH: return tanhf(x);
        case Activation::RELU: return x > 0.0f ? x : 0.0f;
        case Activation::LEAKY_RELU: return x > 0.0f ? x : exact::mul(x, alpha);
        case Activation::ELU: return x > 0.0f ? x : exact::mul(expf(x) - 1.0f, alpha);
        }
        throw std::invalid_argument("Unknown activation type");
    }

    float d_activateX(float f, Activation type, float alpha) const {
        switch (type) {
        case Activation::LINEAR: return 1.0f;
        case Activation::SIGMOID: return exact::mul(1.0f - f, f);
        case Activation::TANH: {
            const float square = exact::mul(f, f);
            return 1.0f - square;
        }
        case Activation::RELU: return f > 0.0f ? 1.0f : 0.0f;
        case Activation::LEAKY_RELU: return f > 0.0f ? 1.0f : alpha;
        case Activation::ELU: return f > 0.0f ? 1.0f : f + alpha;
        }
        throw std::invalid_argument("Unknown activation type");
    }
};

class Tensor2Math : public TensorMath<Tensor2>, public ITensor2Math<Tensor2, Tensor1> {
public:
    Tensor2 dot(const Tensor2& a, const Tensor2& b, bool transpose = false, const Tensor1* bias = nullptr,
                Activation type = Activation::LINEAR, float alpha = 0.01f) override {
        validateMultDimensions(a, b, transpose);
        if (bias) validateBiasDimensions(b, *bias, transpose);
        const int rows = a.getRows();
        const int cols = transpose ? b.getRows() : b.getCols();
        const int inner = a.getCols();
        Tensor2 result(rows, cols, 0.0f);
        if (rows == 0 || cols == 0) return result;
        // An unknown type fails at the first element anyway; finding out before the product saves the work.
        static_cast<void>(activateX(0.0f, type, alpha));

        gemm::product(a.data.data(), b.data.data(), bias ? bias->data.data() : nullptr, result.data.data(), rows, cols,
                      inner, transpose);
        if (type != Activation::LINEAR)
            for (float& element : result.data) element = activateX(element, type, alpha);
        return result;
    }

    Tensor2 loss(const Tensor2& a, const Tensor2& b, Loss type = Loss::MSE) override {
        validateSameDimensions(a, b);
        validateLossType(type);
        return mse(a, b);
    }

    Tensor2 d_loss(const Tensor2& a, const Tensor2& b, Loss type = Loss::MSE) override {
        validateSameDimensions(a, b);
        validateLossType(type);
        return dmse(a, b);
    }

private:
    static void validateLossType(Loss type) {
        if (type != Loss::MSE) throw std::invalid_argument("Unknown loss type");
    }

    // Element terms (a - b)^2 / cols: a row sums to that row's mean squared error. The square feeds a
    // division, which nothing can fuse with, so it needs no exact::mul.
    Tensor2 mse(const Tensor2& a, const Tensor2& b) {
        return perColumnTerms(a, b, [](float d) { return d * d; });
    }

    // Gradient of each row's mean squared error: 2 (a - b) / cols.
    Tensor2 dmse(const Tensor2& a, const Tensor2& b) {
        return perColumnTerms(a, b, [](float d) { return d + d; });
    }

    // term(a[i] - b[i]) / cols, a true division, added to a zero-filled result.
    template <typename Term>
    static Tensor2 perColumnTerms(const Tensor2& a, const Tensor2& b, Term term) {
        Tensor2 result(a.getShape(), 0.0f);
        const float cols = static_cast<float>(a.getCols());
        const size_t size = a.getSize();
        for (size_t i = 0; i < size; ++i) result[i] += term(a[i] - b[i]) / cols;
        return result;
    }
};

using MatrixMath = Tensor2Math;

}  // namespace CPU

NNCORE_EXACT_END

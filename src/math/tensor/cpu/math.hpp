// The host math: element-wise operations and activations for any tensor, and the matrix product and loss for matrices.
#pragma once

#include <cmath>
#include <stdexcept>
#include <vector>

#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"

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

    T mult(const T& t, float x) override {
        return map(t, [x](float v) { return v * x; });
    }

    T add(const T& a, const T& b, float x) override {
        this->validateSameDimensions(a, b);
        T result(a.getShape(), 0.0f);
        const int size = static_cast<int>(a.getSize());
        for (int i = 0; i < size; ++i) {
            const float scaled = b[i] * x;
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
        const int size = static_cast<int>(t.getSize());
        for (int i = 0; i < size; ++i) result[i] = f(t[i]);
        return result;
    }

    float activateX(float x, Activation type, float alpha) const {
        switch (type) {
        case Activation::LINEAR: return x;
        case Activation::SIGMOID: {
            const float e = expf(-x);
            return 1.0f / (1.0f + e);
        }
        case Activation::TANH: return tanhf(x);
        case Activation::RELU: return x > 0.0f ? x : 0.0f;
        case Activation::LEAKY_RELU: return x > 0.0f ? x : x * alpha;
        case Activation::ELU: return x > 0.0f ? x : (expf(x) - 1.0f) * alpha;
        }
        throw std::invalid_argument("Unknown activation type");
    }

    float d_activateX(float f, Activation type, float alpha) const {
        switch (type) {
        case Activation::LINEAR: return 1.0f;
        case Activation::SIGMOID: return (1.0f - f) * f;
        case Activation::TANH: return 1.0f - f * f;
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
        if (type != Activation::LINEAR) {
            const int size = rows * cols;
            for (int i = 0; i < size; ++i) result[i] = activateX(result[i], type, alpha);
        }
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

    // Element terms (a - b)^2 / cols: a row sums to that row's mean squared error.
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
        const int size = static_cast<int>(a.getSize());
        for (int i = 0; i < size; ++i) result[i] += term(a[i] - b[i]) / cols;
        return result;
    }
};

using MatrixMath = Tensor2Math;

}  // namespace CPU

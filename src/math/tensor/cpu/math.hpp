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

// One row of NNCORE_ACTIVATIONS as host code: value(x, alpha) and derivative(f, alpha). Products go
// through exact::mul: inlined into a caller, a result may meet an add.
template <Activation type>
struct ActivationFunction;

#define NNCORE_ACTIVATION_FUNCTION(name, number, valueAtX, derivativeAtF)                 \
    template <>                                                                           \
    struct ActivationFunction<Activation::name> {                                         \
        static float value(float x, [[maybe_unused]] float alpha) {                       \
            using exact::mul;                                                             \
            return valueAtX;                                                              \
        }                                                                                 \
        static float derivative([[maybe_unused]] float f, [[maybe_unused]] float alpha) { \
            using exact::mul;                                                             \
            return derivativeAtF;                                                         \
        }                                                                                 \
    };
NNCORE_ACTIVATIONS(NNCORE_ACTIVATION_FUNCTION)
#undef NNCORE_ACTIVATION_FUNCTION

// f(ActivationFunction<type>{}): a loop inside f is compiled once per activation, with the type a
// constant, and the switch runs once outside it. A type no row has is refused.
template <typename F>
decltype(auto) withActivation(Activation type, F&& f) {
    switch (type) {
#define NNCORE_ACTIVATION_CASE(name, ...) \
    case Activation::name: return f(ActivationFunction<Activation::name>{});
        NNCORE_ACTIVATIONS(NNCORE_ACTIVATION_CASE)
#undef NNCORE_ACTIVATION_CASE
    }
    throw std::invalid_argument("Unknown activation type");
}

template <typename T>
class TensorMath : public ITensorMath<T> {
public:
    // A tensor without elements needs no activation, known or not.
    T activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) override {
        if (t.getSize() == 0) return T(t.getShape(), 0.0f);
        return withActivation(type, [&](auto row) { return map(t, [&](float x) { return row.value(x, alpha); }); });
    }

    T d_activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) override {
        if (t.getSize() == 0) return T(t.getShape(), 0.0f);
        return withActivation(type,
                              [&](auto row) { return map(t, [&](float f) { return row.derivative(f, alpha); }); });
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

    float activateX(float x, Activation type, float alpha) const {
        return withActivation(type, [&](auto row) { return row.value(x, alpha); });
    }

    float d_activateX(float f, Activation type, float alpha) const {
        return withActivation(type, [&](auto row) { return row.derivative(f, alpha); });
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
        if (!knownActivation(type)) throw std::invalid_argument("Unknown activation type");

        float* out = result.getData();
        gemm::product(a.getData(), b.getData(), bias ? bias->getData() : nullptr, out, rows, cols, inner, transpose);
        if (type == Activation::LINEAR) return result;
        const size_t size = result.getSize();
        withActivation(type, [&](auto row) {
            for (size_t i = 0; i < size; ++i) out[i] = row.value(out[i], alpha);
        });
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

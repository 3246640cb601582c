// Math interfaces: activations, losses, the element-wise and matrix operations.
#pragma once

#include <stdexcept>

// Refuses the compiler flags under which no implementation could keep the fixed arithmetic.
#include "math/tensor/cpu/exact.hpp"

enum class Activation : int { LINEAR = 0, SIGMOID = 1, TANH = 2, RELU = 3, LEAKY_RELU = 4, ELU = 5 };

// The math object computes MSE only; the network's training reaches CROSS_ENTROPY (softmax inside).
enum class Loss : int { MSE = 0, CROSS_ENTROPY = 1 };

// Element-wise operations. Operands are never changed; every result is a new tensor.
template <typename T>
class ITensorMath {
public:
    virtual T activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) = 0;
    // Expects activated values: the derivative is written in terms of the output.
    virtual T d_activate(const T& t, Activation type = Activation::LINEAR, float alpha = 0.01f) = 0;
    virtual T mult(const T& t, float x) = 0;
    // a + b * x, the product rounded before the add.
    virtual T add(const T& a, const T& b, float x) = 0;
    virtual T add(const T& t, float x) = 0;
    // Synchronisation point for devices that compute asynchronously.
    virtual void await() const = 0;

protected:
    void validateSameDimensions(const T& a, const T& b) const {
        if (a.getDim() != b.getDim()) throw std::invalid_argument("Tensors must have the same dimension");
        if (a.getSize() != b.getSize()) throw std::invalid_argument("Tensors must have the same size");
        for (int i = 0; i < a.getDim(); ++i)
            if (a.getShape()[i] != b.getShape()[i]) throw std::invalid_argument("Tensors must have the same shape");
    }
};

// Matrix product and loss over matrix type M and vector type V.
template <typename M, typename V>
class ITensor2Math {
public:
    // activation(a * B + bias row), B = b or its transpose; bias may be null.
    virtual M dot(const M& a, const M& b, bool transpose = false, const V* bias = nullptr,
                  Activation type = Activation::LINEAR, float alpha = 0.01f) = 0;
    virtual M loss(const M& a, const M& b, Loss type = Loss::MSE) = 0;
    virtual M d_loss(const M& a, const M& b, Loss type = Loss::MSE) = 0;

    void validateMultDimensions(const M& a, const M& b, bool transpose) const {
        if (a.getCols() != (transpose ? b.getCols() : b.getRows()))
            throw std::invalid_argument("Invalid matrix dimensions for multiplication");
    }

    // `a` is the right operand of the product, `b` the bias.
    void validateBiasDimensions(const M& a, const V& b, bool transpose) const {
        if ((transpose ? a.getRows() : a.getCols()) != b.getSize()) throw std::invalid_argument("Invalid matrix bias");
    }
};

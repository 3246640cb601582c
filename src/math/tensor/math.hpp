// Math interfaces: activations, losses, the element-wise and matrix operations.
#pragma once

#include <stdexcept>

// Every activation, one row each: enumerator, number (what model files store and kernels/matrix.cl
// switches on), value at x, and derivative in terms of the output f; alpha is the activation's
// parameter and mul(a, b) a product rounded before anything is added to it. A backend expands the
// rows where its arithmetic is fixed. A new activation is a row here and its case in the kernels.
#define NNCORE_ACTIVATIONS(X)                                               \
    X(LINEAR, 0, x, 1.0f)                                                   \
    X(SIGMOID, 1, 1.0f / (1.0f + expf(-x)), mul(1.0f - f, f))               \
    X(TANH, 2, tanhf(x), 1.0f - mul(f, f))                                  \
    X(RELU, 3, x > 0.0f ? x : 0.0f, f > 0.0f ? 1.0f : 0.0f)                 \
    X(LEAKY_RELU, 4, x > 0.0f ? x : mul(x, alpha), f > 0.0f ? 1.0f : alpha) \
    X(ELU, 5, x > 0.0f ? x : mul(expf(x) - 1.0f, alpha), f > 0.0f ? 1.0f : f + alpha)

enum class Activation : int {
#define NNCORE_ACTIVATION_ENUMERATOR(name, number, value, derivative) name = (number),
    NNCORE_ACTIVATIONS(NNCORE_ACTIVATION_ENUMERATOR)
#undef NNCORE_ACTIVATION_ENUMERATOR
};

// The rows as data, in table order: for range checks, messages and tests that cover every row.
struct ActivationRow {
    Activation type;
    const char* name;
};

inline constexpr ActivationRow activationTable[] = {
#define NNCORE_ACTIVATION_ROW(name, number, value, derivative) {Activation::name, #name},
    NNCORE_ACTIVATIONS(NNCORE_ACTIVATION_ROW)
#undef NNCORE_ACTIVATION_ROW
};

// Whether some row has this type; an Activation can hold any int.
constexpr bool knownActivation(Activation type) {
    for (const ActivationRow& row : activationTable)
        if (row.type == type) return true;
    return false;
}

// The enumerator's name, or null for a type no row has.
constexpr const char* activationName(Activation type) {
    for (const ActivationRow& row : activationTable)
        if (row.type == type) return row.name;
    return nullptr;
}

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

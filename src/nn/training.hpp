// Training arithmetic over row-major float buffers: activations, deltas, gradients, the SGD step, initialisation.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/math.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"
#include "math/tensor/tensor.hpp"
#include "nn/optimizer.hpp"

// Re-initialisation schemes for training: zero-centred uniform weights scaled by the layer's fan-in.
enum class Init : int { HE_UNIFORM = 0, GLOROT_UNIFORM = 1, FAN_IN_UNIFORM = 2 };

namespace nn {

// Gives m the shape rows x cols, keeping its storage when the shape is already right. Outside the
// exact region: the network's members call it (see exact.hpp).
inline void reshape(CPU::Matrix& m, int rows, int cols) {
    if (m.getRows() != rows || m.getCols() != cols) m = CPU::Matrix(rows, cols, 0.0f);
}

}  // namespace nn

NNCORE_EXACT_BEGIN

namespace nn {

// out[i] = activation(in[i]) for n elements, as the math object's activate computes it.
inline void activate(const float* in, float* out, size_t n, Activation type, float alpha) {
    CPU::withActivation(type, [&](auto row) {
        for (size_t i = 0; i < n; ++i) out[i] = row.value(in[i], alpha);
    });
}

namespace detail {
// delta[i] = scale[i] * slope at outputs[i]; scale is divided by `divisor` first when `divide` is set.
template <bool divide>
void slopes(const float* scale, const float* outputs, float* delta, size_t n, Activation type, float alpha,
            float divisor) {
    CPU::withActivation(type, [&](auto row) {
        for (size_t i = 0; i < n; ++i) {
            const float slope = row.derivative(outputs[i], alpha);
            const float g = divide ? scale[i] / divisor : scale[i];
            delta[i] = CPU::exact::mul(g, slope);
        }
    });
}
}  // namespace detail

// Output layer: delta[i] = (lossGradient[i] / batch) * slope at outputs[i].
inline void outputDelta(const float* lossGradient, const float* outputs, float* delta, size_t n, int batch,
                        Activation type, float alpha) {
    detail::slopes<true>(lossGradient, outputs, delta, n, type, alpha, static_cast<float>(batch));
}

// Hidden layer: delta[i] = propagated[i] * slope at outputs[i].
inline void hiddenDelta(const float* propagated, const float* outputs, float* delta, size_t n, Activation type,
                        float alpha) {
    detail::slopes<false>(propagated, outputs, delta, n, type, alpha, 1.0f);
}

// t (cols x rows) = transpose of a (rows x cols, its rows lda floats apart), in 4 x 4 blocks where
// SSE2 has them. Only copies. The blocks go down strips of 16 columns, so that each row of t is
// written a whole cache line at a time and each line of a is read once.
inline void transpose(const float* a, float* t, int rows, int cols, size_t lda) {
    const size_t m = static_cast<size_t>(rows), n = static_cast<size_t>(cols);
    size_t done = 0;  // columns transposed on every row
#if defined(__SSE2__)
    const size_t fours = m / 4 * 4;
    const auto strip = [&](size_t c0, size_t width) {
        for (size_t r = 0; r < fours; r += 4)
            for (size_t c = c0; c < c0 + width; c += 4) {
                __m128 v0 = _mm_loadu_ps(a + r * lda + c), v1 = _mm_loadu_ps(a + (r + 1) * lda + c);
                __m128 v2 = _mm_loadu_ps(a + (r + 2) * lda + c), v3 = _mm_loadu_ps(a + (r + 3) * lda + c);
                _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
                _mm_storeu_ps(t + c * m + r, v0);
                _mm_storeu_ps(t + (c + 1) * m + r, v1);
                _mm_storeu_ps(t + (c + 2) * m + r, v2);
                _mm_storeu_ps(t + (c + 3) * m + r, v3);
            }
        for (size_t r = fours; r < m; ++r)
            for (size_t c = c0; c < c0 + width; ++c) t[c * m + r] = a[r * lda + c];
    };
    for (; done + 16 <= n; done += 16) strip(done, 16);
    if (n - done >= 4) {
        strip(done, (n - done) / 4 * 4);
        done += (n - done) / 4 * 4;
    }
#endif
    for (size_t r = 0; r < m; ++r)
        for (size_t c = done; c < n; ++c) t[c * m + r] = a[r * lda + c];
}

inline void transpose(const float* a, float* t, int rows, int cols) {
    transpose(a, t, rows, cols, static_cast<size_t>(cols));
}

// sums[c] = sum over rows r ascending of a[r][c] (a's rows lda floats apart), each sum starting at
// +0; the sums run along the rows, a lane a column.
inline void columnSums(const float* a, float* sums, int rows, int cols, size_t lda) {
    for (int c = 0; c < cols; ++c) sums[c] = 0.0f;
    for (int r = 0; r < rows; ++r) {
        const float* row = a + static_cast<size_t>(r) * lda;
        for (int c = 0; c < cols; ++c) sums[c] = sums[c] + row[c];
    }
}

inline void columnSums(const float* a, float* sums, int rows, int cols) {
    columnSums(a, sums, rows, cols, static_cast<size_t>(cols));
}

// Buffers of one step, kept per thread and only ever grown: a step allocates nothing once warm.
struct Scratch {
    std::vector<float> delta, below, propagated, deltaT, weightGradient, biasGradient;

    static float* sized(std::vector<float>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }
};

inline Scratch& scratch() {
    static thread_local Scratch s;
    return s;
}

// The layer as the backward pass sees it: its parameters in place, its input and its latest outputs.
struct LayerBuffers {
    float* weights;        // out x in
    float* bias;           // out
    const float* input;    // batch x in
    const float* outputs;  // batch x out
    int in, out;
    Activation activation;
    float alpha;
};

// Weight gradient (delta^T x input) and bias gradient (delta summed over the rows) of one layer.
inline void gradients(const LayerBuffers& layer, const float* delta, int batch, Scratch& s) {
    const size_t in = static_cast<size_t>(layer.in), out = static_cast<size_t>(layer.out);
    const size_t rows = static_cast<size_t>(batch);
    float* deltaT = Scratch::sized(s.deltaT, out * rows);
    transpose(delta, deltaT, batch, layer.out);
    CPU::gemm::product(deltaT, layer.input, nullptr, Scratch::sized(s.weightGradient, out * in), layer.out, layer.in,
                       batch, false);
    columnSums(delta, Scratch::sized(s.biasGradient, out), batch, layer.out);
}

// Delta of the layer below: (delta x weights) times the slope of that layer's outputs.
inline void deltaBelow(const LayerBuffers& layer, const LayerBuffers& below, const float* delta, int batch,
                       float* result, Scratch& s) {
    const size_t n = static_cast<size_t>(batch) * static_cast<size_t>(layer.in);
    float* propagated = Scratch::sized(s.propagated, n);
    CPU::gemm::product(delta, layer.weights, nullptr, propagated, batch, layer.in, layer.out, false);
    hiddenDelta(propagated, below.outputs, result, n, below.activation, below.alpha);
}

// One step from the last layer down, given dLoss/dOutputs of the last layer (batch x its width);
// step(slot, params, gradient, n) moves each parameter buffer: slot 2k is layer k's weights, 2k + 1
// its bias. Every gradient is formed from the weights before the step: a layer moves only once the
// delta of the layer below has been computed from it. When inputGradient is not null it receives
// dLoss/dInput of layer 0 (batch x its input width), layer 0's delta times its weights. `divisor`,
// when positive, replaces batch as the count the loss gradient is divided by: the rows may be one
// chunk of a larger batch.
template <typename Step>
void backwardWith(const std::vector<LayerBuffers>& layers, const float* lossGradient, int batch, Step&& step,
                  float* inputGradient = nullptr, int divisor = 0) {
    Scratch& s = scratch();
    const LayerBuffers& last = layers.back();
    const size_t lastSize = static_cast<size_t>(batch) * static_cast<size_t>(last.out);
    float* delta = Scratch::sized(s.delta, lastSize);
    outputDelta(lossGradient, last.outputs, delta, lastSize, divisor > 0 ? divisor : batch, last.activation,
                last.alpha);
    for (size_t k = layers.size(); k-- > 0;) {
        const LayerBuffers& layer = layers[k];
        gradients(layer, delta, batch, s);
        if (k > 0) {
            float* next = Scratch::sized(s.below, static_cast<size_t>(batch) * static_cast<size_t>(layer.in));
            deltaBelow(layer, layers[k - 1], delta, batch, next, s);
        } else if (inputGradient) {
            CPU::gemm::product(delta, layer.weights, nullptr, inputGradient, batch, layer.in, layer.out, false);
        }
        step(2 * k, layer.weights, s.weightGradient.data(),
             static_cast<size_t>(layer.out) * static_cast<size_t>(layer.in));
        step(2 * k + 1, layer.bias, s.biasGradient.data(), static_cast<size_t>(layer.out));
        if (k > 0) {
            s.delta.swap(s.below);
            delta = s.delta.data();
        }
    }
}

// One SGD step: backwardWith, every buffer moved by descend.
inline void backward(const std::vector<LayerBuffers>& layers, const float* lossGradient, int batch, float rate) {
    backwardWith(layers, lossGradient, batch, [rate](size_t, float* params, const float* gradient, size_t n) {
        descend(params, gradient, n, rate);
    });
}

// Half-width of the uniform range: He sqrt(6 / fanIn), Glorot sqrt(6 / (fanIn + fanOut)), fan-in
// 1 / sqrt(fanIn) (the scale of PyTorch's default for its linear and convolution layers).
inline float initLimit(Init scheme, int fanIn, int fanOut) {
    switch (scheme) {
    case Init::HE_UNIFORM: return std::sqrt(6.0f / static_cast<float>(fanIn));
    case Init::GLOROT_UNIFORM: return std::sqrt(6.0f / (static_cast<float>(fanIn) + static_cast<float>(fanOut)));
    case Init::FAN_IN_UNIFORM: return 1.0f / std::sqrt(static_cast<float>(fanIn));
    }
    throw std::invalid_argument("Unknown initialisation scheme");
}

// One draw from `gen` mapped to [-limit, limit): (2u - 1) * limit.
inline float centredDraw(float limit) {
    const float u = drawUniform();
    const float twice = u + u;
    const float centred = twice - 1.0f;
    return CPU::exact::mul(centred, limit);
}

}  // namespace nn

NNCORE_EXACT_END

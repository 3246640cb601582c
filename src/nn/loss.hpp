// Softmax cross-entropy over the rows of the last layer's outputs, on row-major float buffers.
//
// For a row z with target t (c columns): mx = max z;  s = sum over i ascending of expf(z_i - mx), from +0;
//   log p_i = (z_i - mx) - logf(s);  term_i = -(t_i log p_i);  gradient_i = expf(z_i - mx) / s - t_i.
// A row's terms sum to its cross-entropy, as a row's MSE terms sum to its mean squared error. The
// gradient is that of the row's cross-entropy with respect to z when the row of t sums to 1.
#pragma once

#include <cmath>
#include <cstddef>

#include "math/tensor/cpu/exact.hpp"

NNCORE_EXACT_BEGIN

namespace nn {

// terms and gradient (each rows x cols) for outputs and targets (rows x cols); either result may be null.
inline void softmaxCrossEntropy(const float* outputs, const float* targets, float* terms, float* gradient, int rows,
                                int cols) {
    if (cols <= 0) return;
    for (int r = 0; r < rows; ++r) {
        const size_t at = static_cast<size_t>(r) * static_cast<size_t>(cols);
        const float* z = outputs + at;
        const float* t = targets + at;
        float mx = z[0];
        for (int i = 1; i < cols; ++i)
            if (z[i] > mx) mx = z[i];
        float sum = 0.0f;
        for (int i = 0; i < cols; ++i) sum = sum + std::exp(z[i] - mx);
        // cppcheck-suppress invalidFunctionArg ; the maximum's own term is expf(0) = 1, so sum >= 1
        const float logSum = std::log(sum);
        for (int i = 0; i < cols; ++i) {
            const float shifted = z[i] - mx;
            if (terms) {
                const float logP = shifted - logSum;
                const float weighted = CPU::exact::mul(t[i], logP);
                terms[at + static_cast<size_t>(i)] = -weighted;
            }
            if (gradient) {
                const float p = std::exp(shifted) / sum;
                gradient[at + static_cast<size_t>(i)] = p - t[i];
            }
        }
    }
}

// The mean squared error's terms (a - t)^2 / cols and gradient 2 (a - t) / cols, each added to +0,
// for rows x cols outputs and targets: what the math object's loss and d_loss give, row by row.
inline void meanSquaredError(const float* outputs, const float* targets, float* terms, float* gradient, int rows,
                             int cols) {
    const float width = static_cast<float>(cols);
    const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    for (size_t i = 0; i < size; ++i) {
        const float d = outputs[i] - targets[i];
        terms[i] = 0.0f + d * d / width;
        gradient[i] = 0.0f + (d + d) / width;
    }
}

}  // namespace nn

NNCORE_EXACT_END

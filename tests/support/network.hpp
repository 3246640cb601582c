/*
 * Walks two networks layer by layer and stops at the first mismatch: the layer count, then each
 * layer's description, then its tensors. Shapes are compared before values, so the same elements
 * in another shape count as a difference. Values go through sameBits, which tells +0 from -0 but
 * lets two NaNs match.
 */
#pragma once

// Two networks compared bit for bit, the first difference named.

#include <utility>

#include <gtest/gtest.h>

#include "main.hpp"
#include "support/bits.hpp"

// What a comparison covers: the parameters and descriptions, or those and the last pass's results.
enum class Compared { PARAMETERS, EVERYTHING };

inline ::testing::AssertionResult sameNetwork(const LearnNerualNetrowk& a, const LearnNerualNetrowk& b,
                                              Compared what = Compared::EVERYTHING) {
    if (a.getLayerCount() != b.getLayerCount()) return ::testing::AssertionFailure() << "layer counts differ";
    for (int k = 0; k < a.getLayerCount(); ++k) {
        const LearnLayer& x = a.getLayer(k);
        const LearnLayer& y = b.getLayer(k);
        // Alpha is compared by its raw bits, so NaNs with different payloads differ here, unlike
        // in the tensors.
        if (x.getActivation() != y.getActivation() || bits(x.getAlpha()) != bits(y.getAlpha()) ||
            x.getInputFeatures() != y.getInputFeatures() || x.getOuputFeatures() != y.getOuputFeatures())
            return ::testing::AssertionFailure() << "layer " << k << " differs in its description";
        const std::pair<const CPU::Tensor*, const CPU::Tensor*> pairs[] = {{&x.getWeights(), &y.getWeights()},
                                                                           {&x.getBias(), &y.getBias()},
                                                                           {&x.getInternal(), &y.getInternal()},
                                                                           {&x.getOutputs(), &y.getOutputs()}};
        const char* names[] = {"weights", "bias", "internal", "outputs"};
        // The order of pairs matters: the parameters come first, so a count of 2 leaves out
        // internal and outputs, which belong to the last pass.
        const size_t count = what == Compared::EVERYTHING ? 4 : 2;
        for (size_t i = 0; i < count; ++i) {
            if (pairs[i].first->getShape() != pairs[i].second->getShape())
                return ::testing::AssertionFailure() << "layer " << k << " " << names[i] << ": shapes differ";
            const ::testing::AssertionResult same = sameBits(pairs[i].first->toVector(), pairs[i].second->toVector());
            // The inner message adds the element's index and both values, or the two sizes, to the
            // layer and tensor named here.
            if (!same) return ::testing::AssertionFailure() << "layer " << k << " " << names[i] << ": " << same.message();
        }
    }
    return ::testing::AssertionSuccess();
}

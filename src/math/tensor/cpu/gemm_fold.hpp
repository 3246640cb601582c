// A folded product's tiles for kernels whose tile sums each call from +0 and adds to c (`add`), so
// that the segments fold one call each (the AVX2 kernel runs them on one local copy instead).
#pragma once

#include <algorithm>
#include <cstddef>

#include "math/tensor/cpu/exact.hpp"

NNCORE_EXACT_BEGIN

namespace CPU {
namespace gemm {

// K's tile over `depth` values of p cut into segments of `segment`, each summed from +0 and added to
// what c holds, or stored on the first segment when `first`.
template <class K>
inline void tileFoldedBySegments(int depth, int segment, const float* pa, const float* pb, float* c, size_t ldc,
                                 int rows, int cols, bool first) {
    for (int s0 = 0; s0 < depth; s0 += segment) {
        const bool store = first && s0 == 0;
        K::tile(std::min(segment, depth - s0), pa + static_cast<size_t>(K::MR) * static_cast<size_t>(s0),
                pb + static_cast<size_t>(K::NR) * static_cast<size_t>(s0), c, ldc, rows, cols, store, nullptr, !store);
    }
}

// The same with A read in place.
template <class K>
inline void tileDirectFoldedBySegments(int depth, int segment, const float* a, size_t lda, const float* pb, float* c,
                                       size_t ldc, int cols, bool first) {
    for (int s0 = 0; s0 < depth; s0 += segment) {
        const bool store = first && s0 == 0;
        K::tileDirect(std::min(segment, depth - s0), a + s0, lda,
                      pb + static_cast<size_t>(K::NR) * static_cast<size_t>(s0), c, ldc, cols, store, nullptr, !store);
    }
}

}  // namespace gemm
}  // namespace CPU

NNCORE_EXACT_END

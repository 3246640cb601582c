// Fixed single-precision arithmetic whatever the consumer's compiler flags: regions that do not
// contract, a product that is never fused into the add after it, and refusal of the flags that
// change results by design.
//
// How new code uses it (every host computation of the library follows this):
//   - after the last #include, open NNCORE_EXACT_BEGIN at file or namespace scope and close it with
//     NNCORE_EXACT_END; every function that computes with floats is defined between the two;
//   - write each product that feeds an add or a subtraction as its own statement through exact::mul:
//     `const float product = exact::mul(x, y); sum = sum + product;` (exact::Vec for whole vectors);
//   - keep tiny accessors that user loops call (operator[], getters) outside any region: GCC does
//     not inline a function of the region into code compiled with other options.
#pragma once

#include <cstring>

// Flags that change values by design and that no region can switch off, refused by name (the first
// that applies is reported). GCC shows each through a predefined macro; clang 14 shows only the first
// two, clang 15 also reassociation and reciprocals, as an indeterminate evaluation method.
#if defined(__FAST_MATH__)
#error "nncore: -ffast-math, -Ofast, -ffp-model=fast reorder sums and drop NaN, infinity and signed zeros"
#elif defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "nncore: -ffinite-math-only assumes no NaN or infinity; RELU, sigmoid and the products must keep them"
#elif defined(__ASSOCIATIVE_MATH__)
#error "nncore: -fassociative-math, -funsafe-math-optimizations reorder sums that must run in index order"
#elif defined(__RECIPROCAL_MATH__)
#error "nncore: -freciprocal-math turns the loss's true division into a multiplication by a reciprocal"
#elif defined(__NO_SIGNED_ZEROS__)
#error "nncore: -fno-signed-zeros lets -0 and +0 swap; sums start at +0 and RELU maps -0 to +0"
#elif defined(__GCC_IEC_559) && __GCC_IEC_559 == 0
#error "nncore: a flag gives up IEEE 754 semantics (e.g. -fsingle-precision-constant); results are fixed"
#elif defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == -1
#error "nncore: -funsafe-math-optimizations, -fassociative-math, -freciprocal-math reorder sums and divisions"
#elif defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "nncore: x87 excess precision (-m32 without -msse2 -mfpmath=sse, -mfpmath=387): floats must round"
#endif

#if defined(__clang__)
// Precise semantics switch off, inside the region, the reassociation, reciprocals and approximate
// functions that clang 14 does not reveal (-funsafe-math-optimizations still changes code generation).
// clang honours contract(off) under -ffp-contract=on and off only; exact::mul covers -ffp-contract=fast.
#define NNCORE_EXACT_BEGIN _Pragma("float_control(precise, on, push)") _Pragma("clang fp contract(off)")
#define NNCORE_EXACT_END _Pragma("float_control(pop)")
#elif defined(__GNUC__)
// GCC keeps the region's options through inlining inside the region, whatever -ffp-contract says.
// Loops start on 32-byte boundaries: the small product's short depth loop otherwise runs up to 1.5x
// slower or not depending on where it happens to land in the consumer's binary.
#define NNCORE_EXACT_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\", \"align-loops=32\")")
#define NNCORE_EXACT_END _Pragma("GCC pop_options")
#else
#error "nncore: only GCC and clang are supported (the fixed arithmetic needs their contraction controls)"
#endif

// An empty asm that takes the value in a register and gives it back: the compiler must treat the
// result as unknown, so nothing can be fused with or folded into the operation that produced it.
#if defined(__x86_64__) || defined(__i386__)
#define NNCORE_EXACT_OPAQUE(value) __asm__("" : "+x"(value))
#elif defined(__aarch64__)
#define NNCORE_EXACT_OPAQUE(value) __asm__("" : "+w"(value))
#else
#define NNCORE_EXACT_OPAQUE(value) __asm__("" : "+m"(value))
#endif

NNCORE_EXACT_BEGIN

namespace CPU {
namespace exact {

// x * y rounded to single precision, never fused into the add or subtraction that uses it.
inline float mul(float x, float y) {
    float product = x * y;
#if defined(__clang__)
    // clang contracts across statements under -ffp-contract=fast whatever the pragmas say. GCC needs
    // no barrier inside a region, and without one it still vectorises loops over mul.
    NNCORE_EXACT_OPAQUE(product);
#endif
    return product;
}

// The vector form: `lanes` floats, the widest vector the target baseline has (AVX or SSE2).
#if defined(__AVX__)
constexpr int lanes = 8;
#else
constexpr int lanes = 4;
#endif
using Vec = float __attribute__((vector_size(lanes * sizeof(float))));

inline Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

// Every lane x, sign included (0 + x would turn -0 into +0).
inline Vec broadcast(float x) {
#if defined(__AVX__)
    return Vec{x, x, x, x, x, x, x, x};
#else
    return Vec{x, x, x, x};
#endif
}

// Lane-wise x * y, each lane rounded, never fused (the barrier on both compilers: it costs nothing on
// a value that is already a vector).
inline Vec mul(Vec x, Vec y) {
    Vec product = x * y;
    NNCORE_EXACT_OPAQUE(product);
    return product;
}

}  // namespace exact
}  // namespace CPU

NNCORE_EXACT_END

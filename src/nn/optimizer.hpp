// Optimizers: the update rule of each parameter buffer, with the state the rule keeps between steps.
//
// For a parameter w with gradient g, rate r, every value a float and every product rounded on its own:
//   SGD       w = w - r g
//   MOMENTUM  v = mu v + g;  w = w - r v                                      (heavy ball, v starts at 0)
//   ADAM      t = t + 1;  p1 = p1 b1;  p2 = p2 b2                             (p1, p2 start at 1: b1^t, b2^t)
//             m = b1 m + (1 - b1) g;  v = b2 v + (1 - b2) (g g)               (m, v start at 0)
//             s = r / (1 - p1);  c = 1 / sqrtf(1 - p2)                        (once a step, true divisions)
//             w = w - (s m) / (sqrtf(v) c + eps)                              (b1 0.9, b2 0.999, eps 1e-8)
// That is w - r mhat / (sqrt(vhat) + eps) with mhat = m / (1 - p1), vhat = v / (1 - p2), ordered as
// torch.optim.Adam orders it: per element one square root and one division. (1 - b1) and (1 - b2) are
// rounded to float once. The rule is the same lane by lane in the vector loop and in the scalar tail,
// so the bits do not depend on where a buffer starts or how long it is.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "math/tensor/cpu/exact.hpp"

namespace nn {

enum class Method : int { SGD = 0, MOMENTUM = 1, ADAM = 2 };

inline bool knownMethod(Method method) {
    const int value = static_cast<int>(method);
    return value >= static_cast<int>(Method::SGD) && value <= static_cast<int>(Method::ADAM);
}

struct OptimizerSettings {
    Method method = Method::SGD;
    float rate = 0.5f;
    float momentum = 0.9f;
    float beta1 = 0.9f;
    float beta2 = 0.999f;
    float epsilon = 1e-8f;
};

// What an optimizer carries from one step to the next; a checkpoint holds it.
struct OptimizerState {
    std::uint64_t steps = 0;
    float beta1Power = 1.0f;  // b1^steps
    float beta2Power = 1.0f;  // b2^steps
    // Per parameter buffer: the velocity (MOMENTUM) or m (ADAM), and v (ADAM). A buffer's entry
    // stays empty until its first step.
    std::vector<std::vector<float>> first, second;
};

}  // namespace nn

NNCORE_EXACT_BEGIN

namespace nn {

namespace detail {

#if defined(__x86_64__)
inline bool hasAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

// The update rules below on sixteen lanes while sixteen are left, each returning how many it did: the
// rules are elementwise, so the bits are those of the narrower loops. The updates read and write every
// parameter once a step, and on a thread's share of a layer the loop, not the memory, bounds them.
__attribute__((target("avx512f"))) inline __m512 mulAvx512(__m512 a, __m512 b) {
    __m512 product = _mm512_mul_ps(a, b);
    __asm__("" : "+v"(product));  // never fused into the add that uses it (see exact::mul)
    return product;
}

__attribute__((target("avx512f"))) inline size_t descendAvx512(float* w, const float* g, size_t n, float rate) {
    const __m512 r = _mm512_set1_ps(rate);
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(w + i, _mm512_sub_ps(_mm512_loadu_ps(w + i), mulAvx512(r, _mm512_loadu_ps(g + i))));
    return i;
}

__attribute__((target("avx512f"))) inline size_t heavyBallAvx512(float* w, const float* g, float* v, size_t n,
                                                                 float rate, float mu) {
    const __m512 r = _mm512_set1_ps(rate), m = _mm512_set1_ps(mu);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 velocity = _mm512_add_ps(mulAvx512(m, _mm512_loadu_ps(v + i)), _mm512_loadu_ps(g + i));
        _mm512_storeu_ps(v + i, velocity);
        _mm512_storeu_ps(w + i, _mm512_sub_ps(_mm512_loadu_ps(w + i), mulAvx512(r, velocity)));
    }
    return i;
}
#endif

inline CPU::exact::Vec sqrtLanes(CPU::exact::Vec x) {
#if defined(__AVX__)
    return _mm256_sqrt_ps(x);
#elif defined(__SSE2__)
    return _mm_sqrt_ps(x);
#else
    for (int lane = 0; lane < CPU::exact::lanes; ++lane) x[lane] = std::sqrt(x[lane]);
    return x;
#endif
}

// Adam's constants of one step: the step size s and the multiplier c that corrects sqrtf(v).
struct AdamStep {
    float stepSize, beta1, beta2, epsilon, oneMinusBeta1, oneMinusBeta2, rootCorrection;
};

// Adam on n elements: whole vectors of exact::Vec, then the rest one by one.
inline void adamPortable(float* w, const float* g, float* m, float* v, size_t n, const AdamStep& k) {
    namespace exact = CPU::exact;
    size_t i = 0;
    const exact::Vec b1v = exact::broadcast(k.beta1), b2v = exact::broadcast(k.beta2);
    const exact::Vec a1v = exact::broadcast(k.oneMinusBeta1), a2v = exact::broadcast(k.oneMinusBeta2);
    const exact::Vec sv = exact::broadcast(k.stepSize), cv = exact::broadcast(k.rootCorrection);
    const exact::Vec epsv = exact::broadcast(k.epsilon);
    for (; i + exact::lanes <= n; i += exact::lanes) {
        const exact::Vec gi = exact::load(g + i);
        const exact::Vec keptM = exact::mul(b1v, exact::load(m + i));
        const exact::Vec newM = exact::mul(a1v, gi);
        const exact::Vec mi = keptM + newM;
        const exact::Vec square = exact::mul(gi, gi);
        const exact::Vec keptV = exact::mul(b2v, exact::load(v + i));
        const exact::Vec newV = exact::mul(a2v, square);
        const exact::Vec vi = keptV + newV;
        exact::store(m + i, mi);
        exact::store(v + i, vi);
        const exact::Vec root = exact::mul(sqrtLanes(vi), cv);
        const exact::Vec denominator = root + epsv;
        const exact::Vec scaled = exact::mul(sv, mi);
        const exact::Vec step = scaled / denominator;
        exact::store(w + i, exact::load(w + i) - step);
    }
    for (; i < n; ++i) {
        const float keptM = exact::mul(k.beta1, m[i]);
        const float newM = exact::mul(k.oneMinusBeta1, g[i]);
        const float mi = keptM + newM;
        const float square = exact::mul(g[i], g[i]);
        const float keptV = exact::mul(k.beta2, v[i]);
        const float newV = exact::mul(k.oneMinusBeta2, square);
        const float vi = keptV + newV;
        m[i] = mi;
        v[i] = vi;
        const float root = exact::mul(std::sqrt(vi), k.rootCorrection);
        const float denominator = root + k.epsilon;
        const float scaled = exact::mul(k.stepSize, mi);
        const float step = scaled / denominator;
        w[i] = w[i] - step;
    }
}

#if defined(__x86_64__)
inline bool hasAvx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// A product that the compiler cannot fuse with the add that uses it: a build with -mfma (or
// -march=native) keeps FMA available inside target("avx") code, and clang contracts intrinsics too.
__attribute__((target("avx"))) inline __m256 mulAvx(__m256 a, __m256 b) {
    __m256 product = _mm256_mul_ps(a, b);
    NNCORE_EXACT_OPAQUE(product);
    return product;
}

// adamPortable's arithmetic on eight lanes while eight are left; returns how many it did. The
// division and the square root dominate the step, and AVX does twice as many at a time as SSE2.
__attribute__((target("avx"))) inline size_t adamAvx(float* w, const float* g, float* m, float* v, size_t n,
                                                     const AdamStep& k) {
    const __m256 sv = _mm256_set1_ps(k.stepSize), b1v = _mm256_set1_ps(k.beta1), b2v = _mm256_set1_ps(k.beta2);
    const __m256 a1v = _mm256_set1_ps(k.oneMinusBeta1), a2v = _mm256_set1_ps(k.oneMinusBeta2);
    const __m256 cv = _mm256_set1_ps(k.rootCorrection), epsv = _mm256_set1_ps(k.epsilon);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 gi = _mm256_loadu_ps(g + i);
        const __m256 mi = _mm256_add_ps(mulAvx(b1v, _mm256_loadu_ps(m + i)), mulAvx(a1v, gi));
        const __m256 square = mulAvx(gi, gi);
        const __m256 vi = _mm256_add_ps(mulAvx(b2v, _mm256_loadu_ps(v + i)), mulAvx(a2v, square));
        _mm256_storeu_ps(m + i, mi);
        _mm256_storeu_ps(v + i, vi);
        const __m256 denominator = _mm256_add_ps(mulAvx(_mm256_sqrt_ps(vi), cv), epsv);
        const __m256 step = _mm256_div_ps(mulAvx(sv, mi), denominator);
        _mm256_storeu_ps(w + i, _mm256_sub_ps(_mm256_loadu_ps(w + i), step));
    }
    return i;
}

// adamAvx on sixteen lanes.
__attribute__((target("avx512f"))) inline size_t adamAvx512(float* w, const float* g, float* m, float* v, size_t n,
                                                            const AdamStep& k) {
    const __m512 sv = _mm512_set1_ps(k.stepSize), b1v = _mm512_set1_ps(k.beta1), b2v = _mm512_set1_ps(k.beta2);
    const __m512 a1v = _mm512_set1_ps(k.oneMinusBeta1), a2v = _mm512_set1_ps(k.oneMinusBeta2);
    const __m512 cv = _mm512_set1_ps(k.rootCorrection), epsv = _mm512_set1_ps(k.epsilon);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 gi = _mm512_loadu_ps(g + i);
        const __m512 mi = _mm512_add_ps(mulAvx512(b1v, _mm512_loadu_ps(m + i)), mulAvx512(a1v, gi));
        const __m512 square = mulAvx512(gi, gi);
        const __m512 vi = _mm512_add_ps(mulAvx512(b2v, _mm512_loadu_ps(v + i)), mulAvx512(a2v, square));
        _mm512_storeu_ps(m + i, mi);
        _mm512_storeu_ps(v + i, vi);
        // The masked form with every lane set: GCC 12 warns on the undefined source of _mm512_sqrt_ps.
        const __m512 root = _mm512_mask_sqrt_ps(vi, static_cast<__mmask16>(0xFFFF), vi);
        const __m512 denominator = _mm512_add_ps(mulAvx512(root, cv), epsv);
        const __m512 step = _mm512_div_ps(mulAvx512(sv, mi), denominator);
        _mm512_storeu_ps(w + i, _mm512_sub_ps(_mm512_loadu_ps(w + i), step));
    }
    return i;
}
#endif

}  // namespace detail

// params[i] -= rate * gradient[i], the product rounded first.
inline void descend(float* params, const float* gradient, size_t n, float rate) {
    namespace exact = CPU::exact;
    size_t i = 0;
#if defined(__x86_64__)
    if (detail::hasAvx512()) i = detail::descendAvx512(params, gradient, n, rate);
#endif
    // Whole vectors first: the barrier in exact::mul would keep a scalar loop from vectorising.
    const exact::Vec scale = exact::broadcast(rate);
    for (; i + exact::lanes <= n; i += exact::lanes) {
        const exact::Vec step = exact::mul(scale, exact::load(gradient + i));
        exact::store(params + i, exact::load(params + i) - step);
    }
    for (; i < n; ++i) {
        const float step = exact::mul(rate, gradient[i]);
        params[i] = params[i] - step;
    }
}

class Optimizer {
public:
    explicit Optimizer(const OptimizerSettings& settings) : settings(settings) {
        if (!knownMethod(settings.method)) throw std::invalid_argument("Unknown optimizer type");
        if (!std::isfinite(settings.rate)) throw std::invalid_argument("Learning rate must be finite");
        if (!(settings.momentum >= 0.0f && settings.momentum < 1.0f))
            throw std::invalid_argument("Momentum must lie in [0, 1)");
        if (!(settings.beta1 >= 0.0f && settings.beta1 < 1.0f) || !(settings.beta2 >= 0.0f && settings.beta2 < 1.0f))
            throw std::invalid_argument("Adam's betas must lie in [0, 1)");
        if (!(settings.epsilon > 0.0f && std::isfinite(settings.epsilon)))
            throw std::invalid_argument("Adam's epsilon must be positive and finite");
    }

    static Optimizer sgd(float rate) { return Optimizer(with(Method::SGD, rate)); }
    static Optimizer momentum(float rate, float mu) {
        OptimizerSettings s = with(Method::MOMENTUM, rate);
        s.momentum = mu;
        return Optimizer(s);
    }
    static Optimizer adam(float rate) { return Optimizer(with(Method::ADAM, rate)); }

    const OptimizerSettings& getSettings() const { return settings; }
    const OptimizerState& getState() const { return state; }
    void setState(OptimizerState s) {
        const bool moments = settings.method != Method::SGD, adam = settings.method == Method::ADAM;
        if ((!moments && !s.first.empty()) || (!adam && !s.second.empty()) ||
            (adam && s.first.size() != s.second.size()))
            throw std::invalid_argument("Optimizer state does not fit the optimizer");
        if (adam)
            for (size_t i = 0; i < s.first.size(); ++i)
                if (s.first[i].size() != s.second[i].size())
                    throw std::invalid_argument("Optimizer state does not fit the optimizer");
        state = std::move(s);
    }

    // Starts a step: counts it and moves Adam's bias corrections on. Call once before the step's updates.
    void beginStep() {
        ++state.steps;
        state.beta1Power = CPU::exact::mul(state.beta1Power, settings.beta1);
        state.beta2Power = CPU::exact::mul(state.beta2Power, settings.beta2);
    }

    // Moves parameter buffer `slot` (n floats) against its gradient.
    void update(size_t slot, float* params, const float* gradient, size_t n) {
        switch (settings.method) {
        case Method::SGD: sgd(params, gradient, n); return;
        case Method::MOMENTUM: heavyBall(params, gradient, buffer(state.first, slot, n), n); return;
        case Method::ADAM:
            adam(params, gradient, buffer(state.first, slot, n), buffer(state.second, slot, n), n);
            return;
        }
        throw std::invalid_argument("Unknown optimizer type");
    }

    // Sizes the state of buffer `slot` (n floats), so that threads may then update parts of it at once.
    void prepare(size_t slot, size_t n) {
        if (settings.method == Method::MOMENTUM || settings.method == Method::ADAM) buffer(state.first, slot, n);
        if (settings.method == Method::ADAM) buffer(state.second, slot, n);
    }

    // update on elements [begin, end) of the n-float buffer alone, `part` holding their gradient: the
    // rule is elementwise, so the bits are those of the whole buffer's update.
    void updatePart(size_t slot, float* params, const float* part, size_t n, size_t begin, size_t end) {
        const size_t m = end - begin;
        switch (settings.method) {
        case Method::SGD: sgd(params + begin, part, m); return;
        case Method::MOMENTUM: heavyBall(params + begin, part, buffer(state.first, slot, n) + begin, m); return;
        case Method::ADAM:
            adam(params + begin, part, buffer(state.first, slot, n) + begin, buffer(state.second, slot, n) + begin,
                 m);
            return;
        }
        throw std::invalid_argument("Unknown optimizer type");
    }

private:
    static OptimizerSettings with(Method method, float rate) {
        OptimizerSettings s;
        s.method = method;
        s.rate = rate;
        return s;
    }

    // The slot's state, zero-filled on its first use.
    static float* buffer(std::vector<std::vector<float>>& all, size_t slot, size_t n) {
        if (all.size() <= slot) all.resize(slot + 1);
        std::vector<float>& v = all[slot];
        if (v.empty()) v.assign(n, 0.0f);
        if (v.size() != n) throw std::invalid_argument("Optimizer state does not fit the parameters");
        return v.data();
    }

    void sgd(float* w, const float* g, size_t n) const { descend(w, g, n, settings.rate); }

    void heavyBall(float* w, const float* g, float* v, size_t n) const {
        namespace exact = CPU::exact;
        const float r = settings.rate, mu = settings.momentum;
        size_t i = 0;
#if defined(__x86_64__)
        if (detail::hasAvx512()) i = detail::heavyBallAvx512(w, g, v, n, r, mu);
#endif
        const exact::Vec rv = exact::broadcast(r), muv = exact::broadcast(mu);
        for (; i + exact::lanes <= n; i += exact::lanes) {
            const exact::Vec kept = exact::mul(muv, exact::load(v + i));
            const exact::Vec velocity = kept + exact::load(g + i);
            exact::store(v + i, velocity);
            const exact::Vec step = exact::mul(rv, velocity);
            exact::store(w + i, exact::load(w + i) - step);
        }
        for (; i < n; ++i) {
            const float kept = exact::mul(mu, v[i]);
            const float velocity = kept + g[i];
            v[i] = velocity;
            const float step = exact::mul(r, velocity);
            w[i] = w[i] - step;
        }
    }

    void adam(float* w, const float* g, float* m, float* v, size_t n) const {
        detail::AdamStep k;
        k.stepSize = settings.rate / (1.0f - state.beta1Power);
        k.beta1 = settings.beta1;
        k.beta2 = settings.beta2;
        k.epsilon = settings.epsilon;
        k.oneMinusBeta1 = 1.0f - settings.beta1;
        k.oneMinusBeta2 = 1.0f - settings.beta2;
        k.rootCorrection = 1.0f / std::sqrt(1.0f - state.beta2Power);
        size_t done = 0;
#if defined(__x86_64__)
        if (detail::hasAvx512())
            done = detail::adamAvx512(w, g, m, v, n, k);
        else if (detail::hasAvx())
            done = detail::adamAvx(w, g, m, v, n, k);
#endif
        detail::adamPortable(w + done, g + done, m + done, v + done, n - done, k);
    }

    OptimizerSettings settings;
    OptimizerState state;
};

}  // namespace nn

NNCORE_EXACT_END

// libFuzzer target over the public tensor, math and network API.
//
// An input is a little program: a step byte picks an operation, the following bytes its arguments
// (shapes, values, codes, flags; see Input). Every call must either return a result that meets its
// contract, checked element by element against a plain formula written here, or throw one of the
// library's fixed messages, and the one its check order predicts. Anything else prints what
// happened to stderr and aborts, which libFuzzer records as a crash with the input that caused it.

#include <fcntl.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "main.hpp"

// The reference loops and element comparisons are not under test: tracing their comparisons for
// coverage would only slow every execution down.
#define NNCORE_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace {

// The library's fixed messages.
namespace msg {
constexpr const char* negative = "Tensor extents must not be negative";
constexpr const char* noType = "Tensor has no type for more than 3 dimensions";
constexpr const char* dim0 = "Tensor0 dimension must be 0";
constexpr const char* dim1 = "Tensor1 dimension must be 1";
constexpr const char* dim2 = "Tensor2 dimension must be 2";
constexpr const char* dim3 = "Tensor3 dimension must be 3";
constexpr const char* matrixValues = "Matrix values must hold rows x cols entries";
constexpr const char* ragged = "Matrix rows must have equal length";
constexpr const char* tensor3Values = "Tensor3 values must hold d0 x d1 x d2 entries";
constexpr const char* slices = "Tensor3 slices must have equal shape";
constexpr const char* sameDim = "Tensors must have the same dimension";
constexpr const char* sameSize = "Tensors must have the same size";
constexpr const char* sameShape = "Tensors must have the same shape";
constexpr const char* multDims = "Invalid matrix dimensions for multiplication";
constexpr const char* bias = "Invalid matrix bias";
constexpr const char* activation = "Unknown activation type";
constexpr const char* loss = "Unknown loss type";
constexpr const char* noLayer = "Network needs at least one layer";
constexpr const char* layerIndex = "Layer index out of range";

constexpr const char* invalidArgument[] = {negative,     noType,   dim0,          dim1,       dim2,    dim3,
                                           matrixValues, ragged,   tensor3Values, slices,     sameDim, sameSize,
                                           sameShape,    multDims, bias,          activation, loss,    noLayer};
constexpr const char* outOfRange[] = {layerIndex};
}  // namespace msg

// Names the operation under test in every report.
const char* currentOp = "start";

// With NNCORE_FUZZ_TRACE set, every checked call writes its outcome to stderr: for replaying one input.
bool trace = false;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "api_fuzzer: %s: %s\n", currentOp, what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float fromBits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Bit equality, except that any NaN matches any NaN: the payload depends on which operand the
// compiler puts first in a commutative add or multiply, which the arithmetic does not fix.
NNCORE_FUZZ_NO_COVERAGE bool sameBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

std::string show(float f) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9g (0x%08x)", static_cast<double>(f), static_cast<unsigned>(bitsOf(f)));
    return buf;
}

std::string show(const std::vector<int>& shape) {
    std::string s = "{";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "}";
}

void thrown(const char* what, bool outOfRange, const char* predicted) {
    bool known = false;
    if (outOfRange) {
        for (const char* m : msg::outOfRange) known = known || std::strcmp(m, what) == 0;
    } else {
        for (const char* m : msg::invalidArgument) known = known || std::strcmp(m, what) == 0;
    }
    const std::string kind = outOfRange ? "std::out_of_range" : "std::invalid_argument";
    if (trace) std::fprintf(stderr, "%s: threw \"%s\"\n", currentOp, what);
    if (!known) fail("threw " + kind + " with unknown message \"" + what + "\"");
    if (!predicted) fail("threw " + kind + " \"" + what + "\" on valid arguments");
    if (std::strcmp(predicted, what) != 0) fail("threw \"" + std::string(what) + "\", expected \"" + predicted + "\"");
}

// Runs `call`, which must throw `predicted` or, when that is null, return. True when it returned.
// Any other exception leaves through LLVMFuzzerTestOneInput, which aborts.
template <class F>
bool outcome(const char* predicted, F&& call) {
    try {
        call();
    } catch (const std::out_of_range& e) {
        thrown(e.what(), true, predicted);
        return false;
    } catch (const std::invalid_argument& e) {
        thrown(e.what(), false, predicted);
        return false;
    }
    if (trace) std::fprintf(stderr, "%s: returned\n", currentOp);
    if (predicted) fail(std::string("returned, expected \"") + predicted + "\"");
    return true;
}

bool anyNegative(const std::vector<int>& shape) {
    for (int e : shape)
        if (e < 0) return true;
    return false;
}

// Element count of a shape without negative extents.
size_t countOf(const std::vector<int>& shape) {
    size_t n = 1;
    for (int e : shape) n *= static_cast<size_t>(e);
    return n;
}

const char* sameDimsMessage(const std::vector<int>& a, const std::vector<int>& b) {
    if (a.size() != b.size()) return msg::sameDim;
    if (countOf(a) != countOf(b)) return msg::sameSize;
    if (a != b) return msg::sameShape;
    return nullptr;
}

bool validActivation(int type) { return type >= 0 && type <= 5; }

// The formulas, written out with every intermediate rounded to float.
float activateRef(float x, int type, float alpha) {
    switch (type) {
    case 0: return x;
    case 1: {
        volatile float e = expf(-x);
        volatile float d = 1.0f + e;
        return 1.0f / d;
    }
    case 2: return tanhf(x);
    case 3: return x > 0.0f ? x : 0.0f;
    case 4: return x > 0.0f ? x : x * alpha;
    case 5: {
        if (x > 0.0f) return x;
        volatile float e = expf(x);
        volatile float m = e - 1.0f;
        return m * alpha;
    }
    default: fail("reference activation asked for type " + std::to_string(type));
    }
}

float dActivateRef(float f, int type, float alpha) {
    switch (type) {
    case 0: return 1.0f;
    case 1: {
        volatile float m = 1.0f - f;
        return m * f;
    }
    case 2: {
        volatile float sq = f * f;
        return 1.0f - sq;
    }
    case 3: return f > 0.0f ? 1.0f : 0.0f;
    case 4: return f > 0.0f ? 1.0f : alpha;
    case 5: return f > 0.0f ? 1.0f : f + alpha;
    default: fail("reference derivative asked for type " + std::to_string(type));
    }
}

// (a - b)^2 / cols, or 2 (a - b) / cols, added to a zero-filled element.
NNCORE_FUZZ_NO_COVERAGE std::vector<float> lossRef(const std::vector<float>& a, const std::vector<float>& b, int cols,
                                                   bool gradient) {
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        volatile float d = a[i] - b[i];
        volatile float term = gradient ? d + d : d * d;
        volatile float q = term / static_cast<float>(cols);
        out[i] = 0.0f + q;
    }
    return out;
}

// The plain product: sum from +0, p ascending, each product rounded before the add, bias after.
// b is bRows x bCols; with `transpose` the product uses its rows as columns.
NNCORE_FUZZ_NO_COVERAGE std::vector<float> dotRef(const std::vector<float>& a, int rows, int inner,
                                                  const std::vector<float>& b, int bCols, bool transpose,
                                                  const std::vector<float>* bias, int cols) {
    std::vector<float> out(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int p = 0; p < inner; ++p) {
                const float bv =
                    transpose ? b[static_cast<size_t>(j) * bCols + p] : b[static_cast<size_t>(p) * bCols + j];
                volatile float product = a[static_cast<size_t>(i) * inner + p] * bv;
                sum = sum + product;
            }
            if (bias) sum = sum + (*bias)[j];
            out[static_cast<size_t>(i) * cols + j] = sum;
        }
    return out;
}

// One uniform draw from a raw engine output: round to float, scale by 2^-32, clamp below 1.
NNCORE_FUZZ_NO_COVERAGE float uniformRef(std::uint32_t raw) {
    volatile float f = static_cast<float>(raw);
    volatile float s = f * 0x1p-32f;
    return s < 1.0f ? s : fromBits(0x3f7fffffu);
}

NNCORE_FUZZ_NO_COVERAGE std::vector<float> drawsRef(std::mt19937& mirror, size_t count) {
    std::vector<float> out(count);
    for (float& v : out) v = uniformRef(static_cast<std::uint32_t>(mirror()));
    return out;
}

void expectDraws(const std::mt19937& mirror, const char* what) {
    if (!(gen == mirror)) fail(std::string(what) + " did not take exactly one draw per random element");
}

// Room for a tensor that a call may or may not build. Tensors have virtual functions but, being values
// never deleted through a base, no virtual destructor; std::optional's unqualified destructor call draws
// a warning for that, so this holder destroys by the exact type.
template <class T>
class Maybe {
public:
    Maybe() = default;
    Maybe(const Maybe&) = delete;
    Maybe& operator=(const Maybe&) = delete;
    ~Maybe() { reset(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        reset();
        T* made = new (storage) T(std::forward<Args>(args)...);
        full = true;
        return *made;
    }
    void reset() {
        if (full) get()->T::~T();
        full = false;
    }
    explicit operator bool() const { return full; }
    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

private:
    T* get() { return std::launder(reinterpret_cast<T*>(storage)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage)); }

    alignas(T) unsigned char storage[sizeof(T)];
    bool full = false;
};

struct Snapshot {
    std::vector<int> shape;
    std::vector<float> values;
};

template <class T>
Snapshot snap(const T& t) {
    return {t.getShape(), t.toVector()};
}

// `got` must have exactly this shape and these elements (bits, NaN matching NaN).
template <class T>
NNCORE_FUZZ_NO_COVERAGE void expectTensor(const std::string& what, const T& got, const std::vector<int>& shape,
                                          const std::vector<float>& want) {
    if (got.getShape() != shape) fail(what + " has shape " + show(got.getShape()) + ", expected " + show(shape));
    if (got.getDim() != static_cast<int>(shape.size())) fail(what + ": getDim disagrees with the shape");
    const ITensor& base = got;
    if (base.getSize() != want.size())
        fail(what + ": getSize is " + std::to_string(base.getSize()) + ", expected " + std::to_string(want.size()));
    const std::vector<float> values = got.toVector();
    if (values.size() != want.size())
        fail(what + " holds " + std::to_string(values.size()) + " elements, expected " + std::to_string(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        if (!sameBits(values[i], want[i]))
            fail(what + " element " + std::to_string(i) + " is " + show(values[i]) + ", expected " + show(want[i]));
        if (bitsOf(got[static_cast<int>(i)]) != bitsOf(values[i]))
            fail(what + ": operator[] disagrees with toVector at " + std::to_string(i));
    }
}

template <class T>
void expectTensor(const std::string& what, const T& got, const Snapshot& want) {
    expectTensor(what, got, want.shape, want.values);
}

const std::vector<float>& edgeValues() {
    static const std::vector<float> table = [] {
        std::vector<float> t = {0.0f,    -0.0f,    1.0f,        -1.0f,         0.5f,           -0.5f,
                                2.0f,    -2.0f,    3.0f,        -3.0f,         0.1f,           0.01f,
                                100.0f,  -100.0f,  88.7f,       89.0f,         -88.7f,         -104.0f,
                                1e-3f,   1e20f,    -1e20f,      1e-20f,        INFINITY,       -INFINITY,
                                NAN,     -NAN,     FLT_MIN,     -FLT_MIN,      FLT_TRUE_MIN,   -FLT_TRUE_MIN,
                                FLT_MAX, -FLT_MAX, 16777216.0f, 0x1.000002p0f, 0x1.fffffep-1f, 0.333333343f};
        // A signalling NaN, a quiet NaN with a payload, the largest and the negative smallest subnormal.
        for (std::uint32_t bits : {0x7f800001u, 0xffc12345u, 0x007fffffu, 0x80000001u}) t.push_back(fromBits(bits));
        return t;
    }();
    return table;
}

// The input, read front to back; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, size_t size) : data(data), size(size) {}

    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool flag() { return (byte() & 1) != 0; }
    std::uint16_t u16() {
        const unsigned lo = byte();
        return static_cast<std::uint16_t>(lo | static_cast<unsigned>(byte()) << 8);
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }

    // 0..cap, never negative.
    int count(int cap) { return byte() % (cap + 1); }

    // 0..cap mostly; now and then a negative extent (down to INT_MIN) to reach the rejection.
    int extent(int cap) {
        const std::uint8_t b = byte();
        if (b == 0xff) return INT_MIN;
        if (b >= 0xf8) return -1 - (b & 7);
        return b % (cap + 1);
    }

    // Mostly a valid code; otherwise just outside 0..5, far outside, or the int limits.
    int activation() {
        const std::uint8_t b = byte();
        if (b < 208) return b % 6;
        if (b == 254) return INT_MAX;
        if (b == 255) return INT_MIN;
        if (b < 232) return 6 + (b - 208);
        return -1 - (b - 232);
    }

    int loss() {
        const std::uint8_t b = byte();
        if (b < 192) return 0;
        if (b == 254) return INT_MAX;
        if (b == 255) return INT_MIN;
        return (b & 1) ? 1 + (b - 192) / 2 : -1 - (b - 192) / 2;
    }

    // One byte: a value from the table of edge values, or (high bytes) raw float bits read next.
    float scalar() {
        const std::uint8_t b = byte();
        if (b < 0xc0) return edgeValues()[b % edgeValues().size()];
        return fromBits(u32());
    }

    // A mode byte, then `n` values: raw float bits, table values, quarter integers, or a stream
    // generated from a 16-bit seed, so that large operands need few input bytes. The finite stream
    // keeps long sums meaningful: a NaN or infinity in every row would hide a wrong partial sum.
    std::vector<float> values(size_t n) {
        const std::vector<float>& table = edgeValues();
        std::vector<float> out(n);
        const int mode = byte() % 5;
        switch (mode) {
        case 0:
            for (float& v : out) v = fromBits(u32());
            break;
        case 1:
            for (float& v : out) v = table[byte() % table.size()];
            break;
        case 2:
            for (float& v : out) v = static_cast<float>(static_cast<std::int8_t>(byte())) / 4.0f;
            break;
        default: {
            std::uint32_t state = 0x9e3779b9u ^ u16();
            auto next = [&state] {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                return state;
            };
            const bool finite = mode == 4;
            for (float& v : out) {
                const std::uint32_t r = next();
                if (finite)
                    v = static_cast<float>(static_cast<int>((r >> 8) & 0xffff) - 32768) / 4096.0f;
                else if ((r & 15) == 0)
                    v = fromBits(next());
                else if ((r & 15) < 4)
                    v = table[(r >> 8) % table.size()];
                else
                    v = static_cast<float>(static_cast<int>((r >> 8) & 0xff) - 128) / 16.0f;
            }
        }
        }
        return out;
    }

    // A shape of 0..maxDim extents; extents above two dimensions stay small.
    std::vector<int> shape(int maxDim, bool allowNegative) {
        const int dim = byte() % (maxDim + 1);
        const int cap = dim <= 2 ? 24 : 6;
        std::vector<int> s;
        for (int d = 0; d < dim; ++d) s.push_back(allowNegative ? extent(cap) : count(cap));
        return s;
    }

private:
    const std::uint8_t* data;
    size_t size;
    size_t pos = 0;
};

// Operands that live across steps, so that results feed later operations.
struct Pool {
    CPU::Tensor2 matrices[4] = {CPU::Tensor2(0, 0, 0.0f), CPU::Tensor2(0, 0, 0.0f), CPU::Tensor2(0, 0, 0.0f),
                                CPU::Tensor2(0, 0, 0.0f)};
    CPU::Tensor1 vectors[2] = {CPU::Tensor1(0, 0.0f), CPU::Tensor1(0, 0.0f)};

    CPU::Tensor2& matrixAt(Input& in) { return matrices[in.byte() % 4]; }
    CPU::Tensor1& vectorAt(Input& in) { return vectors[in.byte() % 2]; }
};

CPU::Tensor2 matrixOf(Input& in, int rows, int cols) {
    return CPU::Tensor2(rows, cols, in.values(static_cast<size_t>(rows) * static_cast<size_t>(cols)));
}

// A second operand: mostly of `like`'s shape, sometimes transposed or unrelated, to reach every shape message.
CPU::Tensor2 partner(Input& in, const CPU::Tensor2& like) {
    int rows = like.getRows();
    int cols = like.getCols();
    switch (in.byte() % 5) {
    case 3: std::swap(rows, cols); break;
    case 4:
        rows = in.count(24);
        cols = in.count(24);
        break;
    default: break;
    }
    return matrixOf(in, rows, cols);
}

// getType and the checked conversions of a tensor whose class has rank `classRank` (-1: plain CPU::Tensor).
void checkKinds(CPU::Tensor& t, int classRank) {
    currentOp = "getType and conversions";
    const int dim = t.getDim();
    std::optional<ITensor::Type> type;
    if (outcome(dim <= 3 ? nullptr : msg::noType, [&] { type = t.getType(); }) && static_cast<int>(*type) != dim)
        fail("getType is " + std::to_string(static_cast<int>(*type)) + " for " + std::to_string(dim) + " dimensions");

    const CPU::Tensor& ct = t;
    const void* self = &t;
    auto expect = [&](const void* got, const void* gotConst, int rank, const char* name) {
        const void* want = rank == classRank ? self : nullptr;
        if (got != want || gotConst != want)
            fail(std::string(name) + " on a tensor of class rank " + std::to_string(classRank) + " returned " +
                 (got ? "an object" : "null"));
    };
    expect(static_cast<CPU::Tensor*>(CPU::Tensor::asScalar(&t)),
           static_cast<const CPU::Tensor*>(CPU::Tensor::asScalar(&ct)), 0, "asScalar");
    expect(static_cast<CPU::Tensor*>(CPU::Tensor::asVector(&t)),
           static_cast<const CPU::Tensor*>(CPU::Tensor::asVector(&ct)), 1, "asVector");
    expect(static_cast<CPU::Tensor*>(CPU::Tensor::asMatrix(&t)),
           static_cast<const CPU::Tensor*>(CPU::Tensor::asMatrix(&ct)), 2, "asMatrix");
    expect(static_cast<CPU::Tensor*>(CPU::Tensor::asTensor3(&t)),
           static_cast<const CPU::Tensor*>(CPU::Tensor::asTensor3(&ct)), 3, "asTensor3");
    CPU::Tensor* none = nullptr;
    const CPU::Tensor* noneConst = nullptr;
    if (CPU::Tensor::asScalar(none) || CPU::Tensor::asVector(none) || CPU::Tensor::asMatrix(none) ||
        CPU::Tensor::asTensor3(none) || CPU::Tensor::asScalar(noneConst) || CPU::Tensor::asVector(noneConst) ||
        CPU::Tensor::asMatrix(noneConst) || CPU::Tensor::asTensor3(noneConst))
        fail("a conversion of a null pointer returned an object");
}

// Printing goes to the muted standard output; through the base it must still not misbehave.
void printBoth(const CPU::Tensor& t) {
    currentOp = "print";
    t.print();
    const Snapshot before = snap(t);
    t.CPU::Tensor::print();
    expectTensor("printed tensor", t, before);
}

// ---- Matrices ------------------------------------------------------------------------------------

void makeMatrix(Input& in, Pool& pool) {
    currentOp = "Tensor2 constructor";
    CPU::Tensor2& slot = pool.matrixAt(in);
    Maybe<CPU::Tensor2> made;
    std::vector<int> shape;
    std::vector<float> want;
    std::mt19937 mirror = gen;
    bool drawn = false;
    const char* predicted = nullptr;
    switch (in.byte() % 7) {
    case 0: {
        const int rows = in.extent(24), cols = in.extent(24);
        shape = {rows, cols};
        drawn = true;
        predicted = anyNegative(shape) ? msg::negative : nullptr;
        outcome(predicted, [&] { made.emplace(rows, cols); });
        break;
    }
    case 1: {
        const int rows = in.extent(24), cols = in.extent(24);
        const float v = in.scalar();
        shape = {rows, cols};
        predicted = anyNegative(shape) ? msg::negative : nullptr;
        if (!predicted) want.assign(countOf(shape), v);
        outcome(predicted, [&] { made.emplace(rows, cols, v); });
        break;
    }
    case 2: {
        shape = in.shape(3, true);
        const float v = in.scalar();
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 2 ? msg::dim2 : nullptr;
        if (!predicted) want.assign(countOf(shape), v);
        outcome(predicted, [&] { made.emplace(shape, v); });
        break;
    }
    case 3: {
        // The braced forms, which must mean a shape rather than (rows, cols).
        const std::vector<int> s = in.shape(3, true);
        const float v = in.scalar();
        shape = s;
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 2 ? msg::dim2 : nullptr;
        if (!predicted) want.assign(countOf(shape), v);
        outcome(predicted, [&] {
            switch (s.size()) {
            case 0: made.emplace(CPU::Tensor2({}, v)); break;
            case 1: made.emplace(CPU::Tensor2({s[0]}, v)); break;
            case 2: made.emplace(CPU::Tensor2({s[0], s[1]}, v)); break;
            default: made.emplace(CPU::Tensor2({s[0], s[1], s[2]}, v)); break;
            }
        });
        break;
    }
    case 4: {
        shape = in.shape(3, true);
        drawn = true;
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 2 ? msg::dim2 : nullptr;
        outcome(predicted, [&] { made.emplace(shape); });
        break;
    }
    case 5: {
        // A value list of exactly rows x cols entries, a few short or a few over.
        const int rows = in.extent(24), cols = in.extent(24);
        shape = {rows, cols};
        const int delta = in.byte() % 5 - 2;
        size_t n = in.count(7);
        if (!anyNegative(shape)) {
            const long long exact = static_cast<long long>(rows) * cols;
            n = static_cast<size_t>(exact + delta < 0 ? 0 : exact + delta);
        }
        const std::vector<float> values = in.values(n);
        predicted = anyNegative(shape) ? msg::negative : n < countOf(shape) ? msg::matrixValues : nullptr;
        if (!predicted) want.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(countOf(shape)));
        outcome(predicted, [&] { made.emplace(rows, cols, values); });
        break;
    }
    default: {
        // Nested rows, one of them sometimes of another length.
        const int rows = in.count(24), cols = in.count(24);
        const bool uneven = in.byte() % 4 == 0;
        const int odd = rows ? in.byte() % rows : 0;
        const int oddLength = in.count(24);
        std::vector<std::vector<float>> nested;
        for (int i = 0; i < rows; ++i)
            nested.push_back(in.values(static_cast<size_t>(uneven && i == odd ? oddLength : cols)));
        const size_t width = rows ? nested[0].size() : 0;
        shape = {rows, static_cast<int>(width)};
        for (const std::vector<float>& row : nested) {
            if (row.size() != width) predicted = msg::ragged;
            want.insert(want.end(), row.begin(), row.end());
        }
        outcome(predicted, [&] { made.emplace(nested); });
        break;
    }
    }
    if (!made) return;
    if (drawn) want = drawsRef(mirror, countOf(shape));
    expectDraws(mirror, "matrix constructor");
    expectTensor("constructed matrix", *made, shape, want);
    if (made->getRows() != shape[0] || made->getCols() != shape[1]) fail("getRows/getCols disagree with the shape");
    const CPU::Tensor2& readOnly = *made;
    for (int i = 0; i < shape[0]; ++i)
        for (int j = 0; j < shape[1]; ++j)
            if (bitsOf((*made)(i, j)) != bitsOf(want[static_cast<size_t>(i) * shape[1] + j]) ||
                bitsOf(readOnly(i, j)) != bitsOf((*made)(i, j)))
                fail("operator() (" + std::to_string(i) + ", " + std::to_string(j) + ") is not row-major");
    slot = std::move(*made);
}

// Copies are deep, assignment takes the source's shape, moves keep the values.
template <class T>
void copies(T& a, T& b) {
    const Snapshot sa = snap(a);
    {
        T c(a);
        expectTensor("copy", c, sa);
        if (!sa.values.empty()) {
            c[0] = fromBits(bitsOf(c[0]) ^ 1u);
            expectTensor("source after changing its copy", a, sa);
        }
    }
    {
        T c(b);
        c = a;
        expectTensor("copy-assigned tensor", c, sa);
        T moved(std::move(c));
        expectTensor("move-constructed tensor", moved, sa);
        T target(b);
        target = std::move(moved);
        expectTensor("move-assigned tensor", target, sa);
    }
    {
        std::vector<float> v = a.toVector();
        if (!v.empty()) v[0] = fromBits(bitsOf(v[0]) ^ 1u);
        expectTensor("tensor after changing its toVector copy", a, sa);
    }
    // May be a self-assignment when both picks are the same slot.
    b = a;
    expectTensor("assigned pool tensor", b, sa);
    expectTensor("assignment source", a, sa);
}

void copies(Input& in, Pool& pool) {
    if (in.flag()) {
        currentOp = "vector copy and assignment";
        CPU::Tensor1& a = pool.vectorAt(in);
        copies(a, pool.vectorAt(in));
    } else {
        currentOp = "matrix copy and assignment";
        CPU::Tensor2& a = pool.matrixAt(in);
        copies(a, pool.matrixAt(in));
    }
}

// ---- Element-wise operations, for any tensor class the math template takes ------------------------

template <class T, class Math>
void unary(Input& in, Math& mm, const T& t, Maybe<T>& got) {
    ITensorMath<T>& im = mm;
    const bool viaInterface = in.flag();
    const Snapshot before = snap(t);
    const size_t n = before.values.size();
    std::vector<float> want(n);
    const char* predicted = nullptr;
    switch (in.byte() % 6) {
    case 0:
    case 1: {
        const bool derivative = in.flag();
        const int type = in.activation();
        const float alpha = in.scalar();
        currentOp = derivative ? "d_activate" : "activate";
        if (n > 0 && !validActivation(type)) predicted = msg::activation;
        if (!predicted)
            for (size_t i = 0; i < n; ++i)
                want[i] = derivative ? dActivateRef(before.values[i], type, alpha)
                                     : activateRef(before.values[i], type, alpha);
        const Activation code = static_cast<Activation>(type);
        outcome(predicted, [&] {
            if (derivative)
                got.emplace(viaInterface ? im.d_activate(t, code, alpha) : mm.d_activate(t, code, alpha));
            else
                got.emplace(viaInterface ? im.activate(t, code, alpha) : mm.activate(t, code, alpha));
        });
        break;
    }
    case 2: {
        // The default arguments: LINEAR with alpha 0.01.
        const bool derivative = in.flag();
        currentOp = derivative ? "d_activate (defaults)" : "activate (defaults)";
        for (size_t i = 0; i < n; ++i) want[i] = derivative ? 1.0f : before.values[i];
        outcome(nullptr, [&] { got.emplace(derivative ? mm.d_activate(t) : mm.activate(t)); });
        break;
    }
    case 3: {
        currentOp = "mult";
        const float x = in.scalar();
        for (size_t i = 0; i < n; ++i) want[i] = before.values[i] * x;
        outcome(nullptr, [&] { got.emplace(viaInterface ? im.mult(t, x) : mm.mult(t, x)); });
        break;
    }
    default: {
        currentOp = "add(t, x)";
        const float x = in.scalar();
        for (size_t i = 0; i < n; ++i) want[i] = before.values[i] + x;
        outcome(nullptr, [&] { got.emplace(viaInterface ? im.add(t, x) : mm.add(t, x)); });
        break;
    }
    }
    // Host results are complete on return: the synchronisation call must change nothing.
    mm.await();
    im.await();
    expectTensor("operand", t, before);
    if (got) expectTensor("result", *got, before.shape, want);
}

template <class T, class Math>
void scaledAdd(Input& in, Math& mm, const T& a, const T& b, Maybe<T>& got) {
    currentOp = "add(a, b, x)";
    ITensorMath<T>& im = mm;
    const bool viaInterface = in.flag();
    const float x = in.scalar();
    const Snapshot sa = snap(a), sb = snap(b);
    const char* predicted = sameDimsMessage(sa.shape, sb.shape);
    std::vector<float> want(sa.values.size());
    if (!predicted)
        for (size_t i = 0; i < want.size(); ++i) {
            volatile float scaled = sb.values[i] * x;
            want[i] = sa.values[i] + scaled;
        }
    outcome(predicted, [&] { got.emplace(viaInterface ? im.add(a, b, x) : mm.add(a, b, x)); });
    expectTensor("first operand", a, sa);
    expectTensor("second operand", b, sb);
    if (got) expectTensor("result", *got, sa.shape, want);
}

void matrixUnary(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    CPU::Tensor2& t = pool.matrixAt(in);
    CPU::Tensor2& out = pool.matrixAt(in);
    Maybe<CPU::Tensor2> r;
    unary(in, mm, t, r);
    if (r) out = std::move(*r);
}

void matrixAdd(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    CPU::Tensor2& a = pool.matrixAt(in);
    const bool fresh = in.flag();
    const CPU::Tensor2 b = fresh ? partner(in, a) : pool.matrixAt(in);
    CPU::Tensor2& out = pool.matrixAt(in);
    Maybe<CPU::Tensor2> r;
    scaledAdd(in, mm, a, b, r);
    if (r) out = std::move(*r);
}

// ---- Product and loss ---------------------------------------------------------------------------

void checkDot(Input& in, CPU::MatrixMath& mm, const CPU::Tensor2& a, const CPU::Tensor2& b, bool transpose,
              const CPU::Tensor1* bias, Maybe<CPU::Tensor2>& got) {
    currentOp = "dot";
    ITensor2Math<CPU::Tensor2, CPU::Tensor1>& im = mm;
    const int via = in.byte() % 3;
    int type = in.activation();
    float alpha = in.scalar();
    if (via == 2) {
        type = 0;
        alpha = 0.01f;
    }
    const Snapshot sa = snap(a), sb = snap(b);
    const int rows = a.getRows();
    const int inner = a.getCols();
    const int cols = transpose ? b.getRows() : b.getCols();
    const char* predicted = nullptr;
    if (inner != (transpose ? b.getCols() : b.getRows()))
        predicted = msg::multDims;
    else if (bias && bias->getSize() != cols)
        predicted = msg::bias;
    else if (rows > 0 && cols > 0 && !validActivation(type))
        predicted = msg::activation;

    const Activation code = static_cast<Activation>(type);
    outcome(predicted, [&] {
        if (via == 0)
            got.emplace(mm.dot(a, b, transpose, bias, code, alpha));
        else if (via == 1)
            got.emplace(im.dot(a, b, transpose, bias, code, alpha));
        else if (bias)
            got.emplace(mm.dot(a, b, transpose, bias));
        else if (transpose)
            got.emplace(mm.dot(a, b, transpose));
        else
            got.emplace(mm.dot(a, b));
    });
    expectTensor("left operand", a, sa);
    expectTensor("right operand", b, sb);
    if (!got) return;

    const std::vector<float> biasValues = bias ? bias->toVector() : std::vector<float>();
    const std::vector<float> linear =
        dotRef(sa.values, rows, inner, sb.values, b.getCols(), transpose, bias ? &biasValues : nullptr, cols);
    // The fused activation must be exactly activate() of the plain affine result.
    std::vector<float> want = linear;
    if (!linear.empty()) want = mm.activate(CPU::Tensor2(rows, cols, linear), code, alpha).toVector();
    expectTensor("dot " + std::to_string(rows) + "x" + std::to_string(inner) + (transpose ? " by (" : " by ") +
                     std::to_string(b.getRows()) + "x" + std::to_string(b.getCols()) + (transpose ? ")^T" : ""),
                 *got, {rows, cols}, want);
}

void dotPool(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    const CPU::Tensor2& a = pool.matrixAt(in);
    const CPU::Tensor2& b = pool.matrixAt(in);
    CPU::Tensor2& out = pool.matrixAt(in);
    const bool transpose = in.flag();
    const int cols = transpose ? b.getRows() : b.getCols();
    Maybe<CPU::Tensor1> fresh;
    const CPU::Tensor1* bias = nullptr;
    switch (in.byte() % 4) {
    case 1: bias = &pool.vectorAt(in); break;
    case 2: bias = &fresh.emplace(in.values(static_cast<size_t>(cols))); break;
    case 3: bias = &fresh.emplace(in.values(static_cast<size_t>(in.count(24)))); break;
    default: break;
    }
    // `out` may be an operand: it is written only after the check.
    Maybe<CPU::Tensor2> r;
    checkDot(in, mm, a, b, transpose, bias, r);
    if (r) out = std::move(*r);
}

// Extents for the product that can cross the kernels' tile edges and their depth, row and column
// blocks, bounded so that one input stays fast; a long side stays reachable when the others are short.
void wideExtents(Input& in, int& m, int& k, int& n) {
    long long dims[3] = {in.u16() % 400, in.u16() % 1200, in.u16() % 4200};
    auto tooBig = [&dims] {
        const long long mm = dims[0], kk = dims[1], nn = dims[2];
        return mm * kk + kk * nn + mm * nn > 12000 || mm * kk * nn > 200000;
    };
    while (tooBig()) {
        long long* largest = &dims[0];
        for (long long& d : dims)
            if (d > *largest) largest = &d;
        *largest /= 2;
    }
    m = static_cast<int>(dims[0]);
    k = static_cast<int>(dims[1]);
    n = static_cast<int>(dims[2]);
}

void dotFresh(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    int m = in.count(24), k = in.count(24), n = in.count(24);
    if (in.byte() % 8 == 0) wideExtents(in, m, k, n);
    const bool transpose = in.flag();
    // The right operand's inner extent, now and then a wrong one.
    const int kb = in.byte() % 8 == 0 ? in.count(24) : k;
    const CPU::Tensor2 a = matrixOf(in, m, k);
    const CPU::Tensor2 b = transpose ? matrixOf(in, n, kb) : matrixOf(in, kb, n);
    Maybe<CPU::Tensor1> bias;
    switch (in.byte() % 4) {
    case 1:
    case 2: bias.emplace(in.values(static_cast<size_t>(n))); break;
    case 3: bias.emplace(in.values(static_cast<size_t>(in.count(24)))); break;
    default: break;
    }
    Maybe<CPU::Tensor2> r;
    checkDot(in, mm, a, b, transpose, bias ? &*bias : nullptr, r);
    if (r) pool.matrixAt(in) = std::move(*r);
}

void lossOp(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    ITensor2Math<CPU::Tensor2, CPU::Tensor1>& im = mm;
    const CPU::Tensor2& a = pool.matrixAt(in);
    const bool fresh = in.flag();
    const CPU::Tensor2 b = fresh ? partner(in, a) : pool.matrixAt(in);
    const bool gradient = in.flag();
    const int via = in.byte() % 3;
    const int type = via == 2 ? 0 : in.loss();
    currentOp = gradient ? "d_loss" : "loss";
    const Snapshot sa = snap(a), sb = snap(b);
    const char* predicted = sameDimsMessage(sa.shape, sb.shape);
    if (!predicted && type != 0) predicted = msg::loss;
    const Loss code = static_cast<Loss>(type);
    Maybe<CPU::Tensor2> got;
    outcome(predicted, [&] {
        if (via == 0)
            got.emplace(gradient ? mm.d_loss(a, b, code) : mm.loss(a, b, code));
        else if (via == 1)
            got.emplace(gradient ? im.d_loss(a, b, code) : im.loss(a, b, code));
        else
            got.emplace(gradient ? mm.d_loss(a, b) : mm.loss(a, b));
    });
    expectTensor("prediction", a, sa);
    expectTensor("target", b, sb);
    if (!got) return;
    expectTensor("loss terms", *got, sa.shape, lossRef(sa.values, sb.values, a.getCols(), gradient));
    pool.matrixAt(in) = std::move(*got);
}

// ---- Vectors and the other ranks ------------------------------------------------------------------

void makeVector(Input& in, Pool& pool) {
    currentOp = "Tensor1 constructor";
    CPU::Tensor1& slot = pool.vectorAt(in);
    Maybe<CPU::Tensor1> made;
    std::vector<int> shape;
    std::vector<float> want;
    std::mt19937 mirror = gen;
    bool drawn = false;
    const char* predicted = nullptr;
    switch (in.byte() % 5) {
    case 0: {
        const int n = in.extent(24);
        shape = {n};
        drawn = true;
        predicted = n < 0 ? msg::negative : nullptr;
        outcome(predicted, [&] { made.emplace(n); });
        break;
    }
    case 1: {
        const int n = in.extent(24);
        const float v = in.scalar();
        shape = {n};
        predicted = n < 0 ? msg::negative : nullptr;
        if (!predicted) want.assign(static_cast<size_t>(n), v);
        outcome(predicted, [&] { made.emplace(n, v); });
        break;
    }
    case 2: {
        shape = in.shape(3, true);
        drawn = true;
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 1 ? msg::dim1 : nullptr;
        outcome(predicted, [&] { made.emplace(shape); });
        break;
    }
    case 3: {
        shape = in.shape(3, true);
        const float v = in.scalar();
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 1 ? msg::dim1 : nullptr;
        if (!predicted) want.assign(countOf(shape), v);
        outcome(predicted, [&] { made.emplace(shape, v); });
        break;
    }
    default: {
        want = in.values(in.count(24));
        shape = {static_cast<int>(want.size())};
        outcome(nullptr, [&] { made.emplace(want); });
        break;
    }
    }
    if (!made) return;
    if (drawn) want = drawsRef(mirror, countOf(shape));
    expectDraws(mirror, "vector constructor");
    expectTensor("constructed vector", *made, shape, want);
    if (made->getSize() != shape[0]) fail("Tensor1::getSize is not the length");
    const CPU::Tensor1& readOnly = *made;
    for (int i = 0; i < shape[0]; ++i)
        if (bitsOf((*made)(i)) != bitsOf(want[static_cast<size_t>(i)]) || bitsOf(readOnly(i)) != bitsOf((*made)(i)))
            fail("Tensor1::operator() is not element i");
    slot = std::move(*made);
}

void vectorMath(Input& in, Pool& pool) {
    CPU::TensorMath<CPU::Tensor1> vm;
    CPU::Tensor1& v = pool.vectorAt(in);
    Maybe<CPU::Tensor1> r;
    if (in.flag()) {
        unary(in, vm, v, r);
    } else {
        const int length = in.byte() % 4 == 0 ? in.count(24) : v.getSize();
        scaledAdd(in, vm, v, CPU::Tensor1(in.values(static_cast<size_t>(length))), r);
    }
    if (r) pool.vectorAt(in) = std::move(*r);
}

void genericTensor(Input& in) {
    currentOp = "Tensor constructor";
    const std::vector<int> shape = in.shape(5, true);
    const int form = in.byte() % 3;
    const float v = form == 1 ? in.scalar() : 0.0f;
    const bool fill = in.flag();
    const char* predicted = anyNegative(shape) ? msg::negative : nullptr;
    std::mt19937 mirror = gen;
    Maybe<CPU::Tensor> made;
    outcome(predicted, [&] {
        if (form == 0)
            made.emplace(shape);
        else if (form == 1)
            made.emplace(shape, v);
        else
            made.emplace(shape, fill);
    });
    if (!made) return;
    const std::vector<float> want = form == 0   ? drawsRef(mirror, countOf(shape))
                                    : form == 1 ? std::vector<float>(countOf(shape), v)
                                                : std::vector<float>(countOf(shape), 0.0f);
    expectDraws(mirror, "tensor constructor");
    expectTensor("constructed tensor", *made, shape, want);
    checkKinds(*made, -1);
    printBoth(*made);
}

void scalarTensor(Input& in) {
    currentOp = "Tensor0 constructor";
    const int form = in.byte() % 4;
    std::vector<int> shape;
    if (form >= 2) shape = in.shape(2, true);
    const float v = in.scalar();
    const char* predicted = anyNegative(shape) ? msg::negative : !shape.empty() ? msg::dim0 : nullptr;
    std::mt19937 mirror = gen;
    Maybe<CPU::Tensor0> made;
    outcome(predicted, [&] {
        switch (form) {
        case 0: made.emplace(); break;
        case 1: made.emplace(v); break;
        case 2: made.emplace(shape); break;
        default: made.emplace(shape, v); break;
        }
    });
    if (!made) return;
    const std::vector<float> want = form == 0   ? std::vector<float>{0.0f}
                                    : form == 2 ? drawsRef(mirror, 1)
                                                : std::vector<float>{v};
    expectDraws(mirror, "Tensor0 constructor");
    expectTensor("constructed scalar", *made, {}, want);
    const CPU::Tensor0& c = *made;
    if (bitsOf(made->value()) != bitsOf(want[0]) || bitsOf(c.value()) != bitsOf(want[0]))
        fail("Tensor0::value is not the element");
    checkKinds(*made, 0);
    printBoth(*made);
}

void tensor3(Input& in) {
    currentOp = "Tensor3 constructor";
    const int form = in.byte() % 6;
    std::vector<int> shape;
    std::vector<float> want;
    bool drawn = false;
    const char* predicted = nullptr;
    std::mt19937 mirror = gen;
    Maybe<CPU::Tensor3> made;
    if (form <= 1) {
        shape = in.shape(4, true);
        const float v = in.scalar();
        drawn = form == 0;
        predicted = anyNegative(shape) ? msg::negative : shape.size() != 3 ? msg::dim3 : nullptr;
        if (!predicted && !drawn) want.assign(countOf(shape), v);
        outcome(predicted, [&] {
            if (drawn)
                made.emplace(shape);
            else
                made.emplace(shape, v);
        });
    } else if (form <= 4) {
        const int d0 = in.extent(6), d1 = in.extent(6), d2 = in.extent(6);
        shape = {d0, d1, d2};
        predicted = anyNegative(shape) ? msg::negative : nullptr;
        if (form == 2) {
            drawn = true;
            outcome(predicted, [&] { made.emplace(d0, d1, d2); });
        } else if (form == 3) {
            const float v = in.scalar();
            if (!predicted) want.assign(countOf(shape), v);
            outcome(predicted, [&] { made.emplace(d0, d1, d2, v); });
        } else {
            const int delta = in.byte() % 5 - 2;
            long long n = in.count(7);
            if (!predicted) n = static_cast<long long>(countOf(shape)) + delta;
            const std::vector<float> values = in.values(static_cast<size_t>(n < 0 ? 0 : n));
            if (!predicted && values.size() < countOf(shape)) predicted = msg::tensor3Values;
            if (!predicted) want.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(countOf(shape)));
            outcome(predicted, [&] { made.emplace(d0, d1, d2, values); });
        }
    } else {
        // Nested slices; one slice or one row now and then of another extent.
        const int d0 = in.count(4), d1 = in.count(4), d2 = in.count(4);
        std::vector<std::vector<std::vector<float>>> nested(static_cast<size_t>(d0));
        for (auto& slice : nested)
            for (int j = 0; j < d1; ++j) slice.push_back(in.values(static_cast<size_t>(d2)));
        if (d0 > 0 && in.byte() % 4 == 0) {
            auto& slice = nested[in.byte() % d0];
            const bool extraRow = in.flag() || slice.empty();
            const size_t row = extraRow ? 0 : in.byte() % slice.size();
            std::vector<float> odd = in.values(in.count(4));
            if (extraRow)
                slice.push_back(std::move(odd));
            else
                slice[row] = std::move(odd);
        }
        const size_t e1 = nested.empty() ? 0 : nested[0].size();
        const size_t e2 = e1 == 0 ? 0 : nested[0][0].size();
        shape = {d0, static_cast<int>(e1), static_cast<int>(e2)};
        for (const auto& slice : nested) {
            if (slice.size() != e1) predicted = msg::slices;
            for (const auto& row : slice) {
                if (row.size() != e2) predicted = msg::slices;
                want.insert(want.end(), row.begin(), row.end());
            }
        }
        outcome(predicted, [&] { made.emplace(nested); });
    }
    if (!made) return;
    if (drawn) want = drawsRef(mirror, countOf(shape));
    expectDraws(mirror, "Tensor3 constructor");
    expectTensor("constructed Tensor3", *made, shape, want);
    size_t flat = 0;
    for (int i = 0; i < shape[0]; ++i)
        for (int j = 0; j < shape[1]; ++j)
            for (int k = 0; k < shape[2]; ++k, ++flat)
                if (bitsOf((*made)(i, j, k)) != bitsOf(want[flat]) ||
                    bitsOf(static_cast<const CPU::Tensor3&>(*made)(i, j, k)) != bitsOf(want[flat]))
                    fail("Tensor3::operator() is not row-major");
    checkKinds(*made, 3);
    printBoth(*made);
}

// The element-wise template over plain tensors of any rank, where the dimension message is reachable.
void genericMath(Input& in) {
    CPU::TensorMath<CPU::Tensor> tm;
    const std::vector<int> shape = in.shape(4, false);
    CPU::Tensor t(shape, true);
    const std::vector<float> values = in.values(countOf(shape));
    for (size_t i = 0; i < values.size(); ++i) t[static_cast<int>(i)] = values[i];
    Maybe<CPU::Tensor> r;
    if (in.flag()) {
        unary(in, tm, static_cast<const CPU::Tensor&>(t), r);
        return;
    }
    std::vector<int> other = shape;
    switch (in.byte() % 4) {
    case 1: other = in.shape(4, false); break;
    case 2:
        if (other.size() >= 2) std::swap(other.front(), other.back());
        break;
    case 3: other.push_back(1); break;
    default: break;
    }
    CPU::Tensor u(other, true);
    const std::vector<float> more = in.values(countOf(other));
    for (size_t i = 0; i < more.size(); ++i) u[static_cast<int>(i)] = more[i];
    scaledAdd(in, tm, static_cast<const CPU::Tensor&>(t), static_cast<const CPU::Tensor&>(u), r);
}

void otherTensor(Input& in) {
    switch (in.byte() % 4) {
    case 0: genericTensor(in); break;
    case 1: scalarTensor(in); break;
    case 2: tensor3(in); break;
    default: genericMath(in); break;
    }
}

void printOp(Input& in, Pool& pool) {
    currentOp = "print";
    CPU::Tensor2& m = pool.matrixAt(in);
    CPU::Tensor1& v = pool.vectorAt(in);
    const Snapshot sm = snap(m), sv = snap(v);
    m.print();
    v.print();
    static_cast<const CPU::Tensor&>(m).print();
    static_cast<const CPU::Tensor&>(v).print();
    printBoth(m);
    printBoth(v);
    expectTensor("printed matrix", m, sm);
    expectTensor("printed vector", v, sv);
    checkKinds(m, 2);
    checkKinds(v, 1);
}

// ---- Network --------------------------------------------------------------------------------------

struct LayerState {
    Snapshot internal;
    Snapshot outputs;
};

void expectLayer(const LearnLayer& got, const Layer& desc, int inputFeatures, const Snapshot& weights) {
    if (got.getInputFeatures() != inputFeatures) fail("layer input width differs from the previous layer");
    if (got.getOuputFeatures() != desc.getOuputFeatures()) fail("layer unit count differs from its description");
    if (got.getActivation() != desc.getActivation()) fail("layer activation differs from its description");
    if (bitsOf(got.getAlpha()) != bitsOf(desc.getAlpha()) &&
        !(std::isnan(got.getAlpha()) && std::isnan(desc.getAlpha())))
        fail("layer alpha differs from its description");
    expectTensor("layer bias", got.getBias(), snap(desc.getBias()));
    expectTensor("layer weights", got.getWeights(), weights);
}

void network(Input& in) {
    currentOp = "Layer constructor";
    const int descCount = in.byte() % 5;
    const int inputFeatures = in.extent(8);
    std::vector<Layer> descs;
    for (int d = 0; d < descCount; ++d) {
        const int units = in.extent(8);
        const int type = in.activation();
        const float alpha = in.scalar();
        std::mt19937 mirror = gen;
        std::optional<Layer> layer;
        if (!outcome(units < 0 ? msg::negative : nullptr,
                     [&] { layer.emplace(units, static_cast<Activation>(type), alpha); }))
            continue;
        const std::vector<float> bias = drawsRef(mirror, static_cast<size_t>(units));
        expectDraws(mirror, "Layer constructor");
        if (layer->getOuputFeatures() != units || static_cast<int>(layer->getActivation()) != type ||
            !sameBits(layer->getAlpha(), alpha))
            fail("Layer getters do not return the arguments");
        expectTensor("layer bias", layer->getBias(), {units}, bias);
        descs.push_back(*layer);
    }

    currentOp = "LearnLayer from two descriptions";
    if (descs.size() >= 2) {
        std::mt19937 mirror = gen;
        const LearnLayer two(descs[0], descs[1]);
        const int in0 = descs[0].getOuputFeatures(), out1 = descs[1].getOuputFeatures();
        const Snapshot weights{{out1, in0}, drawsRef(mirror, countOf({out1, in0}))};
        expectDraws(mirror, "LearnLayer constructor");
        expectLayer(two, descs[1], in0, weights);
        expectTensor("fresh internal", two.getInternal(), weights.shape, std::vector<float>(weights.values.size()));
        expectTensor("fresh outputs", two.getOutputs(), weights.shape, std::vector<float>(weights.values.size()));
        const ConnectedLayer connected(descs[1], descs[0]);
        if (connected.getInputFeatures() != out1) fail("ConnectedLayer from two descriptions has the wrong width");
    }

    currentOp = "network constructor";
    const char* predicted = descs.empty() ? msg::noLayer : inputFeatures < 0 ? msg::negative : nullptr;
    std::mt19937 mirror = gen;
    std::optional<LearnNerualNetrowk> net;
    if (!outcome(predicted, [&] { net.emplace(inputFeatures, descs); })) return;

    std::vector<Snapshot> weights;
    std::vector<LayerState> state;
    std::vector<int> widths;
    for (size_t k = 0; k < descs.size(); ++k) {
        const int width = k == 0 ? inputFeatures : descs[k - 1].getOuputFeatures();
        const std::vector<int> shape = {descs[k].getOuputFeatures(), width};
        weights.push_back({shape, drawsRef(mirror, countOf(shape))});
        state.push_back({{shape, std::vector<float>(countOf(shape))}, {shape, std::vector<float>(countOf(shape))}});
        widths.push_back(width);
    }
    expectDraws(mirror, "network constructor");

    const int layerCount = static_cast<int>(descs.size());
    auto expectNetwork = [&](const char* when) {
        currentOp = when;
        for (int k = 0; k < layerCount; ++k) {
            const LearnLayer& layer = net->getLayer(k);
            expectLayer(layer, descs[static_cast<size_t>(k)], widths[static_cast<size_t>(k)],
                        weights[static_cast<size_t>(k)]);
            expectTensor("layer " + std::to_string(k) + " internal", layer.getInternal(),
                         state[static_cast<size_t>(k)].internal);
            expectTensor("layer " + std::to_string(k) + " outputs", layer.getOutputs(),
                         state[static_cast<size_t>(k)].outputs);
        }
    };
    expectNetwork("network after construction");

    currentOp = "getLayer";
    const int indices[] = {-1, layerCount, layerCount + in.byte() % 3, INT_MIN, INT_MAX, -1 - in.byte() % 4};
    for (int index : indices) outcome(msg::layerIndex, [&] { static_cast<void>(net->getLayer(index)); });

    const int calls = 1 + in.byte() % 3;
    for (int call = 0; call < calls; ++call) {
        currentOp = "learn";
        const int rows = in.count(4);
        const int cols = in.byte() % 6 == 0 ? in.count(8) : inputFeatures;
        const int lastUnits = descs.back().getOuputFeatures();
        int targetRows = rows, targetCols = lastUnits;
        switch (in.byte() % 6) {
        case 4: std::swap(targetRows, targetCols); break;
        case 5:
            targetRows = in.count(4);
            targetCols = in.count(8);
            break;
        default: break;
        }
        const CPU::Tensor2 inputs = matrixOf(in, rows, cols);
        const CPU::Tensor2 target = matrixOf(in, targetRows, targetCols);
        const Snapshot sInputs = snap(inputs), sTarget = snap(target);

        // What the forward pass must leave in every layer, and the message it must stop with.
        predicted = nullptr;
        Snapshot x = sInputs;
        for (int k = 0; k < layerCount && !predicted; ++k) {
            const size_t ku = static_cast<size_t>(k);
            const int units = descs[ku].getOuputFeatures();
            if (x.shape[1] != widths[ku]) {
                predicted = msg::multDims;
                break;
            }
            const std::vector<float> bias = descs[ku].getBias().toVector();
            state[ku].internal = {
                {rows, units}, dotRef(x.values, rows, x.shape[1], weights[ku].values, widths[ku], true, &bias, units)};
            const int type = static_cast<int>(descs[ku].getActivation());
            if (rows * units > 0 && !validActivation(type)) {
                predicted = msg::activation;
                break;
            }
            std::vector<float> out = state[ku].internal.values;
            for (float& v : out) v = activateRef(v, type, descs[ku].getAlpha());
            state[ku].outputs = {{rows, units}, out};
            x = state[ku].outputs;
        }
        if (!predicted) predicted = sameDimsMessage(x.shape, sTarget.shape);

        Maybe<CPU::Tensor2> result;
        outcome(predicted, [&] { result.emplace(net->learn(inputs, target)); });
        expectTensor("learn inputs", inputs, sInputs);
        expectTensor("learn target", target, sTarget);
        expectNetwork(result ? "network after learn" : "network after a failed learn");

        currentOp = "LearnLayer copy";
        const LearnLayer& source = net->getLayer(in.byte() % layerCount);
        const Snapshot internal = snap(source.getInternal()), outputs = snap(source.getOutputs());
        LearnLayer copy(source);
        copy.setInternal(inputs);
        copy.setOutputs(target);
        expectTensor("copied layer internal", copy.getInternal(), sInputs);
        expectTensor("copied layer outputs", copy.getOutputs(), sTarget);
        expectTensor("source layer internal", source.getInternal(), internal);
        expectTensor("source layer outputs", source.getOutputs(), outputs);
        if (result) {
            currentOp = "learn";
            expectTensor("learn loss", *result, x.shape, lossRef(x.values, sTarget.values, x.shape[1], false));
        }
    }
}

void step(Input& in, Pool& pool) {
    switch (in.byte() % 12) {
    case 0: makeMatrix(in, pool); break;
    case 1: makeVector(in, pool); break;
    case 2: copies(in, pool); break;
    case 3: matrixUnary(in, pool); break;
    case 4: matrixAdd(in, pool); break;
    case 5: dotPool(in, pool); break;
    case 6: dotFresh(in, pool); break;
    case 7: lossOp(in, pool); break;
    case 8: otherTensor(in); break;
    case 9: vectorMath(in, pool); break;
    case 10: printOp(in, pool); break;
    default: network(in); break;
    }
}

}  // namespace

// Printing and the training trace are exercised, not shown: standard output goes to /dev/null.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    trace = std::getenv("NNCORE_FUZZ_TRACE") != nullptr;
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
        std::perror("api_fuzzer: cannot mute standard output");
        std::abort();
    }
    close(devNull);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The same random stream for every input keeps each finding replayable.
    gen.seed(5489u);
    Input in(data, size);
    try {
        Pool pool;
        for (int steps = 0; steps < 64 && !in.done(); ++steps) step(in, pool);
    } catch (const std::exception& e) {
        fail(std::string("escaped exception: ") + e.what());
    } catch (...) {
        fail("escaped an exception of unknown type");
    }
    currentOp = "between inputs";
    return 0;
}

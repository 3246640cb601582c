// libFuzzer target over the public tensor, math and network API.
//
// An input is a little program: a step byte picks an operation, the following bytes its arguments
// (shapes, values, codes, flags; see Input). Every call must either return a result that meets its
// contract, checked bit for bit against the tests' oracle, or throw the fixed message its check
// order predicts (outcome says which outcomes the contract leaves open). Tensors live on across steps
// in a pool, moved-from and reassigned ones too, and every tensor must stay sound: as many elements as
// its extents multiply to, its class's rank. Anything else prints what happened to stderr and aborts,
// which libFuzzer records as a crash.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "main.hpp"
#include "support/float_bits.hpp"
#include "support/oracle.hpp"

namespace {

// The library's fixed messages that a prediction can name.
namespace msg {
constexpr const char* negative = "Tensor extents must not be negative";
constexpr const char* noType = "Tensor has no type for more than 3 dimensions";
constexpr const char* rank[] = {"Tensor0 dimension must be 0", "Tensor1 dimension must be 1",
                                "Tensor2 dimension must be 2", "Tensor3 dimension must be 3"};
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
constexpr const char* layerIndex = "Layer index out of range";  // std::out_of_range, the others invalid_argument
// Where the contract leaves the outcome open: returning, or any std::invalid_argument or out_of_range.
constexpr const char* either = "";
// A shape whose element count does not fit, or one at fault twice where the order of the checks is
// open: refused with some std::invalid_argument, before anything is allocated.
constexpr const char* refused = "a refusal";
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

std::string show(const std::vector<int>& shape) {
    std::string s = "{";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "}";
}

// Runs `call`, which must throw `predicted` or, when that is null, return; msg::either allows both,
// msg::refused any std::invalid_argument. True when it returned. Any other exception leaves through
// LLVMFuzzerTestOneInput, which aborts.
template <class F>
bool outcome(const char* predicted, F&& call) {
    bool outOfRange = false;
    std::string what;
    try {
        call();
        if (trace) std::fprintf(stderr, "%s: returned\n", currentOp);
        if (predicted && predicted != msg::either) fail(std::string("returned, expected ") + predicted);
        return true;
    } catch (const std::out_of_range& e) {
        outOfRange = true;
        what = e.what();
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    const std::string kind = outOfRange ? "std::out_of_range" : "std::invalid_argument";
    if (trace) std::fprintf(stderr, "%s: threw %s \"%s\"\n", currentOp, kind.c_str(), what.c_str());
    if (predicted == msg::either || (predicted == msg::refused && !outOfRange)) return false;
    if (!predicted) fail("threw " + kind + " \"" + what + "\" on valid arguments");
    if (what != predicted || outOfRange != (predicted == msg::layerIndex))
        fail("threw " + kind + " \"" + what + "\", expected \"" + predicted + "\"");
    return false;
}

// Tensors the fuzzer builds stay small; a larger one is asked for only where it is rejected anyway.
constexpr std::size_t budget = 1u << 12;

enum class Fit { SMALL, LARGE, WRAPS };

// How the product of non-negative extents compares with the budget, and whether it fits in 64 bits
// at all; a zero extent makes any product fit.
Fit fitOf(const std::vector<int>& shape) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return Fit::SMALL;
    std::size_t n = 1;
    for (int e : shape)
        if (__builtin_mul_overflow(n, static_cast<std::size_t>(e), &n)) return Fit::WRAPS;
    return n <= budget ? Fit::SMALL : Fit::LARGE;
}

std::size_t countOf(const std::vector<int>& shape) { return ITensor::elementCount(shape); }

// The elements of a tensor of `shape` filled with `v`; none for a shape that cannot be built.
std::vector<float> filled(const std::vector<int>& shape, float v) {
    // NOLINTNEXTLINE(modernize-return-braced-init-list): braces would make a list of the count and v
    return std::vector<float>(fitOf(shape) == Fit::SMALL ? countOf(shape) : 0, v);
}

// What a constructor from `shape` must say: the extents' fault, or (rank >= 0) the class's rank. A
// constructor that builds its storage first (`storageFirst`) finds the extents' fault first and is not
// asked for a tensor above the budget; any other checks both before allocating, in either order.
// Null for a tensor to build; msg::either for one not to ask for.
const char* shapeMessage(const std::vector<int>& shape, int rank = -1, bool storageFirst = false) {
    const bool negative = std::any_of(shape.begin(), shape.end(), [](int e) { return e < 0; });
    const Fit fit = negative ? Fit::WRAPS : fitOf(shape);
    const char* extents = negative ? msg::negative : fit == Fit::WRAPS ? msg::refused : nullptr;
    if (rank < 0 || static_cast<int>(shape.size()) == rank || storageFirst) {
        if (extents) return extents;
        if (fit == Fit::LARGE) return msg::either;
        return rank < 0 || static_cast<int>(shape.size()) == rank ? nullptr : msg::rank[rank];
    }
    return extents ? msg::refused : msg::rank[rank];
}

const char* sameDimsMessage(const std::vector<int>& a, const std::vector<int>& b) {
    if (a.size() != b.size()) return msg::sameDim;
    if (countOf(a) != countOf(b)) return msg::sameSize;
    if (a != b) return msg::sameShape;
    return nullptr;
}

bool validActivation(int type) { return type >= 0 && type <= 5; }

// Every tensor, whatever happened to it: its elements are as many as its extents multiply to, every
// accessor agrees, and a rank class (`rank` >= 0) still has its rank.
template <class T>
void expectSound(const std::string& what, const T& t, int rank) {
    const std::vector<int>& shape = t.getShape();
    if (t.getDim() != static_cast<int>(shape.size())) fail(what + ": getDim disagrees with the shape");
    if (rank >= 0 && t.getDim() != rank) fail(what + " of rank " + std::to_string(rank) + " has shape " + show(shape));
    for (int e : shape)
        if (e < 0) fail(what + " has a negative extent: " + show(shape));
    const ITensor& base = t;
    if (fitOf(shape) == Fit::WRAPS || base.getSize() != t.toVector().size())
        fail(what + " of shape " + show(shape) + " holds " + std::to_string(t.toVector().size()) + " elements");
}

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
__attribute__((no_sanitize("coverage"))) void expectTensor(const std::string& what, const T& got,
                                                           const std::vector<int>& shape,
                                                           const std::vector<float>& want) {
    if (got.getShape() != shape) fail(what + " has shape " + show(got.getShape()) + ", expected " + show(shape));
    expectSound(what, got, -1);
    const std::vector<float> values = got.toVector();
    if (values.size() != want.size())
        fail(what + " holds " + std::to_string(values.size()) + " elements, expected " + std::to_string(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!sameFloat(values[i], want[i]))
            fail(what + " element " + std::to_string(i) + " is " + showFloat(values[i]) + ", expected " +
                 showFloat(want[i]));
        if (bits(got[static_cast<int>(i)]) != bits(values[i]))
            fail(what + ": operator[] disagrees with toVector at " + std::to_string(i));
    }
}

template <class T>
void expectTensor(const std::string& what, const T& got, const Snapshot& want) {
    expectTensor(what, got, want.shape, want.values);
}

// `count` draws from a copy of the generator: what a random constructor must have taken from `gen`.
std::vector<float> drawsFrom(std::mt19937& mirror, std::size_t count) {
    std::vector<float> out(count);
    for (float& v : out) v = uniformFromRaw(static_cast<std::uint32_t>(mirror()));
    return out;
}

// Values where arithmetic changes character: signed zeros, infinities, NaNs with and without payload,
// the subnormal and normal limits, where expf overflows, where float integers stop being exact.
const std::vector<float>& edgeValues() {
    static const std::vector<float> table = [] {
        std::vector<float> t = {0.0f,    -0.0f,    1.0f,        -1.0f,         0.5f,           -0.5f,
                                2.0f,    -2.0f,    3.0f,        -3.0f,         0.1f,           0.01f,
                                100.0f,  -100.0f,  88.7f,       89.0f,         -88.7f,         -104.0f,
                                1e-3f,   1e20f,    -1e20f,      1e-20f,        INFINITY,       -INFINITY,
                                NAN,     -NAN,     FLT_MIN,     -FLT_MIN,      FLT_TRUE_MIN,   -FLT_TRUE_MIN,
                                FLT_MAX, -FLT_MAX, 16777216.0f, 0x1.000002p0f, 0x1.fffffep-1f, 0.333333343f};
        for (std::uint32_t bits : {0x7f800001u, 0xffc12345u, 0x007fffffu, 0x80000001u}) t.push_back(fromBits(bits));
        return t;
    }();
    return table;
}

// The input, read front to back; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool done() const { return pos >= size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool flag() { return (byte() & 1) != 0; }
    std::uint16_t u16() {
        const unsigned lo = byte();
        return static_cast<std::uint16_t>(lo | static_cast<unsigned>(byte()) << 8);
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | static_cast<std::uint32_t>(u16()) << 16;
    }

    // 0..cap, never negative.
    int count(int cap) { return byte() % (cap + 1); }

    // 0..cap mostly; now and then one far above it, so that a product of extents may not fit (powers
    // of two wrap to exactly 0, INT_MAX and its shifts to anything), or a negative one down to INT_MIN.
    int extent(int cap) {
        const std::uint8_t b = byte();
        if (b == 0xff) return INT_MIN;
        if (b >= 0xf8) return -1 - (b & 7);
        if (b >= 0xf0) return (b & 4) ? INT_MAX >> (8 * (b & 3)) : 1 << (30 - 8 * (b & 3));
        return b % (cap + 1);
    }

    // Mostly a valid code; otherwise just outside 0..5, far outside, or the int limits.
    int activation() {
        const std::uint8_t b = byte();
        if (b < 208) return b % 6;
        if (b == 254) return INT_MAX;
        if (b == 255) return INT_MIN;
        return b < 232 ? 6 + (b - 208) : -1 - (b - 232);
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
        return b < 0xc0 ? edgeValues()[b % edgeValues().size()] : fromBits(u32());
    }

    // A mode byte, then `n` values: raw float bits, table values, quarter integers, or a stream
    // generated from a 16-bit seed, so that large operands need few input bytes. The finite stream
    // keeps long sums meaningful: a NaN or infinity in every row would hide a wrong partial sum.
    std::vector<float> values(std::size_t n) {
        const std::vector<float>& table = edgeValues();
        std::vector<float> out(n);
        const int mode = byte() % 5;
        if (mode == 0) {
            for (float& v : out) v = fromBits(u32());
        } else if (mode == 1) {
            for (float& v : out) v = table[byte() % table.size()];
        } else if (mode == 2) {
            for (float& v : out) v = static_cast<float>(static_cast<std::int8_t>(byte())) / 4.0f;
        } else {
            std::uint32_t state = 0x9e3779b9u ^ u16();
            auto next = [&state] {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                return state;
            };
            for (float& v : out) {
                const std::uint32_t r = next();
                if (mode == 4)
                    v = static_cast<float>(static_cast<int>((r >> 8) & 0xffff) - 32768) / 4096.0f;
                else if ((r & 15) == 0)
                    v = fromBits(next());
                else if ((r & 15) < 4)
                    v = table[(r >> 8) % table.size()];
                else
                    v = static_cast<float>(static_cast<int>((r >> 8) & 0xff) - 128) / 16.0f;
            }
        }
        return out;
    }

    // A shape of 0..maxDim extents; extents above two dimensions stay small unless chosen large.
    std::vector<int> shape(int maxDim, bool allowNegative = true) {
        const int dim = byte() % (maxDim + 1);
        std::vector<int> s;
        s.reserve(static_cast<size_t>(dim));
        for (int d = 0; d < dim; ++d) s.push_back(allowNegative ? extent(dim <= 2 ? 24 : 6) : count(dim <= 2 ? 24 : 6));
        return s;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Operands that live across steps, so that results, moved-from and reassigned tensors feed later steps.
struct Pool {
    CPU::Tensor2 matrices[4] = {CPU::Tensor2(0, 0, 0.0f), CPU::Tensor2(0, 0, 0.0f), CPU::Tensor2(0, 0, 0.0f),
                                CPU::Tensor2(0, 0, 0.0f)};
    CPU::Tensor1 vectors[2] = {CPU::Tensor1(0, 0.0f), CPU::Tensor1(0, 0.0f)};

    CPU::Tensor2& matrixAt(Input& in) { return matrices[in.byte() % 4]; }
    CPU::Tensor1& vectorAt(Input& in) { return vectors[in.byte() % 2]; }
};

CPU::Tensor2 matrixOf(Input& in, int rows, int cols) {
    return CPU::Tensor2(rows, cols, in.values(countOf({rows, cols})));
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

// Builds a T with `make` unless `predicted` says it must fail, and checks it: `shape`, and elements
// that are draws from `gen` (with `drawn`) or `want`. Also checks that only a random one draws.
template <class T, class Make>
std::optional<T> construct(const char* predicted, const std::vector<int>& shape, bool drawn, std::vector<float> want,
                           Make make) {
    if (predicted == msg::either) return std::nullopt;  // would allocate far beyond the budget
    std::mt19937 mirror = gen;
    std::optional<T> made;
    outcome(predicted, [&] { made.emplace(make()); });
    if (!made) return made;
    if (drawn) want = drawsFrom(mirror, countOf(shape));
    if (!(gen == mirror)) fail("did not take exactly one draw per random element");
    expectTensor("constructed tensor", *made, shape, want);
    return made;
}

// getType and the checked conversions of a tensor whose class has rank `classRank` (-1: plain CPU::Tensor).
void checkKinds(CPU::Tensor& t, int classRank) {
    const int dim = t.getDim();
    std::optional<ITensor::Type> type;
    if (outcome(dim <= 3 ? nullptr : msg::noType, [&] { type = t.getType(); }) && static_cast<int>(*type) != dim)
        fail("getType is " + std::to_string(static_cast<int>(*type)) + " for " + std::to_string(dim) + " dimensions");
    const CPU::Tensor& ct = t;
    const CPU::Tensor* got[][2] = {{CPU::Tensor::asScalar(&t), CPU::Tensor::asScalar(&ct)},
                                   {CPU::Tensor::asVector(&t), CPU::Tensor::asVector(&ct)},
                                   {CPU::Tensor::asMatrix(&t), CPU::Tensor::asMatrix(&ct)},
                                   {CPU::Tensor::asTensor3(&t), CPU::Tensor::asTensor3(&ct)}};
    for (int rank = 0; rank < 4; ++rank)
        if (got[rank][0] != (rank == classRank ? &t : nullptr) || got[rank][1] != got[rank][0])
            fail("conversion to rank " + std::to_string(rank) + " of a tensor of class rank " +
                 std::to_string(classRank));
    CPU::Tensor* none = nullptr;
    const CPU::Tensor* noneConst = nullptr;
    if (CPU::Tensor::asScalar(none) || CPU::Tensor::asVector(none) || CPU::Tensor::asMatrix(none) ||
        CPU::Tensor::asTensor3(none) || CPU::Tensor::asScalar(noneConst) || CPU::Tensor::asVector(noneConst) ||
        CPU::Tensor::asMatrix(noneConst) || CPU::Tensor::asTensor3(noneConst))
        fail("a conversion of a null pointer returned an object");
}

// Printing goes to the muted standard output, directly and through the base; it changes nothing. A
// matrix prints a line per row, empty or not: one with 2^31 - 1 empty rows is not printed.
void printBoth(CPU::Tensor& t, int classRank) {
    currentOp = "print";
    const Snapshot before = snap(t);
    if (std::all_of(before.shape.begin(), before.shape.end(),
                    [](int e) { return static_cast<std::size_t>(e) <= budget; })) {
        t.print();
        t.CPU::Tensor::print();
        static_cast<const CPU::Tensor&>(t).print();
    }
    expectTensor("printed tensor", t, before);
    currentOp = "getType and conversions";
    checkKinds(t, classRank);
}

// ---- Construction -----------------------------------------------------------------------------

void makeMatrix(Input& in, Pool& pool) {
    currentOp = "Tensor2 constructor";
    CPU::Tensor2& slot = pool.matrixAt(in);
    std::optional<CPU::Tensor2> made;
    const int form = in.byte() % 7;
    if (form <= 1) {
        const int rows = in.extent(24), cols = in.extent(24);
        const float v = form == 1 ? in.scalar() : 0.0f;
        const std::vector<int> shape{rows, cols};
        made = construct<CPU::Tensor2>(shapeMessage(shape), shape, form == 0, filled(shape, v), [&] {
            return form == 0 ? CPU::Tensor2(rows, cols) : CPU::Tensor2(rows, cols, v);
        });
    } else if (form <= 4) {
        // From a shape; form 3 braced, which must mean the shape rather than (rows, cols).
        const std::vector<int> s = in.shape(3);
        const float v = in.scalar();
        made = construct<CPU::Tensor2>(shapeMessage(s, 2, form != 4), s, form == 4, filled(s, v), [&] {
            if (form == 4) return CPU::Tensor2(s);
            if (form == 2) return CPU::Tensor2(s, v);
            switch (s.size()) {
            case 0: return CPU::Tensor2({}, v);
            case 1: return CPU::Tensor2({s[0]}, v);
            case 2: return CPU::Tensor2({s[0], s[1]}, v);
            default: return CPU::Tensor2({s[0], s[1], s[2]}, v);
            }
        });
    } else if (form == 5) {
        // A value list of exactly rows x cols entries, a few short or a few over.
        const int rows = in.extent(24), cols = in.extent(24);
        const std::vector<int> shape{rows, cols};
        const int delta = in.byte() % 5 - 2;
        const char* predicted = shapeMessage(shape);
        const long long exact = predicted ? in.count(7) : static_cast<long long>(countOf(shape));
        const std::vector<float> values = in.values(static_cast<std::size_t>(std::max(0LL, exact + delta)));
        if (!predicted && values.size() < countOf(shape)) predicted = msg::matrixValues;
        made = construct<CPU::Tensor2>(predicted, shape, false,
                                       std::vector<float>(values.begin(), values.begin() + (predicted ? 0 : exact)),
                                       [&] { return CPU::Tensor2(rows, cols, values); });
    } else {
        // Nested rows, one of them sometimes of another length.
        const int rows = in.count(24), cols = in.count(24);
        const int odd = in.byte() % 4 == 0 && rows ? in.byte() % rows : -1;
        const int oddLength = in.count(24);
        std::vector<std::vector<float>> nested;
        std::vector<float> want;
        const char* predicted = nullptr;
        for (int i = 0; i < rows; ++i) {
            nested.push_back(in.values(static_cast<std::size_t>(i == odd ? oddLength : cols)));
            if (nested.back().size() != nested[0].size()) predicted = msg::ragged;
            want.insert(want.end(), nested.back().begin(), nested.back().end());
        }
        const std::vector<int> shape{rows, rows ? static_cast<int>(nested[0].size()) : 0};
        made = construct<CPU::Tensor2>(predicted, shape, false, want, [&] { return CPU::Tensor2(nested); });
    }
    if (!made) return;
    const std::vector<float> want = made->toVector();
    const CPU::Tensor2& readOnly = *made;
    if (made->getRows() != made->getShape()[0] || made->getCols() != made->getShape()[1])
        fail("getRows/getCols disagree with the shape");
    // Element by element rather than row by row: an empty matrix may have 2^31 - 1 rows.
    for (std::size_t f = 0; f < want.size(); ++f) {
        const int i = static_cast<int>(f / static_cast<std::size_t>(made->getCols()));
        const int j = static_cast<int>(f % static_cast<std::size_t>(made->getCols()));
        if (bits((*made)(i, j)) != bits(want[f]) || bits(readOnly(i, j)) != bits(want[f]))
            fail("operator() (" + std::to_string(i) + ", " + std::to_string(j) + ") is not row-major");
    }
    slot = std::move(*made);
}

void makeVector(Input& in, Pool& pool) {
    currentOp = "Tensor1 constructor";
    CPU::Tensor1& slot = pool.vectorAt(in);
    std::optional<CPU::Tensor1> made;
    const int form = in.byte() % 5;
    if (form <= 1) {
        const int n = in.extent(24);
        const float v = form == 1 ? in.scalar() : 0.0f;
        made = construct<CPU::Tensor1>(shapeMessage({n}), {n}, form == 0, filled({n}, v),
                                       [&] { return form == 0 ? CPU::Tensor1(n) : CPU::Tensor1(n, v); });
    } else if (form <= 3) {
        const std::vector<int> s = in.shape(3);
        const float v = form == 3 ? in.scalar() : 0.0f;
        made = construct<CPU::Tensor1>(shapeMessage(s, 1), s, form == 2, filled(s, v),
                                       [&] { return form == 2 ? CPU::Tensor1(s) : CPU::Tensor1(s, v); });
    } else {
        const std::vector<float> values = in.values(in.count(24));
        made = construct<CPU::Tensor1>(nullptr, {static_cast<int>(values.size())}, false, values,
                                       [&] { return CPU::Tensor1(values); });
    }
    if (!made) return;
    if (made->getSize() != made->getShape()[0]) fail("Tensor1::getSize is not the length");
    const CPU::Tensor1& readOnly = *made;
    for (int i = 0; i < made->getSize(); ++i)
        if (bits((*made)(i)) != bits((*made)[i]) || bits(readOnly(i)) != bits((*made)[i]))
            fail("Tensor1::operator() is not element i");
    slot = std::move(*made);
}

void genericTensor(Input& in) {
    currentOp = "Tensor constructor";
    const std::vector<int> shape = in.shape(5);
    const int form = in.byte() % 3;
    const float v = form == 1 ? in.scalar() : 0.0f;
    const bool fill = in.flag();
    std::optional<CPU::Tensor> made =
        construct<CPU::Tensor>(shapeMessage(shape), shape, form == 0, filled(shape, v), [&] {
            return form == 0 ? CPU::Tensor(shape) : form == 1 ? CPU::Tensor(shape, v) : CPU::Tensor(shape, fill);
        });
    if (made) printBoth(*made, -1);
}

void scalarTensor(Input& in) {
    currentOp = "Tensor0 constructor";
    const int form = in.byte() % 4;
    const std::vector<int> shape = form >= 2 ? in.shape(2) : std::vector<int>{};
    const float v = in.scalar();
    std::optional<CPU::Tensor0> made =
        construct<CPU::Tensor0>(shapeMessage(shape, 0), shape, form == 2, {form == 0 ? 0.0f : v}, [&] {
            switch (form) {
            case 0: return CPU::Tensor0();
            case 1: return CPU::Tensor0(v);
            case 2: return CPU::Tensor0(shape);
            default: return CPU::Tensor0(shape, v);
            }
        });
    if (!made) return;
    const CPU::Tensor0& c = *made;
    if (bits(made->value()) != bits((*made)[0]) || bits(c.value()) != bits((*made)[0]))
        fail("Tensor0::value is not the element");
    printBoth(*made, 0);
}

void tensor3(Input& in) {
    currentOp = "Tensor3 constructor";
    const int form = in.byte() % 6;
    std::optional<CPU::Tensor3> made;
    if (form <= 1) {
        const std::vector<int> s = in.shape(4);
        const float v = in.scalar();
        made = construct<CPU::Tensor3>(shapeMessage(s, 3), s, form == 0, filled(s, v),
                                       [&] { return form == 0 ? CPU::Tensor3(s) : CPU::Tensor3(s, v); });
    } else if (form <= 4) {
        const int d0 = in.extent(6), d1 = in.extent(6), d2 = in.extent(6);
        const std::vector<int> shape{d0, d1, d2};
        const float v = form == 3 ? in.scalar() : 0.0f;
        const char* predicted = shapeMessage(shape);
        std::vector<float> values;
        if (form == 4) {
            const int delta = in.byte() % 5 - 2;
            const long long n = predicted ? in.count(7) : static_cast<long long>(countOf(shape)) + delta;
            values = in.values(static_cast<std::size_t>(std::max(0LL, n)));
            if (!predicted && values.size() < countOf(shape)) predicted = msg::tensor3Values;
        }
        std::vector<float> want = filled(shape, v);
        if (form == 4 && !predicted) want.assign(values.begin(), values.begin() + static_cast<long>(want.size()));
        made = construct<CPU::Tensor3>(predicted, shape, form == 2, want, [&] {
            if (form == 2) return CPU::Tensor3(d0, d1, d2);
            if (form == 3) return CPU::Tensor3(d0, d1, d2, v);
            return CPU::Tensor3(d0, d1, d2, values);
        });
    } else {
        // Nested slices; one slice or one row now and then of another extent.
        const int d0 = in.count(4), d1 = in.count(4), d2 = in.count(4);
        std::vector<std::vector<std::vector<float>>> nested(static_cast<std::size_t>(d0));
        for (auto& slice : nested)
            for (int j = 0; j < d1; ++j) slice.push_back(in.values(static_cast<std::size_t>(d2)));
        if (d0 > 0 && in.byte() % 4 == 0) {
            auto& slice = nested[in.byte() % d0];
            const bool extraRow = in.flag() || slice.empty();
            const std::size_t row = extraRow ? 0 : in.byte() % slice.size();
            std::vector<float> odd = in.values(in.count(4));
            if (extraRow)
                slice.push_back(std::move(odd));
            else
                slice[row] = std::move(odd);
        }
        const std::size_t e1 = nested.empty() ? 0 : nested[0].size();
        const std::size_t e2 = e1 == 0 ? 0 : nested[0][0].size();
        const char* predicted = nullptr;
        std::vector<float> want;
        for (const auto& slice : nested) {
            if (slice.size() != e1) predicted = msg::slices;
            for (const auto& row : slice) {
                if (row.size() != e2) predicted = msg::slices;
                want.insert(want.end(), row.begin(), row.end());
            }
        }
        made = construct<CPU::Tensor3>(predicted, {d0, static_cast<int>(e1), static_cast<int>(e2)}, false, want,
                                       [&] { return CPU::Tensor3(nested); });
    }
    if (!made) return;
    const std::vector<int>& shape = made->getShape();
    const std::size_t count = made->toVector().size();
    for (std::size_t f = 0; f < count; ++f) {
        const auto d2 = static_cast<std::size_t>(shape[2]);
        const auto d1 = static_cast<std::size_t>(shape[1]);
        const int i = static_cast<int>(f / d2 / d1), j = static_cast<int>(f / d2 % d1), k = static_cast<int>(f % d2);
        const int flat = static_cast<int>(f);
        if (bits((*made)(i, j, k)) != bits((*made)[flat]) ||
            bits(static_cast<const CPU::Tensor3&>(*made)(i, j, k)) != bits((*made)[flat]))
            fail("Tensor3::operator() is not row-major");
    }
    printBoth(*made, 3);
}

// ---- Copies, moves and assignment -----------------------------------------------------------------

// Copies are deep, assignment takes the source's shape, moves keep the values, and what a move
// leaves behind is a sound tensor of its class, usable by every later step.
template <class T>
void copies(Input& in, T& a, T& b, int rank) {
    const Snapshot sa = snap(a);
    {
        T c(a);
        expectTensor("copy", c, sa);
        if (!sa.values.empty()) {
            c[0] = fromBits(bits(c[0]) ^ 1u);
            expectTensor("source after changing its copy", a, sa);
        }
        c = b;
        T moved(std::move(c));
        expectSound("moved-from tensor", c, rank);  // NOLINT(bugprone-use-after-move): the subject
        c = a;
        expectTensor("moved-from tensor assigned again", c, sa);
        T target(b);
        target = std::move(c);
        expectTensor("move-assigned tensor", target, sa);
        expectSound("moved-from tensor", c, rank);  // NOLINT(bugprone-use-after-move): the subject
    }
    switch (in.byte() % 3) {
    case 0:
        b = a;  // may be a self-assignment when both picks are the same slot
        expectTensor("assignment source", a, sa);
        break;
    case 1:
        // The source stays in the pool, moved from.
        if (&a == &b) break;
        b = std::move(a);
        expectTensor("move-assigned pool tensor", b, sa);
        break;
    default: {
        T taken(std::move(a));
        expectTensor("move-constructed tensor", taken, sa);
        break;
    }
    }
    expectSound("assigned pool tensor", b, rank);
    expectSound("assignment source", a, rank);  // NOLINT(bugprone-use-after-move): the subject
}

// A bare shape assigned over a tensor's shape holder, where that assignment compiles at all: refusing
// it at compile time is as sound an answer as refusing or keeping it at run time.
template <class Base>
void assignShape(Base& base, const std::vector<int>& shape) {
    if constexpr (std::is_assignable_v<Base&, Base>) outcome(msg::either, [&] { base = Base(shape); });
}

// Assigning through a base class must not leave a tensor whose elements disagree with its shape, or a
// rank class of another rank: it is refused with an exception or the target keeps its rank.
void assignThroughBase(Input& in, Pool& pool) {
    currentOp = "assignment through a base class";
    CPU::Tensor2& m = pool.matrixAt(in);
    CPU::Tensor1& v = pool.vectorAt(in);
    switch (in.byte() % 3) {
    case 0: {
        ITensor& base = m;
        assignShape(base, in.shape(4, false));
        break;
    }
    case 1: {
        CPU::Tensor& base = m;
        outcome(msg::either, [&] { base = v; });
        break;
    }
    default: {
        CPU::Tensor& base = v;
        outcome(msg::either, [&] { base = m; });
        break;
    }
    }
    expectSound("matrix", m, 2);
    expectSound("vector", v, 1);
}

void copies(Input& in, Pool& pool) {
    switch (in.byte() % 3) {
    case 0: {
        currentOp = "vector copy, move and assignment";
        CPU::Tensor1& a = pool.vectorAt(in);
        copies(in, a, pool.vectorAt(in), 1);
        break;
    }
    case 1: {
        currentOp = "matrix copy, move and assignment";
        CPU::Tensor2& a = pool.matrixAt(in);
        copies(in, a, pool.matrixAt(in), 2);
        break;
    }
    default: assignThroughBase(in, pool); break;
    }
}

// ---- Element-wise operations, for any tensor class the math template takes ------------------------

template <class T, class Math>
std::optional<T> unary(Input& in, Math& mm, const T& t) {
    ITensorMath<T>& im = mm;
    const bool viaInterface = in.flag();
    const Snapshot before = snap(t);
    std::vector<float> want = before.values;
    const char* predicted = nullptr;
    std::optional<T> got;
    const int op = in.byte() % 6;
    if (op <= 2) {
        const bool derivative = in.flag();
        // Op 2: the default arguments, LINEAR with alpha 0.01.
        const int type = op == 2 ? 0 : in.activation();
        const float alpha = op == 2 ? 0.01f : in.scalar();
        currentOp = derivative ? "d_activate" : "activate";
        if (!want.empty() && !validActivation(type)) predicted = msg::activation;
        const Activation code = static_cast<Activation>(type);
        if (!predicted)
            for (float& v : want)
                v = derivative ? oracle::derivative(v, code, alpha) : oracle::activation(v, code, alpha);
        outcome(predicted, [&] {
            if (op == 2)
                got.emplace(derivative ? mm.d_activate(t) : mm.activate(t));
            else if (derivative)
                got.emplace(viaInterface ? im.d_activate(t, code, alpha) : mm.d_activate(t, code, alpha));
            else
                got.emplace(viaInterface ? im.activate(t, code, alpha) : mm.activate(t, code, alpha));
        });
    } else {
        const bool scale = op == 3;
        currentOp = scale ? "mult" : "add(t, x)";
        const float x = in.scalar();
        for (float& v : want) v = scale ? v * x : v + x;
        outcome(nullptr, [&] {
            got.emplace(scale ? (viaInterface ? im.mult(t, x) : mm.mult(t, x))
                              : (viaInterface ? im.add(t, x) : mm.add(t, x)));
        });
    }
    // Host results are complete on return: the synchronisation call must change nothing.
    mm.await();
    im.await();
    expectTensor("operand", t, before);
    if (got) expectTensor("result", *got, before.shape, want);
    return got;
}

template <class T, class Math>
std::optional<T> scaledAdd(Input& in, Math& mm, const T& a, const T& b) {
    currentOp = "add(a, b, x)";
    ITensorMath<T>& im = mm;
    const bool viaInterface = in.flag();
    const float x = in.scalar();
    const Snapshot sa = snap(a), sb = snap(b);
    const char* predicted = sameDimsMessage(sa.shape, sb.shape);
    std::vector<float> want(sa.values.size());
    if (!predicted)
        for (std::size_t i = 0; i < want.size(); ++i) {
            const float scaled = CPU::exact::mul(sb.values[i], x);
            want[i] = sa.values[i] + scaled;
        }
    std::optional<T> got;
    outcome(predicted, [&] { got.emplace(viaInterface ? im.add(a, b, x) : mm.add(a, b, x)); });
    expectTensor("first operand", a, sa);
    expectTensor("second operand", b, sb);
    if (got) expectTensor("result", *got, sa.shape, want);
    return got;
}

void matrixMath(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    const CPU::Tensor2& a = pool.matrixAt(in);
    std::optional<CPU::Tensor2> r;
    if (in.flag()) {
        r = unary(in, mm, a);
    } else {
        const CPU::Tensor2 b = in.flag() ? partner(in, a) : pool.matrixAt(in);
        r = scaledAdd(in, mm, a, b);
    }
    if (r) pool.matrixAt(in) = std::move(*r);
}

void vectorMath(Input& in, Pool& pool) {
    CPU::TensorMath<CPU::Tensor1> vm;
    const CPU::Tensor1& v = pool.vectorAt(in);
    std::optional<CPU::Tensor1> r;
    if (in.flag()) {
        r = unary(in, vm, v);
    } else {
        const int length = in.byte() % 4 == 0 ? in.count(24) : v.getSize();
        r = scaledAdd(in, vm, v, CPU::Tensor1(in.values(static_cast<std::size_t>(length))));
    }
    if (r) pool.vectorAt(in) = std::move(*r);
}

// The element-wise template over plain tensors of any rank, where the dimension message is reachable.
void genericMath(Input& in) {
    CPU::TensorMath<CPU::Tensor> tm;
    auto tensorOf = [&in](const std::vector<int>& shape) {
        CPU::Tensor t(shape, true);
        const std::vector<float> values = in.values(countOf(shape));
        for (std::size_t i = 0; i < values.size(); ++i) t[static_cast<int>(i)] = values[i];
        return t;
    };
    const std::vector<int> shape = in.shape(4, false);
    const CPU::Tensor t = tensorOf(shape);
    if (in.flag()) {
        unary(in, tm, t);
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
    scaledAdd(in, tm, t, tensorOf(other));
}

// ---- Product and loss ---------------------------------------------------------------------------

// Extents for the product that can cross the kernels' tile edges and their depth, row and column
// blocks, bounded so that one input stays fast; a long side stays reachable when the others are short.
void wideExtents(Input& in, int& m, int& k, int& n) {
    long long dims[3] = {in.u16() % 400, in.u16() % 1200, in.u16() % 4200};
    const auto tooBig = [&dims] {
        return dims[0] * dims[1] + dims[1] * dims[2] + dims[0] * dims[2] > 12000 ||
               dims[0] * dims[1] * dims[2] > 200000;
    };
    while (tooBig()) *std::max_element(dims, dims + 3) /= 2;
    m = static_cast<int>(dims[0]);
    k = static_cast<int>(dims[1]);
    n = static_cast<int>(dims[2]);
}

// dot on pool operands or fresh ones, through the class, the interface or the default arguments.
void dot(Input& in, Pool& pool) {
    currentOp = "dot";
    CPU::MatrixMath mm;
    ITensor2Math<CPU::Tensor2, CPU::Tensor1>& im = mm;
    std::optional<CPU::Tensor2> freshA, freshB;
    std::optional<CPU::Tensor1> freshBias;
    const bool fromPool = in.flag();
    const bool transpose = in.flag();
    if (!fromPool) {
        int m = in.count(24), k = in.count(24), n = in.count(24);
        if (in.byte() % 8 == 0) wideExtents(in, m, k, n);
        // The right operand's inner extent, now and then a wrong one.
        const int kb = in.byte() % 8 == 0 ? in.count(24) : k;
        freshA.emplace(matrixOf(in, m, k));
        freshB.emplace(transpose ? matrixOf(in, n, kb) : matrixOf(in, kb, n));
    }
    const CPU::Tensor2& a = fromPool ? pool.matrixAt(in) : *freshA;
    const CPU::Tensor2& b = fromPool ? pool.matrixAt(in) : *freshB;
    const int rows = a.getRows(), inner = a.getCols(), cols = transpose ? b.getRows() : b.getCols();
    const CPU::Tensor1* bias = nullptr;
    // A pool operand may have 2^31 - 1 columns and no rows: its bias is left short, and so refused.
    const auto biasLength = static_cast<std::size_t>(std::min(cols, static_cast<int>(4 * budget)));
    switch (in.byte() % 4) {
    case 1: bias = fromPool ? &pool.vectorAt(in) : &freshBias.emplace(in.values(biasLength)); break;
    case 2: bias = &freshBias.emplace(in.values(biasLength)); break;
    case 3: bias = &freshBias.emplace(in.values(static_cast<std::size_t>(in.count(24)))); break;
    default: break;
    }
    const int via = in.byte() % 3;
    const int type = via == 2 ? 0 : in.activation();
    const float alpha = via == 2 ? 0.01f : in.scalar();

    const char* predicted = nullptr;
    if (inner != (transpose ? b.getCols() : b.getRows()))
        predicted = msg::multDims;
    else if (bias && bias->getSize() != cols)
        predicted = msg::bias;
    else if (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) > 4 * budget)
        return;  // zero-sized operands with long sides; wideExtents stays below this
    else if (rows > 0 && cols > 0 && !validActivation(type))
        predicted = msg::activation;

    const Snapshot sa = snap(a), sb = snap(b);
    const Activation code = static_cast<Activation>(type);
    std::optional<CPU::Tensor2> got;
    outcome(predicted, [&] {
        if (via == 0)
            got.emplace(mm.dot(a, b, transpose, bias, code, alpha));
        else if (via == 1)
            got.emplace(im.dot(a, b, transpose, bias, code, alpha));
        else if (bias)
            got.emplace(mm.dot(a, b, transpose, bias));
        else
            got.emplace(transpose ? mm.dot(a, b, transpose) : mm.dot(a, b));
    });
    expectTensor("left operand", a, sa);
    expectTensor("right operand", b, sb);
    if (!got) return;
    const std::vector<float> biasValues = bias ? bias->toVector() : std::vector<float>();
    std::vector<float> want = oracle::product(sa.values.data(), sb.values.data(), bias ? biasValues.data() : nullptr,
                                              rows, inner, cols, transpose);
    for (float& v : want) v = oracle::activation(v, code, alpha);
    expectTensor("dot " + std::to_string(rows) + "x" + std::to_string(inner) + (transpose ? " by (" : " by ") +
                     std::to_string(b.getRows()) + "x" + std::to_string(b.getCols()) + (transpose ? ")^T" : ""),
                 *got, {rows, cols}, want);
    // The result may replace an operand: it is written only after the checks.
    pool.matrixAt(in) = std::move(*got);
}

void lossOp(Input& in, Pool& pool) {
    CPU::MatrixMath mm;
    ITensor2Math<CPU::Tensor2, CPU::Tensor1>& im = mm;
    const CPU::Tensor2& a = pool.matrixAt(in);
    const CPU::Tensor2 b = in.flag() ? partner(in, a) : pool.matrixAt(in);
    const bool gradient = in.flag();
    const int via = in.byte() % 3;
    const int type = via == 2 ? 0 : in.loss();
    currentOp = gradient ? "d_loss" : "loss";
    const Snapshot sa = snap(a), sb = snap(b);
    const char* predicted = sameDimsMessage(sa.shape, sb.shape);
    if (!predicted && type != 0) predicted = msg::loss;
    const Loss code = static_cast<Loss>(type);
    std::optional<CPU::Tensor2> got;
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
    expectTensor("loss terms", *got, sa.shape, oracle::loss(sa.values, sb.values, a.getCols(), gradient));
    pool.matrixAt(in) = std::move(*got);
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
    if (!sameFloat(got.getAlpha(), desc.getAlpha())) fail("layer alpha differs from its description");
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
        const char* predicted = shapeMessage({units});
        if (predicted == msg::either) continue;
        std::mt19937 mirror = gen;
        std::optional<Layer> layer;
        if (!outcome(predicted, [&] { layer.emplace(units, static_cast<Activation>(type), alpha); })) continue;
        const std::vector<float> bias = drawsFrom(mirror, static_cast<std::size_t>(units));
        if (!(gen == mirror)) fail("the Layer constructor did not draw exactly its bias");
        if (layer->getOuputFeatures() != units || static_cast<int>(layer->getActivation()) != type ||
            !sameFloat(layer->getAlpha(), alpha))
            fail("Layer getters do not return the arguments");
        expectTensor("layer bias", layer->getBias(), {units}, bias);
        descs.push_back(*layer);
    }

    // The weights of every layer, and the state a forward pass leaves in it, must stay within the budget.
    std::vector<int> widths;
    for (std::size_t k = 0; k < descs.size(); ++k) {
        widths.push_back(k == 0 ? inputFeatures : descs[k - 1].getOuputFeatures());
        if (fitOf({descs[k].getOuputFeatures(), std::max(widths[k], 4)}) != Fit::SMALL) return;
    }

    currentOp = "LearnLayer from two descriptions";
    if (descs.size() >= 2) {
        std::mt19937 mirror = gen;
        const LearnLayer two(descs[0], descs[1]);
        const std::vector<int> shape{descs[1].getOuputFeatures(), descs[0].getOuputFeatures()};
        const Snapshot weights{shape, drawsFrom(mirror, countOf(shape))};
        if (!(gen == mirror)) fail("the LearnLayer constructor did not draw exactly its weights");
        expectLayer(two, descs[1], shape[1], weights);
        expectTensor("fresh internal", two.getInternal(), shape, std::vector<float>(countOf(shape)));
        expectTensor("fresh outputs", two.getOutputs(), shape, std::vector<float>(countOf(shape)));
        const ConnectedLayer connected(descs[1], descs[0]);
        if (connected.getInputFeatures() != shape[0]) fail("ConnectedLayer from two descriptions has the wrong width");
    }

    currentOp = "network constructor";
    const char* predicted = descs.empty() ? msg::noLayer : inputFeatures < 0 ? msg::negative : nullptr;
    std::mt19937 mirror = gen;
    std::optional<LearnNerualNetrowk> net;
    if (!outcome(predicted, [&] { net.emplace(inputFeatures, descs); })) return;

    const int layerCount = static_cast<int>(descs.size());
    std::vector<Snapshot> weights;
    std::vector<LayerState> state;
    for (int k = 0; k < layerCount; ++k) {
        const std::vector<int> shape = {descs[k].getOuputFeatures(), widths[k]};
        weights.push_back({shape, drawsFrom(mirror, countOf(shape))});
        state.push_back({{shape, std::vector<float>(countOf(shape))}, {shape, std::vector<float>(countOf(shape))}});
    }
    if (!(gen == mirror)) fail("the network constructor did not draw exactly the weights");

    auto expectNetwork = [&](const char* when) {
        currentOp = when;
        for (int k = 0; k < layerCount; ++k) {
            const LearnLayer& layer = net->getLayer(k);
            expectLayer(layer, descs[k], widths[k], weights[k]);
            expectTensor("layer " + std::to_string(k) + " internal", layer.getInternal(), state[k].internal);
            expectTensor("layer " + std::to_string(k) + " outputs", layer.getOutputs(), state[k].outputs);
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
        int targetRows = rows, targetCols = descs.back().getOuputFeatures();
        switch (in.byte() % 6) {
        case 4: std::swap(targetRows, targetCols); break;
        case 5:
            targetRows = in.count(4);
            targetCols = in.count(8);
            break;
        default: break;
        }
        if (fitOf({rows, cols}) != Fit::SMALL || fitOf({targetRows, targetCols}) != Fit::SMALL) return;
        const CPU::Tensor2 inputs = matrixOf(in, rows, cols);
        const CPU::Tensor2 target = matrixOf(in, targetRows, targetCols);
        const Snapshot sInputs = snap(inputs), sTarget = snap(target);

        // What the forward pass must leave in every layer, and the message it must stop with.
        predicted = nullptr;
        Snapshot x = sInputs;
        for (int k = 0; k < layerCount && !predicted; ++k) {
            const int units = descs[k].getOuputFeatures();
            if (x.shape[1] != widths[k]) {
                predicted = msg::multDims;
                break;
            }
            const std::vector<float> bias = descs[k].getBias().toVector();
            state[k].internal = {
                {rows, units},
                oracle::product(x.values.data(), weights[k].values.data(), bias.data(), rows, widths[k], units, true)};
            const int type = static_cast<int>(descs[k].getActivation());
            if (rows * units > 0 && !validActivation(type)) {
                predicted = msg::activation;
                break;
            }
            std::vector<float> out = state[k].internal.values;
            for (float& v : out) v = oracle::activation(v, static_cast<Activation>(type), descs[k].getAlpha());
            state[k].outputs = {{rows, units}, out};
            x = state[k].outputs;
        }
        if (!predicted) predicted = sameDimsMessage(x.shape, sTarget.shape);

        std::optional<CPU::Tensor2> result;
        outcome(predicted, [&] { result.emplace(net->learn(inputs, target)); });
        expectTensor("learn inputs", inputs, sInputs);
        expectTensor("learn target", target, sTarget);
        expectNetwork(result ? "network after learn" : "network after a failed learn");
        if (result) {
            currentOp = "learn";
            expectTensor("learn loss", *result, x.shape, oracle::loss(x.values, sTarget.values, x.shape[1]));
        }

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
    }

    // A moved-from network is a valid object: learning on it gives a result or a clear exception.
    if (in.flag()) {
        currentOp = "learn on a moved-from network";
        LearnNerualNetrowk taken(std::move(*net));
        const CPU::Tensor2 inputs = matrixOf(in, 1, in.count(8));
        outcome(msg::either, [&] { static_cast<void>(net->learn(inputs, CPU::Tensor2(1, 1, 0.0f))); });
    }
}

void otherTensor(Input& in) {
    switch (in.byte() % 4) {
    case 0: genericTensor(in); break;
    case 1: scalarTensor(in); break;
    case 2: tensor3(in); break;
    default: genericMath(in); break;
    }
}

void printPool(Input& in, Pool& pool) {
    printBoth(pool.matrixAt(in), 2);
    printBoth(pool.vectorAt(in), 1);
}

void step(Input& in, Pool& pool) {
    switch (in.byte() % 10) {
    case 0: makeMatrix(in, pool); break;
    case 1: makeVector(in, pool); break;
    case 2: copies(in, pool); break;
    case 3: matrixMath(in, pool); break;
    case 4: dot(in, pool); break;
    case 5: lossOp(in, pool); break;
    case 6: otherTensor(in); break;
    case 7: vectorMath(in, pool); break;
    case 8: printPool(in, pool); break;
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

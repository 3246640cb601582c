/*
 * Tests the CPU matrix arithmetic on single numbers, small matrices and shapes too large to store.
 * Expected values come from tables worked out by hand, from a separate oracle, or from numerical
 * differences, and many are compared bit by bit so that rounding and the sign of zero count.
 * Derivatives take the activation's output rather than its input, so values pass through activate
 * before d_activate where both are tested together. Failure tests pin the message as well as the
 * order of the checks, using arguments that break more than one rule.
 */
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/math.hpp"
#include "support/bits.hpp"
#include "support/expect.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"

using CPU::Matrix;
using CPU::MatrixMath;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Plain equality would reject NaN against NaN and accept -0 for +0, and the tables expect both
// kinds of value, so the comparison goes through sameFloat.
void expectSameFloat(float expected, float actual, const std::string& what) {
    EXPECT_TRUE(sameFloat(expected, actual))
        << what << ": expected " << showFloat(expected) << ", got " << showFloat(actual);
}

float activateOne(float x, Activation type, float alpha) {
    MatrixMath mm;
    return mm.activate(Matrix(1, 1, x), type, alpha)[0];
}

// f is a value that activate has already produced, not the raw x. For the sigmoid, f = 0.5 gives
// 0.5 * (1 - 0.5) = 0.25.
float derivativeOne(float f, Activation type, float alpha) {
    MatrixMath mm;
    return mm.d_activate(Matrix(1, 1, f), type, alpha)[0];
}

// One row of a table: `in` is the raw input when activations are tested and the activated output
// when derivatives are. alpha is 0 in rows whose formula does not use it.
struct ScalarCase {
    Activation type;
    float alpha;
    float in;
    float expected;
};

// NaN shows how each branch is chosen: x > 0 is false for it, so RELU falls to 0, while LEAKY_RELU
// and ELU compute with it and stay NaN. ELU at -100 gives exactly -alpha because exp(-100) is lost
// when 1 is subtracted. ELU at zero takes the exponential side, which is why alpha -1 gives -1 *
// (1 - 1) = -0.
TEST(Activation, ValuesAtTheEdges) {
    // Finite but close to the largest float, about 3.4e38, so saturation is tested apart from
    // infinity.
    const float huge = 3.0e38f;
    const std::vector<ScalarCase> cases{
        {Activation::LINEAR, 0.0f, -0.0f, -0.0f},
        {Activation::LINEAR, 0.0f, nan, nan},
        {Activation::LINEAR, 0.0f, -inf, -inf},
        {Activation::SIGMOID, 0.0f, 0.0f, 0.5f},
        {Activation::SIGMOID, 0.0f, -0.0f, 0.5f},
        {Activation::SIGMOID, 0.0f, -100.0f, 0.0f},  // expf overflows: exactly 0
        {Activation::SIGMOID, 0.0f, 100.0f, 1.0f},   // exactly 1
        {Activation::SIGMOID, 0.0f, inf, 1.0f},
        {Activation::SIGMOID, 0.0f, -inf, 0.0f},
        {Activation::SIGMOID, 0.0f, huge, 1.0f},
        {Activation::SIGMOID, 0.0f, nan, nan},
        {Activation::TANH, 0.0f, 0.0f, 0.0f},
        {Activation::TANH, 0.0f, -0.0f, -0.0f},
        {Activation::TANH, 0.0f, inf, 1.0f},
        {Activation::TANH, 0.0f, -huge, -1.0f},
        {Activation::TANH, 0.0f, nan, nan},
        {Activation::RELU, 0.0f, -0.0f, 0.0f},
        {Activation::RELU, 0.0f, 0.0f, 0.0f},
        {Activation::RELU, 0.0f, nan, 0.0f},
        {Activation::RELU, 0.0f, -3.0f, 0.0f},
        {Activation::RELU, 0.0f, 2.5f, 2.5f},
        {Activation::RELU, 0.0f, inf, inf},
        {Activation::LEAKY_RELU, 0.01f, -2.0f, -2.0f * 0.01f},
        {Activation::LEAKY_RELU, 0.01f, 3.0f, 3.0f},
        {Activation::LEAKY_RELU, 0.01f, nan, nan},
        {Activation::LEAKY_RELU, 0.01f, -0.0f, -0.0f},
        {Activation::LEAKY_RELU, -0.5f, -2.0f, 1.0f},
        // With a negative alpha the signs of zero tell x > 0 from x >= 0: both zeros take x * alpha.
        {Activation::LEAKY_RELU, -0.5f, 0.0f, -0.0f},
        {Activation::LEAKY_RELU, -0.5f, -0.0f, 0.0f},
        {Activation::ELU, -1.0f, 0.0f, -0.0f},
        {Activation::ELU, -1.0f, -0.0f, -0.0f},
        {Activation::LEAKY_RELU, 0.01f, -inf, -inf},
        {Activation::ELU, 1.0f, 0.0f, 0.0f},
        {Activation::ELU, 1.0f, -0.0f, 0.0f},
        {Activation::ELU, 1.0f, -100.0f, -1.0f},
        {Activation::ELU, 2.0f, -inf, -2.0f},
        {Activation::ELU, 1.0f, 4.0f, 4.0f},
        {Activation::ELU, 1.0f, nan, nan},
        {Activation::ELU, -1.0f, -100.0f, 1.0f},
    };
    for (const ScalarCase& c : cases) {
        const std::string what = "type " + std::to_string(static_cast<int>(c.type)) + " alpha " +
                                 std::to_string(c.alpha) + " x " + std::to_string(c.in);
        expectSameFloat(c.expected, activateOne(c.in, c.type, c.alpha), what);
    }
}

TEST(Activation, TheTableHasTheNumbersAndNamesOfTheEnumeration) {
    // The numbers are written out rather than taken from the enumeration, so reordering or
    // renumbering its members fails here.
    const struct {
        Activation type;
        int number;
        const char* name;
    } expected[] = {
        {Activation::LINEAR, 0, "LINEAR"}, {Activation::SIGMOID, 1, "SIGMOID"},       {Activation::TANH, 2, "TANH"},
        {Activation::RELU, 3, "RELU"},     {Activation::LEAKY_RELU, 4, "LEAKY_RELU"}, {Activation::ELU, 5, "ELU"}};
    // Has to stop the test on a mismatch, since the loop below indexes activationTable by the
    // length of `expected`.
    ASSERT_EQ(std::size(expected), std::size(activationTable));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(expected[i].type, activationTable[i].type);
        EXPECT_EQ(expected[i].number, static_cast<int>(activationTable[i].type));
        EXPECT_STREQ(expected[i].name, activationTable[i].name);
        EXPECT_STREQ(expected[i].name, activationName(expected[i].type));
        EXPECT_TRUE(knownActivation(expected[i].type)) << expected[i].name;
    }
    // The valid codes are 0 to 5, so -1 and 6 sit just outside each end. An unknown code yields a
    // null name, which callers must check before using it as a string.
    for (int code : {-1, 6, 9, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(knownActivation(static_cast<Activation>(code))) << code;
        EXPECT_EQ(nullptr, activationName(static_cast<Activation>(code))) << code;
    }
}

TEST(Activation, EveryRowFollowsTheSinglePrecisionFormulas) {
    // Runtime values through the C library, so nothing is folded at compile time.
    SeededRandom random(20261222u);
    MatrixMath mm;
    const Matrix x(4, 8, random.values(32));
    const float alpha = 0.3f;
    for (const ActivationRow& row : activationTable) {
        const Matrix activated = mm.activate(x, row.type, alpha);
        // The slopes are computed from `activated`, and the oracle below is given the same values,
        // so a difference in slopes is not carried over from the activation.
        const Matrix slopes = mm.d_activate(activated, row.type, alpha);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(bits(oracle::activation(x[i], row.type, alpha)), bits(activated[i]))
                << row.name << " element " << i;
            EXPECT_EQ(bits(oracle::derivative(activated[i], row.type, alpha)), bits(slopes[i]))
                << row.name << " derivative, element " << i;
        }
    }
}

TEST(Activation, SigmoidTakesTheSinglePrecisionExponential) {
    // Inputs around one where expf and the double exp rounded to float disagree (0x1.003e6p-1).
    std::vector<float> inputs{0x1.003e6p-1f};
    // Adds neighbouring floats upward from 0.5 until there are 4096 inputs. They lie 2^-24 apart,
    // so the run spans only about 0.5 to 0.50024, a dense sample in which the two exponentials can
    // round differently.
    for (float x = 0.5f; inputs.size() < 4096; x = std::nextafter(x, 1.0f)) inputs.push_back(x);
    // n is fixed before the loop because push_back grows the vector being read; testing against
    // inputs.size() would never end. The result is 8192 inputs, each with its negative.
    for (size_t i = 0, n = inputs.size(); i < n; ++i) inputs.push_back(-inputs[i]);
    MatrixMath mm;
    const Matrix sigmoid = mm.activate(Matrix(1, static_cast<int>(inputs.size()), inputs), Activation::SIGMOID, 0.0f);
    int telling = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // volatile makes the exponentials run in the C library instead of being folded by the
        // compiler, whose rounding could differ.
        volatile float x = inputs[i];
        const float e = expf(-x);
        const float withDouble = static_cast<float>(std::exp(-static_cast<double>(x)));
        // Counts the inputs where the choice of exponential changes the final sigmoid, not merely
        // the exponential itself. With none, a double precision implementation would pass this
        // test too.
        telling += bits(1.0f / (1.0f + withDouble)) != bits(1.0f / (1.0f + e));
        ASSERT_EQ(bits(1.0f / (1.0f + e)), bits(sigmoid[i])) << "x = " << showFloat(inputs[i]);
    }
    ASSERT_GT(telling, 0) << "no input tells expf from exp on this C library";
}

// Worked from f alone: TANH at 0.5 gives 1 - 0.25 = 0.75, and ELU on the non-positive side gives f
// + alpha, so -0.7 with alpha 0.7 gives 0. NaN fails f > 0, hence alpha for LEAKY_RELU, 0 for RELU
// and NaN + alpha for ELU.
TEST(Activation, DerivativesInTermsOfTheOutput) {
    const std::vector<ScalarCase> cases{
        {Activation::LINEAR, 0.0f, 123.0f, 1.0f},      {Activation::LINEAR, 0.0f, nan, 1.0f},
        {Activation::SIGMOID, 0.0f, 0.5f, 0.25f},      {Activation::SIGMOID, 0.0f, 1.0f, 0.0f},
        {Activation::TANH, 0.0f, 0.0f, 1.0f},          {Activation::TANH, 0.0f, 0.5f, 0.75f},
        {Activation::RELU, 0.0f, 0.0f, 0.0f},          {Activation::RELU, 0.0f, 0.5f, 1.0f},
        {Activation::RELU, 0.0f, nan, 0.0f},           {Activation::LEAKY_RELU, 0.01f, 0.0f, 0.01f},
        {Activation::LEAKY_RELU, 0.01f, nan, 0.01f},   {Activation::LEAKY_RELU, 0.01f, 2.0f, 1.0f},
        {Activation::LEAKY_RELU, -0.5f, 1.0f, 1.0f},  // negative input, negative alpha: f > 0
        {Activation::LEAKY_RELU, -0.5f, -0.0f, -0.5f}, {Activation::ELU, -1.0f, -0.0f, -1.0f},
        {Activation::ELU, 0.7f, 0.0f, 0.7f},           {Activation::ELU, 0.7f, -0.7f, 0.0f},
        {Activation::ELU, 0.7f, 3.0f, 1.0f},           {Activation::ELU, 0.7f, nan, nan},
    };
    for (const ScalarCase& c : cases) {
        const std::string what = "type " + std::to_string(static_cast<int>(c.type)) + " f " + std::to_string(c.in);
        expectSameFloat(c.expected, derivativeOne(c.in, c.type, c.alpha), what);
    }
}

TEST(Activation, DerivativesMatchCentralDifferences) {
    const float alpha = 0.5f;
    // The step balances two errors. Near 3, floats lie about 2.4e-7 apart, so rounding x + h and x
    // - h can shift the quotient by around 1e-4 after division by 2h = 0.002. A much smaller h
    // would push that past the 2.0e-3 tolerance below.
    const float h = 1.0e-3f;
    for (const ActivationRow& row : activationTable) {
        const Activation type = row.type;
        for (float x = -3.0f; x <= 3.0f; x += 0.37f) {
            // The steps reach about -0.04 (-3 + 8 * 0.37), which is skipped. The margin is well
            // above h, so no pair x - h, x + h straddles zero, where the one-sided slopes differ.
            if (std::fabs(x) < 0.05f) continue;  // the kink of the piecewise activations
            // Converting one operand is enough to subtract in double; the activations themselves
            // remain single precision.
            const double numeric =
                (static_cast<double>(activateOne(x + h, type, alpha)) - activateOne(x - h, type, alpha)) / (2.0 * h);
            const float analytic = derivativeOne(activateOne(x, type, alpha), type, alpha);
            EXPECT_NEAR(numeric, analytic, 2.0e-3) << row.name << " x " << x;
        }
    }
}

// The type is rejected only when an element is to be computed, so an empty matrix passes through
// with its 0 x 3 shape intact even for an unknown code.
TEST(Activation, UnknownTypeFailsOnlyWhenThereIsAnElement) {
    MatrixMath mm;
    const Matrix some(2, 2, 0.5f);
    const Matrix empty(0, 3, 0.0f);
    for (int code : {6, -1, 9}) {
        const auto type = static_cast<Activation>(code);
        expectInvalid([&] { mm.activate(some, type, 0.0f); }, "Unknown activation type");
        expectInvalid([&] { mm.d_activate(some, type, 0.0f); }, "Unknown activation type");
        EXPECT_EQ((std::vector<int>{0, 3}), mm.activate(empty, type, 0.0f).getShape());
        EXPECT_EQ((std::vector<int>{0, 3}), mm.d_activate(empty, type, 0.0f).getShape());
    }
}

TEST(ElementWise, ScaleShiftAndAccumulate) {
    MatrixMath mm;
    const Matrix t(3, 2, {1, -2, inf, 0.5f, -0.0f, 4});
    // Infinity times 0 is NaN, so scaling by zero cannot be replaced by filling the result with
    // zeros.
    const Matrix scaledByZero = mm.mult(t, 0.0f);
    EXPECT_TRUE(std::isnan(scaledByZero[2]));
    EXPECT_EQ((std::vector<float>{2, -4, inf, 1, -0.0f, 8}), mm.mult(t, 2.0f).toVector());

    const Matrix shifted = mm.add(t, 1.5f);
    EXPECT_EQ((std::vector<int>{3, 2}), shifted.getShape());
    EXPECT_EQ((std::vector<float>{2.5f, -0.5f, inf, 2, 1.5f, 5.5f}), shifted.toVector());

    const Matrix a(2, 2, {1, 2, 3, 4});
    const Matrix b(2, 2, {2, 4, -6, 8});
    // add(a, b, x) is a + b * x: the first element is 1 + 2 * -0.5 = 0 and the third is 3 + -6 *
    // -0.5 = 6.
    EXPECT_EQ((std::vector<float>{0, 0, 6, 0}), mm.add(a, b, -0.5f).toVector());
    mm.await();
}

TEST(ElementWise, ScaledAccumulateRoundsTheProductFirst) {
    MatrixMath mm;
    const float near = 1.0f + 0x1p-12f;
    // (1 + 2^-12)^2 rounds to 1 + 2^-11; a fused multiply-add would keep the extra 2^-24.
    const Matrix sum = mm.add(Matrix(1, 1, -1.0f), Matrix(1, 1, near), near);
    // Adding -1 cancels the leading 1 exactly, leaving the rounding of the product exposed: 2^-11
    // if it was rounded first, 2^-11 + 2^-24 if it was fused.
    EXPECT_EQ(bits(0x1p-11f), bits(sum[0]));
}

// -0 + b * x stays -0 only when b * x is -0: the scale's sign must reach every lane of the vector
// loop as well as the scalar tail (17 elements cover both at either vector width).
TEST(ElementWise, ScaledAccumulateKeepsTheSignOfZero) {
    MatrixMath mm;
    const Matrix negativeZeros(1, 17, -0.0f);
    const Matrix positives(1, 17, 3.0f);
    for (const float x : {-0.0f, 0.0f}) {
        const Matrix sum = mm.add(negativeZeros, positives, x);
        // The expected bits are those of x itself: 3 * -0 is -0 and -0 + -0 stays -0, while 3 * +0
        // is +0 and -0 + +0 gives +0.
        for (int i = 0; i < 17; ++i) EXPECT_EQ(bits(x), bits(sum[i])) << "x = " << showFloat(x) << ", element " << i;
    }
}

TEST(ElementWise, ShapeChecksInOrder) {
    MatrixMath mm;
    // 6 elements against 8 differ in both size and shape, and the size message wins. The next call
    // has 6 against 6, so only the shape check can catch it.
    expectInvalid([&] { mm.add(Matrix(2, 3, 0.0f), Matrix(2, 4, 0.0f), 1.0f); }, "Tensors must have the same size");
    expectInvalid([&] { mm.add(Matrix(2, 3, 0.0f), Matrix(3, 2, 0.0f), 1.0f); }, "Tensors must have the same shape");
    // The dimension check is first; only tensors of different rank can reach it.
    CPU::TensorMath<CPU::Tensor> generic;
    expectInvalid(
        [&] {
            generic.add(CPU::Tensor({2, 3}, 0.0f), CPU::Tensor({6}, 0.0f), 1.0f);
        },
        "Tensors must have the same dimension");
    expectInvalid(
        [&] {
            // Here the ranks differ and so do the counts, 6 against 8, which proves that the
            // dimension check runs before the size check. The call above has equal counts and
            // could not show that.
            generic.add(CPU::Tensor({2, 3}, 0.0f), CPU::Tensor({2, 2, 2}, 0.0f), 1.0f);
        },
        "Tensors must have the same dimension");
    EXPECT_EQ(std::vector<float>(4, 3.0f),
              generic.add(CPU::Tensor({1, 4}, 1.0f), CPU::Tensor({1, 4}, 1.0f), 2.0f).toVector());
}

TEST(ElementWise, DefaultArgumentsAgreeThroughEitherInterface) {
    // A virtual call takes its default arguments from the static type: the interfaces and the class
    // must name the same ones, or one call gives two results depending on the reference used.
    MatrixMath mm;
    // Both references are bound to the same object, so a differing result can come only from the
    // default arguments filled in at the call.
    ITensorMath<Matrix>& elementWise = mm;
    ITensor2Math<Matrix, CPU::Vector>& matrices = mm;
    const Matrix a(2, 2, {-1, 2, -3, 0.5f});
    const Matrix b(2, 2, {0.5f, -1, 2, 1});
    EXPECT_TRUE(sameBits(mm.activate(a).toVector(), elementWise.activate(a).toVector()));
    EXPECT_TRUE(sameBits(mm.d_activate(a).toVector(), elementWise.d_activate(a).toVector()));
    // These two types use alpha, which is left to its default here; with the others a mismatched
    // default would go unnoticed. The negative elements of a bring alpha into play, and so does
    // the product of a and b, through its entry -3 * 0.5 + 0.5 * 2 = -0.5.
    for (Activation type : {Activation::LEAKY_RELU, Activation::ELU}) {
        EXPECT_TRUE(sameBits(mm.activate(a, type).toVector(), elementWise.activate(a, type).toVector()));
        EXPECT_TRUE(sameBits(mm.d_activate(a, type).toVector(), elementWise.d_activate(a, type).toVector()));
        EXPECT_TRUE(sameBits(mm.dot(a, b, false, nullptr, type).toVector(),
                             matrices.dot(a, b, false, nullptr, type).toVector()));
    }
    EXPECT_TRUE(sameBits(mm.dot(a, b).toVector(), matrices.dot(a, b).toVector()));
    EXPECT_TRUE(sameBits(mm.loss(a, b).toVector(), matrices.loss(a, b).toVector()));
    EXPECT_TRUE(sameBits(mm.d_loss(a, b).toVector(), matrices.d_loss(a, b).toVector()));
}

// A moved-from matrix must report 0 x 0 and not its former 2 x 3, so that operations on it have no
// elements to visit and the usual size checks reject it beside a full matrix.
TEST(ElementWise, MovedFromOperandsAreEmptyMatrices) {
    MatrixMath mm;
    Matrix m(2, 3, 1.0f);
    const Matrix taken = std::move(m);
    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ((std::vector<int>{0, 0}), mm.mult(m, 2.0f).getShape());
    EXPECT_EQ((std::vector<int>{0, 0}), mm.activate(m, Activation::SIGMOID, 0.0f).getShape());
    EXPECT_EQ((std::vector<int>{0, 0}), mm.loss(m, Matrix(0, 0, 0.0f), Loss::MSE).getShape());
    expectInvalid([&] { mm.add(m, taken, 1.0f); }, "Tensors must have the same size");
    expectInvalid([&] { mm.dot(taken, m, false, nullptr, Activation::LINEAR, 0.0f); },
                  "Invalid matrix dimensions for multiplication");
    // NOLINTEND(bugprone-use-after-move)
}

// A shape of more than 2^31 elements without storage: reads give 1, and the first `stopAt` writes
// are recorded before the operation is stopped by Stopped. The element-wise operations reach every
// element through operator[], so this shows where their loops start and that they do not end early.
class StoragelessTensor : public ITensor {
public:
    // A type of its own, so that EXPECT_THROW cannot mistake an ordinary error for reaching the
    // write limit.
    struct Stopped {};
    static constexpr size_t stopAt = 8;
    // Static because the operation builds its result tensor internally and the exception discards
    // it, leaving the test no object to ask. Being shared, it must be cleared before each
    // operation.
    static inline std::vector<size_t> written;

    // The fill value is ignored and only the shape is kept, so billions of elements cost no
    // memory.
    StoragelessTensor(const std::vector<int>& shape, float) : ITensor(shape) {}
    // The operand is const, so reading it selects this overload and leaves no record; only access
    // to the result is counted.
    const float& operator[](size_t) const { return one; }
    float& operator[](size_t index) {
        written.push_back(index);
        // The index is recorded before the throw, so exactly stopAt entries remain. The test is
        // for equality: starting from a list that already holds stopAt entries, it would not fire
        // and the loop would run through billions of elements.
        if (written.size() == stopAt) throw Stopped{};
        return sink;
    }

private:
    static constexpr float one = 1.0f;
    static inline float sink = 0.0f;
};

TEST(ElementWise, LoopsRunOverMoreThan2To31Elements) {
    CPU::TensorMath<StoragelessTensor> tm;
    std::vector<size_t> expected(StoragelessTensor::stopAt);
    std::iota(expected.begin(), expected.end(), size_t{0});
    // 2^31 + 2^16 elements, and 2^32 + 2, which a 32-bit count would take for 2.
    for (const std::vector<int>& shape : {std::vector<int>{65536, 32769}, std::vector<int>{3, 1431655766}}) {
        const StoragelessTensor t(shape, 0.0f);
        const std::vector<std::function<void()>> operations{
            [&] { tm.mult(t, 2.0f); },
            [&] { tm.add(t, 1.0f); },
            [&] { tm.activate(t, Activation::SIGMOID, 0.0f); },
            [&] { tm.d_activate(t, Activation::TANH, 0.0f); },
        };
        for (size_t i = 0; i < operations.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i) + ", " + std::to_string(t.getSize()) + " elements");
            // Without this the second operation would start with 8 recorded writes, miss the
            // equality test and not be stopped.
            StoragelessTensor::written.clear();
            // A signed 32-bit count would see the first shape as negative and the second as 2, so
            // the operation would return after no writes or two writes instead of throwing.
            EXPECT_THROW(operations[i](), StoragelessTensor::Stopped)
                << "ended after " << StoragelessTensor::written.size();
            EXPECT_EQ(expected, StoragelessTensor::written);
        }
    }
}

TEST(Loss, MeanSquaredErrorTerms) {
    MatrixMath mm;
    const Matrix a(1, 4, {1, 2, 3, 4});
    const Matrix zeros(1, 4, 0.0f);
    // Each term is the squared difference divided by the number of columns: 3 * 3 / 4 = 2.25. The
    // derivative is 2 * 3 / 4 = 1.5 and changes sign when the operands are swapped.
    EXPECT_EQ((std::vector<float>{0.25f, 1, 2.25f, 4}), mm.loss(a, zeros, Loss::MSE).toVector());
    EXPECT_EQ((std::vector<float>{0.5f, 1, 1.5f, 2}), mm.d_loss(a, zeros, Loss::MSE).toVector());
    EXPECT_EQ((std::vector<float>{-0.5f, -1, -1.5f, -2}), mm.d_loss(zeros, a, Loss::MSE).toVector());

    // Two rows tell the column count from the element count as divisor: 3 * 3 / 2 = 4.5, where
    // dividing by all 4 elements would give 2.25. The terms of a row thus add up to that row's
    // mean, (1 + 9) / 2 = 5.
    const Matrix two(2, 2, {1, 3, 0, 0});
    const Matrix terms = mm.loss(two, Matrix(2, 2, 0.0f), Loss::MSE);
    EXPECT_EQ((std::vector<float>{0.5f, 4.5f, 0, 0}), terms.toVector());
    EXPECT_EQ(5.0f, terms(0, 0) + terms(0, 1));

    EXPECT_EQ(std::vector<float>(4, 0.0f), mm.loss(a, a, Loss::MSE).toVector());
    EXPECT_EQ((std::vector<int>{3, 0}), mm.loss(Matrix(3, 0, 0.0f), Matrix(3, 0, 0.0f), Loss::MSE).getShape());
    EXPECT_EQ((std::vector<int>{3, 0}), mm.d_loss(Matrix(3, 0, 0.0f), Matrix(3, 0, 0.0f), Loss::MSE).getShape());
}

TEST(Loss, DividesTrulyAndStartsFromPositiveZero) {
    MatrixMath mm;
    // Find a difference whose square divided by 3 differs from the square times the reciprocal of 3.
    float chosen = 0.0f;
    for (float d = 1.0f; d < 2.0f; d += 0.001f) {
        // volatile stores the square as a float, so extra precision or folding cannot alter the
        // comparison that picks the value.
        volatile float square = d * d;
        if (square / 3.0f != square * (1.0f / 3.0f)) {
            chosen = d;
            break;
        }
    }
    // Zero means the search found no telling value, and the checks below would then pass for
    // either way of dividing.
    ASSERT_NE(0.0f, chosen);
    // Three columns make the divisor 3, the one the search used.
    const Matrix a(1, 3, {chosen, 0, 0});
    const Matrix b(1, 3, 0.0f);
    volatile float square = chosen * chosen;
    EXPECT_EQ(bits(square / 3.0f), bits(mm.loss(a, b, Loss::MSE)[0]));
    volatile float twice = chosen + chosen;
    EXPECT_EQ(bits(twice / 3.0f), bits(mm.d_loss(a, b, Loss::MSE)[0]));
    // -0 - +0 is -0; the term is added to a zero-filled result, which gives +0.
    EXPECT_EQ(bits(0.0f), bits(mm.d_loss(Matrix(1, 1, -0.0f), Matrix(1, 1, 0.0f), Loss::MSE)[0]));
}

TEST(Loss, GradientMatchesCentralDifferences) {
    MatrixMath mm;
    SeededRandom random(7u);
    const Matrix a(2, 3, random.values(6));
    const Matrix b(2, 3, random.values(6));
    const Matrix gradient = mm.d_loss(a, b, Loss::MSE);
    const float h = 1.0e-2f;
    // Sums the loss terms of one row in double. Changing an element affects only its own row, and
    // i / 3 finds it: element 4 is in row 1.
    auto rowError = [&](const Matrix& m, int row) {
        const Matrix terms = mm.loss(m, b, Loss::MSE);
        double sum = 0;
        for (int j = 0; j < 3; ++j) sum += terms(row, j);
        return sum;
    };
    for (int i = 0; i < 6; ++i) {
        Matrix up = a;
        Matrix down = a;
        up[i] += h;
        down[i] -= h;
        // Divides by the distance actually travelled, since a + h and a - h are rounded and may
        // not be exactly 2h apart. For a square the central difference has no error from the step
        // size, so h can be as large as 0.01 and keep rounding noise small.
        const double numeric = (rowError(up, i / 3) - rowError(down, i / 3)) / (up[i] - down[i]);
        EXPECT_NEAR(numeric, gradient[i], 1.0e-3 + 1.0e-4 * std::fabs(gradient[i])) << i;
    }
}

TEST(Loss, ChecksInOrder) {
    MatrixMath mm;
    // Loss::MSE must not have the value 1 for this to stay unknown; adding a loss with that number
    // means choosing another here.
    const auto unknown = static_cast<Loss>(1);
    const Matrix a(3, 2, 0.0f);
    // loss and d_loss are wrapped in one signature so that both must make the same checks in the
    // same order.
    for (const auto& call : std::vector<std::function<Matrix(const Matrix&, const Matrix&, Loss)>>{
             [&](const Matrix&x, const Matrix&y, Loss l) { return mm.loss(x, y, l); },
             [&](const Matrix&x, const Matrix&y, Loss l) { return mm.d_loss(x, y, l); }}) {
        expectInvalid([&] { call(a, Matrix(2, 3, 0.0f), Loss::MSE); }, "Tensors must have the same shape");
        expectInvalid([&] { call(a, Matrix(2, 2, 0.0f), Loss::MSE); }, "Tensors must have the same size");
        expectInvalid([&] { call(a, a, unknown); }, "Unknown loss type");
        // Both the shape and the loss type are wrong here, and the shape is reported, so operands
        // are checked before the type.
        expectInvalid([&] { call(a, Matrix(2, 3, 0.0f), unknown); }, "Tensors must have the same shape");
        expectInvalid([&] { call(a, a, static_cast<Loss>(-1)); }, "Unknown loss type");
    }
}

}  // namespace

/*
 * Checks `MatrixMath::dot` against hand-worked values and against the oracle's plain loop. The
 * first tests fix one rule at a time with inputs whose float results are known exactly: which
 * argument is rejected first, where rounding happens, and when the bias and the activation come
 * in. The last test runs ten shapes with and without transposition, bias and activation, using
 * `plainProduct` to turn the same matrices into the oracle's arguments. Results are compared
 * exactly, without a tolerance, so even a reordered sum can fail.
 */
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/math.hpp"
#include "support/bits.hpp"
#include "support/expect.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"

using CPU::Matrix;
using CPU::MatrixMath;
using CPU::Vector;

namespace {

// The product of two matrices as the oracle computes it.
std::vector<float> plainProduct(const Matrix& a, const Matrix& b, bool transpose, const Vector* bias) {
    const std::vector<float> av = a.toVector();
    const std::vector<float> bv = b.toVector();
    // This copy lives until the function returns, so the pointer taken from it stays valid during
    // the call. Without a bias the oracle gets null, not a pointer to an empty buffer.
    const std::vector<float> biasValues = bias ? bias->toVector() : std::vector<float>();
    // With transposition b is stored as n x k, so n is its row count: a of 2x3 and b of 4x3 give m
    // 2, k 3 and n 4.
    return oracle::product(av.data(), bv.data(), bias ? biasValues.data() : nullptr, a.getRows(), a.getCols(),
                           transpose ? b.getRows() : b.getCols(), transpose);
}

TEST(Dot, ShapesAndChecksInOrder) {
    MatrixMath mm;
    const Matrix a(2, 3, 0.5f);
    EXPECT_EQ((std::vector<int>{2, 4}), mm.dot(a, Matrix(4, 3, 1.0f), true, nullptr, Activation::LINEAR, 0).getShape());
    expectInvalid([&] { mm.dot(a, Matrix(4, 3, 1.0f), false, nullptr, Activation::LINEAR, 0); },
                  "Invalid matrix dimensions for multiplication");

    const Vector four(std::vector<float>{1, 2, 3, 4});
    const Matrix withBias = mm.dot(a, Matrix(3, 4, 1.0f), false, &four, Activation::LINEAR, 0);
    // Each sum is 3 * 0.5 * 1 = 1.5 and the bias adds 1 to 4 by column, so both rows read 2.5 to
    // 5.5.
    EXPECT_EQ((std::vector<float>{2.5f, 3.5f, 4.5f, 5.5f, 2.5f, 3.5f, 4.5f, 5.5f}), withBias.toVector());
    const Vector three(3, 0.0f);
    expectInvalid([&] { mm.dot(a, Matrix(3, 4, 1.0f), false, &three, Activation::LINEAR, 0); }, "Invalid matrix bias");
    // The bias length is measured against the columns of the result. With b transposed those are
    // its 4 rows, so 4 values pass and 3, its own column count, are refused.
    EXPECT_EQ((std::vector<int>{2, 4}), mm.dot(a, Matrix(4, 3, 1.0f), true, &four, Activation::LINEAR, 0).getShape());
    expectInvalid([&] { mm.dot(a, Matrix(4, 3, 1.0f), true, &three, Activation::LINEAR, 0); }, "Invalid matrix bias");

    // Dimensions before bias, bias before the activation type.
    expectInvalid([&] { mm.dot(a, Matrix(4, 3, 1.0f), false, &three, Activation::LINEAR, 0); },
                  "Invalid matrix dimensions for multiplication");
    expectInvalid([&] { mm.dot(a, Matrix(3, 4, 1.0f), false, &three, static_cast<Activation>(9), 0); },
                  "Invalid matrix bias");
    expectInvalid([&] { mm.dot(a, Matrix(3, 4, 1.0f), false, nullptr, static_cast<Activation>(9), 0); },
                  "Unknown activation type");
    // When the result has no elements, the unknown type 9, refused above, goes unreported and the
    // caller still gets the right shape: 0x4 here, 2x0 below.
    EXPECT_EQ((std::vector<int>{0, 4}),
              mm.dot(Matrix(0, 3, 0.0f), Matrix(3, 4, 1.0f), false, nullptr, static_cast<Activation>(9), 0).getShape());
    EXPECT_EQ((std::vector<int>{2, 0}),
              mm.dot(a, Matrix(0, 3, 1.0f), true, nullptr, static_cast<Activation>(9), 0).getShape());
}

TEST(Dot, RoundsEveryProductBeforeTheAdd) {
    MatrixMath mm;
    const float near = 1.0f + 0x1p-12f;
    // (1 + 2^-12)^2 - 1: 2^-11 when the product is rounded, 2^-11 + 2^-24 when fused.
    const Matrix row(1, 2, {1.0f, near});
    // The square of near is 1 + 2^-11 + 2^-24, halfway between two floats, and the tie goes to the
    // even one, which drops 2^-24. A fused multiply-add would keep it.
    EXPECT_EQ(bits(0x1p-11f), bits(mm.dot(row, Matrix(2, 1, {-1.0f, near}), false, nullptr, Activation::LINEAR, 0)[0]));
    EXPECT_EQ(bits(0x1p-11f), bits(mm.dot(row, Matrix(1, 2, {-1.0f, near}), true, nullptr, Activation::LINEAR, 0)[0]));
}

TEST(Dot, SumsFromPositiveZeroAndAddsTheBiasLast) {
    MatrixMath mm;
    // A single product of -0 stays +0 when the sum starts at +0.
    const Matrix negZero = mm.dot(Matrix(1, 1, -1.0f), Matrix(1, 1, 0.0f), false, nullptr, Activation::LINEAR, 0);
    // 0.0f == -0.0f holds, so it takes the bit pattern to tell the two apart.
    EXPECT_EQ(bits(0.0f), bits(negZero[0]));
    // (1 - 1) + 2^-30 keeps the bias; adding the bias first would lose it in 1 + 2^-30.
    const Vector tiny(std::vector<float>{0x1p-30f});
    const Matrix late =
        mm.dot(Matrix(1, 2, {1.0f, 1.0f}), Matrix(2, 1, {1.0f, -1.0f}), false, &tiny, Activation::LINEAR, 0);
    EXPECT_EQ(bits(0x1p-30f), bits(late[0]));
    // An empty inner dimension gives the bias alone.
    const Vector bias(std::vector<float>{1.5f, -2.0f});
    EXPECT_EQ((std::vector<float>{1.5f, -2.0f, 1.5f, -2.0f}),
              mm.dot(Matrix(2, 0, 0.0f), Matrix(0, 2, 0.0f), false, &bias, Activation::LINEAR, 0).toVector());
    // Both operands are 2x0, so the transposed product is 2x2 with empty sums, and without a bias
    // its four elements are 0.
    EXPECT_EQ(std::vector<float>(4, 0.0f),
              mm.dot(Matrix(2, 0, 0.0f), Matrix(2, 0, 0.0f), true, nullptr, Activation::LINEAR, 0).toVector());
}

TEST(Dot, ActivatesAfterTheBias) {
    MatrixMath mm;
    const Matrix one(1, 1, 1.0f);
    const Vector plusTwo(std::vector<float>{2.0f});
    const Vector minusTwo(std::vector<float>{-2.0f});
    // -1 + 2 = 1 passes RELU unchanged; activating first would give 0 + 2 = 2. Below, 1 - 2 = -1
    // becomes 0, where activating first would leave -1.
    EXPECT_EQ(1.0f, mm.dot(one, Matrix(1, 1, -1.0f), false, &plusTwo, Activation::RELU, 0)[0]);
    EXPECT_EQ(0.0f, mm.dot(one, Matrix(1, 1, 1.0f), false, &minusTwo, Activation::RELU, 0)[0]);
}

TEST(Dot, MatchesThePlainLoopBitForBit) {
    MatrixMath mm;
    // m x k times k x n
    const std::vector<oracle::Shape> shapes{{1, 3, 2}, {1, 3, 3},   {1, 1, 1},   {3, 7, 1},   {5, 3, 17},
                                            {8, 8, 8}, {9, 16, 31}, {2, 33, 64}, {33, 65, 5}, {17, 19, 129}};
    const std::vector<Activation> types{Activation::LINEAR, Activation::SIGMOID,    Activation::TANH,
                                        Activation::RELU,   Activation::LEAKY_RELU, Activation::ELU};
    std::uint32_t seed = 1000;
    for (const oracle::Shape& s : shapes)
        for (bool transpose : {false, true})
            for (bool withBias : {false, true}) {
                // Each of the 40 combinations has its own seed, 1001 to 1040, so a failing one can
                // be rebuilt from its place in the loops.
                SeededRandom random(++seed);
                SCOPED_TRACE(testing::Message() << "shape " << s.m << "x" << s.k << "x" << s.n << " transpose "
                                                << transpose << " bias " << withBias);
                const Matrix a(s.m, s.k, random.values(static_cast<size_t>(s.m) * s.k));
                const Matrix b = transpose ? Matrix(s.n, s.k, random.values(static_cast<size_t>(s.n) * s.k))
                                           : Matrix(s.k, s.n, random.values(static_cast<size_t>(s.k) * s.n));
                const Vector bias(random.values(static_cast<size_t>(s.n)));
                const Vector* biasPointer = withBias ? &bias : nullptr;
                const std::vector<float> expected = plainProduct(a, b, transpose, biasPointer);
                const Matrix linear = mm.dot(a, b, transpose, biasPointer, Activation::LINEAR, 0.01f);
                // Shape and linear values are asserted, because the activation checks below build
                // on `expected` and would otherwise repeat one error six times.
                ASSERT_EQ((std::vector<int>{s.m, s.n}), linear.getShape());
                ASSERT_TRUE(sameBits(expected, linear.toVector()));
                for (Activation type : types) {
                    std::vector<float> want = expected;
                    // The activation is applied to the finished sums, bias included, which is the
                    // order that dot has to keep.
                    for (float& v : want) v = oracle::activation(v, type, 0.2f);
                    const Matrix activated = mm.dot(a, b, transpose, biasPointer, type, 0.2f);
                    EXPECT_TRUE(sameBits(want, activated.toVector())) << "type " << static_cast<int>(type);
                }
            }
}

}  // namespace

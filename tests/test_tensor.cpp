#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/tensor.hpp"
#include "support/bits.hpp"
#include "support/expect.hpp"

using CPU::Matrix;
using CPU::Tensor;
using CPU::Vector;

std::mt19937* generatorSeenBySecondUnit();
std::random_device* deviceSeenBySecondUnit();
float drawInSecondUnit();

namespace {

TEST(TensorShape, SizeIsTheProductOfTheExtents) {
    struct Case {
        std::vector<int> shape;
        size_t size;
    };
    for (const Case& c : std::vector<Case>{{{}, 1}, {{0, 5}, 0}, {{2, 3}, 6}, {{7}, 7}, {{2, 3, 4}, 24}}) {
        const Tensor t(c.shape, 0.0f);
        EXPECT_EQ(c.size, t.getSize());
        EXPECT_EQ(static_cast<int>(c.shape.size()), t.getDim());
        EXPECT_EQ(c.shape, t.getShape());
        EXPECT_EQ(c.size, t.toVector().size());
    }
}

TEST(TensorShape, TypeFollowsTheNumberOfDimensions) {
    EXPECT_EQ(ITensor::Type::SCALAR, CPU::Tensor0().getType());
    EXPECT_EQ(ITensor::Type::VECTOR, Vector(3, 0.0f).getType());
    EXPECT_EQ(ITensor::Type::MATRIX, Matrix(2, 3, 0.0f).getType());
    EXPECT_EQ(ITensor::Type::TENSOR3, CPU::Tensor3(1, 2, 3, 0.0f).getType());
    EXPECT_EQ(2, Matrix(0, 0, 0.0f).getDim());
    expectInvalid([] { Tensor({1, 1, 1, 1}, 0.0f).getType(); }, "Tensor has no type for more than 3 dimensions");
}

TEST(TensorShape, RankAccessorsReadTheExtents) {
    const Matrix m(2, 5, 0.0f);
    EXPECT_EQ(2, m.getRows());
    EXPECT_EQ(5, m.getCols());
    const ITensor2& asInterface = m;
    EXPECT_EQ(2, asInterface.getRows());
    EXPECT_EQ(5, asInterface.getCols());
    const Vector v(4, 0.0f);
    const ITensor1& vi = v;
    EXPECT_EQ(4, vi.getSize());
    EXPECT_EQ(4u, static_cast<const ITensor&>(v).getSize());
}

TEST(UniformDraw, MapsRawOutputsAtTheEdges) {
    struct Case {
        std::uint32_t raw;
        std::uint32_t expectedBits;
    };
    const std::uint32_t belowOne = 0x3f7fffffu;
    const std::vector<Case> cases{
        {0u, bits(0.0f)},          {1u, bits(0x1p-32f)},
        {0x80000000u, bits(0.5f)}, {0xffffff00u, belowOne},  // 2^32 - 256: the largest float below 1, no clamping
        {0xffffff7fu, belowOne},                             // 2^32 - 129 rounds down to 2^32 - 256
        {0xffffff80u, belowOne},                             // 2^32 - 128 ties to even, up to 2^32: clamped
        {0xffffff81u, belowOne},   {0xffffffffu, belowOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(c.expectedBits, bits(uniformFromRaw(c.raw)));
    }
}

TEST(UniformDraw, NeverReachesOne) {
    // Every raw value whose conversion rounds to 2^32 is clamped.
    for (std::uint32_t raw = 0xffffff00u; raw != 0u; ++raw) {
        const float f = uniformFromRaw(raw);
        ASSERT_LT(f, 1.0f) << raw;
        ASSERT_GE(f, 0.0f) << raw;
    }
}

TEST(RandomFill, TakesOneDrawPerElementInStorageOrder) {
    std::mt19937 copy = gen;
    const Matrix m(2, 3);
    ASSERT_EQ((std::vector<int>{2, 3}), m.getShape());
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            const float expected = uniformFromRaw(static_cast<std::uint32_t>(copy()));
            EXPECT_EQ(bits(expected), bits(m(i, j))) << i << "," << j;
            EXPECT_GE(m(i, j), 0.0f);
            EXPECT_LT(m(i, j), 1.0f);
        }
    EXPECT_TRUE(copy == gen) << "the matrix consumed a different number of draws than its elements";

    const Vector v(4);
    EXPECT_EQ(4, v.getSize());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(uniformFromRaw(static_cast<std::uint32_t>(copy()))), bits(v(i)));
    EXPECT_TRUE(copy == gen);

    const Tensor t({2, 1, 2});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(uniformFromRaw(static_cast<std::uint32_t>(copy()))), bits(t[i]));
    EXPECT_TRUE(copy == gen);
}

TEST(RandomFill, OtherConstructorsDrawNothing) {
    const std::mt19937 before = gen;
    const std::vector<std::function<void()>> makers{
        [] { Matrix(0, 3); },
        [] { Vector(0); },
        [] { Matrix(2, 3, 1.5f); },
        [] {
            Matrix({2, 3}, 1.5f);
        },
        [] {
            Matrix(2, 2, {1, 2, 3, 4});
        },
        [] { Vector(3, 2.0f); },
        [] {
            Vector(std::vector<float>{1, 2});
        },
        [] {
            Tensor({2, 2}, true);
        },
        [] {
            Tensor({2, 2}, false);
        },
        [] {
            Matrix(std::vector<std::vector<float>>{{1, 2}, {3, 4}});
        },
        [] { CPU::Tensor0(); },
        [] { CPU::Tensor3(1, 2, 2, 0.5f); },
    };
    for (const auto& make : makers) make();
    EXPECT_TRUE(before == gen);
}

TEST(RandomFill, ConstantAndZeroFills) {
    for (const Matrix& m : {Matrix(2, 3, 1.5f), Matrix({2, 3}, 1.5f)}) {
        EXPECT_EQ((std::vector<int>{2, 3}), m.getShape());
        EXPECT_EQ(std::vector<float>(6, 1.5f), m.toVector());
    }
    EXPECT_EQ(std::vector<float>(4, 0.0f), Tensor({2, 2}, true).toVector());
}

TEST(RandomObjects, AreSharedByEveryTranslationUnit) {
    EXPECT_EQ(&gen, generatorSeenBySecondUnit());
    EXPECT_EQ(&rd, deviceSeenBySecondUnit());
    std::mt19937 copy = gen;
    const float drawn = drawInSecondUnit();
    EXPECT_EQ(bits(uniformFromRaw(static_cast<std::uint32_t>(copy()))), bits(drawn));
}

TEST(MatrixShapeCheck, RejectsShapesWithoutTwoEntries) {
    for (const std::vector<int>& shape : std::vector<std::vector<int>>{{6}, {1, 2, 3}, {}}) {
        SCOPED_TRACE(shape.size());
        expectInvalid([&] { Matrix m(shape, 0.0f); }, "Tensor2 dimension must be 2");
    }
    // Braced shapes must reach the shape constructor, not (rows, cols).
    expectInvalid([] { Matrix m({}, 0.0f); }, "Tensor2 dimension must be 2");
    expectInvalid([] { Matrix m({6}, 0.0f); }, "Tensor2 dimension must be 2");
    expectInvalid([] { Matrix m({1, 2, 3}, 0.0f); }, "Tensor2 dimension must be 2");
    expectInvalid([] { Matrix m(std::vector<int>{4}); }, "Tensor2 dimension must be 2");
    expectInvalid([] { Vector v(std::vector<int>{2, 2}, 0.0f); }, "Tensor1 dimension must be 1");
    expectInvalid([] { CPU::Tensor0 s(std::vector<int>{1}, 0.0f); }, "Tensor0 dimension must be 0");
    expectInvalid([] { CPU::Tensor3 t(std::vector<int>{1, 1}, 0.0f); }, "Tensor3 dimension must be 3");
}

TEST(MatrixFromValues, TakesRowsInOrder) {
    const Matrix m(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(2.0f, m(0, 1));
    EXPECT_EQ(3.0f, m(1, 0));
    EXPECT_EQ(3.0f, m[2]);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), m.toVector());

    const Matrix wide(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(6.0f, wide(1, 2));
    EXPECT_EQ(4.0f, wide(1, 0));

    const Matrix extra(1, 2, {7, 8, 9});
    EXPECT_EQ((std::vector<float>{7, 8}), extra.toVector());

    const Matrix rows(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ((std::vector<int>{2, 3}), rows.getShape());
    EXPECT_EQ(wide.toVector(), rows.toVector());
}

TEST(MatrixFromValues, RejectsBadInputBeforeReadingIt) {
    expectInvalid([] { Matrix(2, 2, {1, 2, 3}); }, "Matrix values must hold rows x cols entries");
    expectInvalid([] { Matrix(1, 1, std::vector<float>{}); }, "Matrix values must hold rows x cols entries");
    expectInvalid([] { Matrix(std::vector<std::vector<float>>{{1, 2}, {3}}); }, "Matrix rows must have equal length");
    expectInvalid(
        [] {
            CPU::Tensor3(1, 2, 2, std::vector<float>{1, 2, 3});
        },
        "Tensor3 values must hold d0 x d1 x d2 entries");
    EXPECT_NO_THROW(Matrix(0, 5, std::vector<float>{}));
}

TEST(NegativeExtents, AreRejectedBeforeAllocation) {
    const std::mt19937 before = gen;
    const std::vector<std::function<void()>> makers{
        [] { Matrix(-1, 3); },
        [] { Matrix(2, -3, 0.0f); },
        [] {
            Matrix({2, -1}, 0.0f);
        },
        [] { Matrix(-1, -1, std::vector<float>{}); },
        [] { Vector(-2); },
        [] {
            Tensor({3, -1, 2});
        },
        [] { CPU::Tensor3(1, -1, 1); },
    };
    for (size_t i = 0; i < makers.size(); ++i) {
        SCOPED_TRACE(i);
        expectInvalid(makers[i], "Tensor extents must not be negative");
    }
    EXPECT_TRUE(before == gen);
}

TEST(TensorValues, CopiesAreDeep) {
    Matrix source(2, 2, {1, 2, 3, 4});
    Matrix copy = source;
    copy(0, 0) = 9;
    EXPECT_EQ(1.0f, source(0, 0));

    Matrix assigned(3, 3, 0.0f);
    const Matrix row(1, 3, {5, 6, 7});
    assigned = row;
    EXPECT_EQ((std::vector<int>{1, 3}), assigned.getShape());
    EXPECT_EQ(1, assigned.getRows());
    EXPECT_EQ((std::vector<float>{5, 6, 7}), assigned.toVector());
    assigned(0, 1) = 0;
    EXPECT_EQ(6.0f, row(0, 1));

    Matrix moved = std::move(copy);
    EXPECT_EQ((std::vector<float>{9, 2, 3, 4}), moved.toVector());
}

TEST(TensorValues, ToVectorIsIndependent) {
    Matrix m(1, 3, {1, 2, 3});
    std::vector<float> list = m.toVector();
    list[0] = 100;
    EXPECT_EQ(1.0f, m[0]);
    m[1] = 50;
    EXPECT_EQ(2.0f, list[1]);
}

TEST(TensorValues, RankClassesIndexRowMajor) {
    CPU::Tensor3 t(2, 3, 4, 0.0f);
    t(1, 2, 3) = 7;
    EXPECT_EQ(7.0f, t[23]);
    const CPU::Tensor3 nested(std::vector<std::vector<std::vector<float>>>{{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}});
    EXPECT_EQ((std::vector<int>{2, 2, 2}), nested.getShape());
    EXPECT_EQ(6.0f, nested(1, 0, 1));
    CPU::Tensor0 s(2.5f);
    EXPECT_EQ(2.5f, s.value());
    s.value() = 1;
    EXPECT_EQ(1.0f, s[0]);
    Vector v(std::vector<float>{4, 5});
    EXPECT_EQ(5.0f, v(1));
}

TEST(Conversions, CheckTheRank) {
    Matrix m(2, 2, 0.0f);
    Vector v(2, 0.0f);
    CPU::Tensor0 s(1.0f);
    CPU::Tensor3 t(1, 1, 1, 0.0f);
    Tensor plainMatrixShape({2, 2}, 0.0f);

    EXPECT_EQ(&m, Tensor::asMatrix(&m));
    EXPECT_EQ(&v, Tensor::asVector(&v));
    EXPECT_EQ(&s, Tensor::asScalar(&s));
    EXPECT_EQ(&t, Tensor::asTensor3(&t));
    const Tensor* constMatrix = &m;
    EXPECT_EQ(&m, Tensor::asMatrix(constMatrix));

    EXPECT_EQ(nullptr, Tensor::asVector(&m));
    EXPECT_EQ(nullptr, Tensor::asMatrix(&v));
    EXPECT_EQ(nullptr, Tensor::asScalar(&t));
    EXPECT_EQ(nullptr, Tensor::asTensor3(static_cast<const Tensor*>(&s)));
    EXPECT_EQ(nullptr, Tensor::asMatrix(static_cast<Tensor*>(nullptr)));
    // The right rank but not a matrix object.
    EXPECT_EQ(nullptr, Tensor::asMatrix(&plainMatrixShape));
}

}  // namespace

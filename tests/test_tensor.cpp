/*
 * Checks the CPU tensor classes: shapes and element counts, construction, random filling, copying,
 * moving, rank conversions and index arithmetic. Many tests share the global generator gen; they
 * copy it beforehand and compare afterwards, or replay the copy, to prove how many draws a
 * constructor made. Refusals are checked by message as well as by exception type, because the
 * message shows which check ran first. A rule runs through the file: the number of stored elements
 * equals the product of the extents, also after a move or a refused assignment.
 */
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/tensor.hpp"
#include "support/bits.hpp"
#include "support/expect.hpp"

using CPU::Matrix;
using CPU::Tensor;
using CPU::Vector;

// Defined in another translation unit. They are declared outside the unnamed namespace because
// inside it they would name different functions, local to this file, and would not link.
std::mt19937* generatorSeenBySecondUnit();
std::random_device* deviceSeenBySecondUnit();
float drawInSecondUnit();

namespace {

// The product starts from 1, so an empty shape has one element, while a single zero extent as in
// {0, 5} gives none. The vector copy must have the same length as the reported size.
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
    // Four dimensions can be constructed; it is the request for a type that throws.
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
    // Through ITensor1 the size is the extent, through ITensor it is the element count. For one
    // dimension the two must be the same number.
    EXPECT_EQ(4, vi.getSize());
    EXPECT_EQ(4u, static_cast<const ITensor&>(v).getSize());
}

// A raw 32-bit output is divided by 2^32: 1 becomes 2^-32 and 0x80000000 becomes 0.5. Comparing
// bits rather than values leaves no room for an answer that is merely close.
TEST(UniformDraw, MapsRawOutputsAtTheEdges) {
    struct Case {
        std::uint32_t raw;
        std::uint32_t expectedBits;
    };
    // These are the bits of 1 - 2^-24, the float just below 1. It equals (2^32 - 256) / 2^32,
    // which is why raw 0xffffff00 reaches it exactly.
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

// Walks the top 256 raw values. The counter is unsigned and wraps from 0xffffffff to 0, which ends
// the loop; a less-than bound could not include the last value.
TEST(UniformDraw, NeverReachesOne) {
    // Every raw value whose conversion rounds to 2^32 is clamped.
    for (std::uint32_t raw = 0xffffff00u; raw != 0u; ++raw) {
        const float f = uniformFromRaw(raw);
        ASSERT_LT(f, 1.0f) << raw;
        ASSERT_GE(f, 0.0f) << raw;
    }
}

TEST(RandomFill, TakesOneDrawPerElementInStorageOrder) {
    // The copy starts in the same state as gen, so it yields the draws the constructors are about
    // to use. Equality of the two engines afterwards shows that neither more nor fewer were taken.
    std::mt19937 copy = gen;
    const Matrix m(2, 3);
    ASSERT_EQ((std::vector<int>{2, 3}), m.getShape());
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            // The copy advances once per pass with j innermost, so a fill in column order would
            // put the second draw at (1, 0) and fail here.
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

    // Goes on with the same copy after 6 draws for the matrix and 4 for the vector, so an extra
    // draw anywhere earlier would shift these too.
    const Tensor t({2, 1, 2});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(uniformFromRaw(static_cast<std::uint32_t>(copy()))), bits(t[i]));
    EXPECT_TRUE(copy == gen);
}

TEST(RandomFill, OtherConstructorsDrawNothing) {
    // One snapshot covers the whole list: if any maker draws, the final comparison fails.
    // Matrix(0, 3) and Vector(0) belong here although they use the random constructors, since with
    // no elements there is nothing to draw.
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
            Tensor({2, 2}, CPU::zeroFill);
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
    // Both values of the flag give zeros; it does not switch to a random fill.
    EXPECT_EQ(std::vector<float>(4, 0.0f), Tensor({2, 2}, true).toVector());
    EXPECT_EQ(std::vector<float>(4, 0.0f), Tensor({2, 2}, false).toVector());
    // sameBits is needed where the sign of zero matters, because 0.0f == -0.0f is true and a plain
    // comparison of vectors would accept either.
    EXPECT_TRUE(sameBits(std::vector<float>(4, 0.0f), Tensor({2, 2}, CPU::zeroFill).toVector()));
    // Zero fills take a faster path than other values: both signs of zero keep their bits.
    for (const float zero : {0.0f, -0.0f})
        EXPECT_TRUE(sameBits(std::vector<float>(6, zero), Matrix(2, 3, zero).toVector())) << zero;
}

TEST(RandomObjects, AreSharedByEveryTranslationUnit) {
    // Equal addresses mean one object for the program. With a separate generator in each unit, the
    // same seed could still give equal values, so the address is the firm evidence.
    EXPECT_EQ(&gen, generatorSeenBySecondUnit());
    EXPECT_EQ(&rd, deviceSeenBySecondUnit());
    // Copied before the other unit draws: the value drawn there must be the next one in the
    // sequence seen from here.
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
    // Without a fill value the shape would be filled at random, and this constructor must check
    // the rank as well.
    expectInvalid([] { Matrix m(std::vector<int>{4}); }, "Tensor2 dimension must be 2");
    expectInvalid([] { Vector v(std::vector<int>{2, 2}, 0.0f); }, "Tensor1 dimension must be 1");
    expectInvalid([] { CPU::Tensor0 s(std::vector<int>{1}, 0.0f); }, "Tensor0 dimension must be 0");
    expectInvalid([] { CPU::Tensor3 t(std::vector<int>{1, 1}, 0.0f); }, "Tensor3 dimension must be 3");
}

TEST(MatrixFromValues, TakesRowsInOrder) {
    // Element (i, j) sits at i * cols + j, so (1, 0) in two columns is index 2 and holds 3.
    const Matrix m(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(2.0f, m(0, 1));
    EXPECT_EQ(3.0f, m(1, 0));
    EXPECT_EQ(3.0f, m[2]);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), m.toVector());

    const Matrix wide(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(6.0f, wide(1, 2));
    EXPECT_EQ(4.0f, wide(1, 0));

    // Surplus values are allowed and ignored: a 1x2 matrix takes 7 and 8 and leaves 9. Too few
    // values are an error, as the next test shows.
    const Matrix extra(1, 2, {7, 8, 9});
    EXPECT_EQ((std::vector<float>{7, 8}), extra.toVector());

    const Matrix rows(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ((std::vector<int>{2, 3}), rows.getShape());
    EXPECT_EQ(wide.toVector(), rows.toVector());
}

TEST(MatrixFromValues, RejectsBadInputBeforeReadingIt) {
    expectInvalid([] { Matrix(2, 2, {1, 2, 3}); }, "Matrix values must hold rows x cols entries");
    expectInvalid([] { Matrix(1, 1, std::vector<float>{}); }, "Matrix values must hold rows x cols entries");
    // The nested form takes its column count from the rows, so they must agree; here the second
    // has one entry and the first has two.
    expectInvalid([] { Matrix(std::vector<std::vector<float>>{{1, 2}, {3}}); }, "Matrix rows must have equal length");
    expectInvalid(
        [] {
            CPU::Tensor3(1, 2, 2, std::vector<float>{1, 2, 3});
        },
        "Tensor3 values must hold d0 x d1 x d2 entries");
    // Zero rows need 0 x 5 = 0 values, so the empty list is long enough.
    EXPECT_NO_THROW(Matrix(0, 5, std::vector<float>{}));
}

// The sign has to be checked on each extent, not on the product: -1 x -1 is 1 and would pass for a
// single element. That case also has too few values, so the expected message shows that the
// extents are checked first.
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
    // Some of these makers fill at random, so an unchanged generator shows that they were refused
    // before drawing.
    EXPECT_TRUE(before == gen);
}

TEST(TensorValues, CopiesAreDeep) {
    Matrix source(2, 2, {1, 2, 3, 4});
    Matrix copy = source;
    copy(0, 0) = 9;
    EXPECT_EQ(1.0f, source(0, 0));

    // Assignment replaces the shape along with the elements: the 3x3 target becomes 1x3. Writing
    // to it afterwards must not reach the source.
    Matrix assigned(3, 3, 0.0f);
    const Matrix row(1, 3, {5, 6, 7});
    assigned = row;
    EXPECT_EQ((std::vector<int>{1, 3}), assigned.getShape());
    EXPECT_EQ(1, assigned.getRows());
    EXPECT_EQ((std::vector<float>{5, 6, 7}), assigned.toVector());
    assigned(0, 1) = 0;
    EXPECT_EQ(6.0f, row(0, 1));

    // The 9 written into copy shows that the moved matrix received the changed contents, not those
    // of source.
    Matrix moved = std::move(copy);
    EXPECT_EQ((std::vector<float>{9, 2, 3, 4}), moved.toVector());
}

// Storage of megabytes is placed before it is written (so that it can sit on huge pages): every
// way of making one must still hold exactly its elements.
TEST(TensorValues, MegabyteStorageHoldsEveryElement) {
    const int rows = 1031;
    const int cols = 1543;  // 6.1 MiB: whole 2 MiB pages inside, and a ragged end
    // 1031 x 1543 is 1590833 elements. The loops over them use ASSERT so that a broken fill stops
    // at the first wrong element instead of reporting each one.
    const size_t count = size_t{rows} * cols;

    const Matrix constant(rows, cols, 2.5f);
    ASSERT_EQ(count, constant.toVector().size());
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(2.5f, constant[i]) << i;

    // The contents are random, so they are saved once as the reference for the copy and for the
    // assignment, which here has to grow storage from a single element.
    const Matrix random(rows, cols);
    const std::vector<float> drawn = random.toVector();
    const Matrix copy = random;  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
    EXPECT_EQ(drawn, copy.toVector());

    Matrix assigned(1, 1, 0.0f);
    assigned = random;
    EXPECT_EQ(std::vector<int>({rows, cols}), assigned.getShape());
    EXPECT_EQ(drawn, assigned.toVector());

    std::vector<float> values(count);
    // Values below 9973 are exact as floats. The period is not a multiple of the 1543 columns, so
    // data displaced by a row would not compare equal.
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 9973);
    EXPECT_EQ(values, Matrix(rows, cols, values).toVector());
}

// Checks both directions: changing the list leaves the matrix alone, and changing the matrix
// leaves the list alone.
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
    // (1 * 3 + 2) * 4 + 3 = 23, the last of the 24 elements.
    EXPECT_EQ(7.0f, t[23]);
    const CPU::Tensor3 nested(std::vector<std::vector<std::vector<float>>>{{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}});
    EXPECT_EQ((std::vector<int>{2, 2, 2}), nested.getShape());
    // The outermost list is the first extent: (1 * 2 + 0) * 2 + 1 = 5, and the sixth value is 6.
    EXPECT_EQ(6.0f, nested(1, 0, 1));
    CPU::Tensor0 s(2.5f);
    EXPECT_EQ(2.5f, s.value());
    s.value() = 1;
    EXPECT_EQ(1.0f, s[0]);
    Vector v(std::vector<float>{4, 5});
    EXPECT_EQ(5.0f, v(1));
}

// A conversion returns the same address when the object is of the class asked for and null
// otherwise, with no exception. Null input gives null, and both const and non-const pointers are
// accepted. Callers have to test the result.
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

namespace {

// Assigning the shape holder alone would leave the storage behind: it must not compile. Tensors
// assign whole, and their moves do not throw, so containers move rather than copy them.
static_assert(!std::is_copy_assignable_v<ITensor> && !std::is_move_assignable_v<ITensor>);
static_assert(std::is_copy_assignable_v<Tensor> && std::is_move_assignable_v<Tensor>);
static_assert(std::is_nothrow_move_constructible_v<Tensor> && std::is_nothrow_move_constructible_v<Matrix> &&
              std::is_nothrow_move_constructible_v<Vector>);
static_assert(std::is_nothrow_move_assignable_v<Matrix> && std::is_nothrow_move_assignable_v<Vector> &&
              std::is_nothrow_move_assignable_v<CPU::Tensor0> && std::is_nothrow_move_assignable_v<CPU::Tensor3>);

// Shape and elements agree: the element count is the product of the extents.
::testing::AssertionResult wellFormed(const Tensor& t, const std::vector<int>& shape) {
    // The shape is compared first, so the count check below works on the expected extents. For {0,
    // 0} it demands empty storage, for {} exactly one element.
    if (t.getShape() != shape) return ::testing::AssertionFailure() << "shape differs";
    if (t.toVector().size() != ITensor::elementCount(shape))
        return ::testing::AssertionFailure() << t.toVector().size() << " elements for the shape";
    return ::testing::AssertionSuccess();
}

TEST(TensorAssignment, ThroughATensorReferenceKeepsTheRankClass) {
    Matrix m(2, 3, 1.0f);
    Tensor& asTensor = m;
    expectInvalid([&] { asTensor = Vector(std::vector<float>{1, 2, 3}); }, "Tensor2 dimension must be 2");
    Vector source(std::vector<float>{1, 2, 3});
    // std::move only permits the transfer. Since the assignment is refused, source must keep its
    // three values, which is checked below.
    expectInvalid([&] { asTensor = std::move(source); }, "Tensor2 dimension must be 2");
    // Refused before anything changed, on both sides.
    EXPECT_TRUE(wellFormed(m, {2, 3}));
    EXPECT_EQ(std::vector<float>(6, 1.0f), m.toVector());
    EXPECT_EQ((std::vector<float>{1, 2, 3}), source.toVector());

    // The same refusal for the other rank classes. The message names the rank of the target, not
    // of the source: assigning a matrix to a vector reports Tensor1.
    struct Case {
        std::function<void()> assign;
        const char* message;
    };
    const std::vector<Case> refused{
        {[] {
             Vector v(2, 0.0f);
             static_cast<Tensor&>(v) = Matrix(1, 2, 0.0f);
         },
         "Tensor1 dimension must be 1"},
        {[] {
             CPU::Tensor0 s(1.0f);
             static_cast<Tensor&>(s) = Vector(1, 0.0f);
         },
         "Tensor0 dimension must be 0"},
        {[] {
             CPU::Tensor3 t(1, 1, 1, 0.0f);
             static_cast<Tensor&>(t) = Tensor({1, 1}, 0.0f);
         },
         "Tensor3 dimension must be 3"},
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        expectInvalid(refused[i].assign, refused[i].message);
    }

    // Same rank through the reference, or a plain Tensor as the target: the ordinary assignment.
    asTensor = Tensor({1, 2}, 5.0f);
    // The new shape is read through m itself, so the assignment by way of the base reference must
    // have changed the whole object, extents and storage together.
    EXPECT_TRUE(wellFormed(m, {1, 2}));
    EXPECT_EQ(1, m.getRows());
    EXPECT_EQ(5.0f, m(0, 1));
    // A plain Tensor has no fixed rank, so it may go from one dimension to two.
    Tensor plain({3}, 0.0f);
    plain = Matrix(2, 2, 4.0f);
    EXPECT_TRUE(wellFormed(plain, {2, 2}));
}

// A move that took the storage but left the extents at 2x3 would promise six elements that are
// gone. The extents therefore drop to zero while their number stays, so a matrix becomes 0x0 and
// still counts as a matrix.
TEST(MovedFrom, ATensorIsAnEmptyOneOfItsRank) {
    Matrix m(2, 3, 1.0f);
    const Matrix taken = std::move(m);
    EXPECT_TRUE(wellFormed(taken, {2, 3}));
    EXPECT_TRUE(wellFormed(m, {0, 0}));  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
    EXPECT_EQ(0, m.getRows());
    EXPECT_EQ(0, m.getCols());
    EXPECT_EQ(0u, m.getSize());

    // A moved-from matrix is still a valid source: target gives up its single element and becomes
    // 0x0 as well. The next move shows that such a target can be filled again.
    Matrix target(1, 1, 0.0f);
    target = std::move(m);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(wellFormed(target, {0, 0}));
    Matrix again(4, 1, 2.0f);
    target = std::move(again);
    EXPECT_TRUE(wellFormed(target, {4, 1}));
    EXPECT_TRUE(wellFormed(again, {0, 0}));  // NOLINT(bugprone-use-after-move)

    Vector v(3, 1.0f);
    const Vector vt(std::move(v));
    EXPECT_TRUE(wellFormed(v, {0}));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(0, v.getSize());

    CPU::Tensor3 t(2, 2, 2, 1.0f);
    CPU::Tensor3 t2(1, 1, 1, 0.0f);
    t2 = std::move(t);
    EXPECT_TRUE(wellFormed(t, {0, 0, 0}));  // NOLINT(bugprone-use-after-move)

    // A plain Tensor keeps the number of dimensions it had, here two, though its class does not
    // prescribe one.
    Tensor plain({2, 5}, 1.0f);
    const Tensor plainTaken(std::move(plain));
    EXPECT_TRUE(wellFormed(plain, {0, 0}));  // NOLINT(bugprone-use-after-move)

    // A scalar always holds its one element: it keeps its value.
    CPU::Tensor0 s(2.5f);
    const CPU::Tensor0 st(std::move(s));
    EXPECT_TRUE(wellFormed(s, {}));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(2.5f, s.value());
    EXPECT_EQ(2.5f, st.value());
}

// 2^30 x 2^30 x 16 and 65536^4 are both 2^64, which wraps to 0 in 64 bits and would look like an
// empty tensor. With an empty value list that wrapped count would even match, so the overflow has
// to be found during multiplication.
TEST(ElementCount, ProductsThatDoNotFitAreRejectedBeforeAllocation) {
    const std::mt19937 before = gen;
    const std::vector<std::function<void()>> makers{
        [] { CPU::Tensor3(1 << 30, 1 << 30, 16, 0.0f); },
        [] { CPU::Tensor3(1 << 30, 1 << 30, 16); },
        [] {
            Tensor({65536, 65536, 65536, 65536}, 1.0f); },
        [] {
            Tensor({65536, 65536, 65536, 65536}); },
        [] {
            Tensor({65536, 65536, 65536, 65536}, true); },
        [] {
            CPU::Tensor3(1 << 30, 1 << 30, 16, std::vector<float>{}); },
        [] {
            ITensor({1 << 30, 1 << 30, 1 << 30}); },
    };
    for (size_t i = 0; i < makers.size(); ++i) {
        SCOPED_TRACE(i);
        expectInvalid(makers[i], "Tensor element count does not fit in 64 bits");
    }
    EXPECT_TRUE(before == gen);

    // A zero extent anywhere makes the product 0, whatever the others.
    EXPECT_EQ(0u, Tensor({1 << 30, 1 << 30, 16, 0}, 0.0f).getSize());
    // With the zero first the running product stays 0. In the line above it comes last, after the
    // other extents have already reached 2^64, so the order of extents must not matter.
    EXPECT_EQ(0u, Tensor({0, 1 << 30, 1 << 30, 16}, 0.0f).getSize());
    // A count that fits but exceeds what the storage can hold is the container's error, before it
    // allocates anything.
    EXPECT_THROW(Matrix(INT_MAX, INT_MAX, 0.0f), std::length_error);
}

// The huge shape has 2^62 elements: the count fits in 64 bits, but as floats it needs 2^64 bytes,
// more than a vector can hold. The kind of error therefore tells which came first, the rank check
// or the allocation.
TEST(RankChecks, RunBeforeAllocationAndDrawing) {
    const std::mt19937 before = gen;
    // Allocated first, each of these would fail with the container's error instead.
    const std::vector<int> huge{1 << 30, 1 << 30, 4};
    struct Case {
        std::function<void()> make;
        const char* message;
    };
    const std::vector<Case> cases{
        {[] {
             // This shape is 2^28 elements, 1 GiB of floats, which may well be allocatable.
             // Filling it before the check would advance the generator, and the comparison at the
             // end would notice.
             Matrix(std::vector<int>{8192, 8192, 4});
         },
         "Tensor2 dimension must be 2"},
        {[&] { Matrix m(huge); }, "Tensor2 dimension must be 2"},
        {[&] { Vector v(huge); }, "Tensor1 dimension must be 1"},
        {[&] { Vector v(huge, 0.0f); }, "Tensor1 dimension must be 1"},
        {[&] { CPU::Tensor0 s(huge); }, "Tensor0 dimension must be 0"},
        {[&] { CPU::Tensor0 s(huge, 0.0f); }, "Tensor0 dimension must be 0"},
        {[] {
             CPU::Tensor3 t(std::vector<int>{1 << 30, 1 << 30});
         },
         "Tensor3 dimension must be 3"},
        {[] {
             CPU::Tensor3 t(std::vector<int>{1 << 30, 1 << 30}, 0.0f);
         },
         "Tensor3 dimension must be 3"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expectInvalid(cases[i].make, cases[i].message);
    }
    EXPECT_TRUE(before == gen) << "a refused shape was drawn for";
    // The matrix from a shape and a fill value fills first and checks the rank afterwards.
    EXPECT_THROW(Matrix(huge, 0.0f), std::length_error);
}

TEST(LargeTensors, CountAndIndexIn64Bits) {
    // Shapes only: no storage. 65536 x 32769 is 2^31 + 2^16 elements.
    EXPECT_EQ(2147549184u, ITensor({65536, 32769}).getSize());
    // 2^16 x 2^16 x 3 is 3 x 2^32, so a count kept in 32 bits would come out as 0.
    EXPECT_EQ(12884901888u, ITensor({1 << 16, 1 << 16, 3}).getSize());
    // The first and last elements of the last row of a 65536 x 32769 matrix, and a row at 2^32.
    EXPECT_EQ(2147549183u, Matrix::flatIndex(65535, 32768, 32769));
    // 65535 x 32769 is already above the largest int, so the row has to be widened before it is
    // multiplied; widening the result would be too late.
    EXPECT_EQ(2147516415u, Matrix::flatIndex(65535, 0, 32769));
    EXPECT_EQ(4294967296u + 7u, Matrix::flatIndex(1 << 16, 7, 1 << 16));
    // (i * d1 + j) * d2 + k with 2^12 x 2^10 slices: 2^33 + 3 * 2^10 + 5.
    EXPECT_EQ(8589937669u, CPU::Tensor3::flatIndex(1 << 11, 3, 5, 1 << 12, 1 << 10));
}

}  // namespace

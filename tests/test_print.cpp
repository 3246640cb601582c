/*
 * Runs print on tensors of different classes and compares the bytes that arrive on descriptor 1
 * with exact expected text. The first test walks a table of cases, each pairing a callable that
 * builds a tensor and captures its output with the string it must give. The second reads the
 * descriptor as soon as print returns, to show that nothing waits in a buffer, and then checks
 * that std::cout kept its formatting state. The format follows the class of the object, not its
 * shape, so helpers take a Tensor reference and leave the choice to the call.
 */
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "math/tensor/cpu/tensor.hpp"
#include "support/capture.hpp"

using CPU::Matrix;
using CPU::Tensor;
using CPU::Vector;

namespace {

// The capture has to exist before print runs, and its text is taken while it is still in scope.
// Taking the base reference means a Matrix or Vector passed here must still print in its own
// format.
std::string printed(const Tensor& t) {
    FdCapture out(1);
    t.print();
    return out.text();
}

// Gives n consecutive values starting at from: counting(0, 18) ends at 17. Whole numbers this
// small are exact floats and print without a decimal point.
std::vector<float> counting(int from, int n) {
    std::vector<float> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), static_cast<float>(from));
    return v;
}

// The shape must offer at least as many elements as there are values. An empty shape has one
// element, so {} with {2.5f} makes a scalar. The result stays a plain Tensor, which is why a 2x2
// shape made here prints on a single line.
Tensor generic(const std::vector<int>& shape, const std::vector<float>& values) {
    // Fill a plain Tensor through its flat accessor.
    Tensor t(shape, true);
    for (size_t i = 0; i < values.size(); ++i) t[static_cast<int>(i)] = values[i];
    return t;
}

struct PrintCase {
    const char* name;
    std::function<std::string()> print;
    std::string expected;
};

TEST(Print, FormatsByClass) {
    // These three strings pin the cut-off. Sixteen values print in full; from the seventeenth on,
    // that one is printed with dots after it and the rest are dropped, so counting(0, 20) stops at
    // "16... ]" and 17, 18 and 19 do not appear.
    std::string sixteen = "Tensor(1): [";
    for (int i = 1; i <= 16; ++i) sixteen += std::to_string(i) + (i < 16 ? ", " : "");
    sixteen += "]\n";
    std::string seventeen = "Tensor(1): [";
    for (int i = 1; i <= 16; ++i) seventeen += std::to_string(i) + ", ";
    seventeen += "17... ]\n";
    std::string twenty = "Tensor(1): [";
    for (int i = 0; i <= 15; ++i) twenty += std::to_string(i) + ", ";
    twenty += "16... ]\n";

    const std::vector<PrintCase> cases{
        {"generic 2x2",
         [] {
             return printed(generic({2, 2}, {1, 2, 3, 4}));
         },
         "Tensor(2): [1, 2, 3, 4]\n"},
        {"generic 16", [] { return printed(generic({16}, counting(1, 16))); }, sixteen},
        {"generic 17 marks although nothing is left out", [] { return printed(generic({17}, counting(1, 17))); },
         seventeen},
        {"generic 20", [] { return printed(generic({20}, counting(0, 20))); }, twenty},
        {"generic counts dimensions",
         [] {
             return printed(generic({1, 2, 3}, counting(1, 6)));
         },
         "Tensor(3): [1, 2, 3, 4, 5, 6]\n"},
        {"generic scalar", [] { return printed(generic({}, {2.5f})); }, "Tensor(0): [2.5]\n"},
        {"generic empty",
         [] {
             return printed(generic({0, 4}, {}));
         },
         "Tensor(2): []\n"},
        {"vector",
         [] {
             return printed(Vector(std::vector<float>{0.5f, 1.0f, 0.25f}));
         },
         "Vector(3): [0.5, 1, 0.25]\n"},
        {"vector empty", [] { return printed(Vector(0)); }, "Vector(0): []\n"},
        {"vector is never truncated", [] { return printed(Vector(counting(0, 18))); },
         "Vector(18): [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17]\n"},
        {"matrix 2x2",
         [] {
             return printed(Matrix(2, 2, {1, 2, 3, 4}));
         },
         "Matrix(2x2):\n1 2 \n3 4 \n"},
        {"matrix zeros", [] { return printed(Matrix(1, 3, 0.0f)); }, "Matrix(1x3):\n0 0 0 \n"},
        {"matrix without rows", [] { return printed(Matrix(0, 3, 0.0f)); }, "Matrix(0x3):\n"},
        {"matrix without columns", [] { return printed(Matrix(2, 0, 0.0f)); }, "Matrix(2x0):\n\n\n"},
        {"six significant digits",
         [] {
             return printed(Vector(std::vector<float>{1.0f / 3, 2.0f, 0.123456789f, 0.00001f, 1234567.0f, -0.5f}));
         },
         "Vector(6): [0.333333, 2, 0.123457, 1e-05, 1.23457e+06, -0.5]\n"},
        {"matrix through a Tensor reference",
         [] {
             const Matrix m(1, 2, {1, 2});
             const Tensor& t = m;
             return printed(t);
         },
         "Matrix(1x2):\n1 2 \n"},
        {"vector through a Tensor reference",
         [] {
             const Vector v(std::vector<float>{3, 4});
             const Tensor& t = v;
             return printed(t);
         },
         "Vector(2): [3, 4]\n"},
        {"scalar and rank 3 use the generic format",
         [] { return printed(CPU::Tensor0(1.5f)) + printed(CPU::Tensor3(1, 1, 2, 0.5f)); },
         "Tensor(0): [1.5]\nTensor(3): [0.5, 0.5]\n"},
        {"moved-from tensors are empty ones of their rank",
         [] {
             // The targets mt and vt exist only to take the contents away; the sources are what
             // gets printed.
             Matrix m(2, 2, 1.0f);
             Vector v(2, 1.0f);
             const Matrix mt = std::move(m);
             const Vector vt = std::move(v);
             return printed(m) + printed(v);  // NOLINT(bugprone-use-after-move)
         },
         "Matrix(0x0):\nVector(0): []\n"},
        {"a matrix refused another rank prints as before",
         [] {
             Matrix m(2, 3, 1.0f);
             try {
                 // The cast selects the assignment of the base class, which must refuse a rank 1
                 // source for a matrix. The exception is swallowed so that the case can go on and
                 // print what the target still holds.
                 static_cast<Tensor&>(m) = Vector(std::vector<float>{1, 2, 3});
             } catch (const std::invalid_argument&) {
             }
             return printed(m);
         },
         "Matrix(2x3):\n1 1 1 \n1 1 1 \n"},
    };
    // The callables run here, one at a time, so each capture closes before the next opens. EXPECT
    // keeps going after a mismatch, and the name tells which case failed.
    for (const PrintCase& c : cases) EXPECT_EQ(c.expected, c.print()) << c.name;
}

TEST(Print, FlushesEveryLineAndLeavesTheStreamStateAlone) {
    // What has reached the descriptor when print returns, read without flushing anything.
    const auto onDescriptor = [](const Tensor& t) {
        FdCapture out(1);
        t.print();
        return out.peek();
    };
    EXPECT_EQ("Matrix(2x1):\n0.1 \n0.2 \n", onDescriptor(Matrix(2, 1, {0.1f, 0.2f})));
    EXPECT_EQ("Vector(2): [0.5, 1]\n", onDescriptor(Vector(std::vector<float>{0.5f, 1.0f})));
    EXPECT_EQ("Tensor(2): [1, 2]\n", onDescriptor(generic({1, 2}, {1, 2})));
    EXPECT_EQ("Tensor(0): [3]\n", onDescriptor(CPU::Tensor0(3.0f)));
    // Six digits and dec with skipws are the defaults of a standard stream, so these hold only if
    // print leaves no precision or flag changed behind it.
    EXPECT_EQ(6, std::cout.precision());
    EXPECT_EQ(std::ios_base::fmtflags(std::ios_base::dec | std::ios_base::skipws), std::cout.flags());
}

}  // namespace

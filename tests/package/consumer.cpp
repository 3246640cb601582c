#include <iostream>

#include <nncore/main.hpp>

// A failure throws, and ends the program with its message.
int main() {  // NOLINT(bugprone-exception-escape)
    MatrixMath mm;
    const Matrix a(1, 2, {1.0f, 2.0f});
    const Matrix b(1, 2, {3.0f, 4.0f});
    std::cout << mm.dot(a, b, true, nullptr, Activation::LINEAR, 0.0f)[0] << std::endl;
    return 0;
}

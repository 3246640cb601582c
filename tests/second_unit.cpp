// A second translation unit including every header: duplicate definitions would fail to link.
#include "main.hpp"
#include "math/tensor/cpu/math.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"
#include "math/tensor/tensor.hpp"

std::mt19937* generatorSeenBySecondUnit() { return &gen; }
std::random_device* deviceSeenBySecondUnit() { return &rd; }

float drawInSecondUnit() { return CPU::Vector(1)[0]; }

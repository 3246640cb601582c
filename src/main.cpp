// The training run: the fixed network fed the four two-bit samples.
#include "main.hpp"
#include "output_status.hpp"

// An exception from the network ends the run through the runtime's handler, by design.
int main() {  // NOLINT(bugprone-exception-escape)
    holdClosedOutput();
    // Both descriptions draw their biases, first one first; the list dies once the network exists.
    LearnNerualNetrowk nn(2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(3, Activation::SIGMOID, 0.0f)});
    std::cout << "NN created!" << std::endl;

    for (int i = 0; i < 4; ++i) {
        const int v1 = (i / 2) % 2;
        const int v2 = i % 2;
        Matrix input(1, 2, {static_cast<float>(v1), static_cast<float>(v2)});
        Matrix target(1, 3, {static_cast<float>(v1 ^ v2), static_cast<float>(v1 & v2), static_cast<float>(v1 | v2)});
        nn.learn(input, target);
    }
    return outputStatus("nn");
}

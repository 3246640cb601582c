#include <nncore/main.hpp>

#include <cstdio>

// A failure throws, and ends the program with its message.
int main() {  // NOLINT(bugprone-exception-escape)
    gen.seed(42);  // every random draw comes from this one generator
    // 2 inputs, 8 tanh units, 1 sigmoid output.
    LearnNerualNetrowk net(2, {Layer(8, Activation::TANH, 0.0f), Layer(1, Activation::SIGMOID, 0.0f)});
    net.initialize(Init::GLOROT_UNIFORM);

    // Exclusive or, one sample per row, trained as one batch.
    const Matrix inputs(4, 2, {0, 0, 0, 1, 1, 0, 1, 1});
    const Matrix targets(4, 1, {0, 1, 1, 0});
    for (int step = 0; step < 500; ++step) net.train(inputs, targets, 1.0f);

    const Matrix outputs = net.forward(inputs);
    for (int r = 0; r < 4; ++r)
        std::printf("%.0f xor %.0f -> %.3f\n", double(inputs(r, 0)), double(inputs(r, 1)), double(outputs(r, 0)));

    net.save("xor.nncore");
    LearnNerualNetrowk loaded = LearnNerualNetrowk::load("xor.nncore");
    return loaded.forward(inputs).toVector() == outputs.toVector() ? 0 : 1;  // the same bits
}

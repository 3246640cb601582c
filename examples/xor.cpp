// Learns the training run's samples (exclusive or, and, or of two bits) from a fixed seed.
#include <cstdio>

#include "main.hpp"

int main() {
    gen.seed(5489u);
    LearnNerualNetrowk nn(2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(3, Activation::SIGMOID, 0.0f)});
    nn.initialize(Init::GLOROT_UNIFORM);

    // All four samples in one batch, in the training run's order.
    const Matrix inputs(4, 2, {0, 0, 0, 1, 1, 0, 1, 1});
    const Matrix targets(4, 3, {0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1});
    const int epochs = 5000;
    for (int epoch = 1; epoch <= epochs; ++epoch) {
        const Matrix loss = nn.train(inputs, targets, 2.0f);
        if (epoch % 500 == 0 || epoch == 1) {
            double sum = 0.0;
            for (float v : loss.toVector()) sum += static_cast<double>(v);
            std::printf("epoch %5d  mean loss %.6f\n", epoch, sum / inputs.getRows());
        }
    }
    const Matrix outputs = nn.forward(inputs);
    for (int r = 0; r < inputs.getRows(); ++r)
        std::printf("%g %g -> %.3f %.3f %.3f\n", static_cast<double>(inputs(r, 0)), static_cast<double>(inputs(r, 1)),
                    static_cast<double>(outputs(r, 0)), static_cast<double>(outputs(r, 1)),
                    static_cast<double>(outputs(r, 2)));
    return 0;
}

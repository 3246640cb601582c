// Learns the training run's samples (exclusive or, and, or of two bits) from a fixed seed.
#include <cstdio>

#include <nncore/main.hpp>
#include <nncore/output_status.hpp>

namespace {

// The objective train minimises: the mean over the rows of each row's mean squared error.
double meanLoss(const Matrix& loss) {
    double sum = 0.0;
    for (float v : loss.toVector()) sum += static_cast<double>(v);
    return sum / loss.getRows();
}

}  // namespace

// An exception from the network ends the run through the runtime's handler, as in the training run.
int main() {  // NOLINT(bugprone-exception-escape)
    holdClosedOutput();
    gen.seed(5489u);
    LearnNerualNetrowk nn(2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(3, Activation::SIGMOID, 0.0f)});
    nn.initialize(Init::GLOROT_UNIFORM);

    // All four samples in one batch, in the training run's order.
    const Matrix inputs(4, 2, {0, 0, 0, 1, 1, 0, 1, 1});
    const Matrix targets(4, 3, {0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1});
    const int epochs = 2000;
    const float rate = 2.0f;
    std::printf("2-3-3 sigmoid network, Glorot uniform from seed 5489, batch of 4, rate %.1f\n",
                static_cast<double>(rate));
    for (int epoch = 0; epoch < epochs; ++epoch) {
        const Matrix loss = nn.train(inputs, targets, rate);  // the loss before this step
        if (epoch % 200 == 0) std::printf("epoch %5d  mean loss %.6f\n", epoch, meanLoss(loss));
    }
    MatrixMath mm;
    const Matrix outputs = nn.forward(inputs);
    std::printf("epoch %5d  mean loss %.6f\n", epochs, meanLoss(mm.loss(outputs, targets, Loss::MSE)));
    std::printf("in    xor   and   or\n");
    for (int r = 0; r < inputs.getRows(); ++r)
        std::printf("%.0f %.0f  %.3f %.3f %.3f\n", static_cast<double>(inputs(r, 0)), static_cast<double>(inputs(r, 1)),
                    static_cast<double>(outputs(r, 0)), static_cast<double>(outputs(r, 1)),
                    static_cast<double>(outputs(r, 2)));
    return outputStatus("xor");
}

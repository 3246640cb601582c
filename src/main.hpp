// The network: layer descriptions, connected layers, the network with its learning step, training and files.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/math.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"
#include "nn/chunks.hpp"
#include "nn/loss.hpp"
#include "nn/model_file.hpp"
#include "nn/optimizer.hpp"
#include "nn/training.hpp"

using namespace CPU;

// What a caller writes down for one fully connected layer. Creating one draws its biases.
class Layer {
public:
    Layer(int outputFeatures, Activation activation, float alpha)
        : outputFeatures(outputFeatures), bias(outputFeatures), activation(activation), alpha(alpha) {}
    // A description with the given biases; draws nothing.
    Layer(const Vector& bias, Activation activation, float alpha)
        : outputFeatures(bias.getSize()), bias(bias), activation(activation), alpha(alpha) {}

    int getOuputFeatures() const { return outputFeatures; }
    Activation getActivation() const { return activation; }
    float getAlpha() const { return alpha; }
    const Vector& getBias() const { return bias; }
    void setBias(const Vector& b) {
        if (b.getSize() != outputFeatures) throw std::invalid_argument("Bias must have one value per output feature");
        bias = b;
    }

protected:
    // The network trains its layers' parameters in place.
    friend class LearnNerualNetrowk;

    int outputFeatures;
    Vector bias;
    Activation activation;
    float alpha;
};

// A layer bound to its input width; weights are outputFeatures x inputFeatures, drawn row by row.
class ConnectedLayer : public Layer {
public:
    ConnectedLayer(int inputFeatures, const Layer& layer)
        : Layer(layer), inputFeatures(inputFeatures), weights(layer.getOuputFeatures(), inputFeatures) {}
    // The previous layer's description supplies the input width.
    ConnectedLayer(const Layer& previous, const Layer& layer) : ConnectedLayer(previous.getOuputFeatures(), layer) {}
    // A layer with the given weights, one row per unit; the input width is their column count. Draws nothing.
    ConnectedLayer(const Layer& layer, Matrix w)
        : Layer(checkedRows(layer, w)), inputFeatures(w.getCols()), weights(std::move(w)) {}

    int getInputFeatures() const { return inputFeatures; }
    const Matrix& getWeights() const { return weights; }
    void setWeights(const Matrix& w) {
        if (w.getRows() != outputFeatures || w.getCols() != inputFeatures)
            throw std::invalid_argument("Weights must be output features x input features");
        weights = w;
    }

protected:
    friend class LearnNerualNetrowk;

    static const Layer& checkedRows(const Layer& layer, const Matrix& w) {
        if (w.getRows() != layer.getOuputFeatures())
            throw std::invalid_argument("Weights must have one row per output feature");
        return layer;
    }

    int inputFeatures;
    Matrix weights;
};

// A connected layer with the results of the latest forward pass.
class LearnLayer : public ConnectedLayer {
public:
    LearnLayer(int inputFeatures, const Layer& layer)
        : ConnectedLayer(inputFeatures, layer),
          internal(layer.getOuputFeatures(), inputFeatures, 0.0f),
          outputs(layer.getOuputFeatures(), inputFeatures, 0.0f) {}
    LearnLayer(const Layer& previous, const Layer& layer) : LearnLayer(previous.getOuputFeatures(), layer) {}
    // A layer with the given weights (see ConnectedLayer); draws nothing.
    LearnLayer(const Layer& layer, Matrix w)
        : ConnectedLayer(layer, std::move(w)),
          internal(outputFeatures, inputFeatures, 0.0f),
          outputs(outputFeatures, inputFeatures, 0.0f) {}

    const Matrix& getInternal() const { return internal; }
    const Matrix& getOutputs() const { return outputs; }
    void setInternal(const Matrix& i) { internal = i; }
    void setOutputs(const Matrix& o) { outputs = o; }

protected:
    friend class LearnNerualNetrowk;

    Matrix internal;
    Matrix outputs;
};

class LearnNerualNetrowk {
public:
    // Layer 0 takes `inputFeatures`; every later layer takes the width of the description before it.
    LearnNerualNetrowk(int inputFeatures, std::vector<Layer> l) {
        if (l.empty()) throw std::invalid_argument("Network needs at least one layer");
        layers.emplace_back(inputFeatures, l[0]);
        for (size_t i = 1; i < l.size(); ++i) layers.emplace_back(l[i - 1].getOuputFeatures(), l[i]);
    }

    const LearnLayer& getLayer(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= layers.size())
            throw std::out_of_range("Layer index out of range");
        return layers[static_cast<size_t>(index)];
    }
    LearnLayer& getLayer(int index) {
        return const_cast<LearnLayer&>(static_cast<const LearnNerualNetrowk&>(*this).getLayer(index));
    }
    int getLayerCount() const { return static_cast<int>(layers.size()); }

    // Redraws every weight from `gen`, layer by layer and row by row, uniform in [-limit, limit) with
    // limit sqrt(6 / fan-in) (He) or sqrt(6 / (fan-in + fan-out)) (Glorot); sets every bias to 0.
    void initialize(Init scheme = Init::HE_UNIFORM);

    // learn's forward pass without the trace: stores every layer's internal and outputs, returns
    // the last outputs.
    Matrix forward(const Matrix& inputs);

    // One step of plain SGD on the mean over the rows of each row's mean squared error. Returns the
    // per-element loss of the outputs before the step; the layers keep that step's forward pass.
    Matrix train(const Matrix& inputs, const Matrix& targets, float rate);
    // One step of `optimizer` on the mean over the rows of each row's loss: MSE on the outputs, or
    // CROSS_ENTROPY on their softmax (see nn/loss.hpp). Returns the per-element loss terms before the
    // step. With MSE and nn::Optimizer::sgd(rate) it gives the bits of train(inputs, targets, rate).
    Matrix train(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer);
    // The same step with the gradient summed over chunks of rows, on threads or processes (see
    // nn/chunks.hpp); the bits depend on chunking.rows alone. Every layer holds the step's forward
    // pass of the rows this process computed, the last layer's outputs of every row.
    Matrix train(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer,
                 const nn::Chunking& chunking);

    // The file format is described in nn/model_file.hpp and the README.
    void save(const std::string& path) const;
    // A new network; `net.load(path)` would leave `net` as it was, hence nodiscard.
    [[nodiscard]] static LearnNerualNetrowk load(const std::string& path);
    // The network as the file holds it, and back, for files that hold a network among other things.
    nn::ModelFile toModel() const;
    static LearnNerualNetrowk fromModel(const nn::ModelFile& model);

    // Forward pass, one trace line, and the per-element loss. No weight or bias changes.
    // Both arguments are the call's own copies.
    // cppcheck-suppress passedByValue
    Matrix learn(Matrix inputs, Matrix target) {  // NOLINT(performance-unnecessary-value-param)
        // Only a moved-from network has no layers.
        if (layers.empty()) throw std::invalid_argument("Network needs at least one layer");
        forwardPass(inputs);
        const LearnLayer& last = layers.back();

        std::cout << "I: ";
        printValues(inputs.toVector());
        std::cout << "| NN: ";
        printValues(last.getOutputs().toVector());
        std::cout << "| T: ";
        printValues(target.toVector());

        MatrixMath mm;
        Matrix mse = mm.loss(last.getOutputs(), target, Loss::MSE);
        std::cout << "| L: ";
        printValues(mse.toVector());
        std::cout << std::endl;
        return mse;
    }

private:
    explicit LearnNerualNetrowk(std::vector<LearnLayer> built) : layers(std::move(built)) {}

    void validateInputs(const Matrix& inputs) const;
    void validateTargets(const Matrix& inputs, const Matrix& targets) const;
    // The checked step's forward pass, loss and backward pass; move(slot, params, gradient, n) steps
    // each parameter buffer. Returns the per-element loss terms before the step.
    template <typename Move>
    Matrix step(const Matrix& inputs, const Matrix& targets, Loss loss, Move&& move);
    // The checked chunked step, in nn/chunked_step.hpp.
    Matrix chunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer, int rows,
                       const nn::Chunking& chunking);
    Matrix localChunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer,
                            int rows, int threads);
    // Whether m is one of this network's own matrices, which a pass overwrites while reading.
    bool holds(const Matrix& m) const;
    // The one forward pass, which learn, forward and train share; `inputs` is none of the layers' matrices.
    void forwardPass(const Matrix& inputs);

    // The numbers go through printf, the labels through std::cout; the streams are synchronised.
    static void printValues(const std::vector<float>& values) {
        for (float v : values) std::printf("%5.3f ", static_cast<double>(v));
    }

    std::vector<LearnLayer> layers;
};

inline void LearnNerualNetrowk::initialize(Init scheme) {
    std::vector<float> limits;
    for (const LearnLayer& layer : layers)
        limits.push_back(nn::initLimit(scheme, layer.inputFeatures, layer.outputFeatures));
    for (size_t k = 0; k < layers.size(); ++k) {
        LearnLayer& layer = layers[k];
        const size_t count = layer.weights.getSize();
        for (size_t i = 0; i < count; ++i) layer.weights[i] = nn::centredDraw(limits[k]);
        layer.bias = Vector(layer.outputFeatures, 0.0f);
    }
}

inline void LearnNerualNetrowk::validateInputs(const Matrix& inputs) const {
    if (layers.empty()) throw std::invalid_argument("Network has no layers");
    if (inputs.getCols() != layers.front().inputFeatures)
        throw std::invalid_argument("Invalid matrix dimensions for multiplication");
    for (const LearnLayer& layer : layers)
        if (!knownActivation(layer.activation)) throw std::invalid_argument("Unknown activation type");
}

inline bool LearnNerualNetrowk::holds(const Matrix& m) const {
    for (const LearnLayer& layer : layers)
        if (&m == &layer.internal || &m == &layer.outputs || &m == &layer.weights) return true;
    return false;
}

// Per layer, in learn's order: dot's checks, the product with the weights transposed plus the bias
// into internal, then the activation into outputs, which activate refuses only when there are
// elements. A failure leaves the earlier layers done, this one's internal stored if the product ran.
inline void LearnNerualNetrowk::forwardPass(const Matrix& inputs) {
    MatrixMath mm;
    const int batch = inputs.getRows();
    for (size_t k = 0; k < layers.size(); ++k) {
        LearnLayer& layer = layers[k];
        const Matrix& x = k == 0 ? inputs : layers[k - 1].outputs;
        mm.validateMultDimensions(x, layer.weights, true);
        mm.validateBiasDimensions(layer.weights, layer.bias, true);
        nn::reshape(layer.internal, batch, layer.outputFeatures);
        gemm::product(x.getData(), layer.weights.getData(), layer.bias.getData(), layer.internal.getData(), batch,
                      layer.outputFeatures, layer.inputFeatures, true);
        const size_t size = layer.internal.getSize();
        if (size > 0 && !knownActivation(layer.activation)) throw std::invalid_argument("Unknown activation type");
        nn::reshape(layer.outputs, batch, layer.outputFeatures);
        if (size > 0)
            nn::activate(layer.internal.getData(), layer.outputs.getData(), size, layer.activation, layer.alpha);
    }
}

inline Matrix LearnNerualNetrowk::forward(const Matrix& inputs) {
    if (holds(inputs)) {
        // The pass overwrites what the input aliases, so it works on a copy.
        const Matrix copy = inputs;  // NOLINT(performance-unnecessary-copy-initialization)
        return forward(copy);
    }
    validateInputs(inputs);
    forwardPass(inputs);
    return layers.back().outputs;
}

inline Matrix LearnNerualNetrowk::train(const Matrix& inputs, const Matrix& targets, float rate) {
    if (holds(inputs) || holds(targets)) {
        // The step overwrites what the operands alias, so it works on copies.
        const Matrix x = inputs;   // NOLINT(performance-unnecessary-copy-initialization)
        const Matrix t = targets;  // NOLINT(performance-unnecessary-copy-initialization)
        return train(x, t, rate);
    }
    validateInputs(inputs);
    validateTargets(inputs, targets);
    if (!std::isfinite(rate)) throw std::invalid_argument("Learning rate must be finite");
    return step(inputs, targets, Loss::MSE, [rate](size_t, float* params, const float* gradient, size_t n) {
        nn::descend(params, gradient, n, rate);
    });
}

inline void LearnNerualNetrowk::validateTargets(const Matrix& inputs, const Matrix& targets) const {
    const int batch = inputs.getRows();
    const int width = layers.back().outputFeatures;
    if (targets.getSize() != static_cast<size_t>(batch) * static_cast<size_t>(width))
        throw std::invalid_argument("Tensors must have the same size");
    if (targets.getRows() != batch || targets.getCols() != width)
        throw std::invalid_argument("Tensors must have the same shape");
    if (batch == 0) throw std::invalid_argument("Training batch must not be empty");
}

inline Matrix LearnNerualNetrowk::train(const Matrix& inputs, const Matrix& targets, Loss loss,
                                        nn::Optimizer& optimizer) {
    if (holds(inputs) || holds(targets)) {
        const Matrix x = inputs;   // NOLINT(performance-unnecessary-copy-initialization)
        const Matrix t = targets;  // NOLINT(performance-unnecessary-copy-initialization)
        return train(x, t, loss, optimizer);
    }
    validateInputs(inputs);
    validateTargets(inputs, targets);
    if (loss != Loss::MSE && loss != Loss::CROSS_ENTROPY) throw std::invalid_argument("Unknown loss type");
    optimizer.beginStep();
    return step(inputs, targets, loss, [&optimizer](size_t slot, float* params, const float* gradient, size_t n) {
        optimizer.update(slot, params, gradient, n);
    });
}

template <typename Move>
Matrix LearnNerualNetrowk::step(const Matrix& inputs, const Matrix& targets, Loss loss, Move&& move) {
    forwardPass(inputs);
    const int batch = inputs.getRows();
    const Matrix& outputs = layers.back().outputs;
    const int width = outputs.getCols();
    const bool mse = loss == Loss::MSE;
    MatrixMath mm;
    Matrix terms = mse ? mm.loss(outputs, targets, Loss::MSE) : Matrix(batch, width, 0.0f);
    Matrix lossGradient = mse ? mm.d_loss(outputs, targets, Loss::MSE) : Matrix(batch, width, 0.0f);
    if (!mse)
        nn::softmaxCrossEntropy(outputs.getData(), targets.getData(), terms.getData(), lossGradient.getData(), batch,
                                width);

    std::vector<nn::LayerBuffers> buffers;
    buffers.reserve(layers.size());
    for (size_t k = 0; k < layers.size(); ++k) {
        LearnLayer& layer = layers[k];
        buffers.push_back({layer.weights.getData(), layer.bias.getData(),
                           (k == 0 ? inputs : layers[k - 1].outputs).getData(), layer.outputs.getData(),
                           layer.inputFeatures, layer.outputFeatures, layer.activation, layer.alpha});
    }
    nn::backwardWith(buffers, lossGradient.getData(), batch, std::forward<Move>(move));
    return terms;
}

inline void LearnNerualNetrowk::save(const std::string& path) const {
    nn::ModelFile model;
    if (layers.empty()) throw std::runtime_error("Cannot save network to " + path + ": no layers");
    model.inputFeatures = layers.front().inputFeatures;
    for (size_t k = 0; k < layers.size(); ++k) {
        const LearnLayer& layer = layers[k];
        if (layer.inputFeatures < 1 || layer.outputFeatures < 1)
            throw std::runtime_error("Cannot save network to " + path + ": layer " + std::to_string(k) +
                                     " has a width of 0");
        model.layers.push_back(
            {layer.outputFeatures, layer.activation, layer.alpha, layer.weights.toVector(), layer.bias.toVector()});
    }
    nn::writeAtomically(path, nn::encode(model));
}

inline LearnNerualNetrowk LearnNerualNetrowk::load(const std::string& path) {
    const nn::ModelFile model = nn::load(path);
    std::vector<LearnLayer> built;
    built.reserve(model.layers.size());
    int in = model.inputFeatures;
    for (const nn::LayerRecord& layer : model.layers) {
        built.emplace_back(Layer(Vector(layer.bias), layer.activation, layer.alpha),
                           Matrix(layer.outputFeatures, in, layer.weights));
        in = layer.outputFeatures;
    }
    return LearnNerualNetrowk(std::move(built));
}

inline nn::ModelFile LearnNerualNetrowk::toModel() const {
    nn::ModelFile model;
    if (layers.empty()) throw std::invalid_argument("Network has no layers");
    model.inputFeatures = layers.front().inputFeatures;
    for (const LearnLayer& layer : layers)
        model.layers.push_back(
            {layer.outputFeatures, layer.activation, layer.alpha, layer.weights.toVector(), layer.bias.toVector()});
    return model;
}

inline LearnNerualNetrowk LearnNerualNetrowk::fromModel(const nn::ModelFile& model) {
    std::vector<LearnLayer> built;
    int in = model.inputFeatures;
    for (const nn::LayerRecord& layer : model.layers) {
        built.emplace_back(Layer(Vector(layer.bias), layer.activation, layer.alpha),
                           Matrix(layer.outputFeatures, in, layer.weights));
        in = layer.outputFeatures;
    }
    if (built.empty()) throw std::invalid_argument("Network needs at least one layer");
    return LearnNerualNetrowk(std::move(built));
}

// The chunked step needs the whole class.
#include "nn/chunked_step.hpp"  // IWYU pragma: export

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
#include "nn/conv.hpp"
#include "nn/image.hpp"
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

// One stage in front of the fully connected layers: a 2-D convolution (filters of kernel x kernel,
// stride 1, `padding` zeros on each side, a bias per filter, then the activation) or a 2 x 2 max
// pooling with stride 2. Its input and output are one sample per row, channel-major (nn/conv.hpp).
class ImageStage {
public:
    // Draws the biases, as a Layer does; the network draws the weights when it binds the stage.
    static ImageStage convolution(int filters, int kernel, int padding, Activation activation, float alpha) {
        if (filters < 1) throw std::invalid_argument("Convolution needs at least one filter");
        ImageStage stage(nn::StageKind::CONVOLUTION);
        stage.filters = filters;
        stage.kernel = kernel;
        stage.padding = padding;
        stage.activation = activation;
        stage.alpha = alpha;
        stage.bias = Vector(filters);
        return stage;
    }
    // A convolution with the given biases; draws nothing.
    static ImageStage convolution(const Vector& bias, int kernel, int padding, Activation activation, float alpha) {
        if (bias.getSize() < 1) throw std::invalid_argument("Convolution needs at least one filter");
        ImageStage stage(nn::StageKind::CONVOLUTION);
        stage.filters = bias.getSize();
        stage.kernel = kernel;
        stage.padding = padding;
        stage.activation = activation;
        stage.alpha = alpha;
        stage.bias = bias;
        return stage;
    }
    static ImageStage maxPool() { return ImageStage(nn::StageKind::MAX_POOL); }

    nn::StageKind getKind() const { return kind; }
    int getFilters() const { return filters; }
    int getKernel() const { return kernel; }
    int getPadding() const { return padding; }
    Activation getActivation() const { return activation; }
    float getAlpha() const { return alpha; }
    // Set once the network binds the stage.
    const nn::ImageShape& getInputShape() const { return input; }
    const nn::ImageShape& getOutputShape() const { return output; }
    // A convolution's filters, one row each: filters x (input channels x kernel x kernel), (c, kr, kc) ascending.
    const Matrix& getWeights() const { return weights; }
    const Vector& getBias() const { return bias; }
    void setWeights(const Matrix& w) {
        if (kind != nn::StageKind::CONVOLUTION || w.getRows() != weights.getRows() || w.getCols() != weights.getCols())
            throw std::invalid_argument("Weights must be filters x input channels * kernel * kernel");
        weights = w;
    }
    void setBias(const Vector& b) {
        if (kind != nn::StageKind::CONVOLUTION || b.getSize() != filters)
            throw std::invalid_argument("Bias must have one value per filter");
        bias = b;
    }
    // The latest pass: a convolution's values before the activation (a pooling has none) and the outputs.
    const Matrix& getInternal() const { return internal; }
    const Matrix& getOutputs() const { return outputs; }

private:
    friend class LearnNerualNetrowk;

    explicit ImageStage(nn::StageKind kind) : kind(kind) {}

    // Takes the input shape; a convolution draws its weights row by row when `draw` is set, else keeps
    // them at 0 for the caller to fill.
    void bind(const nn::ImageShape& in, bool draw) {
        input = in;
        if (kind == nn::StageKind::MAX_POOL) {
            output = nn::poolOutput(in);
            return;
        }
        output = nn::convolutionOutput(in, filters, kernel, padding);
        const int patch = in.channels * kernel * kernel;
        weights = draw ? Matrix(filters, patch) : Matrix(filters, patch, 0.0f);
    }

    nn::ConvGeometry geometry() const {
        nn::ConvGeometry g;
        g.in = input;
        g.out = output;
        g.kernel = kernel;
        g.padding = padding;
        return g;
    }

    nn::StageKind kind;
    int filters = 0, kernel = 0, padding = 0;
    Activation activation = Activation::LINEAR;
    float alpha = 0.0f;
    nn::ImageShape input, output;
    Matrix weights{0, 0, 0.0f};
    Vector bias{0, 0.0f};
    Matrix internal{0, 0, 0.0f};
    Matrix outputs{0, 0, 0.0f};
    std::vector<int> arg;  // a pooling's element of each output, within its sample
};

class LearnNerualNetrowk {
public:
    // Layer 0 takes `inputFeatures`; every later layer takes the width of the description before it.
    LearnNerualNetrowk(int inputFeatures, std::vector<Layer> l) {
        if (l.empty()) throw std::invalid_argument("Network needs at least one layer");
        layers.emplace_back(inputFeatures, l[0]);
        for (size_t i = 1; i < l.size(); ++i) layers.emplace_back(l[i - 1].getOuputFeatures(), l[i]);
    }

    // Image stages in forward order in front of the layers: `input` is one sample's shape, layer 0
    // takes the last stage's output; every later layer the width of the description before it. Draws
    // each convolution's weights (stage by stage, row by row, uniform in [0, 1)), then the layers'.
    LearnNerualNetrowk(const nn::ImageShape& input, std::vector<ImageStage> imageStages, std::vector<Layer> l)
        : inputShape(input), stages(std::move(imageStages)) {
        if (l.empty()) throw std::invalid_argument("Network needs at least one layer");
        if (!nn::fitsRow(input.channels, input.height, input.width))
            throw std::invalid_argument("Image shape must be at least 1 x 1 x 1 and fit a row");
        nn::ImageShape shape = input;
        for (ImageStage& stage : stages) {
            stage.bind(shape, true);
            shape = stage.output;
        }
        layers.emplace_back(static_cast<int>(shape.size()), l[0]);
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
    const ImageStage& getStage(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= stages.size())
            throw std::out_of_range("Stage index out of range");
        return stages[static_cast<size_t>(index)];
    }
    ImageStage& getStage(int index) {
        return const_cast<ImageStage&>(static_cast<const LearnNerualNetrowk&>(*this).getStage(index));
    }
    int getStageCount() const { return static_cast<int>(stages.size()); }
    // One sample's shape in front of the stages; channels x height x width is a row's width.
    const nn::ImageShape& getInputShape() const { return inputShape; }
    int getInputFeatures() const {
        return stages.empty() ? (layers.empty() ? 0 : layers.front().inputFeatures)
                              : static_cast<int>(inputShape.size());
    }

    // Redraws every weight from `gen`, the convolutions' first (stage by stage, filter by filter, (c, kr,
    // kc) ascending), then the layers' (layer by layer, row by row), uniform in [-limit, limit) with
    // limit sqrt(6 / fan-in) (He) or sqrt(6 / (fan-in + fan-out)) (Glorot); a convolution's fan-in is
    // input channels x K x K, its fan-out filters x K x K. Sets every bias to 0.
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
    // nn/chunks.hpp); the bits depend on chunking.rows alone. Every layer holds the step's outputs of
    // every row; across processes, `internal` holds only this process's units, and in a network with
    // image stages only the last layer's outputs hold every row, the rest this process's rows.
    Matrix train(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer,
                 const nn::Chunking& chunking);
    // The same step on a batch given row by row (nn::BatchRows): the bits of the step on the matrix of
    // those rows.
    Matrix train(const nn::BatchRows& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer,
                 const nn::Chunking& chunking);
    // A run of such steps, their batches and targets given step by step (nn::Steps): the bits of a
    // loop of the steps above. An exception from a callback or a step ends the run, a fill's or
    // targets' before its step changes anything, done's after its step: the network and the
    // optimizer are then those after the last whole step, and the layers' values unspecified.
    void train(const nn::Steps& steps, Loss loss, nn::Optimizer& optimizer, const nn::Chunking& chunking);
    // After steps across processes with chunking.settle off: gathers the parameters and the
    // optimizer state each process kept current, so that every process holds the whole of both.
    // Every process of the exchange calls it at the same point; without an exchange it does nothing.
    void settle(nn::Optimizer& optimizer, const nn::Chunking& chunking);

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
    LearnNerualNetrowk(const nn::ImageShape& input, std::vector<ImageStage> bound, std::vector<LearnLayer> built)
        : inputShape(input), stages(std::move(bound)), layers(std::move(built)) {}

    // The stages' part of a pass: every stage's internal and outputs from `inputs`.
    void stagesForward(const Matrix& inputs);
    // The stages' part of a step, from dLoss/dOutputs of the last stage in `gradient`.
    template <typename Move>
    void stagesBackward(const Matrix& inputs, std::vector<float>& gradient, int batch, Move& move,
                        size_t firstRow = 0);
    // The model file's records of the network, without the file's checks.
    nn::ModelFile model() const;
    static LearnNerualNetrowk build(const nn::ModelFile& model);

    void validateInputs(const Matrix& inputs) const { validateInputs(inputs.getCols()); }
    void validateInputs(int cols) const;
    void validateTargets(const Matrix& inputs, const Matrix& targets) const {
        validateTargets(inputs.getRows(), targets);
    }
    void validateTargets(int batch, const Matrix& targets) const;
    // The checked step's forward pass, loss and backward pass; move(slot, params, gradient, n) steps
    // each parameter buffer. Returns the per-element loss terms before the step.
    template <typename Move>
    Matrix step(const Matrix& inputs, const Matrix& targets, Loss loss, Move&& move);
    // The per-element loss terms of outputs against targets and dLoss/dOutputs, into matrices of
    // the outputs' shape.
    static void lossOf(const Matrix& outputs, const Matrix& targets, Loss loss, Matrix& terms, Matrix& lossGradient);
    // The same for `rows` rows of `cols` values at the pointers, row by row.
    static void lossOf(const float* outputs, const float* targets, Loss loss, float* terms, float* lossGradient,
                       int rows, int cols);
    // Sizes the optimizer's state of every layer's weights and bias before threads update parts of it.
    void prepareSlots(nn::Optimizer& optimizer) const;
    // Layer k's units [first, first + n) for every row: the product into part (rows x n), copied into
    // the layer's internal values and activated into `activated` (`stride` floats a row).
    void forwardUnits(size_t k, const float* input, size_t first, size_t n, int rows, float* part, float* activated,
                      size_t stride);
    // The checked chunked step, in nn/chunked_step.hpp.
    Matrix chunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer, int rows,
                       const nn::Chunking& chunking);
    // The step on threads in one process, on `inputs` (batch rows) or, when it is null, on each
    // first-layer block's own copy of `source`, filled before the optimizer's step begins.
    // With `run`, the run's steps instead, on batches and targets that the run gives.
    Matrix localChunkedStep(int batch, const float* inputs, const nn::BatchRows* source, const Matrix& targets,
                            Loss loss, nn::Optimizer& optimizer, int rows, int threads,
                            const nn::Steps* run = nullptr);
    Matrix imageChunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss, nn::Optimizer& optimizer,
                            int rows, const nn::Chunking& chunking);
    void settleImage(nn::Optimizer& optimizer, nn::ChunkExchange& exchange);
    // Every parameter buffer in optimizer slot order (the layers' weights and bias, then the
    // convolutions'), with where it starts when all of them are laid end to end.
    struct ParameterSlot {
        float* params;
        size_t size, at;
    };
    std::vector<ParameterSlot> parameterSlots();
    // Process q's slice of `total` parameters laid end to end.
    static std::pair<size_t, size_t> parameterSlice(size_t total, int workers, int q) {
        const auto at = [&](int r) { return total * static_cast<size_t>(r) / static_cast<size_t>(workers); };
        return {at(q), at(q + 1)};
    }
    // Whether m is one of this network's own matrices, which a pass overwrites while reading.
    bool holds(const Matrix& m) const;
    // The one forward pass, which learn, forward and train share; `inputs` is none of the layers' matrices.
    void forwardPass(const Matrix& inputs);

    // The numbers go through printf, the labels through std::cout; the streams are synchronised.
    static void printValues(const std::vector<float>& values) {
        for (float v : values) std::printf("%5.3f ", static_cast<double>(v));
    }

    // Dense-only networks leave the shape at 0 x 0 x 0 and the stages empty.
    nn::ImageShape inputShape;
    std::vector<ImageStage> stages;
    std::vector<LearnLayer> layers;
};

inline void LearnNerualNetrowk::initialize(Init scheme) {
    for (ImageStage& stage : stages) {
        if (stage.kind != nn::StageKind::CONVOLUTION) continue;
        const int area = stage.kernel * stage.kernel;
        const float limit = nn::initLimit(scheme, stage.input.channels * area, stage.filters * area);
        const size_t count = stage.weights.getSize();
        for (size_t i = 0; i < count; ++i) stage.weights[i] = nn::centredDraw(limit);
        stage.bias = Vector(stage.filters, 0.0f);
    }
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

inline void LearnNerualNetrowk::validateInputs(int cols) const {
    if (layers.empty()) throw std::invalid_argument("Network has no layers");
    if (cols != getInputFeatures()) throw std::invalid_argument("Invalid matrix dimensions for multiplication");
    for (const ImageStage& stage : stages)
        if (stage.kind == nn::StageKind::CONVOLUTION && !knownActivation(stage.activation))
            throw std::invalid_argument("Unknown activation type");
    for (const LearnLayer& layer : layers)
        if (!knownActivation(layer.activation)) throw std::invalid_argument("Unknown activation type");
}

inline bool LearnNerualNetrowk::holds(const Matrix& m) const {
    for (const LearnLayer& layer : layers)
        if (&m == &layer.internal || &m == &layer.outputs || &m == &layer.weights) return true;
    for (const ImageStage& stage : stages)
        if (&m == &stage.internal || &m == &stage.outputs || &m == &stage.weights) return true;
    return false;
}

// Per layer, in learn's order: dot's checks, the product with the weights transposed plus the bias
// into internal, then the activation into outputs, which activate refuses only when there are
// elements. A failure leaves the earlier layers done, this one's internal stored if the product ran.
// The stages run first, then the layers on the last stage's outputs.
inline void LearnNerualNetrowk::forwardPass(const Matrix& inputs) {
    MatrixMath mm;
    const int batch = inputs.getRows();
    if (!stages.empty()) stagesForward(inputs);
    const Matrix& first = stages.empty() ? inputs : stages.back().outputs;
    for (size_t k = 0; k < layers.size(); ++k) {
        LearnLayer& layer = layers[k];
        const Matrix& x = k == 0 ? first : layers[k - 1].outputs;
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

// Checks the input's width and each convolution's activation before that stage computes.
inline void LearnNerualNetrowk::stagesForward(const Matrix& inputs) {
    if (inputs.getCols() != static_cast<int>(inputShape.size()))
        throw std::invalid_argument("Invalid matrix dimensions for multiplication");
    const int batch = inputs.getRows();
    for (size_t k = 0; k < stages.size(); ++k) {
        ImageStage& stage = stages[k];
        const Matrix& x = k == 0 ? inputs : stages[k - 1].outputs;
        const int width = static_cast<int>(stage.output.size());
        if (stage.kind == nn::StageKind::MAX_POOL) {
            nn::reshape(stage.outputs, batch, width);
            stage.arg.resize(static_cast<size_t>(batch) * static_cast<size_t>(width));
            if (batch > 0) nn::poolForward(x.getData(), stage.outputs.getData(), stage.arg.data(), batch, stage.input);
            continue;
        }
        if (batch > 0 && !knownActivation(stage.activation)) throw std::invalid_argument("Unknown activation type");
        nn::reshape(stage.internal, batch, width);
        nn::reshape(stage.outputs, batch, width);
        if (batch == 0) continue;
        nn::convolutionForward(x.getData(), stage.weights.getData(), stage.bias.getData(), stage.internal.getData(),
                               batch, stage.geometry(), stage.outputs.getData(), stage.activation, stage.alpha);
    }
}

// From the last stage down, each from the parameters before the step. A convolution's weights and
// bias take the slots after the layers': 2L + 2i and 2L + 2i + 1 for the i-th convolution. The batch
// is the `batch` rows from `firstRow` of the forward pass that the stages hold; `gradient` holds theirs.
template <typename Move>
void LearnNerualNetrowk::stagesBackward(const Matrix& inputs, std::vector<float>& gradient, int batch, Move& move,
                                        size_t firstRow) {
    nn::ConvScratch& s = nn::convScratch();
    size_t convolutions = 0;
    for (const ImageStage& stage : stages)
        if (stage.kind == nn::StageKind::CONVOLUTION) ++convolutions;
    // Whether gradient already holds the delta of the convolution below (its slopes applied).
    bool sloped = false;
    for (size_t k = stages.size(); k-- > 0;) {
        ImageStage& stage = stages[k];
        const float* x = (k == 0 ? inputs : stages[k - 1].outputs).getData() + firstRow * stage.input.size();
        const size_t below = static_cast<size_t>(batch) * stage.input.size();
        const size_t w = stage.output.size();
        float* next = k > 0 ? nn::ConvScratch::sized(s.below, below) : nullptr;
        if (stage.kind == nn::StageKind::MAX_POOL) {
            // Over a convolution, the pooling's gradient takes that convolution's slopes on the way.
            const ImageStage* conv = k > 0 && stages[k - 1].kind == nn::StageKind::CONVOLUTION ? &stages[k - 1] : nullptr;
            nn::poolBackward(gradient.data(), stage.arg.data() + firstRow * w, next, batch, stage.input,
                             conv ? conv->outputs.getData() + firstRow * stage.input.size() : nullptr,
                             conv ? conv->activation : Activation::LINEAR, conv ? conv->alpha : 0.0f);
            sloped = conv != nullptr;
        } else {
            const size_t n = static_cast<size_t>(batch) * w;
            float* delta = gradient.data();
            if (!sloped) {
                delta = nn::ConvScratch::sized(s.delta, n);
                const float* outputs = stage.outputs.getData() + firstRow * w;
                nn::forSamples(batch, static_cast<std::int64_t>(n), [&](int first, int count) {
                    const size_t at = static_cast<size_t>(first) * w;
                    nn::hiddenDelta(gradient.data() + at, outputs + at, delta + at, static_cast<size_t>(count) * w,
                                    stage.activation, stage.alpha);
                });
            }
            sloped = false;
            nn::convolutionBackward(x, stage.weights.getData(), delta, next, batch, stage.geometry(), s);
            const size_t slot = 2 * layers.size() + 2 * --convolutions;
            move(slot, stage.weights.getData(), s.weightGradient.data(), stage.weights.getSize());
            move(slot + 1, stage.bias.getData(), s.biasGradient.data(), stage.bias.getSize());
        }
        if (k > 0) gradient.swap(s.below);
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

inline void LearnNerualNetrowk::validateTargets(int batch, const Matrix& targets) const {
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
        // A large buffer (a convolutional network's first dense layer, whose gradient the threads of
        // the product wrote) is updated in parts on the threads: the rule is elementwise.
        constexpr size_t alone = size_t{1} << 17, part = 4096;
        if (n < alone || CPU::getThreads() < 2) {
            optimizer.update(slot, params, gradient, n);
            return;
        }
        optimizer.prepare(slot, n);
        const auto update = [&](int first, int count) {
            const size_t begin = static_cast<size_t>(first) * part;
            const size_t end = std::min(n, begin + static_cast<size_t>(count) * part);
            optimizer.updatePart(slot, params, gradient + begin, n, begin, end);
        };
        nn::forSamples(static_cast<int>((n + part - 1) / part), static_cast<std::int64_t>(2 * n), update);
    });
}

inline void LearnNerualNetrowk::lossOf(const Matrix& outputs, const Matrix& targets, Loss loss, Matrix& terms,
                                       Matrix& lossGradient) {
    lossOf(outputs.getData(), targets.getData(), loss, terms.getData(), lossGradient.getData(), outputs.getRows(),
           outputs.getCols());
}

inline void LearnNerualNetrowk::lossOf(const float* outputs, const float* targets, Loss loss, float* terms,
                                       float* lossGradient, int rows, int cols) {
    if (loss == Loss::MSE)
        nn::meanSquaredError(outputs, targets, terms, lossGradient, rows, cols);
    else
        nn::softmaxCrossEntropy(outputs, targets, terms, lossGradient, rows, cols);
}

template <typename Move>
Matrix LearnNerualNetrowk::step(const Matrix& inputs, const Matrix& targets, Loss loss, Move&& move) {
    // An image network's step is many short passes: its products, too, keep the threads awake.
    const CPU::gemm::KeepAwake awake(stages.empty() ? 0 : nn::passLinger);
    forwardPass(inputs);
    const int batch = inputs.getRows();
    const Matrix& outputs = layers.back().outputs;
    const int width = outputs.getCols();
    Matrix terms(batch, width, 0.0f), lossGradient(batch, width, 0.0f);
    lossOf(outputs, targets, loss, terms, lossGradient);

    std::vector<nn::LayerBuffers> buffers;
    buffers.reserve(layers.size());
    for (size_t k = 0; k < layers.size(); ++k) {
        LearnLayer& layer = layers[k];
        buffers.push_back({layer.weights.getData(), layer.bias.getData(),
                           (k == 0 ? inputs : layers[k - 1].outputs).getData(), layer.outputs.getData(),
                           layer.inputFeatures, layer.outputFeatures, layer.activation, layer.alpha});
    }
    const Matrix& first = stages.empty() ? inputs : stages.back().outputs;
    buffers.front().input = first.getData();
    if (stages.empty()) {
        nn::backwardWith(buffers, lossGradient.getData(), batch, std::forward<Move>(move));
        return terms;
    }
    std::vector<float>& gradient = nn::convScratch().gradient;
    nn::backwardWith(buffers, lossGradient.getData(), batch, move, nn::ConvScratch::sized(gradient, first.getSize()));
    stagesBackward(inputs, gradient, batch, move);
    return terms;
}

inline nn::ModelFile LearnNerualNetrowk::model() const {
    nn::ModelFile model;
    model.inputFeatures = getInputFeatures();
    if (!stages.empty()) model.image = inputShape;
    for (const ImageStage& stage : stages)
        model.stages.push_back({stage.kind, stage.filters, stage.kernel, stage.padding, stage.activation, stage.alpha,
                                stage.weights.toVector(), stage.bias.toVector()});
    for (const LearnLayer& layer : layers)
        model.layers.push_back(
            {layer.outputFeatures, layer.activation, layer.alpha, layer.weights.toVector(), layer.bias.toVector()});
    return model;
}

inline void LearnNerualNetrowk::save(const std::string& path) const {
    if (layers.empty()) throw std::runtime_error("Cannot save network to " + path + ": no layers");
    for (size_t k = 0; k < layers.size(); ++k) {
        const LearnLayer& layer = layers[k];
        if (layer.inputFeatures < 1 || layer.outputFeatures < 1)
            throw std::runtime_error("Cannot save network to " + path + ": layer " + std::to_string(k) +
                                     " has a width of 0");
    }
    nn::writeAtomically(path, nn::encode(model()));
}

// Stages and layers with the records' parameters; draws nothing.
inline LearnNerualNetrowk LearnNerualNetrowk::build(const nn::ModelFile& model) {
    std::vector<ImageStage> bound;
    bound.reserve(model.stages.size());
    nn::ImageShape shape = model.image;
    for (const nn::StageRecord& record : model.stages) {
        ImageStage stage = record.kind == nn::StageKind::MAX_POOL
                               ? ImageStage::maxPool()
                               : ImageStage::convolution(Vector(record.bias), record.kernel, record.padding,
                                                         record.activation, record.alpha);
        stage.bind(shape, false);
        if (record.kind == nn::StageKind::CONVOLUTION)
            stage.weights = Matrix(record.filters, stage.weights.getCols(), record.weights);
        shape = stage.output;
        bound.push_back(std::move(stage));
    }
    std::vector<LearnLayer> built;
    built.reserve(model.layers.size());
    int in = model.stages.empty() ? model.inputFeatures : static_cast<int>(shape.size());
    for (const nn::LayerRecord& layer : model.layers) {
        built.emplace_back(Layer(Vector(layer.bias), layer.activation, layer.alpha),
                           Matrix(layer.outputFeatures, in, layer.weights));
        in = layer.outputFeatures;
    }
    if (built.empty()) throw std::invalid_argument("Network needs at least one layer");
    if (bound.empty()) return LearnNerualNetrowk(std::move(built));
    return {model.image, std::move(bound), std::move(built)};
}

inline LearnNerualNetrowk LearnNerualNetrowk::load(const std::string& path) { return build(nn::load(path)); }

inline nn::ModelFile LearnNerualNetrowk::toModel() const {
    if (layers.empty()) throw std::invalid_argument("Network has no layers");
    return model();
}

inline LearnNerualNetrowk LearnNerualNetrowk::fromModel(const nn::ModelFile& model) { return build(model); }

// The chunked step needs the whole class.
#include "nn/chunked_step.hpp"  // IWYU pragma: export

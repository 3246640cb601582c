// The network: layer descriptions, layers with their weights and latest results, the network and its learning step.
#pragma once

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "math/tensor/cpu/math.hpp"
#include "math/tensor/cpu/tensor.hpp"
#include "math/tensor/math.hpp"

using namespace CPU;

// What a caller writes down for one fully connected layer. Creating one draws its biases.
class Layer {
public:
    Layer(int outputFeatures, Activation activation, float alpha)
        : outputFeatures(outputFeatures), bias(outputFeatures), activation(activation), alpha(alpha) {}

    int getOuputFeatures() const { return outputFeatures; }
    Activation getActivation() const { return activation; }
    float getAlpha() const { return alpha; }
    const Vector& getBias() const { return bias; }

protected:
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

    int getInputFeatures() const { return inputFeatures; }
    const Matrix& getWeights() const { return weights; }

protected:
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

    const Matrix& getInternal() const { return internal; }
    const Matrix& getOutputs() const { return outputs; }
    void setInternal(const Matrix& i) { internal = i; }
    void setOutputs(const Matrix& o) { outputs = o; }

protected:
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

    // Forward pass, one trace line, and the per-element loss. No weight or bias changes.
    // Both arguments are the call's own copies.
    // cppcheck-suppress passedByValue
    Matrix learn(Matrix inputs, Matrix target) {  // NOLINT(performance-unnecessary-value-param)
        MatrixMath mm;
        for (size_t k = 0; k < layers.size(); ++k) {
            LearnLayer& layer = layers[k];
            const Matrix& x = k == 0 ? inputs : layers[k - 1].getOutputs();
            layer.setInternal(mm.dot(x, layer.getWeights(), true, &layer.getBias(), Activation::LINEAR, 0.01f));
            layer.setOutputs(mm.activate(layer.getInternal(), layer.getActivation(), layer.getAlpha()));
        }
        const LearnLayer& last = layers.back();

        std::cout << "I: ";
        printValues(inputs.toVector());
        std::cout << "| NN: ";
        printValues(last.getOutputs().toVector());
        std::cout << "| T: ";
        printValues(target.toVector());

        Matrix mse = mm.loss(last.getOutputs(), target, Loss::MSE);
        std::cout << "| L: ";
        printValues(mse.toVector());
        std::cout << std::endl;
        return mse;
    }

private:
    // The numbers go through printf, the labels through std::cout; the streams are synchronised.
    static void printValues(const std::vector<float>& values) {
        for (float v : values) std::printf("%5.3f ", static_cast<double>(v));
    }

    std::vector<LearnLayer> layers;
};

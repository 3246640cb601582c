// fashion: trains a fully connected network on Fashion-MNIST and reports its test accuracy.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "checkpoint.hpp"
#include "trainer.hpp"

namespace {

// Exit statuses: 1 for bad data or files, 2 for bad flags.
constexpr int dataFailure = 1;
constexpr int usageFailure = 2;

const CLI::Validator finiteNumber(
    [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = !text.empty() && end == text.c_str() + text.size();
        return number && std::isfinite(value) ? std::string() : std::string("must be a finite number: " + text);
    },
    "FINITE");

// A number in [0, 1), after finiteNumber has passed it.
const CLI::Validator fraction(
    [](std::string& text) {
        const double value = std::strtod(text.c_str(), nullptr);
        return value >= 0.0 && value < 1.0 ? std::string() : std::string("must lie in [0, 1): " + text);
    },
    "[0, 1)");

int program(int argc, char** argv) {
    CLI::App app("Trains a fully connected network on Fashion-MNIST and reports its test accuracy.", "fashion");
    std::string data = "/usr/share/datasets/fashion-mnist";
    fashion::Settings settings;
    settings.epochs = 20;
    settings.batch = 32;
    settings.rate = 2.0f;
    std::vector<int> hidden{256, 128};
    std::uint32_t seed = 1;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    int threads = cores > 0 ? cores : 1;
    std::string savePath, loadPath;

    app.add_option("--data", data, "folder of the four IDX files, gzipped or not")->capture_default_str();
    CLI::Option* epochs = app.add_option("--epochs", settings.epochs, "training epochs (0 with --load: evaluate only)")
                              ->capture_default_str()
                              ->check(CLI::Range(0, 1000000));
    app.add_option("--batch", settings.batch, "samples per SGD step")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--rate", settings.rate, "learning rate")
        ->capture_default_str()
        ->check(finiteNumber & CLI::PositiveNumber);
    CLI::Option* widths = app.add_option("--hidden", hidden, "hidden layer widths, comma separated")
                              ->delimiter(',')
                              ->capture_default_str()
                              ->check(CLI::Range(1, 1 << 16));
    app.add_option("--seed", seed, "seed of the initialisation and the shuffle")->capture_default_str();
    app.add_option("--threads", threads, "threads of the matrix products (default: one per core)")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    app.add_option("--save", savePath, "write the trained network to FILE");
    app.add_option("--load", loadPath, "start from a saved network (without --epochs: evaluate it)")->excludes(widths);
    app.add_option("--log", settings.logPath, "write one CSV row per epoch to FILE");

    // Loss, optimizer and checkpoints.
    fashion::RunFlags flags;
    std::string checkpointPath, resumePath;
    app.add_option("--loss", flags.loss, "mse, or cross-entropy on the softmax of linear outputs")
        ->capture_default_str()
        ->check(CLI::IsMember({"mse", "cross-entropy"}));
    app.add_option("--optimizer", flags.optimizer, "sgd, momentum or adam")
        ->capture_default_str()
        ->check(CLI::IsMember({"sgd", "momentum", "adam"}));
    app.add_option("--momentum", flags.momentum, "momentum of --optimizer momentum, in [0, 1)")
        ->capture_default_str()
        ->check(finiteNumber & fraction);
    app.add_option("--checkpoint", checkpointPath, "write a checkpoint to FILE after every epoch");
    app.add_option("--resume", resumePath, "go on from a checkpoint (--epochs: the total; other flags as before)")
        ->excludes("--load");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : usageFailure;
    }
    if (!loadPath.empty() && epochs->count() == 0) settings.epochs = 0;
    flags.batch = settings.batch;
    flags.rate = settings.rate;
    flags.hidden = hidden;
    flags.seed = seed;
    settings.loss = flags.loss == "mse" ? Loss::MSE : Loss::CROSS_ENTROPY;
    nn::OptimizerSettings method;
    method.method = flags.optimizer == "sgd"        ? nn::Method::SGD
                    : flags.optimizer == "momentum" ? nn::Method::MOMENTUM
                                                    : nn::Method::ADAM;
    method.rate = settings.rate;
    method.momentum = flags.momentum;

    try {
        // A save that would fail after the training is reported before it.
        if (!savePath.empty()) fashion::checkWritable(savePath);
        if (!checkpointPath.empty()) fashion::checkWritable(checkpointPath);
        nn::Checkpoint resume;
        if (!resumePath.empty()) {
            resume = nn::loadCheckpoint(resumePath);
            fashion::checkResume(resume, resumePath, flags, settings.epochs);
        }
        // The products give the same bits on any number of threads.
        CPU::setThreads(threads);
        gen.seed(seed);
        const fashion::Split train = fashion::readSplit(data, "train");
        const fashion::Split test = fashion::readSplit(data, "t10k");
        const Activation output = settings.loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
        LearnNerualNetrowk network = !resumePath.empty() ? LearnNerualNetrowk::fromModel(resume.network)
                                     : loadPath.empty()  ? fashion::buildNetwork(hidden, output)
                                                         : LearnNerualNetrowk::load(loadPath);
        if (!loadPath.empty()) fashion::checkTopology(network, loadPath);
        if (!resumePath.empty()) fashion::checkTopology(network, resumePath);
        nn::Optimizer optimizer(method);
        fashion::Position position;
        if (!resumePath.empty()) {
            position = fashion::positionOf(resume, resumePath, train);
            optimizer.setState(resume.optimizerState);
            gen = resume.generator;
        }
        fashion::AfterEpoch afterEpoch;
        if (!checkpointPath.empty())
            afterEpoch = [&](const LearnNerualNetrowk& net, const nn::Optimizer& opt, const fashion::Position& at) {
                nn::saveCheckpoint(checkpointPath, fashion::makeCheckpoint(net, opt, at, flags));
            };
        fashion::run(network, train, test, settings, optimizer, position, afterEpoch);
        if (!savePath.empty()) network.save(savePath);
    } catch (const fashion::Mismatch& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "fashion: %s\n", e.what());
        return usageFailure;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "fashion: %s\n", e.what());
        return dataFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Setting up the flags can only fail for want of memory; that too ends in one line.
    try {
        return program(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fashion: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fashion: unknown failure\n");
    }
    return dataFailure;
}

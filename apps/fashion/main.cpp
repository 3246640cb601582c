// fashion: trains a fully connected or convolutional network on Fashion-MNIST and reports its test accuracy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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
#include "distributed.hpp"
#include "output_status.hpp"
#include "trainer.hpp"

namespace {

// Exit statuses: 1 for bad data or files, output that cannot be written or a diverged run, 2 for bad flags.
constexpr int dataFailure = 1;
// Also the status of a resumed run whose flags disagree with its checkpoint, and of ranks that
// were started differently.
constexpr int usageFailure = 2;

// A finite number above 0 that a float can hold; each failure says which of these it misses.
const CLI::Validator learningRate(
    [](std::string& text) {
        // strtod must stop exactly at the end of the text, so 0.5x is refused. Empty text needs
        // its own test: there the start is also the end, and the comparison alone would accept it.
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = !text.empty() && end == text.c_str() + text.size();
        // strtod reads inf and nan as numbers, and nan would slip through the comparison with 0
        // below, so both have to stop here.
        if (!number || !std::isfinite(value)) return "must be a finite number: " + text;
        if (value <= 0.0) return "must be greater than 0: " + text;
        // The rate is a float: a double beyond its range would become infinite or 0.
        const float rate = static_cast<float>(value);
        // 1e39 is a finite double but lies above the largest float, about 3.4e38; 1e-60 is
        // positive but rounds to 0 as a float.
        if (!std::isfinite(rate)) return "is too large for a float: " + text;
        if (rate == 0.0f) return "is too small for a float: " + text;
        return std::string();
    },
    "(FINITE) AND (POSITIVE)");

// Digits with an optional sign; the range check that follows names the bounds.
bool wholeNumber(const std::string& text) {
    const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A lone sign has size 1 and digits 1, so it fails the size test; -5 passes and is left to the
    // range check.
    return text.size() > digits && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses text such as 1e3 or 0x10, which is not plain decimal digits.
const CLI::Validator whole(
    [](std::string& text) { return wholeNumber(text) ? std::string() : "must be a whole number: " + text; }, "");

constexpr int maxWidth = 1 << 16;

// The items of a comma separated list, empty ones included (CLI11's delimiter drops them).
std::vector<std::string> commaItems(const std::string& text) {
    std::vector<std::string> items;
    std::size_t begin = 0;
    // Each comma closes one item and the rest after the last comma is always added, so 256,,128
    // gives 256, an empty item and 128, a trailing comma gives a last empty item, and empty text
    // gives one empty item.
    for (std::size_t comma; (comma = text.find(',', begin)) != std::string::npos; begin = comma + 1)
        items.push_back(text.substr(begin, comma - begin));
    items.push_back(text.substr(begin));
    return items;
}

const CLI::Validator widthList(
    [](std::string& text) {
        for (std::string& item : commaItems(text)) {
            if (item.empty()) return "has an empty width: " + text;
            if (!wholeNumber(item)) return "must be a whole number: " + item;
            // The range validator is called directly on one item and returns its error text, or an
            // empty string when the item fits. The whole list is checked before program() converts
            // it, so std::stoi there meets only whole numbers.
            std::string outside = CLI::Range(1, maxWidth)(item);
            if (!outside.empty()) return outside;
        }
        return std::string();
    },
    "INT in [1 - " + std::to_string(maxWidth) + "]");

constexpr int maxFilters = 4096;

// Filter counts of --conv: whole numbers in [1, maxFilters], no more entries than the image can halve.
const CLI::Validator filterList(
    [](std::string& text) {
        std::vector<std::string> items = commaItems(text);
        for (std::string& item : items) {
            if (item.empty()) return "has an empty filter count: " + text;
            if (!wholeNumber(item)) return "must be a whole number: " + item;
            std::string outside = CLI::Range(1, maxFilters)(item);
            if (!outside.empty()) return outside;
        }
        // This counts the entries of one argument only; program() counts them again over all
        // arguments of --conv.
        if (static_cast<int>(items.size()) > fashion::convStagesFit())
            return "has " + std::to_string(items.size()) + " entries; " + std::to_string(fashion::imageSide) + " x " +
                   std::to_string(fashion::imageSide) + " images take at most " +
                   std::to_string(fashion::convStagesFit()) + ": " + text;
        return std::string();
    },
    "INT in [1 - " + std::to_string(maxFilters) + "]");

// A number in [0, 1).
const CLI::Validator fraction(
    [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        const bool number = !text.empty() && end == text.c_str() + text.size();
        if (!number || !std::isfinite(value)) return "must be a finite number: " + text;
        // 0 is accepted and 1 is refused.
        return value >= 0.0 && value < 1.0 ? std::string() : "must lie in [0, 1): " + text;
    },
    "[0, 1)");

// Runs the command and returns its exit status instead of exiting, so that main() can decide
// whether the MPI session ends in order. Flags are parsed and checked against each other first,
// then files and data are read and compared between ranks, and only then is the network built or
// loaded and trained.
int program(int argc, char** argv, fashion::Processes& processes) {
    CLI::App app("Trains a fully connected or convolutional network on Fashion-MNIST and reports its test accuracy.",
                 "fashion");
    std::string data = fashion::defaultData;
    fashion::Settings settings;
    settings.epochs = 20;
    settings.batch = 32;
    settings.rate = 2.0f;
    std::vector<std::string> hidden{"256", "128"};
    std::uint32_t seed = 1;
    // hardware_concurrency() may return 0 when the number of cores is unknown; the run then
    // defaults to one thread.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    int threads = cores > 0 ? cores : 1;
    std::string savePath, loadPath;

    app.add_option("--data", data, "folder of the four IDX files, gzipped or not")->capture_default_str();
    // The option pointer is kept because its count() later tells a value the user gave from the
    // default, which settings.epochs alone cannot show.
    CLI::Option* epochs = app.add_option("--epochs", settings.epochs, "training epochs (0 with --load: evaluate only)")
                              ->capture_default_str()
                              ->check(whole)
                              ->check(CLI::Range(0, 1000000));
    CLI::Option* batch = app.add_option("--batch", settings.batch, "samples per SGD step")
                             ->capture_default_str()
                             ->check(whole)
                             ->check(CLI::Range(1, 1 << 20));
    app.add_option("--rate", settings.rate, "learning rate")->capture_default_str()->check(learningRate);
    // Taken as text, so that an empty width between two commas is seen and refused.
    CLI::Option* widths = app.add_option("--hidden", hidden, "hidden layer widths, comma separated")
                              ->type_name("INT")
                              ->capture_default_str()
                              ->check(widthList);
    std::vector<std::string> convTexts;
    CLI::Option* conv =
        app.add_option("--conv", convTexts,
                       "convolutions in front of the hidden layers, comma separated filter counts: each a 5 x 5 "
                       "RELU convolution (padding 2) and a 2 x 2 max pooling")
            ->type_name("INT")
            ->check(filterList);
    app.add_option("--seed", seed, "seed of the initialisation and the shuffle")->capture_default_str()->check(whole);
    app.add_option("--threads", threads, "threads of the matrix products (default: one per core)")
        ->capture_default_str()
        ->check(whole)
        ->check(CLI::Range(1, 4096));
    app.add_option("--save", savePath, "write the trained network to FILE");
    // A saved network brings its own layers, so widths or filters given beside it are refused
    // while parsing.
    app.add_option("--load", loadPath, "start from a saved network (without --epochs: evaluate it)")
        ->excludes(widths)
        ->excludes(conv);
    app.add_option("--log", settings.logPath, "write one CSV row per epoch to FILE");

    // Loss, optimizer and checkpoints.
    fashion::RunFlags flags;
    std::string checkpointPath, resumePath;
    // Data-parallel training: chunks of each batch on threads and on the ranks of an MPI job.
    int chunkRows = 0;
    // Without the flag chunkRows stays 0, which stands for the whole batch; an explicit 0 is
    // refused by the range.
    CLI::Option* chunk =
        app.add_option("--chunk", chunkRows,
                       "rows per gradient chunk, a divisor of --batch: the chunks go to threads and MPI ranks and "
                       "the bits do not depend on how many (default: the whole batch)")
            ->check(whole)
            ->check(CLI::Range(1, 1 << 20));
    app.add_option("--loss", flags.loss, "mse, or cross-entropy on the softmax of linear outputs")
        ->capture_default_str()
        ->check(CLI::IsMember({"mse", "cross-entropy"}));
    app.add_option("--optimizer", flags.optimizer, "sgd, momentum or adam")
        ->capture_default_str()
        ->check(CLI::IsMember({"sgd", "momentum", "adam"}));
    app.add_option("--momentum", flags.momentum, "momentum of --optimizer momentum, in [0, 1)")
        ->capture_default_str()
        ->check(fraction);
    app.add_option("--checkpoint", checkpointPath, "write a checkpoint to FILE after every epoch");
    // Either flag supplies the starting network, so the two cannot be combined.
    app.add_option("--resume", resumePath, "go on from a checkpoint (--epochs: the total; other flags as before)")
        ->excludes("--load");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives here as a ParseError too: exit() prints the text and returns
        // 0. Real parse errors give another code, and all of those become the one usage status.
        const int code = app.exit(e);
        return code == 0 ? outputStatus("fashion") : usageFailure;
    }
    // --load alone replaces the default 20 epochs by 0 and so only evaluates; --load with --epochs
    // 5 keeps the 5.
    if (!loadPath.empty() && epochs->count() == 0) settings.epochs = 0;
    // With --batch 32, a chunk of 8 gives four equal chunks while 12 would leave 8 rows over and
    // is refused. Testing count() first also keeps the remainder from being taken by 0.
    if (chunk->count() > 0 && settings.batch % chunkRows != 0) {
        std::fprintf(stderr, "fashion: --chunk %d does not divide --batch %d\n", chunkRows, settings.batch);
        return usageFailure;
    }
    // Ranks on one machine divide its cores: 4 ranks on 16 cores take 4 threads each, and 8 ranks
    // on 4 cores take 1 each, not 0. An explicit --threads is taken per rank as given.
    if (processes.size() > 1 && app.count("--threads") == 0) threads = std::max(1, threads / processes.local());
    if (processes.rank() != 0) {
        // Rank 0 alone reports and writes files; every rank computes the same network.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) {
            // Text already buffered must go out before the descriptor changes, or it would end up
            // in /dev/null. Standard error is left alone, so this rank can still report its own
            // failure.
            std::fflush(stdout);
            dup2(quiet, STDOUT_FILENO);
            close(quiet);
        }
        // The empty paths switch off the checks and writes further down. loadPath and resumePath
        // stay, because every rank has to start from the same network.
        savePath.clear();
        checkpointPath.clear();
        settings.logPath.clear();
    }
    std::vector<int> widthValues;
    // One element may hold several widths: the default is two elements, while --hidden 256,128
    // arrives as a single text.
    for (const std::string& text : hidden)
        for (const std::string& item : commaItems(text)) widthValues.push_back(std::stoi(item));
    std::vector<int> convValues;
    for (const std::string& text : convTexts)
        for (const std::string& item : commaItems(text)) convValues.push_back(std::stoi(item));
    // The validator sees one argument at a time, so a repeated --conv can pass it piece by piece
    // and still add up to too many stages.
    if (static_cast<int>(convValues.size()) > fashion::convStagesFit()) {
        std::fprintf(stderr, "fashion: --conv has %zu entries; %d x %d images take at most %d\n", convValues.size(),
                     fashion::imageSide, fashion::imageSide, fashion::convStagesFit());
        return usageFailure;
    }
    // flags is what checkpoints record and what a resume is compared with, so it must hold the
    // final values, defaults included: a resumed run has to repeat each recorded flag it had set
    // to something else.
    flags.batch = settings.batch;
    flags.conv = convValues;
    flags.rate = settings.rate;
    flags.hidden = widthValues;
    flags.seed = seed;
    flags.chunk = chunkRows;
    // The exchange is a plain pointer owned by processes, which outlives this call; it is null
    // unless several ranks run.
    settings.chunking = nn::Chunking{chunkRows, threads, processes.exchange()};
    settings.chunking.settle = false;  // the epoch settles before it is evaluated and saved
    // The parser admits only two names, so whatever is not mse is cross-entropy; the last branch
    // for the optimizer below relies on the same kind of check.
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
            // The checkpoint is read and compared before the data, so a wrong flag is reported
            // without waiting for the images.
            resume = nn::loadCheckpoint(resumePath);
            fashion::checkResume(resume, resumePath, flags, settings.epochs);
        }
        // The products give the same bits on any number of threads.
        CPU::setThreads(threads);
        // Seeding has to come before buildNetwork, which draws the initial weights; a resumed run
        // replaces this state further down.
        gen.seed(seed);
        fashion::checkDataFolder(data);
        const fashion::Split train = fashion::readSplit(data, "train");
        // Only a batch size the user gave is refused; the default 32 is let through with a smaller
        // training set.
        if (batch->count() > 0 && settings.batch > train.size()) {
            std::fprintf(stderr, "fashion: --batch %d is more than the %d training images\n", settings.batch,
                         train.size());
            return usageFailure;
        }
        const fashion::Split test = fashion::readSplit(data, "t10k");
        std::vector<std::pair<std::string, std::string>> started = fashion::recorded(flags);
        // recorded() leaves --chunk out when it equals the batch, so the effective size is added
        // here: with --batch 32, a rank without --chunk and one with --chunk 32 both state 32 and
        // agree.
        started.insert(started.end(), {{"--epochs", std::to_string(settings.epochs)},
                                       {"--chunk", std::to_string(chunkRows == 0 ? settings.batch : chunkRows)},
                                       {"--load", loadPath.empty() ? "no" : "yes"},
                                       {"--resume", resumePath.empty() ? "no" : "yes"}});
        // This needs both splits loaded, since it compares their checksums as well, and it must
        // come before training, where the ranks depend on each other's gradients.
        processes.compare(started, train, test);
        // Cross-entropy applies the softmax itself, so its network ends in linear outputs. The
        // choice matters only for a newly built network.
        const Activation output = settings.loss == Loss::MSE ? Activation::SIGMOID : Activation::LINEAR;
        LearnNerualNetrowk network = !resumePath.empty() ? LearnNerualNetrowk::fromModel(resume.network)
                                     : loadPath.empty()  ? fashion::buildNetwork(widthValues, output, convValues)
                                                         : LearnNerualNetrowk::load(loadPath);
        if (!loadPath.empty()) fashion::checkTopology(network, loadPath);
        if (!resumePath.empty()) fashion::checkTopology(network, resumePath);
        nn::Optimizer optimizer(method);
        fashion::Position position;
        if (!resumePath.empty()) {
            // positionOf throws when the stored sample order does not have one entry per training
            // image.
            position = fashion::positionOf(resume, resumePath, train);
            optimizer.setState(resume.optimizerState);
            // Restoring the generator after the seeding above lets the random draws go on from
            // where the checkpoint was taken; in the other order the seed would overwrite them.
            gen = resume.generator;
        }
        fashion::AfterEpoch afterEpoch;
        if (!checkpointPath.empty())
            afterEpoch = [&](const LearnNerualNetrowk& net, const nn::Optimizer& opt, const fashion::Position& at) {
                // makeCheckpoint works on its own copy of flags and fills in the widths and
                // filters from the network itself.
                nn::saveCheckpoint(checkpointPath, fashion::makeCheckpoint(net, opt, at, flags));
            };
        fashion::run(network, train, test, settings, optimizer, position, afterEpoch);
        if (!savePath.empty()) network.save(savePath);
    } catch (const fashion::Disagreement& e) {
        // Every rank found the same difference: they end together.
        if (processes.rank() == 0) std::fprintf(stderr, "fashion: %s\n", e.what());
        // Disagreement is derived from Mismatch, so its handler has to stand before that one.
        // Calling finish() makes the destructor of processes close the exchange and finalise MPI,
        // steps that all ranks must take together.
        processes.finish();
        return usageFailure;
    } catch (const fashion::OutputError&) {
        return outputStatus("fashion");
    } catch (const fashion::Mismatch& e) {
        // Flushing first puts the progress already printed ahead of the error line when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "fashion: %s\n", e.what());
        return usageFailure;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "fashion: %s\n", e.what());
        return dataFailure;
    }
    return outputStatus("fashion");
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output stays closed, so the log file cannot take its descriptor.
    holdClosedOutput();
    // This comes before the flags are parsed because MPI_Init_thread receives argc and argv by
    // address and may change them. The destructor runs when main() returns, after the status is
    // settled.
    fashion::Processes processes(argc, argv);
    // Setting up the flags can only fail for want of memory; that too ends in one line.
    try {
        const int status = program(argc, argv, processes);
        // With any other status MPI is left unfinalised, since a rank that failed alone would wait
        // in a collective call for the others; ranks that disagree have already called finish()
        // themselves.
        if (status == 0) processes.finish();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fashion: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fashion: unknown failure\n");
    }
    // Reached only after one of the handlers above has printed its line.
    return dataFailure;
}

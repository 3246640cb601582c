// Fashion-MNIST training: the data set, the shuffled mini-batch loop, evaluation and the printed report.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/idx.hpp"
#include "main.hpp"

namespace fashion {

constexpr int imageSide = 28;
constexpr int inputs = imageSide * imageSide;
constexpr int classes = 10;

// Where Debian's dataset-fashion-mnist puts the four files.
constexpr const char* defaultData = "/usr/share/datasets/fashion-mnist";

// A failure of the trainer itself, one line: "PATH: what is wrong", or the problem alone.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& problem) : std::runtime_error(problem) {}
    Error(const std::string& path, const std::string& problem) : std::runtime_error(path + ": " + problem) {}
};

// Standard output failed: the caller reports it as the other programs do (outputStatus).
class OutputError : public std::runtime_error {
public:
    OutputError() : std::runtime_error("write error") {}
};

// The epoch lines are the run's report: once they cannot be written there is no point going on.
inline void flushOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw OutputError();
}

// Fails when the data folder does not exist, naming the package that provides it.
inline void checkDataFolder(const std::string& dir) {
    struct stat status {};
    if (!dir.empty() && ::stat(dir.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR))
        throw Error(dir, std::string("no such folder (the Debian package dataset-fashion-mnist installs the data in ") +
                             defaultData + ")");
}

inline const char* const classNames[classes] = {"T-shirt/top", "Trouser", "Pullover", "Dress", "Coat",
                                                "Sandal",      "Shirt",   "Sneaker",  "Bag",   "Ankle boot"};

// Images and labels of one split; the pixels are held once, as the file's bytes (a quarter of the
// floats' memory, and of what a batch's copy reads), and become floats as rows are copied out.
struct Split {
    idx::ImageBytes images;
    idx::Labels labels;
    int size() const { return images.count; }
    const std::uint8_t* row(int i) const { return images.values.data() + static_cast<size_t>(i) * inputs; }
};

namespace detail {
inline void pixelsPlain(const std::uint8_t* from, float* to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = idx::pixel(from[i]);
}
#if defined(__x86_64__)
// The same divisions, eight at a time: measured, a batch of 256 rows in 26 us against 36 on SSE2.
__attribute__((target("avx2"))) inline void pixelsAvx2(const std::uint8_t* from, float* to, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = idx::pixel(from[i]);
}
// Sixteen at a time: a batch of 32 rows in cache in 1.35 us against 2.1 on AVX2 (Zen 5). Each thread
// of a step converts the whole batch into its own copy.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void pixelsAvx512(const std::uint8_t* from, float* to,
                                                                               size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = idx::pixel(from[i]);
}
#endif
}  // namespace detail

// to[i] = the value of pixel from[i], for i < n.
inline void pixels(const std::uint8_t* from, float* to, size_t n) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vl");
    if (avx512) {
        detail::pixelsAvx512(from, to, n);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        detail::pixelsAvx2(from, to, n);
        return;
    }
#endif
    detail::pixelsPlain(from, to, n);
}

// DIR/NAME.gz when it exists, else DIR/NAME; the content decides how it is read.
inline std::string dataFile(const std::string& dir, const std::string& name) {
    const std::string base = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    if (access((base + ".gz").c_str(), F_OK) == 0 || access(base.c_str(), F_OK) != 0) return base + ".gz";
    return base;
}

inline Split readSplit(const std::string& dir, const std::string& prefix) {
    const std::string imagePath = dataFile(dir, prefix + "-images-idx3-ubyte");
    const std::string labelPath = dataFile(dir, prefix + "-labels-idx1-ubyte");
    Split split;
    split.images = idx::readImageBytes(imagePath, imageSide, imageSide);
    split.labels = idx::readLabels(labelPath, classes - 1);
    if (split.labels.count != split.images.count)
        throw idx::Error(labelPath, std::to_string(split.labels.count) + " labels for the " +
                                        std::to_string(split.images.count) + " images of " + imagePath);
    if (split.images.count == 0) throw idx::Error(imagePath, "holds no images");
    return split;
}

// An index below `bound` from one or more raw draws of `gen`: Lemire's multiply with rejection, the
// same numbers under every standard library (the standard distributions are not).
inline std::uint32_t drawIndex(std::uint32_t bound) {
    const std::uint32_t threshold = (0u - bound) % bound;
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gen())) * bound;
        if (static_cast<std::uint32_t>(product) >= threshold) return static_cast<std::uint32_t>(product >> 32);
    }
}

// Fisher-Yates from the last position down: one draw per position above 0.
inline void shuffle(std::vector<int>& order) {
    for (size_t i = order.size(); i > 1; --i) {
        const size_t j = drawIndex(static_cast<std::uint32_t>(i));
        std::swap(order[i - 1], order[j]);
    }
}

// Position of the largest output of a row, the first one on a tie.
inline int argmax(const Matrix& outputs, int row) {
    const float* values = &outputs[row * classes];
    int best = 0;
    for (int c = 1; c < classes; ++c)
        if (values[c] > values[best]) best = c;
    return best;
}

// What each --conv entry stands for: a convolution of kernelSide x kernelSide with this padding, then a pooling.
constexpr int kernelSide = 5;
constexpr int convPadding = 2;

// The 28 x 28 image: each --conv entry keeps the size and halves it (rounding down).
inline int convStagesFit() {
    int side = imageSide, fit = 0;
    for (; side / 2 >= 1; side /= 2) ++fit;
    return fit;
}

// 784 inputs, for each entry of `convs` a 5 x 5 RELU convolution of that many filters (padding 2) and
// a 2 x 2 max pooling, then RELU hidden layers and 10 outputs (SIGMOID unless told), freshly
// initialised for training: He uniform; with convolutions, uniform in 1 / sqrt(fan-in) throughout
// (the convolutions first, then the layers), which on the convolutional recipe gains 0.6 points of
// test accuracy over He, reaching PyTorch's.
inline LearnNerualNetrowk buildNetwork(const std::vector<int>& hidden, Activation output = Activation::SIGMOID,
                                       const std::vector<int>& convs = {}) {
    std::vector<Layer> layers;
    for (int width : hidden) layers.emplace_back(width, Activation::RELU, 0.0f);
    layers.emplace_back(classes, output, 0.0f);
    if (convs.empty()) {
        LearnNerualNetrowk network(inputs, layers);
        network.initialize();
        return network;
    }
    std::vector<ImageStage> stages;
    for (int filters : convs) {
        stages.push_back(ImageStage::convolution(filters, kernelSide, convPadding, Activation::RELU, 0.0f));
        stages.push_back(ImageStage::maxPool());
    }
    LearnNerualNetrowk network(nn::ImageShape{1, imageSide, imageSide}, stages, layers);
    network.initialize(Init::FAN_IN_UNIFORM);
    return network;
}

// The filter counts of a network's convolutions, in order.
inline std::vector<int> convFilters(const LearnNerualNetrowk& network) {
    std::vector<int> filters;
    for (int k = 0; k < network.getStageCount(); ++k)
        if (network.getStage(k).getKind() == nn::StageKind::CONVOLUTION)
            filters.push_back(network.getStage(k).getFilters());
    return filters;
}

// Rejects a loaded network that does not map 784 inputs to 10 outputs.
inline void checkTopology(const LearnNerualNetrowk& network, const std::string& path) {
    if (network.getStageCount() > 0 && network.getInputShape() != nn::ImageShape{1, imageSide, imageSide}) {
        const nn::ImageShape& shape = network.getInputShape();
        throw Error(path, "network takes images of " + std::to_string(shape.channels) + " x " +
                              std::to_string(shape.height) + " x " + std::to_string(shape.width) + ", expected 1 x " +
                              std::to_string(imageSide) + " x " + std::to_string(imageSide));
    }
    const int in = network.getInputFeatures();
    const int out = network.getLayer(network.getLayerCount() - 1).getOuputFeatures();
    if (in != inputs || out != classes)
        throw Error(path, "network maps " + std::to_string(in) + " inputs to " + std::to_string(out) +
                              " outputs, expected " + std::to_string(inputs) + " to " + std::to_string(classes));
}

// Fails unless a file can be created at path (its folder exists and is writable).
inline void checkWritable(const std::string& path) {
    if (access(io::folderOf(path).c_str(), W_OK) != 0)
        throw Error(path, std::string("cannot write (") + std::strerror(errno) + ")");
}

struct EpochResult {
    double loss = 0.0;  // mean over the samples of each sample's mean squared error
    double trainAccuracy = 0.0;
    double seconds = 0.0;
};

// Live progress on standard error, only when it is a terminal.
class Progress {
public:
    Progress() : enabled(isatty(STDERR_FILENO) == 1) {}

    void start(int epoch, int epochs, int total) {
        this->epoch = epoch;
        this->epochs = epochs;
        this->total = total;
        begin = last = std::chrono::steady_clock::now();
    }

    void update(int done) {
        if (!enabled) return;
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        const double elapsed = std::chrono::duration<double>(now - begin).count();
        const int width = 30;
        const int filled = static_cast<int>(static_cast<std::int64_t>(done) * width / total);
        std::string bar(static_cast<size_t>(filled), '=');
        bar.resize(static_cast<size_t>(width), ' ');
        std::fprintf(stderr, "\r\033[Kepoch %d/%d [%s] %d/%d  %.0f samples/s", epoch, epochs, bar.c_str(), done, total,
                     elapsed > 0.0 ? done / elapsed : 0.0);
        std::fflush(stderr);
    }

    void clear() {
        if (!enabled) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }

private:
    bool enabled;
    int epoch = 0, epochs = 0, total = 1;
    std::chrono::steady_clock::time_point begin, last;
};

// One epoch of `optimizer` steps on `loss` over mini-batches of `batch` rows in the order given.
// The chunking spreads each step over threads and processes without changing its bits.
inline EpochResult trainEpoch(LearnNerualNetrowk& network, const Split& train, const std::vector<int>& order, int batch,
                              Loss lossType, nn::Optimizer& optimizer, int epoch, Progress& progress,
                              const nn::Chunking& chunking = {}) {
    const int samples = static_cast<int>(order.size());
    const int lastLayer = network.getLayerCount() - 1;
    // A step of chunks on threads takes the batch row by row: each of its threads converts the rows
    // from the images' bytes into a copy of its own, rather than reading rows that another thread has
    // just written. An image network's step takes one matrix, whose rows the step's threads copy, each
    // its share, rather than the caller alone.
    const int team = chunking.localThreads(batch);
    const bool byRows = team > 1 && network.getStageCount() == 0;
    double lossSum = 0.0;
    int correct = 0;
    const auto rowOf = [&](int sample) { return train.row(order[static_cast<size_t>(sample)]); };
    // The rows are scattered over the training set, mostly out of cache: asking for the row six ahead
    // while converting one keeps enough of them on the way. Two ahead took a third off the copy; six
    // took a 256-row copy inside a 4-rank step from 25-26 us to 16-20 us (twelve: 20-23 us).
    constexpr int ahead = 6;
    const auto prefetch = [&](int sample) {
        const std::uint8_t* next = rowOf(sample);
        for (size_t at = 0; at < static_cast<size_t>(inputs); at += 64) __builtin_prefetch(next + at);
    };
    const auto labelOf = [&](int sample) {
        return train.labels.values[static_cast<size_t>(order[static_cast<size_t>(sample)])];
    };
    // A step's loss terms and outputs, for the rows from `first` on, into the epoch's figures.
    const auto account = [&](int first, int rows, const Matrix& loss, const Matrix& outputs) {
        // The batch's loss in storage order, then the batches in order: the same sum on every run.
        float batchLoss = 0.0f;
        const int terms = rows * classes;
        for (int i = 0; i < terms; ++i) batchLoss = batchLoss + loss[i];
        // A diverged run would go on printing nan: it stops at the step that left the finite numbers.
        if (!std::isfinite(batchLoss)) {
            progress.clear();
            throw Error("epoch " + std::to_string(epoch) + ", step " + std::to_string(first / batch + 1) + " of " +
                        std::to_string((samples + batch - 1) / batch) + ": the loss is not finite");
        }
        lossSum += static_cast<double>(batchLoss);
        for (int r = 0; r < rows; ++r)
            if (argmax(outputs, r) == labelOf(first + r)) ++correct;
        progress.update(first + rows);
    };
    // `count` batches of `rows` rows from sample `first` on, as one run of steps: on threads each goes
    // on into the next step without waiting for the others at the end of each.
    const auto runOf = [&](int first, int rows, int count) {
        nn::Steps run;
        run.count = count;
        run.rows = rows;
        run.cols = inputs;
        run.fill = [&, first, rows](int step, int r, float* to) {
            const int at = first + step * rows;
            if (r + ahead < rows) prefetch(at + r + ahead);
            pixels(rowOf(at + r), to, static_cast<size_t>(inputs));
        };
        run.targets = [&, first, rows](int step, float* to) {
            for (int r = 0; r < rows; ++r) to[r * classes + labelOf(first + step * rows + r)] = 1.0f;
        };
        run.done = [&, first, rows](int step, const Matrix& loss, const Matrix& outputs) {
            account(first + step * rows, rows, loss, outputs);
        };
        network.train(run, lossType, optimizer, chunking);
    };
    const auto begin = std::chrono::steady_clock::now();
    if (byRows) {
        // The whole batches, then a short last one.
        const int whole = samples / batch;
        if (whole > 0) runOf(0, batch, whole);
        if (samples > whole * batch) runOf(whole * batch, samples - whole * batch, 1);
    } else {
        // One step at a time, each batch copied into one matrix.
        Matrix x(batch, inputs, 0.0f);
        Matrix t(batch, classes, 0.0f);
        for (int start = 0; start < samples; start += batch) {
            const int rows = std::min(batch, samples - start);
            if (rows != t.getRows()) {
                x = Matrix(rows, inputs, 0.0f);
                t = Matrix(rows, classes, 0.0f);
            }
            float* ts = &t[0];
            std::fill(ts, ts + static_cast<size_t>(rows) * classes, 0.0f);
            for (int r = 0; r < rows; ++r) ts[r * classes + labelOf(start + r)] = 1.0f;
            float* xs = &x[0];
            const size_t pieces = static_cast<size_t>(std::min(team, rows));
            const auto copyShare = [&](size_t piece) {
                const auto [first, end] = nn::share(rows, static_cast<int>(pieces), static_cast<int>(piece));
                for (int r = first; r < end; ++r) {
                    if (r + ahead < end) prefetch(start + r + ahead);
                    pixels(rowOf(start + r), xs + static_cast<size_t>(r) * inputs, static_cast<size_t>(inputs));
                }
            };
            nn::runPhases({{pieces, copyShare, [](size_t piece) { return static_cast<int>(piece); }, nullptr}},
                          static_cast<int>(pieces));
            const Matrix loss = network.train(x, t, lossType, optimizer, chunking);
            account(start, rows, loss, network.getLayer(lastLayer).getOutputs());
        }
    }
    network.settle(optimizer, chunking);
    EpochResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.loss = lossSum / samples;
    result.trainAccuracy = 100.0 * correct / samples;
    return result;
}

// confusion[truth * classes + predicted] over a split, in chunks so the activations stay small.
inline std::vector<int> confusion(LearnNerualNetrowk& network, const Split& split) {
    constexpr int chunk = 1000;
    std::vector<int> counts(static_cast<size_t>(classes * classes), 0);
    for (int start = 0; start < split.size(); start += chunk) {
        const int rows = std::min(chunk, split.size() - start);
        Matrix x(rows, inputs, 0.0f);
        pixels(split.row(start), &x[0], static_cast<size_t>(rows) * inputs);
        const Matrix outputs = network.forward(x);
        for (int r = 0; r < rows; ++r) {
            const int truth = split.labels.values[static_cast<size_t>(start + r)];
            ++counts[static_cast<size_t>(truth * classes + argmax(outputs, r))];
        }
    }
    return counts;
}

inline double accuracy(const std::vector<int>& counts) {
    int correct = 0, total = 0;
    for (int i = 0; i < classes; ++i)
        for (int j = 0; j < classes; ++j) {
            total += counts[static_cast<size_t>(i * classes + j)];
            if (i == j) correct += counts[static_cast<size_t>(i * classes + j)];
        }
    return total == 0 ? 0.0 : 100.0 * correct / total;
}

inline void printConfusion(const std::vector<int>& counts) {
    std::printf("confusion matrix (rows: true class, columns: predicted class)\n");
    std::printf("%-15s", "");
    for (int j = 0; j < classes; ++j) std::printf("%6d", j);
    std::printf("\n");
    for (int i = 0; i < classes; ++i) {
        std::printf("%d %-13s", i, classNames[i]);
        for (int j = 0; j < classes; ++j) std::printf("%6d", counts[static_cast<size_t>(i * classes + j)]);
        std::printf("\n");
    }
}

struct Settings {
    int epochs = 0;
    int batch = 32;
    float rate = 0.5f;
    std::string logPath;
    Loss loss = Loss::MSE;
    nn::Chunking chunking;
};

// Pushes the rows written so far into the log file, so a row is there once its epoch ends.
inline void flushLog(std::FILE* log, const std::string& path) {
    errno = 0;
    if (std::fflush(log) == 0 && !std::ferror(log)) return;
    throw Error(path, errno != 0 ? std::string("cannot write (") + std::strerror(errno) + ")" : "cannot write");
}

// Where training stands after an epoch; a checkpoint holds it with the network, the optimizer and `gen`.
struct Position {
    int epoch = 0;           // epochs done
    std::vector<int> order;  // the last epoch's order; empty before the first
};

// Called after every epoch's line (and log row) is out.
using AfterEpoch = std::function<void(const LearnNerualNetrowk&, const nn::Optimizer&, const Position&)>;

// Trains for settings.epochs, one line per epoch on standard output (and one CSV row when logging), then
// prints the test set's confusion matrix and accuracy.
// Goes on from `position` (epochs done and their last order) up to settings.epochs in all.
inline void run(LearnNerualNetrowk& network, const Split& train, const Split& test, const Settings& settings,
                nn::Optimizer& optimizer, Position position, const AfterEpoch& afterEpoch) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(nullptr, &std::fclose);
    if (!settings.logPath.empty()) {
        // A resumed run adds its rows to the log of the epochs before.
        const bool append = position.epoch > 0 && access(settings.logPath.c_str(), F_OK) == 0;
        log.reset(std::fopen(settings.logPath.c_str(), append ? "a" : "w"));
        if (!log) throw Error(settings.logPath, std::string("cannot write (") + std::strerror(errno) + ")");
        if (!append) std::fprintf(log.get(), "epoch,loss,train_accuracy,test_accuracy,seconds\n");
        // A log that takes no data (a full device) is found before the training.
        flushLog(log.get(), settings.logPath);
    }
    std::vector<int>& order = position.order;
    if (order.empty()) {
        order.resize(static_cast<size_t>(train.size()));
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    }
    Progress progress;
    std::vector<int> counts;
    for (int epoch = position.epoch + 1; epoch <= settings.epochs; ++epoch) {
        // Every epoch reshuffles the previous order: the draws follow from the seed alone.
        shuffle(order);
        progress.start(epoch, settings.epochs, train.size());
        const EpochResult result =
            trainEpoch(network, train, order, settings.batch, settings.loss, optimizer, epoch, progress, settings.chunking);
        progress.clear();
        counts = confusion(network, test);
        const double testAccuracy = accuracy(counts);
        std::printf("epoch %d/%d  loss %.4f  train %.2f%%  test %.2f%%  %.2f s\n", epoch, settings.epochs, result.loss,
                    result.trainAccuracy, testAccuracy, result.seconds);
        flushOutput();
        if (log) {
            std::fprintf(log.get(), "%d,%.6f,%.2f,%.2f,%.3f\n", epoch, result.loss, result.trainAccuracy, testAccuracy,
                         result.seconds);
            flushLog(log.get(), settings.logPath);
        }
        position.epoch = epoch;
        if (afterEpoch) afterEpoch(network, optimizer, position);
    }
    if (log && std::fclose(log.release()) != 0)
        throw Error(settings.logPath, std::string("cannot write (") + std::strerror(errno) + ")");
    if (counts.empty()) counts = confusion(network, test);
    printConfusion(counts);
    std::printf("test accuracy: %.2f%%\n", accuracy(counts));
    flushOutput();
}

// Plain SGD at settings.rate from the first epoch.
inline void run(LearnNerualNetrowk& network, const Split& train, const Split& test, const Settings& settings) {
    nn::Optimizer sgd = nn::Optimizer::sgd(settings.rate);
    run(network, train, test, settings, sgd, Position{}, AfterEpoch{});
}

}  // namespace fashion

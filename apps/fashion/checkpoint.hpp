// Checkpoints of a fashion run: what is written after each epoch, and the checks before a run goes on from one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nn/checkpoint.hpp"
#include "trainer.hpp"

namespace fashion {

// The flags that decide the bits of every epoch; a resumed run must repeat them.
struct RunFlags {
    int batch = 32;
    float rate = 0.5f;
    std::string loss = "mse";
    std::string optimizer = "sgd";
    float momentum = 0.9f;
    std::vector<int> hidden;
    std::uint32_t seed = 1;
    int chunk = 0;  // rows per gradient chunk; 0: the whole batch
    std::vector<int> conv;
};

// A resumed run's flags disagree with its checkpoint (a usage failure, not a damaged file).
struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The shortest text that reads back as x.
inline std::string floatText(float x) {
    char text[32];
    for (int digits = 6;; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(x));
        if (std::strtof(text, nullptr) == x || digits == 9) return text;
    }
}

inline std::string widthsText(const std::vector<int>& widths) {
    std::string text;
    for (size_t i = 0; i < widths.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(widths[i]);
    return text;
}

// The flags by name, in the order a mismatch is looked for. --chunk only where it changes the bits,
// and --conv only when given, so that runs without them keep their checkpoints.
inline std::vector<std::pair<std::string, std::string>> recorded(const RunFlags& f) {
    std::vector<std::pair<std::string, std::string>> flags = {
        {"--batch", std::to_string(f.batch)}, {"--rate", floatText(f.rate)},         {"--loss", f.loss},
        {"--optimizer", f.optimizer},         {"--momentum", floatText(f.momentum)}, {"--hidden", widthsText(f.hidden)},
        {"--seed", std::to_string(f.seed)}};
    if (f.chunk != 0 && f.chunk != f.batch) flags.emplace_back("--chunk", std::to_string(f.chunk));
    if (!f.conv.empty()) flags.emplace_back("--conv", widthsText(f.conv));
    return flags;
}

// The hidden widths of a network: every layer's but the last.
inline std::vector<int> hiddenWidths(const LearnNerualNetrowk& network) {
    std::vector<int> widths;
    for (int k = 0; k + 1 < network.getLayerCount(); ++k) widths.push_back(network.getLayer(k).getOuputFeatures());
    return widths;
}

inline nn::Checkpoint makeCheckpoint(const LearnNerualNetrowk& network, const nn::Optimizer& optimizer,
                                     const Position& position, RunFlags flags) {
    nn::Checkpoint c;
    c.epoch = static_cast<std::uint32_t>(position.epoch);
    flags.hidden = hiddenWidths(network);
    flags.conv = convFilters(network);
    c.settings = recorded(flags);
    c.generator = gen;
    c.order.assign(position.order.begin(), position.order.end());
    c.optimizer = optimizer.getSettings();
    c.optimizerState = optimizer.getState();
    c.network = network.toModel();
    return c;
}

// Throws Mismatch naming the first flag that differs from the checkpoint, or --epochs below its epoch.
inline void checkResume(const nn::Checkpoint& c, const std::string& path, const RunFlags& flags, int epochs) {
    const auto lookup = [&c](const std::string& name) -> const std::string* {
        for (const auto& setting : c.settings)
            if (setting.first == name) return &setting.second;
        return nullptr;
    };
    const std::vector<std::pair<std::string, std::string>> now = recorded(flags);
    // Without --conv on either side there is nothing to compare; on one side only, the values differ.
    const std::string* thenConv = lookup("--conv");
    const std::string nowConv = flags.conv.empty() ? "" : widthsText(flags.conv);
    if ((thenConv ? *thenConv : "") != nowConv)
        throw Mismatch(path + ": --conv " + (nowConv.empty() ? "(none)" : nowConv) + " differs from the checkpoint's " +
                       (thenConv ? *thenConv : "(none)"));
    for (const auto& setting : now) {
        const std::string* then = lookup(setting.first);
        if (!then) throw Mismatch(path + ": the checkpoint does not record " + setting.first);
        if (*then != setting.second)
            throw Mismatch(path + ": " + setting.first + " " + setting.second + " differs from the checkpoint's " +
                           *then);
    }
    if (c.settings.size() != now.size())
        throw Mismatch(path + ": the checkpoint records settings this run does not know");
    if (static_cast<std::uint64_t>(epochs) < c.epoch)
        throw Mismatch(path + ": --epochs " + std::to_string(epochs) + " is below the checkpoint's " +
                       std::to_string(c.epoch) + " epochs done");
}

// The position the checkpoint holds; its order must cover the training data.
inline Position positionOf(const nn::Checkpoint& c, const std::string& path, const Split& train) {
    if (c.order.size() != static_cast<size_t>(train.size()))
        throw Error(path, "the checkpoint's order holds " + std::to_string(c.order.size()) +
                                   " samples, the training data " + std::to_string(train.size()));
    Position position;
    position.epoch = static_cast<int>(c.epoch);
    position.order.assign(c.order.begin(), c.order.end());
    return position;
}

}  // namespace fashion

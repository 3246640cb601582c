// The chunked training step of LearnNerualNetrowk (the arithmetic is described in nn/chunks.hpp).
// Included at the end of main.hpp, once the network class is complete.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "main.hpp"
#include "math/tensor/cpu/gemm_threads.hpp"
#include "nn/chunks.hpp"

inline Matrix LearnNerualNetrowk::train(const Matrix& inputs, const Matrix& targets, Loss loss,
                                        nn::Optimizer& optimizer, const nn::Chunking& chunking) {
    if (chunking.rows < 0) throw std::invalid_argument("Chunk rows must not be negative");
    if (chunking.threads < 1) throw std::invalid_argument("Thread count must be at least 1");
    const int workers = chunking.exchange ? chunking.exchange->size() : 1;
    const int batch = inputs.getRows();
    const int rows = chunking.rows == 0 ? batch : chunking.rows;
    // One chunk on one process is the plain step.
    if (rows >= batch && workers == 1) return train(inputs, targets, loss, optimizer);
    if (holds(inputs) || holds(targets)) {
        const Matrix x = inputs;   // NOLINT(performance-unnecessary-copy-initialization)
        const Matrix t = targets;  // NOLINT(performance-unnecessary-copy-initialization)
        return train(x, t, loss, optimizer, chunking);
    }
    validateInputs(inputs);
    validateTargets(inputs, targets);
    if (loss != Loss::MSE && loss != Loss::CROSS_ENTROPY) throw std::invalid_argument("Unknown loss type");
    optimizer.beginStep();
    if (!stages.empty()) return imageChunkedStep(inputs, targets, loss, optimizer, rows, chunking);
    if (workers == 1)
        return localChunkedStep(batch, inputs.getData(), nullptr, targets, loss, optimizer, rows, chunking.threads);
    return chunkedStep(inputs, targets, loss, optimizer, rows, chunking);
}

inline Matrix LearnNerualNetrowk::train(const nn::BatchRows& inputs, const Matrix& targets, Loss loss,
                                        nn::Optimizer& optimizer, const nn::Chunking& chunking) {
    if (!inputs.fill) throw std::invalid_argument("A batch of rows needs a fill function");
    // Only the step of chunks on threads gives each thread its own copy; any other takes one matrix.
    if (!stages.empty() || chunking.localThreads(inputs.rows) < 2 || inputs.cols < 0) {
        Matrix x(inputs.rows, inputs.cols, 0.0f);
        const size_t cols = static_cast<size_t>(inputs.cols);
        for (int r = 0; r < inputs.rows; ++r) inputs.fill(r, x.getData() + static_cast<size_t>(r) * cols);
        return train(x, targets, loss, optimizer, chunking);
    }
    if (holds(targets)) {
        const Matrix t = targets;  // NOLINT(performance-unnecessary-copy-initialization)
        return train(inputs, t, loss, optimizer, chunking);
    }
    validateInputs(inputs.cols);
    validateTargets(inputs.rows, targets);
    if (loss != Loss::MSE && loss != Loss::CROSS_ENTROPY) throw std::invalid_argument("Unknown loss type");
    return localChunkedStep(inputs.rows, nullptr, &inputs, targets, loss, optimizer, chunking.rows, chunking.threads);
}

inline void LearnNerualNetrowk::train(const nn::Steps& steps, Loss loss, nn::Optimizer& optimizer,
                                      const nn::Chunking& chunking) {
    if (steps.count < 0) throw std::invalid_argument("Step count must not be negative");
    if (!steps.fill || !steps.targets) throw std::invalid_argument("A run of steps needs fill and targets functions");
    if (chunking.rows < 0) throw std::invalid_argument("Chunk rows must not be negative");
    if (chunking.threads < 1) throw std::invalid_argument("Thread count must be at least 1");
    validateInputs(steps.cols);
    if (steps.rows < 1) throw std::invalid_argument("Training batch must not be empty");
    if (loss != Loss::MSE && loss != Loss::CROSS_ENTROPY) throw std::invalid_argument("Unknown loss type");
    if (steps.count == 0) return;
    if (stages.empty() && chunking.localThreads(steps.rows) >= 2) {
        const Matrix none(0, layers.back().outputFeatures, 0.0f);  // the run gives the targets
        localChunkedStep(steps.rows, nullptr, nullptr, none, loss, optimizer, chunking.rows, chunking.threads, &steps);
        return;
    }
    Matrix targets(steps.rows, layers.back().outputFeatures, 0.0f);
    for (int step = 0; step < steps.count; ++step) {
        if (step > 0) std::fill(targets.getData(), targets.getData() + targets.getSize(), 0.0f);
        steps.targets(step, targets.getData());
        const nn::BatchRows batch{steps.rows, steps.cols, [&](int r, float* to) { steps.fill(step, r, to); }};
        const Matrix terms = train(batch, targets, loss, optimizer, chunking);
        if (steps.done) steps.done(step, terms, layers.back().outputs);
    }
}

// The chunked step of a network with image stages. The processes share it by whole chunks (nn::share
// of them), each running the forward pass of its chunks' rows; then, chunk by chunk, the backward
// pass of the chunk's rows alone, with the loss gradient divided by the whole batch as in the plain
// step, which gives that chunk's gradient of every parameter. The processes gather every chunk's
// gradients, and each adds them in chunk order and moves every parameter: every process holds the
// whole network and optimizer state after every step. Its threads serve the passes and products.
inline Matrix LearnNerualNetrowk::imageChunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss,
                                                   nn::Optimizer& optimizer, int rows, const nn::Chunking& chunking) {
    const CPU::gemm::KeepAwake awake(nn::passLinger);
    nn::ChunkExchange* exchange = chunking.exchange;
    const int workers = exchange ? exchange->size() : 1, rank = exchange ? exchange->rank() : 0;
    const int batch = inputs.getRows();
    const int width = layers.back().outputFeatures;
    const int chunks = (batch + rows - 1) / rows;
    const auto rowsOf = [&](int q) {
        const std::pair<int, int> c = nn::share(chunks, workers, q);
        return std::make_pair(std::min(batch, c.first * rows), std::min(batch, c.second * rows));
    };
    const std::vector<ParameterSlot> slots = parameterSlots();
    const size_t total = slots.back().at + slots.back().size;
    if (workers > 1 && (static_cast<size_t>(chunks) * total > static_cast<size_t>(INT_MAX) ||
                        static_cast<size_t>(batch) * static_cast<size_t>(width) > static_cast<size_t>(INT_MAX)))
        throw std::invalid_argument("The network is too large to share across processes");

    const std::pair<int, int> mine = rowsOf(rank);
    const int first = mine.first, own = mine.second - mine.first;
    const size_t cols = static_cast<size_t>(inputs.getCols());
    // This process's rows, or all of them in one process.
    Matrix part(0, 0, 0.0f), partTargets(0, 0, 0.0f);
    const Matrix* x = &inputs;
    const Matrix* t = &targets;
    if (workers > 1 && own > 0) {
        part = Matrix(own, inputs.getCols(), 0.0f);
        partTargets = Matrix(own, width, 0.0f);
        std::copy_n(inputs.getData() + static_cast<size_t>(first) * cols, static_cast<size_t>(own) * cols,
                    part.getData());
        std::copy_n(targets.getData() + static_cast<size_t>(first) * static_cast<size_t>(width),
                    static_cast<size_t>(own) * static_cast<size_t>(width), partTargets.getData());
        x = &part;
        t = &partTargets;
    }
    Matrix terms(batch, width, 0.0f);
    Matrix outputs(batch, width, 0.0f);
    // Across processes every chunk's gradients, chunk after chunk, this process's at its chunks' place;
    // in one process the chunks come in order, and each is added to the sum of those before as it comes.
    const bool folding = workers == 1;
    const size_t stored = folding ? 1 : static_cast<size_t>(chunks);
    nn::ChunkBuffers& buffers = nn::chunkBuffers();
    float* gradients = nn::Scratch::sized(buffers.sent, std::max<size_t>(1, stored * total));
    if (own > 0) {
        forwardPass(*x);
        Matrix ownTerms(own, width, 0.0f), lossGradient(own, width, 0.0f);
        lossOf(layers.back().outputs, *t, loss, ownTerms, lossGradient);
        const size_t w = static_cast<size_t>(width);
        std::copy_n(ownTerms.getData(), static_cast<size_t>(own) * w, terms.getData() + static_cast<size_t>(first) * w);
        std::copy_n(layers.back().outputs.getData(), static_cast<size_t>(own) * w,
                    outputs.getData() + static_cast<size_t>(first) * w);
        const Matrix& flat = stages.back().outputs;
        const size_t flatWidth = static_cast<size_t>(flat.getCols());
        for (int r0 = first; r0 < mine.second; r0 += rows) {
            const int n = std::min(rows, mine.second - r0);
            const size_t at = static_cast<size_t>(r0 - first);
            float* chunk = gradients + (folding ? 0 : static_cast<size_t>(r0 / rows)) * total;
            const bool added = folding && r0 > 0;
            const auto keep = [&](size_t slot, float*, const float* gradient, size_t size) {
                float* to = chunk + slots[slot].at;
                if (!added) {
                    std::copy_n(gradient, size, to);
                    return;
                }
                for (size_t i = 0; i < size; ++i) to[i] = to[i] + gradient[i];
            };
            std::vector<nn::LayerBuffers> view;
            view.reserve(layers.size());
            for (size_t k = 0; k < layers.size(); ++k) {
                LearnLayer& layer = layers[k];
                const size_t in = static_cast<size_t>(layer.inputFeatures), out = static_cast<size_t>(layer.outputFeatures);
                const float* input = k == 0 ? flat.getData() + at * flatWidth : layers[k - 1].outputs.getData() + at * in;
                view.push_back({layer.weights.getData(), layer.bias.getData(), input,
                                layer.outputs.getData() + at * out, layer.inputFeatures, layer.outputFeatures,
                                layer.activation, layer.alpha});
            }
            std::vector<float>& gradient = nn::convScratch().gradient;
            nn::backwardWith(view, lossGradient.getData() + at * w, n, keep,
                             nn::ConvScratch::sized(gradient, static_cast<size_t>(n) * flatWidth), batch);
            stagesBackward(*x, gradient, n, keep, at);
        }
    }
    if (workers == 1) {
        // The chunks' gradients are added already: move every buffer.
        for (size_t slot = 0; slot < slots.size(); ++slot)
            optimizer.update(slot, slots[slot].params, gradients + slots[slot].at, slots[slot].size);
        return terms;
    }
    // Each process adds up its slice of the parameters (nn::share of all of them laid end to end) over
    // the chunks, in chunk order, and moves it; then the processes gather the moved parameters.
    {
        std::vector<int> counts(static_cast<size_t>(workers)), offsets(static_cast<size_t>(workers));
        const auto span = [&](size_t per, bool byChunks) {
            for (int q = 0; q < workers; ++q) {
                const std::pair<int, int> part = byChunks ? nn::share(chunks, workers, q) : rowsOf(q);
                offsets[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(part.first) * per);
                counts[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(part.second - part.first) * per);
            }
        };
        span(static_cast<size_t>(width), false);
        exchange->allGatherInPlace(terms.getData(), counts, offsets);
        exchange->allGatherInPlace(outputs.getData(), counts, offsets);
        span(total, true);
        const float* all = exchange->allGather(gradients, counts, offsets);
        nn::reshape(layers.back().outputs, batch, width);
        std::copy_n(outputs.getData(), outputs.getSize(), layers.back().outputs.getData());

        const std::pair<size_t, size_t> slice = parameterSlice(total, workers, rank);
        float* moved = nn::Scratch::sized(buffers.staged, total);
        float* sum = nn::Scratch::sized(buffers.columns, std::max<size_t>(1, slice.second - slice.first));
        for (size_t slot = 0; slot < slots.size(); ++slot) {
            const ParameterSlot& b = slots[slot];
            // Every process sizes every buffer's state, so that settle finds the same buffers everywhere.
            optimizer.prepare(slot, b.size);
            const size_t begin = std::max(slice.first, b.at), end = std::min(slice.second, b.at + b.size);
            if (begin >= end) continue;
            const size_t n = end - begin;
            std::copy_n(all + begin, n, sum);
            for (int c = 1; c < chunks; ++c) {
                const float* g = all + static_cast<size_t>(c) * total + begin;
                for (size_t i = 0; i < n; ++i) sum[i] = sum[i] + g[i];
            }
            optimizer.updatePart(slot, b.params, sum, b.size, begin - b.at, end - b.at);
            std::copy_n(b.params + (begin - b.at), n, moved + begin);
        }
        for (int q = 0; q < workers; ++q) {
            const std::pair<size_t, size_t> part = parameterSlice(total, workers, q);
            offsets[static_cast<size_t>(q)] = static_cast<int>(part.first);
            counts[static_cast<size_t>(q)] = static_cast<int>(part.second - part.first);
        }
        const float* parameters = exchange->allGather(moved, counts, offsets);
        for (const ParameterSlot& b : slots) std::copy_n(parameters + b.at, b.size, b.params);
    }
    if (chunking.settle) settle(optimizer, chunking);
    return terms;
}

inline void LearnNerualNetrowk::prepareSlots(nn::Optimizer& optimizer) const {
    for (size_t slot = 0; slot < 2 * layers.size(); ++slot) {
        const LearnLayer& layer = layers[slot / 2];
        const size_t out = static_cast<size_t>(layer.outputFeatures);
        optimizer.prepare(slot, slot % 2 == 0 ? out * static_cast<size_t>(layer.inputFeatures) : out);
    }
}

inline void LearnNerualNetrowk::forwardUnits(size_t k, const float* input, size_t first, size_t n, int rows,
                                             float* part, float* activated, size_t stride) {
    LearnLayer& layer = layers[k];
    const size_t in = static_cast<size_t>(layer.inputFeatures), out = static_cast<size_t>(layer.outputFeatures);
    gemm::product(input, layer.weights.getData() + first * in, layer.bias.getData() + first, part, rows,
                  static_cast<int>(n), layer.inputFeatures, true);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        float* internal = layer.internal.getData() + r * out + first;
        std::copy(part + r * n, part + (r + 1) * n, internal);
        nn::activate(internal, activated + r * stride, n, layer.activation, layer.alpha);
    }
}

namespace nn {

// Spins until ready() holds, which another thread of the step makes true within microseconds; after
// 50 us it yields the processor at each look, for the thread it waits for where threads outnumber
// processors.
template <class Ready>
void waitUntil(const Ready& ready) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(50);
    bool yielding = false;
    for (int spin = 0; !ready(); ++spin) {
        if (yielding) {
            std::this_thread::yield();
            continue;
        }
        if (spin % 64 == 63 && Clock::now() > until) yielding = true;
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }
}

// One phase of a step run by runPhases: item(i) for every i below count, thread t taking first the
// items whose home(i) is t (-1: nobody's), then whatever is left, so that an item stays with one
// thread, and its data in one cache, from phase to phase and step to step; then `after`, once.
// A phase that `follows`, in every round but the first, takes item i as soon as item i of the phase
// before it is done (the round before's last, which must have no `after`), rather than once that
// whole phase is: for items that read nothing but what their own predecessor wrote, so that a
// thread goes on from one step into the next without waiting for the others.
struct Phase {
    size_t count = 0;
    std::function<void(size_t)> item;
    std::function<int(size_t)> home;
    std::function<void()> after;
    bool follows = false;
};

// Runs `rounds` rounds of the phases in order on one job of a team of `team` threads: a phase opens
// once every item of the one before is done and its `after` has run, which the thread that finished
// the last item runs at once. One job a step, or a run of steps, where a job a phase would hand the
// threads over a few times more, at a few microseconds each on a virtual machine. An item that
// throws ends the run after its phase (the rest of that phase may run, and so do the items of the
// phases before that are still to come); the exception of the earliest such phase reaches the
// caller.
inline void runPhases(const std::vector<Phase>& phases, int team, size_t rounds = 1) {
    const size_t width = phases.size();
    const size_t count = width * rounds;  // phases of the whole run, q = round * width + p
    if (count == 0) return;
    std::vector<size_t> firstItem(width + 1, 0);
    for (size_t p = 0; p < width; ++p) firstItem[p + 1] = firstItem[p] + phases[p].count;
    // The flags and counts of two rounds, used in turn: a phase's items are all done before any of
    // the round after next's can start. A flag holds the number (from 1) of the last phase that took,
    // or finished, its item, so a flag left from two rounds before reads as not taken.
    // Each flag and count in a cache line of its own: the threads take their items at the same
    // moment, and a line that several of them write goes from one to the next.
    struct alignas(64) Flag {
        std::atomic<size_t> value{0};
    };
    struct alignas(64) Count {
        std::atomic<size_t> value{0};
    };
    struct alignas(64) State {
        std::atomic<size_t> open{0};        // phases open so far; `count` once all are done
        std::atomic<size_t> failedAt{SIZE_MAX};  // the earliest phase whose item or after threw
    };
    for (size_t p = 0; p < width && rounds > 1; ++p) {
        const Phase& before = phases[(p + width - 1) % width];
        if (phases[p].follows && (before.count < phases[p].count || before.after))
            throw std::invalid_argument("A phase that follows needs as many items before it, and no after there");
    }
    const size_t turns = std::min<size_t>(rounds, 2);
    std::vector<Flag> taken(std::max<size_t>(1, firstItem[width] * turns));
    std::vector<Flag> finished(taken.size());
    std::vector<Count> done(width * turns);
    State state;
    std::atomic<size_t>& open = state.open;
    std::atomic<size_t>& failedAt = state.failedAt;
    std::mutex failing;
    std::exception_ptr failure;
    const auto slot = [&](size_t q, size_t i) {
        return (q / width % turns) * firstItem[width] + firstItem[q % width] + i;
    };
    const auto fail = [&](size_t q) {
        const std::lock_guard<std::mutex> lock(failing);
        if (q >= failedAt.load(std::memory_order_acquire)) return;
        failure = std::current_exception();
        failedAt.store(q, std::memory_order_release);
    };
    const auto stopped = [&](size_t q) { return q > failedAt.load(std::memory_order_acquire); };
    // The thread that finishes a phase's last item (or opens a phase without items) moves on, once
    // the phase before has: the items of a phase that follows may all be done before it is.
    const auto finish = [&](size_t q) {
        waitUntil([&] { return open.load(std::memory_order_acquire) >= q; });
        const Phase& phase = phases[q % width];
        if (q < failedAt.load(std::memory_order_acquire) && phase.after) {
            try {
                phase.after();
            } catch (...) {
                fail(q);
            }
        }
        open.store(q < failedAt.load(std::memory_order_acquire) ? q + 1 : count, std::memory_order_release);
    };
    const auto take = [&](size_t q, size_t i) {
        std::atomic<size_t>& flag = taken[slot(q, i)].value;
        // A look first: the scan for what is left passes every other thread's items.
        size_t seen = flag.load(std::memory_order_relaxed);
        do {
            if (seen > q) return;
        } while (!flag.compare_exchange_weak(seen, q + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        const Phase& phase = phases[q % width];
        if (!stopped(q)) {
            try {
                phase.item(i);
            } catch (...) {
                fail(q);
            }
        }
        finished[slot(q, i)].value.store(q + 1, std::memory_order_release);
        const size_t turn = q / width / turns + 1;  // this use of the phase's count
        if (done[q % (width * turns)].value.fetch_add(1, std::memory_order_acq_rel) + 1 == turn * phase.count)
            finish(q);
    };
    bool alone = team < 2;
    const auto job = [&](int t) {
        for (size_t q = 0; q < count; ++q) {
            const Phase& phase = phases[q % width];
            if (phase.follows && q >= width) {
                // Item i of the phase before done (by any thread), or the run stopped before this one.
                const auto ready = [&](size_t i) {
                    return stopped(q) || finished[slot(q - 1, i)].value.load(std::memory_order_acquire) >= q;
                };
                if (phase.home)
                    for (size_t i = 0; i < phase.count; ++i)
                        if (phase.home(i) == t) {
                            waitUntil([&] { return ready(i); });
                            take(q, i);
                        }
                for (size_t i = 0; i < phase.count && !stopped(q); ++i) {
                    if (taken[slot(q, i)].value.load(std::memory_order_relaxed) > q) continue;
                    waitUntil([&] { return ready(i); });
                    // Another thread's item is its to take, a moment after its predecessor: taken
                    // here, its data would cross to this thread's cache. Taken after 10 us, in case
                    // that thread is not running.
                    const int owner = phase.home ? phase.home(i) : -1;
                    if (!alone && owner >= 0 && owner < team && owner != t) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
                        waitUntil([&] {
                            return taken[slot(q, i)].value.load(std::memory_order_relaxed) > q ||
                                   std::chrono::steady_clock::now() > until;
                        });
                    }
                    take(q, i);
                }
                if (stopped(q)) break;
                continue;
            }
            waitUntil([&] { return open.load(std::memory_order_acquire) >= q; });
            if (open.load(std::memory_order_acquire) >= count || stopped(q)) break;
            if (phase.count == 0) {
                if (open.load(std::memory_order_acquire) == q && t == 0) finish(q);
                continue;
            }
            if (phase.home)
                for (size_t i = 0; i < phase.count; ++i)
                    if (phase.home(i) == t) take(q, i);
            for (size_t i = 0; i < phase.count; ++i) take(q, i);
        }
        // The caller returns once all is done; a worker may leave as soon as nothing is left to take.
        if (t == 0) waitUntil([&] { return open.load(std::memory_order_acquire) >= count; });
    };
    constexpr int linger = 200;
    if (alone || !CPU::gemm::Team::instance().run(team, job, linger)) {
        alone = true;
        job(0);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace nn

// The chunked step in one process. The threads share the work by blocks of units rather than by
// chunks: the thread that moves a block of a layer's weights also computes that block's outputs and
// its chunk gradients, so the weights and the gradients stay in its cache. The forward pass, the loss
// and the deltas of a row do not depend on the chunks; each chunk's gradient is formed and added in
// chunk order as nn/chunks.hpp defines it.
inline Matrix LearnNerualNetrowk::localChunkedStep(int batch, const float* inputs, const nn::BatchRows* source,
                                                   const Matrix& targets, Loss loss, nn::Optimizer& optimizer, int rows,
                                                   int threads, const nn::Steps* run) {
    const size_t layerCount = layers.size();
    const int width = layers.back().outputFeatures;
    const size_t b = static_cast<size_t>(batch);
    // A run goes through the phases once a step: the step whose loss and gradients are under way
    // (set as its last layer's forward pass ends), and the next step to fill, which no thread fills
    // until every thread has left the step before's forward pass.
    int topStep = -1, fillStep = 0;
    const nn::BatchRows runRows{batch, run ? run->cols : 0,
                                [&](int r, float* to) { run->fill(fillStep, r, to); }};
    Matrix runTargets(run ? batch : 0, width, 0.0f);
    if (run) {
        source = &runRows;
        run->targets(0, runTargets.getData());
    }
    const Matrix& goal = run ? runTargets : targets;
    struct Block {
        size_t layer;
        int first, end;  // units
        int index;       // in its layer; also the thread that takes it first, the same in every phase
    };
    // At most one block per thread and layer, in whole vectors of 8 units: each block packs the layer's
    // input for its products, so more blocks would cost more packing, and a block of less work than a
    // few microseconds costs more to hand over than to compute.
    constexpr double minWork = 1 << 17;  // multiply-adds
    std::vector<std::vector<Block>> blocks(layerCount);
    int team = 1;
    for (size_t k = 0; k < layerCount; ++k) {
        const int out = layers[k].outputFeatures;
        const double work = static_cast<double>(batch) * layers[k].inputFeatures * out;
        const int parts = static_cast<int>(std::min<double>(threads, std::max(1.0, std::ceil(work / minWork))));
        const int share = (out + parts - 1) / parts;
        const int unitsPerBlock = std::max(8, (share + 7) / 8 * 8);
        blocks[k].reserve(static_cast<size_t>(parts));
        for (int u = 0; u < out; u += unitsPerBlock)
            blocks[k].push_back({k, u, std::min(out, u + unitsPerBlock), static_cast<int>(blocks[k].size())});
        team = std::max(team, static_cast<int>(blocks[k].size()));
    }
    std::vector<Block> all;  // every layer's blocks, layer by layer
    size_t blockCount = 0;
    for (const std::vector<Block>& of : blocks) blockCount += of.size();
    all.reserve(blockCount);
    for (const std::vector<Block>& of : blocks) all.insert(all.end(), of.begin(), of.end());
    nn::ChunkBuffers& buffers = nn::chunkBuffers();
    buffers.above.resize(std::max(buffers.above.size(), blocks[0].size()));
    if (source) buffers.inputs.resize(std::max(buffers.inputs.size(), blocks[0].size()));
    // The first layer's input as block i of that layer reads it.
    const auto firstInput = [&](size_t i) {
        return inputs ? inputs : static_cast<const float*>(buffers.inputs[i].data());
    };
    const auto input = [&](size_t k) { return k == 0 ? firstInput(0) : layers[k - 1].outputs.getData(); };
    const Matrix& outputs = layers.back().outputs;
    Matrix terms(batch, width, 0.0f);
    float* lossGradient = nn::Scratch::sized(buffers.lossGradient, b * static_cast<size_t>(width));
    buffers.deltas.resize(std::max(buffers.deltas.size(), layerCount));
    std::vector<float*> deltas(layerCount);
    for (size_t k = 0; k < layerCount; ++k)
        deltas[k] = nn::Scratch::sized(buffers.deltas[k], std::max<size_t>(1, b * static_cast<size_t>(layers[k].outputFeatures)));
    std::vector<nn::LayerBuffers> view;
    view.reserve(layerCount);
    // Everything that changes the network or the optimizer, once the batch is in.
    const auto begin = [&] {
        if (source) optimizer.beginStep();
        for (LearnLayer& layer : layers) {
            nn::reshape(layer.internal, batch, layer.outputFeatures);
            nn::reshape(layer.outputs, batch, layer.outputFeatures);
        }
        prepareSlots(optimizer);
    };
    // A last layer of one block runs by rows, each piece with its rows' loss and delta: one thread
    // alone would read every row of the layer below from the others' caches, and then be the only
    // one at work.
    const size_t top = layerCount - 1;
    const bool topByRows = team > 1 && blocks[top].size() == 1;
    const size_t pieces = std::min<size_t>(static_cast<size_t>(team), b);
    // With one hidden layer in blocks below such a last layer, each block keeps its outputs and their
    // pre-activations in buffers of its own thread, from which the pieces gather their rows (into
    // the layer's outputs, which only the piece's thread writes); the block also takes the last
    // layer's gradient at its columns, and puts its pre-activations into the layer's shared matrix
    // at the end of the step, which no other thread reads: a thread that writes lines another has
    // read must take them back first. A block's forward then changes nothing shared, and follows
    // its own copy of the batch in the same phase.
    const bool ownOutputs = topByRows && layerCount == 2 && blocks[0].size() > 1;
    if (ownOutputs) {
        buffers.hidden.resize(std::max(buffers.hidden.size(), blocks[0].size()));
        buffers.preActivations.resize(std::max(buffers.preActivations.size(), blocks[0].size()));
    }
    const auto stripe = [&](size_t i) { return buffers.hidden[i].data(); };
    const auto lossRows = [&](size_t r0, size_t n) {
        const size_t at = r0 * static_cast<size_t>(width);
        lossOf(outputs.getData() + at, goal.getData() + at, loss, terms.getData() + at, lossGradient + at,
               static_cast<int>(n), width);
        const LearnLayer& last = layers.back();
        nn::outputDelta(lossGradient + at, last.outputs.getData() + at, deltas.back() + at,
                        n * static_cast<size_t>(width), batch, last.activation, last.alpha);
    };
    std::vector<nn::Phase> phases;
    phases.reserve(layerCount + 2);
    const auto home = [](const std::vector<Block>& of) { return [&of](size_t i) { return of[i].index; }; };
    // Each first-layer block's copy of the batch, filled on the thread that takes the block in every
    // phase; a fill that throws leaves the network and the optimizer as they were.
    const auto fill = [&](size_t i) {
        const size_t cols = static_cast<size_t>(source->cols);
        float* copy = nn::Scratch::sized(buffers.inputs[i], std::max<size_t>(1, b * cols));
        for (int r = 0; r < batch; ++r) source->fill(r, copy + static_cast<size_t>(r) * cols);
    };
    // The columns of the weights above the first layer's block i, as they are before the step.
    const auto keepAbove = [&](size_t i) {
        const Block& block = blocks[0][i];
        const size_t first = static_cast<size_t>(block.first), n = static_cast<size_t>(block.end - block.first);
        const LearnLayer& above = layers[1];
        const size_t up = static_cast<size_t>(above.outputFeatures);
        nn::copyColumns(above.weights.getData(), up, static_cast<size_t>(layers[0].outputFeatures), first, n,
                        nn::Scratch::sized(buffers.above[i], up * n));
    };
    // The first layer's block i into its own buffers, with the columns of the weights above it.
    const auto ownForward = [&](size_t i) {
        const LearnLayer& layer = layers[0];
        const Block& block = blocks[0][i];
        const size_t first = static_cast<size_t>(block.first), n = static_cast<size_t>(block.end - block.first);
        const size_t in = static_cast<size_t>(layer.inputFeatures);
        float* z = nn::Scratch::sized(buffers.preActivations[i], b * n);
        gemm::product(firstInput(i), layer.weights.getData() + first * in, layer.bias.getData() + first, z, batch,
                      static_cast<int>(n), layer.inputFeatures, true);
        nn::activate(z, nn::Scratch::sized(buffers.hidden[i], b * n), b * n, layer.activation, layer.alpha);
        keepAbove(i);
    };
    if (source && ownOutputs) {
        phases.push_back({blocks[0].size(),
                          [&](size_t i) {
                              fill(i);
                              ownForward(i);
                          },
                          home(blocks[0]), begin});
    } else if (source) {
        phases.push_back({blocks[0].size(), fill, home(blocks[0]), begin});
    } else {
        begin();
    }

    // Forward pass, layer by layer, each layer's blocks of units on the threads. The first layer's
    // blocks also keep the columns of the weights above them as they are before the step, from which
    // they compute their own delta while those weights move.
    for (size_t k = 0; k < layerCount; ++k) {
        const std::vector<Block>& mine = blocks[k];
        if (k == top && topByRows) {
            phases.push_back({pieces,
                              [&](size_t i) {
                                  LearnLayer& layer = layers[top];
                                  const std::pair<int, int> part = nn::share(batch, static_cast<int>(pieces), static_cast<int>(i));
                                  const size_t r0 = static_cast<size_t>(part.first);
                                  const size_t n = static_cast<size_t>(part.second - part.first);
                                  const size_t in = static_cast<size_t>(layer.inputFeatures);
                                  const size_t out = static_cast<size_t>(layer.outputFeatures);
                                  float* internal = layer.internal.getData() + r0 * out;
                                  const float* x = input(top) + r0 * in;
                                  if (ownOutputs) {
                                      float* rowsOf = layers[0].outputs.getData() + r0 * in;
                                      for (const Block& block : blocks[0]) {
                                          const size_t first = static_cast<size_t>(block.first);
                                          const size_t units = static_cast<size_t>(block.end - block.first);
                                          nn::placeColumns(stripe(static_cast<size_t>(block.index)) + r0 * units, n,
                                                           units, rowsOf, in, first);
                                      }
                                      x = rowsOf;
                                  }
                                  gemm::product(x, layer.weights.getData(), layer.bias.getData(),
                                                internal, static_cast<int>(n), layer.outputFeatures,
                                                layer.inputFeatures, true);
                                  nn::activate(internal, layer.outputs.getData() + r0 * out, n * out, layer.activation,
                                               layer.alpha);
                                  lossRows(r0, n);
                              },
                              [](size_t i) { return static_cast<int>(i); }, nullptr});
            continue;
        }
        if (k == 0 && ownOutputs) {
            if (!source) phases.push_back({mine.size(), ownForward, home(mine), nullptr});
            continue;
        }
        phases.push_back({mine.size(),
                          [&, k](size_t i) {
                              LearnLayer& layer = layers[k];
                              const size_t out = static_cast<size_t>(layer.outputFeatures);
                              const Block& block = blocks[k][i];
                              const size_t first = static_cast<size_t>(block.first);
                              const size_t n = static_cast<size_t>(block.end - block.first);
                              float* part = nn::Scratch::sized(nn::scratch().propagated, b * n);
                              forwardUnits(k, k == 0 ? firstInput(i) : input(k), first, n, batch, part,
                                           layer.outputs.getData() + first, out);
                              if (k == 0 && layerCount > 1) keepAbove(i);
                          },
                          home(mine), nullptr});
    }
    // Then, on the thread that finished the last layer: the loss and the last layer's delta where its
    // pieces did not take them, and the deltas of the layers between it and the first.
    phases.back().after = [&] {
        if (run) fillStep = ++topStep + 1;
        if (!topByRows) lossRows(0, b);
        view.clear();
        for (size_t k = 0; k < layerCount; ++k) {
            LearnLayer& layer = layers[k];
            view.push_back({layer.weights.getData(), layer.bias.getData(), input(k), layer.outputs.getData(),
                            layer.inputFeatures, layer.outputFeatures, layer.activation, layer.alpha});
        }
        for (size_t k = layerCount - 1; k > 1; --k)
            nn::deltaBelow(view[k], view[k - 1], deltas[k], batch, deltas[k - 1], nn::scratch());
    };

    // Per block: each chunk's gradient, the left fold in chunk order, the update. In a run, one more
    // item gives the step's report and the next step's targets, to the first thread free: the
    // outputs and the targets stay as they are until every item of the phase is done.
    const std::vector<Block>& moved = ownOutputs ? blocks[0] : all;
    const auto report = [&] {
        if (run->done) run->done(topStep, terms, outputs);
        if (topStep + 1 == run->count) return;
        std::fill(runTargets.getData(), runTargets.getData() + runTargets.getSize(), 0.0f);
        run->targets(topStep + 1, runTargets.getData());
    };
    phases.push_back({moved.size() + (run ? 1 : 0),
                      [&](size_t i) {
                          if (i == moved.size()) {
                              report();
                              return;
                          }
                          const Block& block = moved[i];
                          const nn::LayerBuffers& layer = view[block.layer];
                          const size_t in = static_cast<size_t>(layer.in), out = static_cast<size_t>(layer.out);
                          const size_t first = static_cast<size_t>(block.first);
                          const size_t n = static_cast<size_t>(block.end - block.first);
                          const size_t index = static_cast<size_t>(block.index);
                          nn::Scratch& s = nn::scratch();
                          const size_t k = block.layer;
                          const float* delta = deltas[k];
                          size_t deltaWidth = out, deltaFirst = first;
                          if (k == 0 && layerCount > 1) {
                              // Into this thread's own buffer, b x n: written into the shared b x out
                              // delta, the blocks' rows would meet in cache lines that the threads take
                              // from each other.
                              float* own = nn::Scratch::sized(s.below, b * n);
                              const float* below = ownOutputs ? stripe(index) : layer.outputs;
                              nn::blockDelta(deltas[1], view[1].out, buffers.above[index].data(), n, below,
                                             ownOutputs ? n : out, ownOutputs ? 0 : first, batch, layer.activation,
                                             layer.alpha, own, n, s);
                              delta = own;
                              deltaWidth = n;
                              deltaFirst = 0;
                          }
                          float* sum = nn::Scratch::sized(s.weightGradient, n * in + n);
                          const float* x = k == 0 ? firstInput(index) : layer.input;
                          nn::chunkedGradient(delta, deltaWidth, deltaFirst, n, x, layer.in, batch, rows, sum, s);
                          optimizer.updatePart(2 * k, layer.weights, sum, out * in, first * in, (first + n) * in);
                          optimizer.updatePart(2 * k + 1, layer.bias, sum + n * in, out, first, first + n);
                          if (!ownOutputs) return;
                          // The last layer's gradient at this block's columns (its bias with the first
                          // block's), from this block's outputs: every element sums over the rows alone.
                          const nn::LayerBuffers& last = view[1];
                          const size_t up = static_cast<size_t>(last.out);
                          float* lastSum = nn::Scratch::sized(s.delta, up * n + up);
                          nn::chunkedGradient(deltas[1], up, 0, up, stripe(index), static_cast<int>(n), batch, rows,
                                              lastSum, s);
                          for (size_t w = 0; w < up; ++w)
                              optimizer.updatePart(2, last.weights, lastSum + w * n, up * out, w * out + first,
                                                   w * out + first + n);
                          if (index == 0) optimizer.updatePart(3, last.bias, lastSum + up * n, up, 0, up);
                          // No thread reads these values within a run: only its last step's are kept.
                          if (!run || topStep + 1 == run->count)
                              nn::placeColumns(buffers.preActivations[index].data(), b, n,
                                               layers[0].internal.getData(), out, first);
                      },
                      [&moved](size_t i) { return i < moved.size() ? moved[i].index : -1; }, nullptr});
    // A thread goes on into the next step's copy and first layer once its own block of the step
    // before is moved: they read only that block's weights, copy and buffers.
    if (run) phases.front().follows = true;
    nn::runPhases(phases, team, run ? static_cast<size_t>(run->count) : 1);
    return terms;
}

// The step across processes. Each process owns a block of every layer's units (nn::share of the
// units) and computes, for every row of the batch, its units' outputs and deltas, and every chunk's
// gradient of its units' weights (the rows of the layer's weights), which it alone moves. The
// processes gather each layer's outputs and each hidden delta that a layer below needs; no gradient
// crosses. After the step each process sends the others the blocks of its rows that meet their units
// of the layer below, which their next deltas read; settle gathers the whole network and optimizer
// state. A layer kept whole (Chunking::wholeWidth) gives every process the whole delta below instead,
// and after the step the processes gather its rows and biases; kept whole as the last layer, its
// forward pass goes by rows.
inline Matrix LearnNerualNetrowk::chunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss,
                                              nn::Optimizer& optimizer, int rows, const nn::Chunking& chunking) {
    nn::ChunkExchange& exchange = *chunking.exchange;
    exchange.stepBegins();
    const int workers = exchange.size(), rank = exchange.rank();
    const int batch = inputs.getRows();
    const size_t b = static_cast<size_t>(batch);
    const size_t layerCount = layers.size();
    const int width = layers.back().outputFeatures;
    for (const LearnLayer& layer : layers)
        if (b * static_cast<size_t>(layer.outputFeatures) > static_cast<size_t>(INT_MAX))
            throw std::invalid_argument("The batch is too large to share across processes");
    // The exchanges count in int, as MPI does: a weight block, as settle's gathers, must fit, with the
    // biases that a whole layer's rows carry.
    for (const LearnLayer& layer : layers)
        if (layer.weights.getSize() + layer.bias.getSize() > static_cast<size_t>(INT_MAX))
            throw std::invalid_argument("The network is too large to share across processes");
    for (LearnLayer& layer : layers) {
        nn::reshape(layer.internal, batch, layer.outputFeatures);
        nn::reshape(layer.outputs, batch, layer.outputFeatures);
    }
    const auto unitsOf = [&](size_t k, int q) { return nn::share(layers[k].outputFeatures, workers, q); };
    const auto input = [&](size_t k) { return k == 0 ? inputs.getData() : layers[k - 1].outputs.getData(); };
    nn::ChunkBuffers& buffers = nn::chunkBuffers();
    nn::Scratch& s = nn::scratch();
    std::vector<int> counts(static_cast<size_t>(workers)), offsets(static_cast<size_t>(workers));
    // Every process's block (b rows of its units, at b times its first unit of `staged`) gathered and
    // laid out as the rows of `whole` (b x out).
    const auto gatherColumns = [&](size_t k, float* staged, float* whole) {
        const size_t out = static_cast<size_t>(layers[k].outputFeatures);
        for (int q = 0; q < workers; ++q) {
            const std::pair<int, int> u = unitsOf(k, q);
            offsets[static_cast<size_t>(q)] = batch * u.first;
            counts[static_cast<size_t>(q)] = batch * (u.second - u.first);
        }
        const float* all = exchange.allGather(staged, counts, offsets);
        for (int q = 0; q < workers; ++q) {
            const std::pair<int, int> u = unitsOf(k, q);
            const size_t first = static_cast<size_t>(u.first), n = static_cast<size_t>(u.second - u.first);
            nn::placeColumns(all + b * first, b, n, whole, out, first);
        }
    };

    // The next step's deltas of layer k - 1 read the columns of layer k's weights at this process's units
    // of layer k - 1, on every row. Each process moves its own rows only: it sends every other process
    // the block of its rows at that process's columns, and takes theirs at its own.
    const auto exchangeColumns = [&](size_t k) {
        const size_t in = static_cast<size_t>(layers[k].inputFeatures), n = static_cast<size_t>(workers);
        const size_t me = static_cast<size_t>(rank);
        float* weights = layers[k].weights.getData();
        std::vector<int> blocks(n * n);
        for (int p = 0; p < workers; ++p)
            for (int q = 0; q < workers; ++q) {
                const std::pair<int, int> rowsOf = unitsOf(k, p), columnsOf = unitsOf(k - 1, q);
                blocks[static_cast<size_t>(p) * n + static_cast<size_t>(q)] =
                    (rowsOf.second - rowsOf.first) * (columnsOf.second - columnsOf.first);
            }
        const std::pair<int, int> mine = unitsOf(k, rank), cols = unitsOf(k - 1, rank);
        size_t sentSize = 0, receivedSize = 0;
        for (size_t q = 0; q < n; ++q) {
            sentSize += static_cast<size_t>(blocks[me * n + q]);
            receivedSize += static_cast<size_t>(blocks[q * n + me]);
        }
        float* sent = nn::Scratch::sized(buffers.sent, std::max<size_t>(1, sentSize));
        float* received = nn::Scratch::sized(buffers.received, std::max<size_t>(1, receivedSize));
        float* to = sent;
        for (int q = 0; q < workers; ++q) {
            const std::pair<int, int> c = unitsOf(k - 1, q);
            for (int w = mine.first; w < mine.second; ++w)
                to = std::copy(weights + static_cast<size_t>(w) * in + static_cast<size_t>(c.first),
                               weights + static_cast<size_t>(w) * in + static_cast<size_t>(c.second), to);
        }
        exchange.exchangeBlocks(sent, received, blocks);
        const float* from = received;
        const size_t c0 = static_cast<size_t>(cols.first), nc = static_cast<size_t>(cols.second - cols.first);
        for (int p = 0; p < workers; ++p) {
            const std::pair<int, int> r = unitsOf(k, p);
            for (int w = r.first; w < r.second; ++w, from += nc)
                if (p != rank) std::copy(from, from + nc, weights + static_cast<size_t>(w) * in + c0);
        }
    };

    // Forward pass: this process's units of each layer for every row, then the layer's outputs gathered.
    // A last layer kept whole goes by rows instead, this process's share of them through all its units:
    // a few units over every row made a product too narrow for its tiles.
    for (size_t k = 0; k < layerCount; ++k) {
        LearnLayer& layer = layers[k];
        const size_t out = static_cast<size_t>(layer.outputFeatures);
        if (k + 1 == layerCount && k > 0 && layer.outputFeatures <= chunking.wholeWidth) {
            const size_t in = static_cast<size_t>(layer.inputFeatures);
            for (int q = 0; q < workers; ++q) {
                const std::pair<int, int> r = nn::share(batch, workers, q);
                offsets[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(r.first) * out);
                counts[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(r.second - r.first) * out);
            }
            const std::pair<int, int> mine = nn::share(batch, workers, rank);
            const size_t r0 = static_cast<size_t>(mine.first), n = static_cast<size_t>(mine.second - mine.first);
            if (n > 0) {
                float* internal = layer.internal.getData() + r0 * out;
                gemm::product(input(k) + r0 * in, layer.weights.getData(), layer.bias.getData(), internal,
                              static_cast<int>(n), layer.outputFeatures, layer.inputFeatures, true);
                nn::activate(internal, layer.outputs.getData() + r0 * out, n * out, layer.activation, layer.alpha);
            }
            exchange.allGatherInPlace(layer.outputs.getData(), counts, offsets);
            continue;
        }
        const std::pair<int, int> u = unitsOf(k, rank);
        const size_t first = static_cast<size_t>(u.first), n = static_cast<size_t>(u.second - u.first);
        float* staged = nn::Scratch::sized(buffers.staged, std::max<size_t>(1, b * out));
        float* mine = staged + b * first;
        if (n > 0) forwardUnits(k, input(k), first, n, batch, mine, mine, n);
        gatherColumns(k, staged, layer.outputs.getData());
    }

    // The loss and the last layer's delta of every row, on every process alike.
    const Matrix& outputs = layers.back().outputs;
    Matrix terms(batch, width, 0.0f), lossGradient(batch, width, 0.0f);
    lossOf(outputs, targets, loss, terms, lossGradient);
    buffers.deltas.resize(std::max(buffers.deltas.size(), layerCount));
    // deltas[k]: layer k's delta, b x its units; every unit of the last layer and of each layer whose
    // delta was gathered, this process's units of layer 0.
    std::vector<float*> deltas(layerCount);
    for (size_t k = 0; k < layerCount; ++k)
        deltas[k] = nn::Scratch::sized(buffers.deltas[k],
                                       std::max<size_t>(1, b * static_cast<size_t>(layers[k].outputFeatures)));
    {
        const LearnLayer& last = layers.back();
        nn::outputDelta(lossGradient.getData(), last.outputs.getData(), deltas.back(), b * static_cast<size_t>(width),
                        batch, last.activation, last.alpha);
    }
    prepareSlots(optimizer);

    for (size_t k = layerCount; k-- > 0;) {
        LearnLayer& layer = layers[k];
        const size_t in = static_cast<size_t>(layer.inputFeatures), out = static_cast<size_t>(layer.outputFeatures);
        const std::pair<int, int> u = unitsOf(k, rank);
        const size_t first = static_cast<size_t>(u.first), n = static_cast<size_t>(u.second - u.first);
        const float* delta = deltas[k];
        // The rows of this process's units: each chunk's gradient, folded in chunk order.
        float* rowSum = nn::Scratch::sized(s.weightGradient, std::max<size_t>(1, n * in + n));
        if (n > 0) nn::chunkedGradient(delta, out, first, n, input(k), layer.inputFeatures, batch, rows, rowSum, s);
        const bool whole = k > 0 && layer.outputFeatures <= chunking.wholeWidth;
        if (whole) {
            // Every unit of the layer below, from the whole weights before the step: the same sums as
            // the blocks of the processes would give.
            const LearnLayer& below = layers[k - 1];
            nn::blockDelta(delta, layer.outputFeatures, layer.weights.getData(), in, below.outputs.getData(), in, 0,
                           batch, below.activation, below.alpha, deltas[k - 1], in, s);
        } else if (k > 0) {
            // This process's units of the layer below: their delta from the weights before the step
            // (the columns of this layer's weights that meet them), then the delta gathered where a
            // layer below needs it.
            const LearnLayer& below = layers[k - 1];
            const std::pair<int, int> v = unitsOf(k - 1, rank);
            const size_t c0 = static_cast<size_t>(v.first), nc = static_cast<size_t>(v.second - v.first);
            float* columns = nn::Scratch::sized(buffers.columns, std::max<size_t>(1, out * nc));
            float* staged = nn::Scratch::sized(buffers.staged, std::max<size_t>(1, b * in));
            if (nc > 0) {
                nn::copyColumns(layer.weights.getData(), out, in, c0, nc, columns);
                nn::blockDelta(delta, layer.outputFeatures, columns, nc, below.outputs.getData(), in, c0, batch,
                               below.activation, below.alpha, staged + b * c0, nc, s);
            }
            if (k > 1) {
                gatherColumns(k - 1, staged, deltas[k - 1]);
            } else {
                nn::placeColumns(staged + b * c0, b, nc, deltas[0], in, c0);
            }
        }
        if (n > 0) {
            optimizer.updatePart(2 * k, layer.weights.getData(), rowSum, out * in, first * in, (first + n) * in);
            optimizer.updatePart(2 * k + 1, layer.bias.getData(), rowSum + n * in, out, first, first + n);
        }
        if (whole) {
            // Every process's moved rows, each with its unit's bias, to every process, so that each
            // holds the whole layer again for the next step's rows.
            const size_t width = in + 1;
            float* rowsOf = nn::Scratch::sized(buffers.staged, std::max<size_t>(1, out * width));
            for (int q = 0; q < workers; ++q) {
                const std::pair<int, int> w = unitsOf(k, q);
                offsets[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(w.first) * width);
                counts[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(w.second - w.first) * width);
            }
            float* weights = layer.weights.getData();
            float* bias = layer.bias.getData();
            nn::placeColumns(weights + first * in, n, in, rowsOf + first * width, width, 0);
            nn::placeColumns(bias + first, n, 1, rowsOf + first * width, width, in);
            const float* all = exchange.allGather(rowsOf, counts, offsets);
            for (int q = 0; q < workers; ++q) {
                if (q == rank) continue;
                const std::pair<int, int> r = unitsOf(k, q);
                const size_t w0 = static_cast<size_t>(r.first), rowCount = static_cast<size_t>(r.second - r.first);
                nn::copyColumns(all + w0 * width, rowCount, width, 0, in, weights + w0 * in);
                nn::copyColumns(all + w0 * width, rowCount, width, in, 1, bias + w0);
            }
        } else if (k > 0) {
            exchangeColumns(k);
        }
    }
    if (chunking.settle) settle(optimizer, chunking);
    return terms;
}

inline void LearnNerualNetrowk::settle(nn::Optimizer& optimizer, const nn::Chunking& chunking) {
    nn::ChunkExchange* exchange = chunking.exchange;
    if (!exchange || exchange->size() < 2) return;
    if (!stages.empty()) {
        settleImage(optimizer, *exchange);
        return;
    }
    const int workers = exchange->size();
    std::vector<int> counts(static_cast<size_t>(workers)), offsets(static_cast<size_t>(workers));
    // Gathers buffer `data` of layer k, whose process q holds the units nn::share gives it, `per` floats each.
    const auto gather = [&](float* data, size_t k, size_t per) {
        if (per * static_cast<size_t>(layers[k].outputFeatures) > static_cast<size_t>(INT_MAX))
            throw std::invalid_argument("The network is too large to share across processes");
        for (int q = 0; q < workers; ++q) {
            const std::pair<int, int> u = nn::share(layers[k].outputFeatures, workers, q);
            offsets[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(u.first) * per);
            counts[static_cast<size_t>(q)] = static_cast<int>(static_cast<size_t>(u.second - u.first) * per);
        }
        exchange->allGatherInPlace(data, counts, offsets);
    };
    nn::OptimizerState state = optimizer.getState();
    for (size_t k = 0; k < layers.size(); ++k) {
        const size_t in = static_cast<size_t>(layers[k].inputFeatures);
        gather(layers[k].weights.getData(), k, in);
        gather(layers[k].bias.getData(), k, 1);
        for (std::vector<std::vector<float>>* moments : {&state.first, &state.second}) {
            if (moments->size() > 2 * k && !(*moments)[2 * k].empty()) gather((*moments)[2 * k].data(), k, in);
            if (moments->size() > 2 * k + 1 && !(*moments)[2 * k + 1].empty())
                gather((*moments)[2 * k + 1].data(), k, 1);
        }
    }
    optimizer.setState(std::move(state));
}

// An image network's processes hold every parameter after every step, but each keeps current only
// the optimizer state of its slice: gathered here, by the same slices.
inline void LearnNerualNetrowk::settleImage(nn::Optimizer& optimizer, nn::ChunkExchange& exchange) {
    const std::vector<ParameterSlot> slots = parameterSlots();
    const size_t total = slots.back().at + slots.back().size;
    const int workers = exchange.size();
    nn::OptimizerState state = optimizer.getState();
    std::vector<int> counts(static_cast<size_t>(workers)), offsets(static_cast<size_t>(workers));
    for (int q = 0; q < workers; ++q) {
        const std::pair<size_t, size_t> part = parameterSlice(total, workers, q);
        offsets[static_cast<size_t>(q)] = static_cast<int>(part.first);
        counts[static_cast<size_t>(q)] = static_cast<int>(part.second - part.first);
    }
    std::vector<float> flat(total);
    // The steps size every buffer's state on every process, so all of them take the same branches.
    for (std::vector<std::vector<float>>* moments : {&state.first, &state.second}) {
        if (moments->size() != slots.size()) continue;
        for (size_t slot = 0; slot < slots.size(); ++slot)
            std::copy_n((*moments)[slot].data(), slots[slot].size, flat.data() + slots[slot].at);
        exchange.allGatherInPlace(flat.data(), counts, offsets);
        for (size_t slot = 0; slot < slots.size(); ++slot)
            std::copy_n(flat.data() + slots[slot].at, slots[slot].size, (*moments)[slot].data());
    }
    optimizer.setState(std::move(state));
}

inline std::vector<LearnNerualNetrowk::ParameterSlot> LearnNerualNetrowk::parameterSlots() {
    std::vector<ParameterSlot> slots;
    size_t total = 0;
    const auto add = [&](float* params, size_t size) {
        slots.push_back({params, size, total});
        total += size;
    };
    for (LearnLayer& layer : layers) {
        add(layer.weights.getData(), layer.weights.getSize());
        add(layer.bias.getData(), layer.bias.getSize());
    }
    for (ImageStage& stage : stages)
        if (stage.kind == nn::StageKind::CONVOLUTION) {
            add(stage.weights.getData(), stage.weights.getSize());
            add(stage.bias.getData(), stage.bias.getSize());
        }
    return slots;
}

// The chunked training step of LearnNerualNetrowk (the arithmetic is described in nn/chunks.hpp).
// Included at the end of main.hpp, once the network class is complete.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <stdexcept>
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
    // The chunks' products run on the fully connected layers only so far.
    if (!stages.empty()) throw std::invalid_argument("Chunked steps take fully connected networks only");
    if (holds(inputs) || holds(targets)) {
        const Matrix x = inputs;   // NOLINT(performance-unnecessary-copy-initialization)
        const Matrix t = targets;  // NOLINT(performance-unnecessary-copy-initialization)
        return train(x, t, loss, optimizer, chunking);
    }
    validateInputs(inputs);
    validateTargets(inputs, targets);
    if (loss != Loss::MSE && loss != Loss::CROSS_ENTROPY) throw std::invalid_argument("Unknown loss type");
    optimizer.beginStep();
    if (workers == 1) return localChunkedStep(inputs, targets, loss, optimizer, rows, chunking.threads);
    return chunkedStep(inputs, targets, loss, optimizer, rows, chunking);
}

// Runs item(i) for every i below count on up to `threads` threads. Thread t starts with its own share
// of the items, so that an item tends to stay with one thread, and its data in one cache, step after step.
template <typename Item>
void spreadItems(size_t count, int threads, const Item& item) {
    if (count == 0) return;
    std::vector<std::atomic<int>> taken(count);
    for (std::atomic<int>& t : taken) t.store(0, std::memory_order_relaxed);
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const int team = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), count));
    const auto job = [&](int t) {
        const size_t start = count * static_cast<size_t>(t) / static_cast<size_t>(team);
        for (size_t j = 0; j < count; ++j) {
            const size_t i = (start + j) % count;
            if (taken[i].exchange(1) != 0) continue;
            try {
                item(i);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
            }
        }
    };
    // A step gives the threads a job every few dozen microseconds: they wait for the next one awake.
    constexpr int linger = 200;
    if (team < 2 || !gemm::Team::instance().run(team, job, linger)) job(0);
    if (failure) std::rethrow_exception(failure);
}

// The chunked step in one process. The threads share the work by blocks of units rather than by
// chunks: the thread that moves a block of a layer's weights also computes that block's outputs and
// its chunk gradients, so the weights and the gradients stay in its cache. The forward pass, the loss
// and the deltas of a row do not depend on the chunks; each chunk's gradient is formed and added in
// chunk order as nn/chunks.hpp defines it.
inline Matrix LearnNerualNetrowk::localChunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss,
                                                   nn::Optimizer& optimizer, int rows, int threads) {
    const int batch = inputs.getRows();
    const int chunks = (batch + rows - 1) / rows;
    const size_t layerCount = layers.size();
    const int width = layers.back().outputFeatures;
    const size_t b = static_cast<size_t>(batch);
    for (LearnLayer& layer : layers) {
        nn::reshape(layer.internal, batch, layer.outputFeatures);
        nn::reshape(layer.outputs, batch, layer.outputFeatures);
    }
    struct Block {
        size_t layer;
        int first, end;  // units
    };
    // One block per thread and layer, in whole vectors of 8 units: each block packs the layer's input
    // for its products, so more blocks would cost more packing.
    std::vector<std::vector<Block>> blocks(layerCount);
    std::vector<Block> all;
    for (size_t k = 0; k < layerCount; ++k) {
        const int share = (layers[k].outputFeatures + threads - 1) / threads;
        const int unitsPerBlock = std::max(8, (share + 7) / 8 * 8);
        for (int u = 0; u < layers[k].outputFeatures; u += unitsPerBlock) {
            blocks[k].push_back({k, u, std::min(layers[k].outputFeatures, u + unitsPerBlock)});
            all.push_back(blocks[k].back());
        }
    }
    const auto input = [&](size_t k) { return k == 0 ? inputs.getData() : layers[k - 1].outputs.getData(); };

    // Forward pass, layer by layer, each layer's blocks of units on the threads.
    for (size_t k = 0; k < layerCount; ++k) {
        LearnLayer& layer = layers[k];
        const size_t in = static_cast<size_t>(layer.inputFeatures), out = static_cast<size_t>(layer.outputFeatures);
        spreadItems(blocks[k].size(), threads, [&](size_t i) {
            const Block& block = blocks[k][i];
            const size_t first = static_cast<size_t>(block.first), n = static_cast<size_t>(block.end - block.first);
            nn::Scratch& s = nn::scratch();
            float* part = nn::Scratch::sized(s.propagated, b * n);
            gemm::product(input(k), layer.weights.getData() + first * in, layer.bias.getData() + first, part, batch,
                          static_cast<int>(n), layer.inputFeatures, true);
            for (size_t r = 0; r < b; ++r) {
                float* internal = layer.internal.getData() + r * out + first;
                std::copy(part + r * n, part + (r + 1) * n, internal);
                nn::activate(internal, layer.outputs.getData() + r * out + first, n, layer.activation, layer.alpha);
            }
        });
    }

    // Loss and deltas of every row, on this thread.
    const Matrix& outputs = layers.back().outputs;
    MatrixMath mm;
    Matrix terms = loss == Loss::MSE ? mm.loss(outputs, targets, Loss::MSE) : Matrix(batch, width, 0.0f);
    Matrix lossGradient = loss == Loss::MSE ? mm.d_loss(outputs, targets, Loss::MSE) : Matrix(batch, width, 0.0f);
    if (loss != Loss::MSE)
        nn::softmaxCrossEntropy(outputs.getData(), targets.getData(), terms.getData(), lossGradient.getData(), batch,
                                width);
    nn::ChunkBuffers& buffers = nn::chunkBuffers();
    buffers.deltas.resize(std::max(buffers.deltas.size(), layerCount));
    std::vector<nn::LayerBuffers> view;
    for (size_t k = 0; k < layerCount; ++k) {
        LearnLayer& layer = layers[k];
        view.push_back({layer.weights.getData(), layer.bias.getData(), input(k), layer.outputs.getData(),
                        layer.inputFeatures, layer.outputFeatures, layer.activation, layer.alpha});
    }
    std::vector<float*> deltas(layerCount);
    for (size_t k = 0; k < layerCount; ++k)
        deltas[k] = nn::Scratch::sized(buffers.deltas[k], std::max<size_t>(1, b * static_cast<size_t>(view[k].out)));
    const nn::LayerBuffers& last = view.back();
    nn::outputDelta(lossGradient.getData(), last.outputs, deltas.back(), b * static_cast<size_t>(width), batch,
                    last.activation, last.alpha);
    for (size_t k = layerCount - 1; k > 0; --k) nn::deltaBelow(view[k], view[k - 1], deltas[k], batch, deltas[k - 1], nn::scratch());

    // Per block: each chunk's gradient, the left fold in chunk order, the update.
    for (size_t slot = 0; slot < 2 * layerCount; ++slot) {
        const LearnLayer& layer = layers[slot / 2];
        const size_t out = static_cast<size_t>(layer.outputFeatures);
        optimizer.prepare(slot, slot % 2 == 0 ? out * static_cast<size_t>(layer.inputFeatures) : out);
    }
    spreadItems(all.size(), threads, [&](size_t i) {
        const Block& block = all[i];
        const nn::LayerBuffers& layer = view[block.layer];
        const size_t in = static_cast<size_t>(layer.in), out = static_cast<size_t>(layer.out);
        const size_t first = static_cast<size_t>(block.first), n = static_cast<size_t>(block.end - block.first);
        nn::Scratch& s = nn::scratch();
        float* sum = nn::Scratch::sized(s.weightGradient, n * in + n);
        float* next = nn::Scratch::sized(s.below, n * in + n);
        const float* delta = deltas[block.layer];
        for (int c = 0; c < chunks; ++c) {
            const size_t r0 = static_cast<size_t>(c) * static_cast<size_t>(rows);
            const int m = std::min(rows, batch - c * rows);
            const size_t mm_ = static_cast<size_t>(m);
            float* target = c == 0 ? sum : next;
            // This block's units of the chunk's deltas, transposed: n x m.
            float* deltaT = nn::Scratch::sized(s.deltaT, n * mm_);
            for (size_t u = 0; u < n; ++u)
                for (size_t r = 0; r < mm_; ++r) deltaT[u * mm_ + r] = delta[(r0 + r) * out + first + u];
            gemm::product(deltaT, layer.input + r0 * in, nullptr, target, static_cast<int>(n), layer.in, m, false);
            float* bias = target + n * in;
            for (size_t u = 0; u < n; ++u) {
                float total = 0.0f;
                for (size_t r = 0; r < mm_; ++r) total = total + deltaT[u * mm_ + r];
                bias[u] = total;
            }
            if (c > 0) nn::addInto(sum, next, n * in + n);
        }
        const size_t k = block.layer;
        optimizer.updatePart(2 * k, layer.weights, sum, out * in, first * in, (first + n) * in);
        optimizer.updatePart(2 * k + 1, layer.bias, sum + n * in, out, first, first + n);
    });
    return terms;
}

inline Matrix LearnNerualNetrowk::chunkedStep(const Matrix& inputs, const Matrix& targets, Loss loss,
                                              nn::Optimizer& optimizer, int rows, const nn::Chunking& chunking) {
    const int batch = inputs.getRows();
    const int chunks = (batch + rows - 1) / rows;
    const int width = layers.back().outputFeatures;
    const size_t layerCount = layers.size();
    const int workers = chunking.exchange ? chunking.exchange->size() : 1;
    for (LearnLayer& layer : layers) {
        nn::reshape(layer.internal, batch, layer.outputFeatures);
        nn::reshape(layer.outputs, batch, layer.outputFeatures);
    }
    // One chunk's gradient: every parameter buffer in slot order (layer k's weights, then its bias).
    std::vector<size_t> offset(2 * layerCount + 1, 0);
    for (size_t k = 0; k < layerCount; ++k) {
        const size_t out = static_cast<size_t>(layers[k].outputFeatures);
        offset[2 * k + 1] = offset[2 * k] + out * static_cast<size_t>(layers[k].inputFeatures);
        offset[2 * k + 2] = offset[2 * k + 1] + out;
    }
    const size_t params = offset.back();
    Matrix terms(batch, width, 0.0f);

    nn::ChunkExchange* exchange = workers > 1 ? chunking.exchange : nullptr;
    const int rank = exchange ? exchange->rank() : 0;
    const std::pair<int, int> mine = exchange ? nn::share(chunks, workers, rank) : std::pair<int, int>{0, chunks};
    const int own = mine.second - mine.first;
    nn::ChunkBuffers& buffers = nn::chunkBuffers();
    float* records = nn::Scratch::sized(buffers.gradients, std::max<size_t>(1, static_cast<size_t>(own) * params));

    // Forward pass, loss and backward pass of chunk c, on the calling thread's scratch buffers; every
    // chunk writes only its own rows and its own record.
    const auto compute = [&](int c) {
        const int first = c * rows;
        const int n = std::min(rows, batch - first);
        const size_t at = static_cast<size_t>(first);
        std::vector<nn::LayerBuffers> view;
        view.reserve(layerCount);
        for (size_t k = 0; k < layerCount; ++k) {
            LearnLayer& layer = layers[k];
            const size_t in = static_cast<size_t>(layer.inputFeatures), out = static_cast<size_t>(layer.outputFeatures);
            const float* x = k == 0 ? inputs.getData() + at * in : layers[k - 1].outputs.getData() + at * in;
            float* internal = layer.internal.getData() + at * out;
            float* activated = layer.outputs.getData() + at * out;
            gemm::product(x, layer.weights.getData(), layer.bias.getData(), internal, n, layer.outputFeatures,
                          layer.inputFeatures, true);
            nn::activate(internal, activated, static_cast<size_t>(n) * out, layer.activation, layer.alpha);
            view.push_back({layer.weights.getData(), layer.bias.getData(), x, activated, layer.inputFeatures,
                            layer.outputFeatures, layer.activation, layer.alpha});
        }
        const size_t w = static_cast<size_t>(width), span = static_cast<size_t>(n) * w;
        const float* produced = layers.back().outputs.getData() + at * w;
        const Matrix o(n, width, std::vector<float>(produced, produced + span));
        const Matrix t(n, width, std::vector<float>(targets.getData() + at * w, targets.getData() + at * w + span));
        MatrixMath mm;
        Matrix lossGradient(n, width, 0.0f);
        if (loss == Loss::MSE) {
            const Matrix chunkTerms = mm.loss(o, t, Loss::MSE);
            std::copy(chunkTerms.getData(), chunkTerms.getData() + span, terms.getData() + at * w);
            lossGradient = mm.d_loss(o, t, Loss::MSE);
        } else {
            nn::softmaxCrossEntropy(o.getData(), t.getData(), terms.getData() + at * w, lossGradient.getData(), n,
                                    width);
        }
        nn::Scratch& s = nn::scratch();
        float* record = records + static_cast<size_t>(c - mine.first) * params;
        const nn::LayerBuffers& last = view.back();
        float* delta = nn::Scratch::sized(s.delta, span);
        nn::outputDelta(lossGradient.getData(), last.outputs, delta, span, batch, last.activation, last.alpha);
        for (size_t k = layerCount; k-- > 0;) {
            const nn::LayerBuffers& layer = view[k];
            // nn::gradients, written straight into the record.
            float* deltaT = nn::Scratch::sized(s.deltaT, static_cast<size_t>(n) * static_cast<size_t>(layer.out));
            nn::transpose(delta, deltaT, n, layer.out);
            gemm::product(deltaT, layer.input, nullptr, record + offset[2 * k], layer.out, layer.in, n, false);
            nn::columnSums(delta, record + offset[2 * k + 1], n, layer.out);
            if (k > 0) {
                float* next = nn::Scratch::sized(s.below, static_cast<size_t>(n) * static_cast<size_t>(layer.in));
                nn::deltaBelow(layer, view[k - 1], delta, n, next, s);
                s.delta.swap(s.below);
                delta = s.delta.data();
            }
        }
    };

    // The chunks are claimed one by one, so any thread that starts finishes what the others leave.
    std::atomic<int> nextChunk{mine.first};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto work = [&](int) {
        for (int c; (c = nextChunk.fetch_add(1)) < mine.second;) {
            try {
                compute(c);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
            }
        }
    };
    const int threads = std::min(chunking.threads, own);
    if (threads < 2 || !gemm::Team::instance().run(threads, work)) work(0);
    if (failure) std::rethrow_exception(failure);

    float* sum = records;
    if (exchange) {
        // Each process adds its slice of every chunk's gradient in chunk order, then the slices are gathered.
        std::vector<int> sendCounts(static_cast<size_t>(workers)), sendOffsets(static_cast<size_t>(workers));
        std::vector<int> recvCounts(static_cast<size_t>(workers)), recvOffsets(static_cast<size_t>(workers));
        std::vector<int> sliceCounts(static_cast<size_t>(workers)), sliceOffsets(static_cast<size_t>(workers));
        const int total = static_cast<int>(params);
        const std::pair<int, int> slice = nn::share(total, workers, rank);
        const size_t sliceSize = static_cast<size_t>(slice.second - slice.first);
        float* packed = nn::Scratch::sized(buffers.packed, std::max<size_t>(1, static_cast<size_t>(own) * params));
        int at = 0;
        for (int q = 0; q < workers; ++q) {
            const size_t qi = static_cast<size_t>(q);
            const std::pair<int, int> theirs = nn::share(total, workers, q);
            sliceOffsets[qi] = theirs.first;
            sliceCounts[qi] = theirs.second - theirs.first;
            sendOffsets[qi] = at;
            sendCounts[qi] = own * sliceCounts[qi];
            for (int c = 0; c < own; ++c)
                packed = std::copy(records + static_cast<size_t>(c) * params + static_cast<size_t>(theirs.first),
                                   records + static_cast<size_t>(c) * params + static_cast<size_t>(theirs.second),
                                   packed);
            at += sendCounts[qi];
            const std::pair<int, int> theirChunks = nn::share(chunks, workers, q);
            recvOffsets[qi] = theirChunks.first * static_cast<int>(sliceSize);
            recvCounts[qi] = (theirChunks.second - theirChunks.first) * static_cast<int>(sliceSize);
        }
        float* slices = nn::Scratch::sized(buffers.slices, std::max<size_t>(1, static_cast<size_t>(chunks) * sliceSize));
        exchange->allToAll(buffers.packed.data(), sendCounts, sendOffsets, slices, recvCounts, recvOffsets);
        sum = nn::Scratch::sized(buffers.packed, std::max<size_t>(1, params));
        float* mySum = sum + slice.first;
        std::copy(slices, slices + sliceSize, mySum);
        for (int c = 1; c < chunks; ++c) nn::addInto(mySum, slices + static_cast<size_t>(c) * sliceSize, sliceSize);
        exchange->allGatherInPlace(sum, sliceCounts, sliceOffsets);
        // The loss terms and the last layer's outputs of every row, for the caller's report.
        std::vector<int> rowCounts(static_cast<size_t>(workers)), rowOffsets(static_cast<size_t>(workers));
        for (int q = 0; q < workers; ++q) {
            const std::pair<int, int> theirChunks = nn::share(chunks, workers, q);
            const int begin = std::min(batch, theirChunks.first * rows), end = std::min(batch, theirChunks.second * rows);
            rowOffsets[static_cast<size_t>(q)] = begin * width;
            rowCounts[static_cast<size_t>(q)] = (end - begin) * width;
        }
        exchange->allGatherInPlace(terms.getData(), rowCounts, rowOffsets);
        exchange->allGatherInPlace(layers.back().outputs.getData(), rowCounts, rowOffsets);
    }
    // The fold and the update, on the threads in parts of the parameters: every element is added and
    // moved on its own, so how the parts fall changes no bit.
    std::vector<float*> slots;
    for (LearnLayer& layer : layers) {
        slots.push_back(layer.weights.getData());
        slots.push_back(layer.bias.getData());
    }
    for (size_t slot = 0; slot < slots.size(); ++slot) optimizer.prepare(slot, offset[slot + 1] - offset[slot]);
    constexpr size_t part = 8192;
    const size_t parts = (params + part - 1) / part;
    const int folded = exchange ? 1 : chunks;
    std::atomic<size_t> nextPart{0};
    const auto finish = [&](int) {
        for (size_t p; (p = nextPart.fetch_add(1)) < parts;) {
            const size_t begin = p * part, end = std::min(params, begin + part);
            for (int c = 1; c < folded; ++c)
                nn::addInto(sum + begin, records + static_cast<size_t>(c) * params + begin, end - begin);
            for (size_t slot = 0; slot < slots.size(); ++slot) {
                const size_t from = std::max(begin, offset[slot]), to = std::min(end, offset[slot + 1]);
                if (from < to)
                    optimizer.updatePart(slot, slots[slot], sum + from, offset[slot + 1] - offset[slot],
                                         from - offset[slot], to - offset[slot]);
            }
        }
    };
    const int finishers = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunking.threads), parts));
    if (finishers < 2 || !gemm::Team::instance().run(finishers, finish)) finish(0);
    return terms;
}

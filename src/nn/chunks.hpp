// Data-parallel steps: a batch cut into chunks of rows whose gradients are added in one fixed order.
//
// A batch of b rows is cut into chunks of R rows, the last one shorter when R does not divide b.
// Chunk c's gradient is the step's gradient over its rows alone (each sum over its rows in increasing
// order from +0, the output delta divided by b, the whole batch); the batch gradient is the left fold
// g0 + g1 + ... + g(C-1) in chunk order, element by element. With one chunk that is the plain step.
// The definition does not depend on which thread or process computes a chunk, so the bits do not
// depend on the number of threads or processes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "math/tensor/cpu/exact.hpp"
#include "math/tensor/cpu/gemm.hpp"
#include "nn/training.hpp"

NNCORE_EXACT_BEGIN

namespace nn {

// sum[i] = sum[i] + g[i]: one step of the left fold, whole vectors first.
inline void addInto(float* sum, const float* g, size_t n) {
    namespace exact = CPU::exact;
    size_t i = 0;
    for (; i + exact::lanes <= n; i += exact::lanes) exact::store(sum + i, exact::load(sum + i) + exact::load(g + i));
    for (; i < n; ++i) sum[i] = sum[i] + g[i];
}

// Units [first, first + n) of a layer `out` wide: their weight gradient (n x in) and then their bias
// gradient (n) into `sum`, each the left fold over chunks of `rows` rows of that chunk's sums from +0.
// delta is batch x out, input batch x in.
inline void chunkedGradient(const float* delta, size_t out, size_t first, size_t n, const float* input, int in,
                            int batch, int rows, float* sum, Scratch& s) {
    const size_t b = static_cast<size_t>(batch), rowsPerChunk = static_cast<size_t>(rows);
#if defined(__x86_64__)
    // Up to 64 rows the operands in place win (Zen 5: a 32 x 784 block over 32 rows 0.85x the packed
    // product's time, 128 units 0.96x); from 128 rows on the packed panels do, by 1.1-1.25x.
    if (batch <= 64 && CPU::gemm::hasKernel(CPU::gemm::Kernel::AVX512)) {
        CPU::gemm::avx512::foldedTransposedA(delta + first, out, input, static_cast<size_t>(in), sum,
                                             static_cast<size_t>(in), static_cast<int>(n), in, batch, rows);
    } else
#endif
    {
        float* deltaT = Scratch::sized(s.deltaT, n * b);
        transpose(delta + first, deltaT, batch, static_cast<int>(n), out);
        CPU::gemm::productFolded(deltaT, input, sum, static_cast<int>(n), in, batch, false, rows);
    }
    float* bias = sum + n * static_cast<size_t>(in);
    float* chunk = Scratch::sized(s.biasGradient, n);
    for (size_t r0 = 0; r0 < b; r0 += rowsPerChunk) {
        const int chunkRows = static_cast<int>(std::min(b, r0 + rowsPerChunk) - r0);
        columnSums(delta + r0 * out + first, r0 == 0 ? bias : chunk, chunkRows, static_cast<int>(n), out);
        if (r0 > 0) addInto(bias, chunk, n);
    }
}

// The columns [first, first + n) of an out x in row-major matrix, as out x n.
inline void copyColumns(const float* weights, size_t out, size_t in, size_t first, size_t n, float* columns) {
    for (size_t w = 0; w < out; ++w) std::copy(weights + w * in + first, weights + w * in + first + n, columns + w * n);
}

// copyColumns the other way: rows x n at `columns` into the columns [first, first + n) of the rows of
// a matrix `width` floats wide at `whole`.
inline void placeColumns(const float* columns, size_t rows, size_t n, float* whole, size_t width, size_t first) {
    for (size_t r = 0; r < rows; ++r) std::copy_n(columns + r * n, n, whole + r * width + first);
}

// Units [first, first + n) of the layer below a layer `out` wide: their delta (batch rows of n, `stride`
// floats apart, at result) from that layer's delta (batch x out) and `columns`, its weights' columns
// at those units (copyColumns). The same sums as deltaBelow's for those units.
inline void blockDelta(const float* delta, int out, const float* columns, size_t n, const float* belowOutputs,
                       size_t belowWidth, size_t first, int batch, Activation type, float alpha, float* result,
                       size_t stride, Scratch& s) {
    float* propagated = Scratch::sized(s.propagated, static_cast<size_t>(batch) * n);
    CPU::gemm::product(delta, columns, nullptr, propagated, batch, static_cast<int>(n), out, false);
    for (size_t r = 0; r < static_cast<size_t>(batch); ++r)
        hiddenDelta(propagated + r * n, belowOutputs + r * belowWidth + first, result + r * stride, n, type, alpha);
}

}  // namespace nn

NNCORE_EXACT_END

namespace nn {

// The collectives a step across processes needs; counts and offsets are in floats, one entry per
// process in rank order. Implemented over MPI by the fashion trainer (apps/fashion/distributed.hpp).
class ChunkExchange {
public:
    virtual int size() const = 0;
    virtual int rank() const = 0;
    // Called at the start of every step, before its first collective.
    virtual void stepBegins() {}
    // Every process's counts[p] floats at offsets[p] of data, gathered into data on every process.
    virtual void allGatherInPlace(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) = 0;
    // The same gather, for a caller that only reads the result: returns where every process's block can
    // be read, at its offset, until the next call of the exchange; data holds this process's block and may
    // be left as it is. This default gathers into data.
    virtual const float* allGather(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) {
        allGatherInPlace(data, counts, offsets);
        return data;
    }
    // A block from every process to every process: counts[p * size() + q] floats go from p to q, the
    // same matrix on every process. `send` holds this process's blocks one after the other in order of
    // q; `receive` gets the blocks sent to it one after the other in order of p. This default goes
    // through allGatherInPlace, moving every block to every process; an exchange may send each alone.
    virtual void exchangeBlocks(const float* send, float* receive, const std::vector<int>& counts) {
        const size_t n = static_cast<size_t>(size()), me = static_cast<size_t>(rank());
        std::vector<int> sizes(n, 0), offsets(n, 0);
        int total = 0;
        for (size_t p = 0; p < n; ++p) {
            for (size_t q = 0; q < n; ++q) sizes[p] += counts[p * n + q];
            offsets[p] = total;
            total += sizes[p];
        }
        std::vector<float> all(static_cast<size_t>(total));
        std::copy_n(send, sizes[me], all.data() + offsets[me]);
        allGatherInPlace(all.data(), sizes, offsets);
        for (size_t p = 0; p < n; ++p) {
            int at = offsets[p];
            for (size_t q = 0; q < me; ++q) at += counts[p * n + q];
            receive = std::copy_n(all.data() + at, counts[p * n + me], receive);
        }
    }

protected:
    ChunkExchange() = default;
    ChunkExchange(const ChunkExchange&) = default;
    ChunkExchange& operator=(const ChunkExchange&) = default;
    ~ChunkExchange() = default;
};

struct Chunking {
    int rows = 0;                       // rows per chunk; 0: the whole batch
    int threads = 1;                    // threads of this process over its chunks
    ChunkExchange* exchange = nullptr;  // null: this process computes every chunk
    // With an exchange: whether each step ends with the whole network and optimizer state on every
    // process. Without it, each process keeps current only the parameters its share of the step moves
    // (see nn/chunked_step.hpp) until LearnNerualNetrowk::settle, which a trainer calls before it
    // evaluates, saves or checkpoints.
    bool settle = true;
    // With an exchange: the layers at most this many units wide are kept whole on every process. Each
    // then takes the delta of the layer below through all of its weights, which for a narrow layer
    // costs less than gathering that delta, and the processes gather its moved rows and biases after
    // the step; such a last layer's forward pass goes by rows, each process its share of them. The
    // bits are the same either way.
    int wholeWidth = 16;

    // The threads that a step of `batch` rows shares in this process by its chunks: all of them when
    // there are several chunks and no other process, else one (the plain step, or the step across
    // processes, whose threads serve the products alone).
    int localThreads(int batch) const { return !exchange && rows > 0 && rows < batch ? threads : 1; }
};

// The items [first, end) of `count` that worker `rank` of `workers` takes: contiguous blocks in order,
// the larger ones last.
inline std::pair<int, int> share(int count, int workers, int rank) {
    const auto at = [&](int r) {
        return static_cast<int>(static_cast<std::int64_t>(count) * r / static_cast<std::int64_t>(workers));
    };
    return {at(rank), at(rank + 1)};
}

// A batch given row by row rather than as a matrix: fill(r, to) writes row r, `cols` floats, to
// `to`. A step of chunks on threads has each thread of the first layer's blocks fill its own copy of
// the whole batch, so that no thread reads rows that another has just written to a cache of its own:
// fill is then called for every row from several threads at once, before the step changes anything,
// and must give the same values every time. Any other step fills one matrix and takes it. Each row
// is filled once per block, so a fill that costs much more than a copy (decoding, say) is better run
// once, into a matrix.
struct BatchRows {
    int rows = 0;
    int cols = 0;
    std::function<void(int row, float* to)> fill;
};

// A run of training steps, each on a batch of `rows` rows of `cols` inputs, given step by step: the
// same steps, with the same bits, as a loop of train(BatchRows) calls, but on threads a thread goes
// on from one step into the next without waiting for the others at the end of each. Each callback
// gets the step's number, from 0:
// - fill(step, r, to) writes row r of the step's batch, as BatchRows's fill (from several threads at
//   once, the same values every time);
// - targets(step, to) writes the step's targets, rows x the last layer's units, over zeros;
// - done(step, terms, outputs), where given, receives the step's loss terms and the last layer's
//   outputs of every row.
// targets and done are called one at a time, in step order, targets(step) before done(step) and
// done(step) before targets(step + 1). On threads they may run while a step is under way: they must
// not touch the network or the optimizer, and what they are given holds only during the call.
struct Steps {
    int count = 0;
    int rows = 0;
    int cols = 0;
    std::function<void(int step, int row, float* to)> fill;
    std::function<void(int step, float* to)> targets;
    std::function<void(int step, const CPU::Matrix& terms, const CPU::Matrix& outputs)> done;
};

// The buffers of the chunked step, kept per thread and only ever grown.
struct ChunkBuffers {
    std::vector<float> staged, columns, sent, received, lossGradient;
    std::vector<std::vector<float>> deltas;  // per layer, batch x its units
    std::vector<std::vector<float>> above;   // per block of the first layer, the columns of the weights above it
    std::vector<std::vector<float>> inputs;  // per block of the first layer, its copy of a BatchRows batch
    std::vector<std::vector<float>> hidden;  // per block of the first layer, its outputs (batch x its units)
    std::vector<std::vector<float>> preActivations;  // and their values before the activation
};

inline ChunkBuffers& chunkBuffers() {
    static thread_local ChunkBuffers b;
    return b;
}

}  // namespace nn

// Data-parallel steps: a batch cut into chunks of rows whose gradients are added in one fixed order.
//
// A batch of b rows is cut into chunks of R rows, the last one shorter when R does not divide b.
// Chunk c's gradient is the step's gradient over its rows alone (each sum over its rows in increasing
// order from +0, the output delta divided by b, the whole batch); the batch gradient is the left fold
// g0 + g1 + ... + g(C-1) in chunk order, element by element. With one chunk that is the plain step.
// The definition does not depend on which thread or process computes a chunk, so the bits do not
// depend on the number of threads or processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "math/tensor/cpu/exact.hpp"

NNCORE_EXACT_BEGIN

namespace nn {

// sum[i] = sum[i] + g[i]: one step of the left fold, whole vectors first.
inline void addInto(float* sum, const float* g, size_t n) {
    namespace exact = CPU::exact;
    size_t i = 0;
    for (; i + exact::lanes <= n; i += exact::lanes) exact::store(sum + i, exact::load(sum + i) + exact::load(g + i));
    for (; i < n; ++i) sum[i] = sum[i] + g[i];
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
    // The sendCounts[q] floats at sendOffsets[q] go to process q, which finds them at its recvOffsets[rank()].
    virtual void allToAll(const float* send, const std::vector<int>& sendCounts, const std::vector<int>& sendOffsets,
                          float* recv, const std::vector<int>& recvCounts, const std::vector<int>& recvOffsets) = 0;
    // Every process's counts[p] floats at offsets[p] of data, gathered into data on every process.
    virtual void allGatherInPlace(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) = 0;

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
};

// The items [first, end) of `count` that worker `rank` of `workers` takes: contiguous blocks in order,
// the larger ones last.
inline std::pair<int, int> share(int count, int workers, int rank) {
    const auto at = [&](int r) {
        return static_cast<int>(static_cast<std::int64_t>(count) * r / static_cast<std::int64_t>(workers));
    };
    return {at(rank), at(rank + 1)};
}

// The buffers of the chunked step, kept per thread and only ever grown.
struct ChunkBuffers {
    std::vector<float> gradients, packed, slices, lossGradient;
    std::vector<std::vector<float>> deltas;  // per layer, batch x its units
};

inline ChunkBuffers& chunkBuffers() {
    static thread_local ChunkBuffers b;
    return b;
}

}  // namespace nn

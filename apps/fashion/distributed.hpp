// Training across processes: the MPI session of a run started by mpirun, the exchange of chunk
// gradients, and the check that every rank was started alike.
//
// Without a launcher (or built without MPI) the run is one process and nothing here talks to MPI.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if NNCORE_MPI
#include <mpi.h>
#endif

#include "checkpoint.hpp"
#include "nn/chunks.hpp"
#include "trainer.hpp"

namespace fashion {

// The ranks of a job were started with different flags or data; every rank finds it alike.
struct Disagreement : Mismatch {
    using Mismatch::Mismatch;
};

// Whether mpirun (or another PMI launcher) started this process.
inline bool launchedByMpi() {
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr ||
           std::getenv("PMI_RANK") != nullptr;
}

// CRC-32 of a split's pixels (as the floats training reads) and labels.
inline std::uint32_t digest(const Split& split) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto add = [&crc](const void* data, size_t bytes) {
        const auto* p = static_cast<const Bytef*>(data);
        for (size_t done = 0; done < bytes;) {
            const uInt n = static_cast<uInt>(std::min<size_t>(bytes - done, 1u << 30));
            crc = crc32(crc, p + done, n);
            done += n;
        }
    };
    add(split.images.pixels.data(), split.images.pixels.size() * sizeof(float));
    add(split.labels.values.data(), split.labels.values.size());
    return static_cast<std::uint32_t>(crc);
}

inline std::uint32_t digest(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

#if NNCORE_MPI

// The chunk exchange over MPI_COMM_WORLD: gathers only, never a floating-point reduction.
class MpiExchange final : public nn::ChunkExchange {
public:
    MpiExchange(int size, int rank) : processes(size), me(rank) {
        // Test hook: NNCORE_FASHION_KILL=RANK:STEP makes that rank kill itself at that step (from 1).
        if (const char* kill = std::getenv("NNCORE_FASHION_KILL")) {
            const std::string text = kill;
            const size_t colon = text.find(':');
            if (colon != std::string::npos && std::atoi(text.c_str()) == rank)
                killAt = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
        }
    }
    int size() const override { return processes; }
    int rank() const override { return me; }
    void stepBegins() override {
        if (++steps == killAt) std::raise(SIGKILL);
    }
    void allGatherInPlace(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) override {
        MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, data, counts.data(), offsets.data(), MPI_FLOAT,
                       MPI_COMM_WORLD);
    }
    void exchangeBlocks(const float* send, float* receive, const std::vector<int>& counts) override {
        const size_t n = static_cast<size_t>(processes), self = static_cast<size_t>(me);
        std::vector<int> sendCounts(n), sendOffsets(n), receiveCounts(n), receiveOffsets(n);
        for (size_t q = 0, sent = 0, received = 0; q < n; ++q) {
            sendCounts[q] = counts[self * n + q];
            receiveCounts[q] = counts[q * n + self];
            sendOffsets[q] = static_cast<int>(sent);
            receiveOffsets[q] = static_cast<int>(received);
            sent += static_cast<size_t>(sendCounts[q]);
            received += static_cast<size_t>(receiveCounts[q]);
        }
        MPI_Alltoallv(send, sendCounts.data(), sendOffsets.data(), MPI_FLOAT, receive, receiveCounts.data(),
                      receiveOffsets.data(), MPI_FLOAT, MPI_COMM_WORLD);
    }

private:
    int processes, me;
    unsigned long long steps = 0, killAt = 0;
};

#endif

// The run's processes: one, or the ranks of an MPI job. MPI is finalised only once finish() says the
// ranks end together; a rank that fails alone exits without it, and mpirun then ends the whole job.
class Processes {
public:
    Processes(int& argc, char**& argv) {
#if NNCORE_MPI
        if (!launchedByMpi()) return;
        int provided = 0;
        MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
        active = true;
        MPI_Comm_size(MPI_COMM_WORLD, &processes);
        MPI_Comm_rank(MPI_COMM_WORLD, &me);
        MPI_Comm local = MPI_COMM_NULL;
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
        MPI_Comm_size(local, &onThisHost);
        MPI_Comm_free(&local);
        if (processes > 1) exchanger = std::make_unique<MpiExchange>(processes, me);
#else
        (void)argc;
        (void)argv;
#endif
    }
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    ~Processes() {
#if NNCORE_MPI
        if (active && finished) MPI_Finalize();
#endif
    }

    int size() const { return processes; }
    int rank() const { return me; }
    // Ranks that share this machine, this one included.
    int local() const { return onThisHost; }
    nn::ChunkExchange* exchange() {
#if NNCORE_MPI
        return exchanger.get();
#else
        return nullptr;
#endif
    }
    void finish() { finished = true; }

    // Throws Mismatch, on every rank alike, naming the first rank and setting that differ from rank 0's.
    void compare(const std::vector<std::pair<std::string, std::string>>& settings, const Split& train,
                 const Split& test) {
        if (processes == 1) return;
        std::vector<std::uint32_t> mine;
        for (const auto& setting : settings) mine.push_back(digest(setting.first + " " + setting.second));
        mine.push_back(digest(train));
        mine.push_back(digest(test));
        std::vector<std::uint32_t> all(mine.size() * static_cast<size_t>(processes));
#if NNCORE_MPI
        MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_UINT32_T, all.data(),
                      static_cast<int>(mine.size()), MPI_UINT32_T, MPI_COMM_WORLD);
#endif
        for (int r = 1; r < processes; ++r)
            for (size_t i = 0; i < mine.size(); ++i) {
                if (all[static_cast<size_t>(r) * mine.size() + i] == all[i]) continue;
                const std::string what = i < settings.size()    ? settings[i].first
                                         : i == settings.size() ? "training data"
                                                                : "test data";
                throw Disagreement("rank " + std::to_string(r) + "'s " + what + " differs from rank 0's");
            }
    }

private:
    bool active = false, finished = false;
    int processes = 1, me = 0, onThisHost = 1;
#if NNCORE_MPI
    std::unique_ptr<MpiExchange> exchanger;
#endif
};

}  // namespace fashion

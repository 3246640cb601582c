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

// CRC-32 of a split's pixels (the file's bytes, from which training reads its floats) and labels.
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
    add(split.images.values.data(), split.images.values.size());
    add(split.labels.values.data(), split.labels.values.size());
    return static_cast<std::uint32_t>(crc);
}

inline std::uint32_t digest(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

#if NNCORE_MPI

// The exchange between the ranks of MPI_COMM_WORLD: gathers only, never a floating-point reduction.
class MpiExchange final : public nn::ChunkExchange {
public:
    // `host`: a communicator of the ranks that share this machine, which the exchange takes over; when
    // it holds every rank, the gathers go through memory they share.
    MpiExchange(int size, int rank, MPI_Comm host) : processes(size), me(rank), local(host) {
        int onThisHost = 0;
        MPI_Comm_size(local, &onThisHost);
        // Test hook: NNCORE_FASHION_GATHER=collective keeps the gathers on MPI_Allgatherv and the block
        // exchanges on MPI_Alltoallv, as across machines.
        const char* gather = std::getenv("NNCORE_FASHION_GATHER");
        sharing = onThisHost == size && !(gather && std::string(gather) == "collective");
        // Test hook: NNCORE_FASHION_KILL=RANK:STEP makes that rank kill itself at that step (from 1).
        if (const char* kill = std::getenv("NNCORE_FASHION_KILL")) {
            const std::string text = kill;
            const size_t colon = text.find(':');
            if (colon != std::string::npos && std::atoi(text.c_str()) == rank)
                killAt = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
        }
    }
    MpiExchange(const MpiExchange&) = delete;
    MpiExchange& operator=(const MpiExchange&) = delete;
    int size() const override { return processes; }
    int rank() const override { return me; }
    void stepBegins() override {
        if (++steps == killAt) std::raise(SIGKILL);
    }
    void allGatherInPlace(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) override {
        const float* all = allGather(data, counts, offsets);
        if (all == data) return;
        for (size_t q = 0; q < counts.size(); ++q)
            if (q != static_cast<size_t>(me)) std::copy(all + offsets[q], all + offsets[q] + counts[q], data + offsets[q]);
    }
    const float* allGather(float* data, const std::vector<int>& counts, const std::vector<int>& offsets) override {
        size_t extent = 0;
        for (size_t q = 0; q < counts.size(); ++q)
            extent = std::max(extent, static_cast<size_t>(offsets[q]) + static_cast<size_t>(counts[q]));
        // Every rank passes the same counts, so all of them take the same path and grow the window together.
        if (extent == 0) return data;
        if (sharing && extent > half) grow(extent);
        if (!sharing) {
            MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, data, counts.data(), offsets.data(), MPI_FLOAT,
                           MPI_COMM_WORLD);
            return data;
        }
        // On one machine each rank writes its block into a window they all map, and once all have, reads
        // the others' there: a third less time than the collective's messages. The gathers alternate
        // between the window's halves: a rank writes a half again only after every rank has reached the
        // next gather, so after it has read this one.
        const size_t self = static_cast<size_t>(me);
        return publish(data + offsets[self], static_cast<size_t>(counts[self]), static_cast<size_t>(offsets[self]));
    }
    void exchangeBlocks(const float* send, float* receive, const std::vector<int>& counts) override {
        const size_t n = static_cast<size_t>(processes), self = static_cast<size_t>(me);
        if (sharing && exchangeShared(send, receive, counts)) return;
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

    // Frees the window and the communicator: collective, so only when the ranks end together (a rank
    // that fails alone must not wait for the others).
    void close() {
        release();
        MPI_Comm_free(&local);
    }

private:
    // exchangeBlocks through the window: each rank writes all its blocks at its place, and once all
    // have, reads those sent to it. False, having done nothing, where the window is given up.
    bool exchangeShared(const float* send, float* receive, const std::vector<int>& counts) {
        const size_t n = static_cast<size_t>(processes), self = static_cast<size_t>(me);
        std::vector<size_t> at(n + 1, 0);
        for (size_t p = 0; p < n; ++p) {
            at[p + 1] = at[p];
            for (size_t q = 0; q < n; ++q) at[p + 1] += static_cast<size_t>(counts[p * n + q]);
        }
        if (at[n] == 0) return true;
        if (at[n] > half) grow(at[n]);
        if (!sharing) return false;
        const float* area = publish(send, at[self + 1] - at[self], at[self]);
        for (size_t p = 0; p < n; ++p) {
            size_t from = at[p];
            for (size_t q = 0; q < self; ++q) from += static_cast<size_t>(counts[p * n + q]);
            receive = std::copy_n(area + from, counts[p * n + self], receive);
        }
        return true;
    }

    // This rank's `count` floats written at `at` of the window's current half; returns that half once
    // every rank has written its own.
    const float* publish(const float* block, size_t count, size_t at) {
        float* area = window + (second ? half : 0);
        second = !second;
        std::copy(block, block + count, area + at);
        MPI_Win_sync(win);
        MPI_Barrier(local);
        MPI_Win_sync(win);
        return area;
    }

    void release() {
        if (win == MPI_WIN_NULL) return;
        MPI_Win_unlock_all(win);
        MPI_Win_free(&win);
        window = nullptr;
        half = 0;
    }

    // A window of two halves of `extent` floats on rank 0's memory, mapped by every rank. Where the
    // machine cannot give it (a small /dev/shm, say) on any rank, all of them fall back to the collective.
    void grow(size_t extent) {
        release();
        MPI_Comm_set_errhandler(local, MPI_ERRORS_RETURN);
        void* base = nullptr;
        const MPI_Aint bytes = me == 0 ? static_cast<MPI_Aint>(2 * extent * sizeof(float)) : 0;
        int ok = MPI_Win_allocate_shared(bytes, sizeof(float), MPI_INFO_NULL, local, &base, &win) == MPI_SUCCESS;
        MPI_Comm_set_errhandler(local, MPI_ERRORS_ARE_FATAL);
        int everywhere = 0;
        MPI_Allreduce(&ok, &everywhere, 1, MPI_INT, MPI_MIN, local);
        if (!everywhere) {
            if (ok) MPI_Win_free(&win);
            win = MPI_WIN_NULL;
            sharing = false;
            return;
        }
        MPI_Aint size = 0;
        int unit = 0;
        MPI_Win_shared_query(win, 0, &size, &unit, &base);
        MPI_Win_lock_all(MPI_MODE_NOCHECK, win);
        window = static_cast<float*>(base);
        half = extent;
        second = false;
    }

    int processes, me;
    unsigned long long steps = 0, killAt = 0;
    MPI_Comm local;
    bool sharing = false, second = false;
    MPI_Win win = MPI_WIN_NULL;
    float* window = nullptr;
    size_t half = 0;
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
        if (processes > 1)
            exchanger = std::make_unique<MpiExchange>(processes, me, local);
        else
            MPI_Comm_free(&local);
#else
        (void)argc;
        (void)argv;
#endif
    }
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    ~Processes() {
#if NNCORE_MPI
        if (active && finished) {
            if (exchanger) exchanger->close();
            MPI_Finalize();
        }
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

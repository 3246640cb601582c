// The product's thread count and the persistent worker team that runs its blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace CPU {
namespace gemm {

inline std::atomic<int>& threadSetting() {
    static std::atomic<int> count{1};
    return count;
}

// Waits until ready() holds, which another thread of the same product makes true within
// microseconds: a busy wait of at most 50 us first (a futex sleep and wake costs tens of microseconds
// on a virtual machine), then a sleep on `wake` under `mutex`; whoever makes ready() true notifies
// `wake` under `mutex`. Bounded by time rather than by a count of pauses, whose cost differs tenfold
// between processors. Only threads with work in a running product ever wait here.
template <class Ready>
inline void await(const Ready& ready, std::mutex& mutex, std::condition_variable& wake) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(50);
    for (int spin = 0; !ready(); ++spin) {
        if (spin % 64 == 63 && Clock::now() > until) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, ready);
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }
}

// Worker threads started on first use and kept for the life of the process. An idle worker sleeps
// on its own condition variable, so it takes no processor time and is woken only for a job it has a
// part in. One job runs at a time; a caller that finds the team busy runs alone instead.
class Team {
public:
    static Team& instance() {
        static Team team;
        return team;
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    ~Team() {
        for (const std::unique_ptr<Worker>& worker : workers) {
            const std::lock_guard<std::mutex> lock(worker->mutex);
            worker->stop = true;
            worker->wake.notify_one();
        }
        for (const std::unique_ptr<Worker>& worker : workers) worker->thread.join();
    }

    // Runs job(index) for index 0 .. count - 1, index 0 on the calling thread, and returns when all
    // that started are done. An index whose worker has not started by the time job(0) returns is
    // not run at all: the job must be one that its threads share by claiming work, so that any one
    // of them finishes it alone, and a worker the machine has not yet scheduled holds nobody up.
    // False, without running anything, when another caller's job holds the team.
    template <class Job>
    bool run(int count, const Job& job) {
        std::unique_lock<std::mutex> owner(busy, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        grow(count - 1);
        remaining.store(count - 1, std::memory_order_relaxed);
        task = Task{&call<Job>, &job};
        for (int i = 0; i + 1 < count; ++i) {
            Worker& worker = *workers[static_cast<size_t>(i)];
            const std::lock_guard<std::mutex> lock(worker.mutex);
            worker.state = State::PENDING;
            worker.wake.notify_one();
        }
        job(0);
        int unstarted = 0;
        for (int i = 0; i + 1 < count; ++i) {
            Worker& worker = *workers[static_cast<size_t>(i)];
            const std::lock_guard<std::mutex> lock(worker.mutex);
            if (worker.state == State::PENDING) {
                worker.state = State::IDLE;
                ++unstarted;
            }
        }
        if (unstarted > 0) remaining.fetch_sub(unstarted, std::memory_order_acq_rel);
        await([this] { return remaining.load(std::memory_order_acquire) == 0; }, doneMutex, done);
        return true;
    }

    // Threads started so far, the caller's not counted.
    int workerCount() {
        const std::lock_guard<std::mutex> owner(busy);
        return static_cast<int>(workers.size());
    }

private:
    Team() = default;

    struct Task {
        void (*function)(const void*, int);
        const void* job;
    };

    template <class Job>
    static void call(const void* job, int index) {
        (*static_cast<const Job*>(job))(index);
    }

    // A worker's state changes under its mutex: PENDING when given a job, RUNNING once it takes it,
    // IDLE when done or when the caller withdrew the job before it started.
    enum class State { IDLE, PENDING, RUNNING };

    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        State state = State::IDLE;
        bool stop = false;
        std::thread thread;
    };

    void grow(int count) {
        while (static_cast<int>(workers.size()) < count) {
            workers.push_back(std::make_unique<Worker>());
            Worker* worker = workers.back().get();
            const int index = static_cast<int>(workers.size());
            worker->thread = std::thread([this, worker, index] { serve(*worker, index); });
        }
    }

    void serve(Worker& worker, int index) {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(worker.mutex);
                worker.wake.wait(lock, [&] { return worker.state == State::PENDING || worker.stop; });
                if (worker.stop) return;
                worker.state = State::RUNNING;
            }
            task.function(task.job, index);
            {
                // IDLE before the count drops: the next job may be given the moment it reaches 0.
                const std::lock_guard<std::mutex> lock(worker.mutex);
                worker.state = State::IDLE;
            }
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                const std::lock_guard<std::mutex> lock(doneMutex);
                done.notify_one();
            }
        }
    }

    std::mutex busy;  // held by the caller whose job runs
    std::vector<std::unique_ptr<Worker>> workers;
    Task task{nullptr, nullptr};
    std::atomic<int> remaining{0};
    std::mutex doneMutex;
    std::condition_variable done;
};

}  // namespace gemm

// The number of threads the matrix product may use (the calling thread included); 1 by default.
inline void setThreads(int n) {
    if (n < 1) throw std::invalid_argument("Thread count must be at least 1");
    gemm::threadSetting().store(n, std::memory_order_relaxed);
}

inline int getThreads() { return gemm::threadSetting().load(std::memory_order_relaxed); }

}  // namespace CPU

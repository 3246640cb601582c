// The product's thread count and the persistent worker team that runs its blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace CPU {
namespace gemm {

inline std::atomic<int>& threadSetting() {
    static std::atomic<int> count{1};
    return count;
}

// The linger (in microseconds, see Team::run) that the calling thread's products give their workers:
// 0, or inside a KeepAwake its value. A caller whose passes come every few hundred microseconds (an
// image network's step) keeps the threads awake between them, so its products may hand them less work.
inline int& lingerHint() {
    static thread_local int us = 0;
    return us;
}

class KeepAwake {
public:
    explicit KeepAwake(int us) : previous(lingerHint()) { lingerHint() = us; }
    ~KeepAwake() { lingerHint() = previous; }
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

private:
    int previous;
};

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
// part in. One job runs at a time; a caller that finds the team busy runs alone instead. A job on
// every processor holds each worker to one (see place).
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
            worker->stop.store(true, std::memory_order_seq_cst);
            worker->wake.notify_one();
        }
        for (const std::unique_ptr<Worker>& worker : workers) worker->thread.join();
    }

    // Runs job(index) for index 0 .. count - 1, index 0 on the calling thread, and returns when all
    // that started are done. An index whose worker has not started by the time job(0) returns is
    // not run at all: the job must be one that its threads share by claiming work, so that any one
    // of them finishes it alone, and a worker the machine has not yet scheduled holds nobody up.
    // False, without running anything, when another caller's job holds the team. With `linger` (in
    // microseconds) each worker that took part stays awake that long for its next job before it
    // sleeps: for callers that give a job every few dozen microseconds, to whom waking a sleeping
    // thread would cost as much as the job.
    template <class Job>
    bool run(int count, const Job& job, int linger = 0) {
        std::unique_lock<std::mutex> owner(busy, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        lingering.store(linger, std::memory_order_relaxed);
        grow(count - 1);
        place(count);
        ++jobs;
        remaining.store(count - 1, std::memory_order_relaxed);
        task = Task{&call<Job>, &job};
        // A lingering worker sees its state change without a lock; only a sleeping one is woken.
        // Every state is stored before one fence, so that the workers' lines travel together.
        for (int i = 0; i + 1 < count; ++i) {
            Worker& worker = *workers[static_cast<size_t>(i)];
            worker.cpu = placement[static_cast<size_t>(i)];
            worker.job = jobs;
            worker.state.store(PENDING, std::memory_order_release);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (int i = 0; i + 1 < count; ++i) {
            Worker& worker = *workers[static_cast<size_t>(i)];
            if (worker.sleeping.load(std::memory_order_relaxed)) {
                const std::lock_guard<std::mutex> lock(worker.mutex);
                worker.wake.notify_one();
            }
        }
        job(0);
        // The states are read together, and only a worker still pending is withdrawn, by the one
        // exchange that its own start races with.
        int unstarted = 0;
        for (int i = 0; i + 1 < count; ++i) {
            Worker& worker = *workers[static_cast<size_t>(i)];
            if (worker.state.load(std::memory_order_acquire) != PENDING) continue;
            int expected = PENDING;
            if (worker.state.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) ++unstarted;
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

    // Where the last job ran. A worker that sat it out still holds an earlier job's placement, so
    // only those that took part tell where this one ran.
    struct Placement {
        int caller = -1;             // the caller's processor, which no worker is given; -1 when unplaced
        std::vector<int> heldTo;     // each worker's processor, -1 where it could run on any
        std::vector<bool> tookPart;  // whether each worker ran its share of the job
    };

    Placement lastPlacement() {
        const std::lock_guard<std::mutex> owner(busy);
        Placement last;
        last.caller = callerCpu;
        for (const std::unique_ptr<Worker>& worker : workers) {
            last.heldTo.push_back(worker->pinned);
            last.tookPart.push_back(jobs != 0 && worker->ran == jobs);
        }
        return last;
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

    // A worker's state: PENDING when given a job, RUNNING once it takes it (its exchange from
    // PENDING), IDLE when done or when the caller withdrew the job before it started (the caller's
    // exchange from PENDING). The job's fields below are written before PENDING is stored, and read
    // after the exchange that takes it.
    enum : int { IDLE, PENDING, RUNNING };

    // A cache line or more each, so that no two workers' states share one.
    struct alignas(64) Worker {
        std::mutex mutex;  // only for sleeping and waking
        std::condition_variable wake;
        std::atomic<int> state{IDLE};
        std::atomic<bool> sleeping{false};  // set under the mutex before the worker's last look at state
        std::atomic<bool> stop{false};
        int cpu = -1;     // the processor of the job given, -1 for any
        int pinned = -1;  // the processor the thread is held to, -1 for any
        std::uint64_t job = 0;  // the number of the job given
        std::uint64_t ran = 0;  // the number of the last job it took
        std::thread thread;
    };

#if defined(__linux__)
    using Processors = cpu_set_t;
    static Processors allowed() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
        return set;
    }
#else
    struct Processors {};
    static Processors allowed() { return {}; }
#endif

    // Holds the calling thread to processor `cpu`, or (-1) lets it run on any of `anywhere` again;
    // false, changing nothing, where the system refuses.
    static bool pin(int cpu, [[maybe_unused]] const Processors& anywhere) {
#if defined(__linux__)
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), cpu >= 0 ? &one : &anywhere) == 0;
#else
        return cpu < 0;
#endif
    }

    // Where each worker runs the next job. When the job has a thread for every processor the caller
    // may run on, each worker is held to one of them, all but the caller's own: woken together, free
    // threads land two on one processor until the system spreads them again, milliseconds later (4
    // to 5 of 15 at the end of a product at 1024, 0.3 when held). Measured side by side on 15
    // threads: 35% faster at 1024, 50% at 512, the same at 2048. A job on fewer threads leaves
    // placement to the system, so that processes sharing the machine do not pile onto the same
    // processors.
    void place(int count) {
        placement.assign(static_cast<size_t>(count - 1), -1);
        callerCpu = -1;
#if defined(__linux__)
        // The mask as read at most 100 ms ago: the call costs 0.2-0.45 us in a virtual machine, a
        // hundredth of a training step of 40 us, and a changed mask reaches the placement soon enough.
        const auto now = std::chrono::steady_clock::now();
        if (!maskRead || now - maskReadAt > std::chrono::milliseconds(100)) {
            mask = allowed();
            maskRead = true;
            maskReadAt = now;
        }
        const cpu_set_t& mine = mask;
        if (CPU_COUNT(&mine) != count) return;
        const int here = sched_getcpu();
        callerCpu = here;
        size_t next = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && next < placement.size(); ++cpu)
            if (CPU_ISSET(cpu, &mine) && cpu != here) placement[next++] = cpu;
#endif
    }

    void grow(int count) {
        while (static_cast<int>(workers.size()) < count) {
            workers.push_back(std::make_unique<Worker>());
            Worker* worker = workers.back().get();
            const int index = static_cast<int>(workers.size());
            worker->thread = std::thread([this, worker, index] { serve(*worker, index); });
        }
    }

    void serve(Worker& worker, int index) {
        const Processors anywhere = allowed();
        int wanted = -1;
        for (int linger = 0;; linger = lingering.load(std::memory_order_relaxed)) {
            const auto given = [&] { return worker.state.load(std::memory_order_acquire) == PENDING; };
            if (linger > 0) {
                using Clock = std::chrono::steady_clock;
                const Clock::time_point until = Clock::now() + std::chrono::microseconds(linger);
                for (int spin = 0; !given(); ++spin) {
                    if (spin % 64 == 63 && Clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
                    _mm_pause();
#else
                    std::this_thread::yield();
#endif
                }
            }
            if (!given()) {
                // The caller stores PENDING, then a fence, then looks at sleeping; this sets sleeping,
                // then a fence, then looks at the state: one of the two sees the other's store. The
                // caller wakes it under the mutex, so not between its look and its wait.
                std::unique_lock<std::mutex> lock(worker.mutex);
                worker.sleeping.store(true, std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                while (worker.state.load(std::memory_order_relaxed) != PENDING &&
                       !worker.stop.load(std::memory_order_relaxed))
                    worker.wake.wait(lock);
                worker.sleeping.store(false, std::memory_order_relaxed);
            }
            if (worker.stop.load(std::memory_order_seq_cst)) return;
            int expected = PENDING;
            if (!worker.state.compare_exchange_strong(expected, RUNNING, std::memory_order_acq_rel)) continue;
            wanted = worker.cpu;
            worker.ran = worker.job;
            if (wanted != worker.pinned && pin(wanted, anywhere)) worker.pinned = wanted;
            task.function(task.job, index);
            // IDLE before the count drops: the next job may be given the moment it reaches 0.
            worker.state.store(IDLE, std::memory_order_release);
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                const std::lock_guard<std::mutex> lock(doneMutex);
                done.notify_one();
            }
        }
    }

    std::mutex busy;  // held by the caller whose job runs
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<int> placement;  // the processor of each worker's next job, -1 for any
    int callerCpu = -1;          // the caller's processor when the last job was placed, -1 when unplaced
#if defined(__linux__)
    cpu_set_t mask{};  // the processors the process may run on, as place last read them
    bool maskRead = false;
    std::chrono::steady_clock::time_point maskReadAt;
#endif
    std::uint64_t jobs = 0;         // jobs given so far; numbers them
    std::atomic<int> lingering{0};  // the last job's linger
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

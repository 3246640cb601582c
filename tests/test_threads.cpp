// The product on several threads: the same bits for every thread count, the thread setting, idle
// workers, where the workers run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "math/tensor/cpu/gemm.hpp"
#include "math/tensor/cpu/math.hpp"
#include "support/bits.hpp"
#include "support/oracle.hpp"
#include "support/random.hpp"

namespace {

using CPU::gemm::Kernel;

using oracle::Shape;

std::string describe(const Shape& s, bool transpose) {
    return std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
           (transpose ? " transposed" : "");
}

// The plain product loop for a shape.
std::vector<float> plainLoop(const std::vector<float>& a, const std::vector<float>& b, const float* bias,
                             const Shape& s, bool transpose) {
    return oracle::product(a.data(), b.data(), bias, s.m, s.k, s.n, transpose);
}

std::vector<int> threadCounts() {
    std::vector<int> counts = {1, 2, 3, 4, 7};
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 0 && cores != 1 && cores != 2 && cores != 3 && cores != 4 && cores != 7) counts.push_back(cores);
    return counts;
}

// Every test leaves the setting as it found it: 1.
class Threads : public ::testing::Test {
protected:
    void TearDown() override { CPU::setThreads(1); }
};

TEST_F(Threads, DefaultIsOneAndCountsBelowOneAreRefused) {
    EXPECT_EQ(1, CPU::getThreads());
    CPU::setThreads(3);
    EXPECT_EQ(3, CPU::getThreads());
    for (int bad : {0, -1, -1000}) {
        try {
            CPU::setThreads(bad);
            ADD_FAILURE() << "setThreads(" << bad << ") accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Thread count must be at least 1", e.what());
        }
        EXPECT_EQ(3, CPU::getThreads()) << "a refused count changed the setting";
    }
}

// Shapes that split unevenly over every thread count: one row tile only, several depth blocks (the
// double buffers alternate), two row groups over two depth blocks, several column blocks (alone and
// with several depth blocks), partial tiles everywhere, and the training step's two products.
TEST_F(Threads, EveryThreadCountGivesTheSameBits) {
    using CPU::gemm::KC;
    using CPU::gemm::MC;
    using CPU::gemm::NCShared;
    const Shape shapes[] = {{5, 300, 50},
                            {97, 101, 2 * KC + 3},
                            {3 * MC + 5, 53, KC + 1},
                            {CPU::gemm::groupRowsMax + 77, 37, KC + 3},
                            {13, NCShared + 19, 7},
                            {13, NCShared + 19, KC + 5},
                            {32, 128, 784},
                            {128, 784, 32}};
    std::vector<Kernel> kernels = {Kernel::PORTABLE};
    if (CPU::gemm::hasKernel(Kernel::AVX2)) kernels.insert(kernels.end(), {Kernel::AVX2, Kernel::AVX2_NARROW});
    if (CPU::gemm::hasKernel(Kernel::AVX512)) kernels.insert(kernels.end(), {Kernel::AVX512, Kernel::AVX512_NARROW});
    std::uint32_t seed = 4000;
    for (const Shape& s : shapes)
        for (bool transpose : {false, true}) {
            SCOPED_TRACE(describe(s, transpose));
            SeededRandom random(++seed);
            const std::vector<float> a = random.values(static_cast<size_t>(s.m) * s.k);
            const std::vector<float> b = random.values(static_cast<size_t>(s.k) * s.n);
            const std::vector<float> bias = random.values(static_cast<size_t>(s.n));
            const float* biasPtr = transpose ? bias.data() : nullptr;
            const std::vector<float> expected = plainLoop(a, b, biasPtr, s, transpose);
            for (Kernel kernel : kernels)
                for (int threads : threadCounts()) {
                    SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", " + std::to_string(threads) +
                                 " threads");
                    std::vector<float> c(expected.size() + 1, fromBits(0x7fa5a5a5u));
                    CPU::gemm::productWith(kernel, threads, a.data(), b.data(), biasPtr, c.data(), s.m, s.n, s.k,
                                           transpose);
                    EXPECT_TRUE(sameBits(expected.data(), c.data(), expected.size()));
                    EXPECT_EQ(0x7fa5a5a5u, bits(c.back())) << "written past the result";
                }
        }
}

CPU::Matrix randomMatrix(SeededRandom& random, int rows, int cols) {
    return {rows, cols, random.values(static_cast<size_t>(rows) * cols)};
}

// dot takes the setting; callers on several threads at once each get their own result.
TEST_F(Threads, ConcurrentCallersOfDotGetTheirOwnResults) {
    CPU::setThreads(4);
    constexpr int callers = 4;
    const Shape s{64, 200, 700};  // enough work for all four threads
    // Operands as plain values: each caller builds its own matrices.
    std::vector<std::vector<float>> as, bs, expected;
    SeededRandom random(5000);
    for (int i = 0; i < callers; ++i) {
        as.push_back(random.values(static_cast<size_t>(s.m) * static_cast<size_t>(s.k)));
        bs.push_back(random.values(static_cast<size_t>(s.n) * static_cast<size_t>(s.k)));
        expected.push_back(plainLoop(as.back(), bs.back(), nullptr, s, true));
    }
    std::vector<std::vector<float>> results(callers);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(callers));
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            const size_t at = static_cast<size_t>(i);
            const CPU::Matrix a(s.m, s.k, as[at]), b(s.n, s.k, bs[at]);
            CPU::MatrixMath mm;
            for (int round = 0; round < 20; ++round)
                results[at] = mm.dot(a, b, true, nullptr, Activation::LINEAR, 0.0f).toVector();
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < callers; ++i)
        EXPECT_TRUE(sameBits(expected[static_cast<size_t>(i)], results[static_cast<size_t>(i)])) << "caller " << i;
}

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Between products the workers sleep: over a pause of 200 ms the process uses next to no processor
// time (spinning workers would use 200 ms each).
TEST_F(Threads, IdleWorkersTakeNoProcessorTime) {
    CPU::setThreads(4);
    CPU::MatrixMath mm;
    SeededRandom random(6000);
    const CPU::Matrix a = randomMatrix(random, 256, 256);
    const CPU::Matrix b = randomMatrix(random, 256, 256);
    const CPU::Matrix r = mm.dot(a, b, false, nullptr, Activation::LINEAR, 0.0f);
    ASSERT_GE(CPU::gemm::Team::instance().workerCount(), 3);
    const double before = processSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(processSeconds() - before, 0.05);
    EXPECT_TRUE(sameBits(plainLoop(a.toVector(), b.toVector(), nullptr, {256, 256, 256}, false), r.toVector()));
}

#if defined(__linux__)
// Products of a by b transposed on `threads` threads, each followed by check(placement) of that
// product, until every worker has taken part in at least one (a worker the machine has not started
// by the end of a product sits it out, keeping an earlier product's placement); false when some
// worker never took part.
template <class Check>
bool everyWorkerPlaced(int threads, const CPU::Matrix& a, const CPU::Matrix& b, const Check& check) {
    CPU::setThreads(threads);
    CPU::MatrixMath mm;
    std::vector<bool> seen(static_cast<size_t>(threads - 1), false);
    for (int round = 0; round < 500; ++round) {
        static_cast<void>(mm.dot(a, b, true, nullptr, Activation::LINEAR, 0.0f));
        CPU::gemm::Team::Placement last = CPU::gemm::Team::instance().lastPlacement();
        last.heldTo.resize(seen.size());
        last.tookPart.resize(seen.size());
        check(last);
        for (size_t i = 0; i < seen.size(); ++i) seen[i] = seen[i] || last.tookPart[i];
        if (std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return true;
    }
    return false;
}

// A product with a thread for every processor the caller may run on holds each worker that takes
// part to one of them, each to its own and none to the caller's; the bits stay those of the plain
// loop. On fewer threads the workers are free again.
TEST_F(Threads, FullTeamHoldsEachWorkerToItsOwnProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    const int count = CPU_COUNT(&allowed);
    if (count < 2) GTEST_SKIP() << "one processor only";
    // Enough work for every thread: 2^21 multiply-adds each.
    const Shape s{8 * std::max(64, count), 512, 512};
    SeededRandom random(6100);
    const CPU::Matrix a = randomMatrix(random, s.m, s.k);
    const CPU::Matrix b = randomMatrix(random, s.n, s.k);

    int products = 0;
    const bool full = everyWorkerPlaced(count, a, b, [&](const CPU::gemm::Team::Placement& last) {
        ++products;
        EXPECT_TRUE(last.caller >= 0 && CPU_ISSET(last.caller, &allowed)) << "caller on processor " << last.caller;
        std::vector<int> cpus;
        for (size_t i = 0; i < last.heldTo.size(); ++i)
            if (last.tookPart[i]) cpus.push_back(last.heldTo[i]);
        for (int cpu : cpus) {
            EXPECT_TRUE(cpu >= 0 && CPU_ISSET(cpu, &allowed)) << "worker on processor " << cpu;
            EXPECT_NE(last.caller, cpu) << "a worker on the caller's processor";
        }
        std::sort(cpus.begin(), cpus.end());
        EXPECT_TRUE(std::adjacent_find(cpus.begin(), cpus.end()) == cpus.end()) << "two workers on one processor";
    });
    EXPECT_TRUE(full) << "some worker took part in none of " << products << " products";
    const CPU::Matrix r = CPU::MatrixMath().dot(a, b, true, nullptr, Activation::LINEAR, 0.0f);
    EXPECT_TRUE(sameBits(plainLoop(a.toVector(), b.toVector(), nullptr, s, true), r.toVector()));

    if (count > 2) {
        const bool freed = everyWorkerPlaced(2, a, b, [](const CPU::gemm::Team::Placement& last) {
            EXPECT_EQ(-1, last.caller);
            if (last.tookPart[0]) {
                EXPECT_EQ(-1, last.heldTo[0]) << "worker 0 still held on 2 threads";
            }
        });
        EXPECT_TRUE(freed) << "worker 0 took part in no product on 2 threads";
    }
}
#endif

// Workers started by small products (one tiny, the training step's forward product and weight
// gradient, which threads do not speed up), then by one large one, on a setting of 8.
bool smallThenLarge() {
    CPU::setThreads(8);
    CPU::MatrixMath mm;
    const CPU::Matrix a(32, 16, 0.5f);
    const CPU::Matrix b(16, 32, 0.25f);
    for (int i = 0; i < 10; ++i) static_cast<void>(mm.dot(a, b, false, nullptr, Activation::LINEAR, 0.0f));
    const CPU::Matrix batch(32, 784, 0.5f), weights(128, 784, 0.25f), deltaT(128, 32, 0.5f);
    static_cast<void>(mm.dot(batch, weights, true, nullptr, Activation::LINEAR, 0.0f));
    static_cast<void>(mm.dot(deltaT, batch, false, nullptr, Activation::LINEAR, 0.0f));
    const int small = CPU::gemm::Team::instance().workerCount();
    const CPU::Matrix big(512, 512, 0.5f);
    static_cast<void>(mm.dot(big, big, false, nullptr, Activation::LINEAR, 0.0f));
    const int large = CPU::gemm::Team::instance().workerCount();
    return small == 0 && large == 7;
}

// A product too small to pay for a thread runs on the caller alone: no worker is ever started. Run in
// a fresh process, where no earlier test has started one.
TEST_F(Threads, SmallProductsStartNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(smallThenLarge() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

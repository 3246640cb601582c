// The project's matrix product against the plain loop and OpenBLAS, on one thread and on several.
//
// Every case is one registered benchmark named group/contender/shape/form/threads:T with a FLOP rate
// counter (2*M*N*K per call); scripts/bench_report.sh turns the JSON output into the ratio table and
// the plots. The repetitions of all cases run shuffled together, so slow phases of a shared machine
// fall on every contender alike; the paired cases also time dot (or its product alone) and OpenBLAS
// back to back in every iteration. Ratios are meaningful only within one run: the machines are
// shared and noisy.
#include <fcntl.h>
#include <unistd.h>

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "main.hpp"
#include "math/tensor/cpu/gemm.hpp"

namespace {

struct Shape {
    int m, n, k;
};

std::string caseName(const std::string& group, const std::string& contender, const Shape& s, bool transpose,
                     int threads) {
    return group + "/" + contender + "/" + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
           (transpose ? "/T" : "/N") + "/threads:" + std::to_string(threads);
}

void countFlops(benchmark::State& state, const Shape& s) {
    state.counters["FLOP"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

// Whether OpenBLAS last ran on several threads: its idle threads then keep spinning for about 0.1 s
// and would take processors from the next case, on one thread or several.
bool& blasThreadsAwake() {
    static bool awake = false;
    return awake;
}

// Waits until OpenBLAS's spinning threads have gone to sleep (when they may be awake, or always).
void quiet(bool always = false) {
    if (always || blasThreadsAwake()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    blasThreadsAwake() = false;
}

// Both libraries set to `threads`, on a quiet machine.
void useThreads(int threads) {
    CPU::setThreads(threads);
    openblas_set_num_threads(threads);
    quiet(threads > 1);
}

// Operands as the network holds them: a is m x k, b is n x k with transpose, else k x n.
struct Operands {
    Operands(const Shape& s, bool transpose)
        : s(s),
          transpose(transpose),
          a(s.m, s.k),
          b(transpose ? s.n : s.k, transpose ? s.k : s.n),
          av(a.toVector()),
          bv(b.toVector()),
          c(static_cast<size_t>(s.m) * s.n),
          out(c.size()) {}

    CPU::Matrix dot() const { return CPU::MatrixMath().dot(a, b, transpose, nullptr, Activation::LINEAR, 0.01f); }

    // dot's product alone, from the same operands into a buffer kept between calls, as OpenBLAS writes.
    void product() {
        CPU::gemm::product(&a[0], &b[0], nullptr, out.data(), s.m, s.n, s.k, transpose);
    }

    void openBlas() {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose ? CblasTrans : CblasNoTrans, s.m, s.n, s.k, 1.0f, av.data(),
                    s.k, bv.data(), transpose ? s.k : s.n, 0.0f, c.data(), s.n);
    }

    Shape s;
    bool transpose;
    CPU::Matrix a, b;
    std::vector<float> av, bv, c, out;
};

void projectDot(benchmark::State& state, Shape s, bool transpose, int threads) {
    Operands o(s, transpose);
    useThreads(threads);
    for (auto _ : state) {
        CPU::Matrix r = o.dot();
        benchmark::DoNotOptimize(r);
    }
    countFlops(state, s);
}

void openBlas(benchmark::State& state, Shape s, bool transpose, int threads) {
    Operands o(s, transpose);
    useThreads(threads);
    for (auto _ : state) {
        o.openBlas();
        benchmark::ClobberMemory();
    }
    blasThreadsAwake() = threads > 1;
    countFlops(state, s);
}

void plainLoop(benchmark::State& state, Shape s, bool transpose, int /*threads*/) {
    Operands o(s, transpose);
    quiet();
    for (auto _ : state) {
        CPU::gemm::plain(o.av.data(), o.bv.data(), nullptr, o.c.data(), s.m, s.n, s.k, transpose);
        benchmark::ClobberMemory();
    }
    countFlops(state, s);
}

// The blocked product on exactly `threads` threads whatever the size: where threads start to pay.
void forcedSplit(benchmark::State& state, Shape s, bool transpose, int threads) {
    Operands o(s, transpose);
    quiet();
    const CPU::gemm::Kernel kernel = CPU::gemm::fastestKernel();
    for (auto _ : state) {
        CPU::gemm::productWith(kernel, threads, o.av.data(), o.bv.data(), nullptr, o.c.data(), s.m, s.n, s.k,
                               transpose);
        benchmark::ClobberMemory();
    }
    countFlops(state, s);
}

// Ours (dot, or its product alone) and OpenBLAS back to back in every iteration, alternately first,
// so that each pair sees the same state of the machine; vs_openblas is the median of the per-pair
// ratios. On several threads each timed call follows an untimed one of the same library, since on
// these virtual machines processors idle for a while run the next work slowly for milliseconds; and
// each OpenBLAS turn ends with a pause in which its spinning threads go to sleep, so that ours does
// not share the machine with them.
template <class Mine>
void pairedWith(benchmark::State& state, Operands& o, int threads, const Mine& mine) {
    useThreads(threads);
    std::vector<double> ratios;
    bool mineFirst = true;
    using Clock = std::chrono::steady_clock;
    const auto timed = [](const auto& call) {
        const auto start = Clock::now();
        call();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto blas = [&] {
        o.openBlas();
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        double mineSeconds = 0.0, blasSeconds = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == mineFirst) {
                if (threads > 1) mine();
                mineSeconds = timed(mine);
            } else {
                if (threads > 1) blas();
                blasSeconds = timed(blas);
                quiet(threads > 1);
            }
        }
        mineFirst = !mineFirst;
        ratios.push_back(blasSeconds / mineSeconds);
        state.SetIterationTime(mineSeconds + blasSeconds);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["vs_openblas"] = ratios[ratios.size() / 2];
}

void paired(benchmark::State& state, Shape s, bool transpose, int threads) {
    Operands o(s, transpose);
    pairedWith(state, o, threads, [&] {
        CPU::Matrix r = o.dot();
        benchmark::DoNotOptimize(r);
    });
}

// dot builds a new matrix for its result and zero-fills it on the calling thread. OpenBLAS zeroes
// the caller's buffer too (beta = 0), but on all its threads and in memory the process already has:
// this pairs the product alone, on that footing.
void pairedProduct(benchmark::State& state, Shape s, bool transpose, int threads) {
    Operands o(s, transpose);
    pairedWith(state, o, threads, [&] {
        o.product();
        benchmark::ClobberMemory();
    });
}

// dot's own steps with the plain loop in place of the dispatched product: the tiny shapes' baseline.
void plainDot(benchmark::State& state, Shape s, bool transpose, int /*threads*/) {
    Operands o(s, transpose);
    quiet();
    const CPU::Vector bias(s.n);
    const std::vector<float> biasValues = bias.toVector();
    CPU::MatrixMath mm;
    for (auto _ : state) {
        mm.validateMultDimensions(o.a, o.b, transpose);
        mm.validateBiasDimensions(o.b, bias, transpose);
        CPU::Matrix r(s.m, s.n, 0.0f);
        CPU::gemm::plain(o.av.data(), o.bv.data(), biasValues.data(), &r(0, 0), s.m, s.n, s.k, transpose);
        benchmark::DoNotOptimize(r);
    }
    countFlops(state, s);
}

void biasDot(benchmark::State& state, Shape s, bool transpose, int /*threads*/) {
    Operands o(s, transpose);
    quiet();
    const CPU::Vector bias(s.n);
    CPU::MatrixMath mm;
    for (auto _ : state) {
        CPU::Matrix r = mm.dot(o.a, o.b, transpose, &bias, Activation::LINEAR, 0.01f);
        benchmark::DoNotOptimize(r);
    }
    countFlops(state, s);
}

// One learning step of the training run's 2-3-3 network, its trace line sent to /dev/null.
void learnStep(benchmark::State& state) {
    quiet();
    LearnNerualNetrowk nn(2, {Layer(3, Activation::SIGMOID, 0.0f), Layer(3, Activation::SIGMOID, 0.0f)});
    const CPU::Matrix input(1, 2, {1.0f, 0.0f});
    const CPU::Matrix target(1, 3, {1.0f, 0.0f, 1.0f});
    std::cout.flush();
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        state.SkipWithError("cannot redirect standard output");
        return;
    }
    for (auto _ : state) {
        CPU::Matrix loss = nn.learn(input, target);
        benchmark::DoNotOptimize(loss);
    }
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
}

using Case = void (*)(benchmark::State&, Shape, bool, int);

benchmark::internal::Benchmark* add(const std::string& group, const std::string& contender, Case function,
                                    const Shape& s, bool transpose, int threads, bool manualTime = false) {
    const double seconds = 2.0 * s.m * s.n * s.k / 20e9 / threads;  // one call, roughly
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        caseName(group, contender, s, transpose, threads).c_str(), function, s, transpose, threads);
    if (manualTime)
        b->UseManualTime();
    else
        b->UseRealTime();
    // Paired cases: several pairs in each repetition, so that its median ratio means something.
    const double minTime = manualTime ? 0.5 : seconds > 0.1 ? 0.01 : 0.3;
    // Processors idle for a while run the next work slowly for milliseconds: a case's first calls
    // are not timed.
    if (!manualTime) b->MinWarmUpTime(std::min(0.2, std::max(0.05, seconds)));
    return b->MinTime(minTime)->Unit(seconds > 1e-3 ? benchmark::kMillisecond : benchmark::kMicrosecond);
}

// OpenBLAS's result against a double-precision sum, on a ragged shape in both forms and on one thread
// and several: a core chosen by OPENBLAS_CORETYPE that the processor cannot run right must not be
// benchmarked. Returns the largest error relative to the sum of the products' magnitudes.
double checkOpenBlas() {
    double worst = 0.0;
    const Shape s{131, 517, 263};
    for (int threads : {1, 4})
        for (bool transpose : {false, true}) {
            Operands o(s, transpose);
            openblas_set_num_threads(threads);
            o.openBlas();
            for (int i = 0; i < s.m; ++i)
                for (int j = 0; j < s.n; ++j) {
                    double sum = 0.0, magnitude = 0.0;
                    for (int p = 0; p < s.k; ++p) {
                        const double x = o.av[static_cast<size_t>(i) * s.k + p];
                        const double y = transpose ? o.bv[static_cast<size_t>(j) * s.k + p]
                                                   : o.bv[static_cast<size_t>(p) * s.n + j];
                        sum += x * y;
                        magnitude += std::fabs(x * y);
                    }
                    const double error = std::fabs(o.c[static_cast<size_t>(i) * s.n + j] - sum) / std::max(magnitude, 1e-30);
                    worst = std::max(worst, error);
                }
        }
    openblas_set_num_threads(1);
    quiet(true);
    return worst;
}

void registerAll() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // One thread: the sizes of the plot, the training step's two products, against OpenBLAS and the
    // plain loop (which runs at about 2 GFLOP/s: three repetitions of the large sizes).
    const Shape sizes[] = {{64, 64, 64},       {128, 128, 128},    {256, 256, 256}, {512, 512, 512},
                           {1024, 1024, 1024}, {2048, 2048, 2048}, {4096, 256, 256}};
    for (bool transpose : {true, false})
        for (const Shape& s : sizes) {
            add("gemm", "dot", projectDot, s, transpose, 1);
            add("gemm", "openblas", openBlas, s, transpose, 1);
            if (s.m * s.n <= 1 << 20) add("gemm", "plain", plainLoop, s, transpose, 1)->Repetitions(3);
        }
    for (const Shape& s : {Shape{512, 512, 512}, Shape{1024, 1024, 1024}, Shape{4096, 256, 256}})
        for (bool transpose : {true, false}) {
            add("paired", "dot:openblas", paired, s, transpose, 1, true);
            add("paired", "product:openblas", pairedProduct, s, transpose, 1, true);
        }

    // Several threads: the speed-up curves of both libraries, the same T side by side.
    std::vector<int> teams = {2, 4, 8};
    if (cores > 1 && std::find(teams.begin(), teams.end(), cores) == teams.end()) teams.push_back(cores);
    teams.erase(std::remove_if(teams.begin(), teams.end(), [&](int t) { return t > cores; }), teams.end());
    for (int threads : teams) {
        for (const Shape& s : {Shape{1024, 1024, 1024}, Shape{2048, 2048, 2048}, Shape{4096, 4096, 4096}})
            for (bool transpose : {true, false}) {
                if (s.m == 4096 && !transpose) continue;
                add("gemm", "dot", projectDot, s, transpose, threads);
                add("gemm", "openblas", openBlas, s, transpose, threads);
                add("paired", "dot:openblas", paired, s, transpose, threads, true);
                add("paired", "product:openblas", pairedProduct, s, transpose, threads, true);
            }
    }
    // The training step's products (batch 32 through 784-128): the forward pass and the weight gradient.
    for (int threads : {1, 2, 4, cores})
        for (const auto& [s, transpose] : {std::pair<Shape, bool>{{32, 128, 784}, true}, {{128, 784, 32}, false}}) {
            add("train", "dot", projectDot, s, transpose, threads);
            add("train", "openblas", openBlas, s, transpose, threads);
        }
    // Where a second thread starts to pay: the blocked product forced onto T threads at small sizes.
    for (int size : {32, 64, 128, 192, 256, 384, 512})
        for (int threads : {1, 2, 4, 8})
            if (threads <= cores) add("split", "dot", forcedSplit, {size, size, size}, true, threads);
    // The network's two products: 1 x 2 times (3 x 2)^T and 1 x 3 times (3 x 3)^T, with bias.
    for (const Shape& s : {Shape{1, 3, 2}, Shape{1, 3, 3}}) {
        add("tiny", "dot", biasDot, s, true, 1);
        add("tiny", "plain", plainDot, s, true, 1);
    }
    benchmark::RegisterBenchmark("learn/2-3-3", learnStep)->UseRealTime()->MinTime(0.2);
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults first, so that the same flags given on the command line win.
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    // Single precision over 263 terms: a few ulps of the magnitudes' sum at most.
    double error = 0.0;
    try {
        error = checkOpenBlas();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "OpenBLAS check failed: %s\n", e.what());
        return 1;
    }
    if (!(error < 1e-5)) {
        std::fprintf(stderr, "OpenBLAS (core %s) gives wrong products: relative error %g\n", openblas_get_corename(),
                     error);
        return 1;
    }
    std::fprintf(stderr, "OpenBLAS core %s: results checked against a double-precision sum (relative error %.2g)\n",
                 openblas_get_corename(), error);
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    benchmark::AddCustomContext("project_kernel", CPU::gemm::kernelName(CPU::gemm::fastestKernel()));
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

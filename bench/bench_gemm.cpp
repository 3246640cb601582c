// The project's matrix product against the plain loop and single-thread OpenBLAS.
//
// Every contender has its own benchmark with a GFLOP/s counter (2*M*N*K per call). The run is
// repeated with the repetitions of all benchmarks shuffled together, so slow phases of a shared
// machine fall on every contender alike; at the end the ratio counters (project / contender, from
// the median GFLOP/s of each) are added to the project's runs and everything is reported. For the
// target shapes a paired benchmark also times dot and OpenBLAS back to back in every iteration.
// Ratios and their spread are meaningful only within one run: the machines are shared and noisy.
#include <fcntl.h>
#include <unistd.h>

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "main.hpp"
#include "math/tensor/cpu/gemm.hpp"

namespace {

struct Shape {
    int m, n, k;
};

std::string shapeName(const Shape& s, bool transpose, bool withBias) {
    return std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) + (transpose ? "/T" : "/N") +
           (withBias ? "+bias" : "");
}

void countFlops(benchmark::State& state, const Shape& s) {
    // Shown as FLOP=85.1G/s; the JSON holds flop per second.
    state.counters["FLOP"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

// Operands as the network holds them: a is m x k, b is n x k with transpose, else k x n.
struct Operands {
    Operands(const Shape& s, bool transpose)
        : a(s.m, s.k),
          b(transpose ? s.n : s.k, transpose ? s.k : s.n),
          bias(s.n),
          av(a.toVector()),
          bv(b.toVector()),
          biasValues(bias.toVector()),
          c(static_cast<size_t>(s.m) * s.n) {}
    CPU::Matrix a, b;
    CPU::Vector bias;
    std::vector<float> av, bv, biasValues, c;
};

void projectDot(benchmark::State& state, Shape s, bool transpose, bool withBias) {
    Operands o(s, transpose);
    CPU::MatrixMath mm;
    for (auto _ : state) {
        CPU::Matrix r = mm.dot(o.a, o.b, transpose, withBias ? &o.bias : nullptr, Activation::LINEAR, 0.01f);
        benchmark::DoNotOptimize(r);
    }
    countFlops(state, s);
}

void plainLoop(benchmark::State& state, Shape s, bool transpose, bool withBias) {
    Operands o(s, transpose);
    for (auto _ : state) {
        CPU::gemm::reference(o.av.data(), o.bv.data(), withBias ? o.biasValues.data() : nullptr, o.c.data(), s.m, s.n,
                             s.k, transpose);
        benchmark::ClobberMemory();
    }
    countFlops(state, s);
}

void openBlas(benchmark::State& state, Shape s, bool transpose) {
    Operands o(s, transpose);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose ? CblasTrans : CblasNoTrans, s.m, s.n, s.k, 1.0f,
                    o.av.data(), s.k, o.bv.data(), transpose ? s.k : s.n, 0.0f, o.c.data(), s.n);
        benchmark::ClobberMemory();
    }
    countFlops(state, s);
}

// dot and OpenBLAS back to back in every iteration, alternately first, so that each pair sees the
// same state of the machine; vs_openblas is the median of the per-pair ratios. Its repetitions are
// shuffled in with all the others, as a contention burst can outlast a whole repetition.
void pairedWithOpenBlas(benchmark::State& state, Shape s, bool transpose) {
    Operands o(s, transpose);
    CPU::MatrixMath mm;
    std::vector<double> ratios;
    bool dotFirst = true;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        double dotSeconds = 0.0, blasSeconds = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == dotFirst) {
                CPU::Matrix r = mm.dot(o.a, o.b, transpose, nullptr, Activation::LINEAR, 0.01f);
                benchmark::DoNotOptimize(r);
                dotSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose ? CblasTrans : CblasNoTrans, s.m, s.n, s.k, 1.0f,
                            o.av.data(), s.k, o.bv.data(), transpose ? s.k : s.n, 0.0f, o.c.data(), s.n);
                benchmark::ClobberMemory();
                blasSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        dotFirst = !dotFirst;
        ratios.push_back(blasSeconds / dotSeconds);
        state.SetIterationTime(dotSeconds + blasSeconds);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["vs_openblas"] = ratios[ratios.size() / 2];
    state.counters["pairs"] = static_cast<double>(ratios.size());
}

// dot's own steps with the plain loop in place of the dispatched product: the tiny shapes' baseline.
void plainDot(benchmark::State& state, Shape s, bool transpose, bool withBias) {
    Operands o(s, transpose);
    CPU::MatrixMath mm;
    for (auto _ : state) {
        mm.validateMultDimensions(o.a, o.b, transpose);
        if (withBias) mm.validateBiasDimensions(o.b, o.bias, transpose);
        CPU::Matrix r(o.a.getRows(), transpose ? o.b.getRows() : o.b.getCols(), 0.0f);
        CPU::gemm::reference(o.av.data(), o.bv.data(), withBias ? o.biasValues.data() : nullptr, &r(0, 0), s.m, s.n,
                             s.k, transpose);
        benchmark::DoNotOptimize(r);
    }
    countFlops(state, s);
}

using ProductFunction = void (*)(const float*, const float*, const float*, float*, int, int, int, bool);

// The raw product and the raw plain loop, both called through a pointer the compiler cannot see
// through, so that neither gets inlined into the timing loop and hoisted out of it.
void rawCall(benchmark::State& state, Shape s, bool transpose, bool withBias, ProductFunction function) {
    Operands o(s, transpose);
    ProductFunction volatile call = function;
    for (auto _ : state) {
        call(o.av.data(), o.bv.data(), withBias ? o.biasValues.data() : nullptr, o.c.data(), s.m, s.n, s.k, transpose);
        benchmark::ClobberMemory();
    }
    countFlops(state, s);
}

// One learning step of the training run's 2-3-3 network, its trace line sent to /dev/null.
void learnStep(benchmark::State& state) {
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

// Collects the median GFLOP/s of every benchmark. As the file reporter it holds the runs back until
// the end, adds the ratio counters to the project's runs and then hands everything on; as the display
// reporter it passes runs on at once and prints a table of the ratios at the end.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    RatioReporter(benchmark::BenchmarkReporter* inner, bool holdBack) : inner(inner), holdBack(holdBack) {}

    bool ReportContext(const Context& context) override {
        inner->SetOutputStream(&GetOutputStream());
        inner->SetErrorStream(&GetErrorStream());
        return inner->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        groups.push_back(runs);
        if (!holdBack) inner->ReportRuns(runs);
    }

    void Finalize() override {
        if (holdBack) {
            addRatios();
            for (const std::vector<Run>& runs : groups) inner->ReportRuns(runs);
        }
        inner->Finalize();
        if (!holdBack) printRatios();
    }

private:
    // "group/contender/shape" of a benchmark name.
    static bool split(const std::string& name, std::string& contender, std::string& key) {
        const size_t first = name.find('/');
        const size_t second = first == std::string::npos ? first : name.find('/', first + 1);
        if (second == std::string::npos) return false;
        contender = name.substr(first + 1, second - first - 1);
        key = name.substr(0, first) + name.substr(second);
        return true;
    }

    static std::string idOf(const std::string& contender, const std::string& key) {
        std::string id = contender;
        id += '|';
        id += key;
        return id;
    }

    // The median GFLOP/s of each contender and shape, or the mean of the runs without repetitions.
    std::map<std::string, double> rates() const {
        std::map<std::string, double> median, sum, count;
        for (const std::vector<Run>& runs : groups)
            for (const Run& run : runs) {
                std::string contender, key;
                const auto found = run.counters.find("FLOP");
                if (run.error_occurred || found == run.counters.end() ||
                    !split(run.run_name.function_name, contender, key))
                    continue;
                const std::string id = idOf(contender, key);
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                    median[id] = found->second.value * 1e-9;
                if (run.run_type == Run::RT_Iteration) {
                    sum[id] += found->second.value * 1e-9;
                    count[id] += 1.0;
                }
            }
        for (const auto& entry : sum)
            if (!median.count(entry.first)) median[entry.first] = entry.second / count[entry.first];
        return median;
    }

    // Project contender, its baseline, and the counter that holds project / baseline.
    struct Pair {
        const char* group;
        const char* project;
        const char* baseline;
        const char* counter;
    };
    static constexpr Pair pairs[] = {{"gemm", "dot", "openblas", "vs_openblas"},
                                     {"gemm", "dot", "plain", "vs_plain"},
                                     {"tiny", "dot", "plain_dot", "vs_plain"},
                                     {"tiny", "product", "plain", "vs_plain"}};

    void printRatios() const {
        const std::map<std::string, double> rate = rates();
        std::ostream& out = GetOutputStream();
        out << "\nRatios of median GFLOP/s, project / baseline:\n";
        for (const auto& entry : rate) {
            const size_t bar = entry.first.find('|');
            const std::string contender = entry.first.substr(0, bar), key = entry.first.substr(bar + 1);
            for (const Pair& pair : pairs) {
                if (contender != pair.project || key.rfind(pair.group, 0) != 0) continue;
                const auto theirs = rate.find(idOf(pair.baseline, key));
                if (theirs == rate.end() || theirs->second <= 0) continue;
                char line[200];
                std::snprintf(line, sizeof line, "%-28s %-7s %8.2f  %-9s %8.2f  %-11s %7.3f\n", key.c_str(),
                              pair.project, entry.second, pair.baseline, theirs->second, pair.counter,
                              entry.second / theirs->second);
                out << line;
            }
        }
    }

    void addRatios() {
        const std::map<std::string, double> rate = rates();
        for (std::vector<Run>& runs : groups)
            for (Run& run : runs) {
                std::string contender, key;
                if (run.error_occurred || !split(run.run_name.function_name, contender, key)) continue;
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median" && run.aggregate_name != "mean")
                    continue;
                for (const Pair& pair : pairs) {
                    if (contender != pair.project || key.rfind(pair.group, 0) != 0) continue;
                    const auto mine = rate.find(idOf(contender, key));
                    const auto theirs = rate.find(idOf(pair.baseline, key));
                    if (mine != rate.end() && theirs != rate.end() && theirs->second > 0)
                        run.counters[pair.counter] = benchmark::Counter(mine->second / theirs->second);
                }
            }
    }

    benchmark::BenchmarkReporter* inner;
    bool holdBack;
    std::vector<std::vector<Run>> groups;
};

void registerAll() {
    const Shape large[] = {{64, 64, 64},    {128, 128, 128},    {256, 256, 256},
                           {512, 512, 512}, {1024, 1024, 1024}, {4096, 256, 256}};
    for (bool transpose : {true, false})
        for (const Shape& s : large) {
            const std::string name = shapeName(s, transpose, false);
            benchmark::RegisterBenchmark(("gemm/dot/" + name).c_str(), projectDot, s, transpose, false)
                ->UseRealTime()
                ->MinTime(0.3);
            benchmark::RegisterBenchmark(("gemm/openblas/" + name).c_str(), openBlas, s, transpose)
                ->UseRealTime()
                ->MinTime(0.3);
            // The plain loop runs at about 2 GFLOP/s: one call of the 1024 cube takes a second.
            const double flops = 2.0 * s.m * s.n * s.k;
            benchmark::RegisterBenchmark(("gemm/plain/" + name).c_str(), plainLoop, s, transpose, false)
                ->UseRealTime()
                ->MinTime(flops > 1e8 ? 0.01 : 0.2)
                ->Repetitions(3)
                ->Unit(benchmark::kMillisecond);
        }
    for (bool transpose : {true, false})
        for (const Shape& s : {Shape{512, 512, 512}, Shape{1024, 1024, 1024}, Shape{4096, 256, 256}})
            benchmark::RegisterBenchmark(("paired/dot:openblas/" + shapeName(s, transpose, false)).c_str(),
                                         pairedWithOpenBlas, s, transpose)
                ->UseManualTime()
                ->MinTime(0.3);
    // The network's two products: 1 x 2 times (3 x 2)^T and 1 x 3 times (3 x 3)^T, with bias.
    for (const Shape& s : {Shape{1, 3, 2}, Shape{1, 3, 3}}) {
        const std::string name = shapeName(s, true, true);
        benchmark::RegisterBenchmark(("tiny/dot/" + name).c_str(), projectDot, s, true, true)
            ->UseRealTime()
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(("tiny/plain_dot/" + name).c_str(), plainDot, s, true, true)
            ->UseRealTime()
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(("tiny/product/" + name).c_str(), rawCall, s, true, true,
                                     ProductFunction(&CPU::gemm::product))
            ->UseRealTime()
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(("tiny/plain/" + name).c_str(), rawCall, s, true, true,
                                     ProductFunction(&CPU::gemm::reference))
            ->UseRealTime()
            ->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("learn/2-3-3", learnStep)->UseRealTime()->MinTime(0.2);
}

}  // namespace

int main(int argc, char** argv) {
    // Single thread for OpenBLAS whatever the environment says; the project never starts threads.
    openblas_set_num_threads(1);

    // Initialize takes the flags it knows out of argv: look for a JSON output file first.
    bool toFile = false, json = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_out=", 0) == 0) toFile = true;
        if (arg.rfind("--benchmark_out_format=", 0) == 0) json = arg == "--benchmark_out_format=json";
    }

    // Defaults first, so that the same flags given on the command line win.
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    benchmark::AddCustomContext("openblas_threads", std::to_string(openblas_get_num_threads()));
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    const bool avx2 = CPU::gemm::hasKernel(CPU::gemm::Kernel::AVX2);
    benchmark::AddCustomContext("project_kernel", avx2 ? "avx2 6x16" : "portable 4x8");
    registerAll();

    RatioReporter display(benchmark::CreateDefaultDisplayReporter(), false);
    if (toFile && json) {
        benchmark::JSONReporter jsonReporter;
        RatioReporter file(&jsonReporter, true);
        benchmark::RunSpecifiedBenchmarks(&display, &file);
    } else {
        benchmark::RunSpecifiedBenchmarks(&display);
    }
    benchmark::Shutdown();
    return 0;
}

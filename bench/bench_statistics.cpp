// Cost of the standard-deviation and turbulence modules per cycle, against two
// baselines on the same data: a bare loop of the same arithmetic (shifted,
// compensated power sums, the window ring, the evaluation) and Boost's rolling
// variance. Each module runs in cyclic mode on the test host's task; "cycle"
// is the module's full CycleUpdate after the host has written its inputs,
// "task" adds the task's walk. Before the timings, 10^6 steady cycles of each
// configuration run under the usage meter; the program exits with 1 when any
// of them allocated or took a lock. A summary at the end sets each module's
// cycle against its baselines: the empty-module cycle E and the frame floor F
// (benchsupport.h), the bare loop B and Boost.
//
// The moving window's worst single cycle as one outlier (1e8) and a burst of
// ten enter and leave every channel, at windows 10^3, 10^4 and 10^5 with 1 and
// 8 channels, against 4 times its steady cycle (worstcycle.h; these stretches
// run under the meter too); and the 8-channel window of 10^4 on a series made
// to leave a residue at every step against a third of its clean throughput.
#define QX_PROBE_NO_GTEST

#include <benchmark/benchmark.h>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/rolling_variance.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "bench/worstcycle.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "qxorvantakernel/statistics/orvwtturbulence.h"
#include "tests/base/probemodule.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::SetPara;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint32_t kWindow = 100;  // moving window, batch and turbulence block
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtEnable = 16;
constexpr size_t kDataMask = qxbench::kSampleMask;

// The same samples for every contender: a noisy signal far from zero.
const std::vector<double>& Data() {
    static const std::vector<double> data = qxbench::NormalSamples(11, 1000.0, 0.5);
    return data;
}

// ---------------------------------------------------------------------------
// A module in cyclic mode on the task, its time (and the turbulence's value)
// on the producer, the standard deviation's channel values in its area 2.
// ---------------------------------------------------------------------------
template <class M>
class Rig : public qxbench::HostRig<M> {
public:
    using qxbench::HostRig<M>::module;
    using qxbench::HostRig<M>::ok;

    Rig() : qxbench::HostRig<M>(24, kAtEnable) {
        ok = ok && this->Link(kParaTimeLink, kAtTime) && this->Link(kParaEnableLink, kAtEnable);
    }

    bool Start(uint32_t channels) {
        if (!qxbench::HostRig<M>::Start()) return false;
        if constexpr (std::is_same_v<M, CQxOrvStandardDeviation>) {
            uint32_t length = 8 * channels;
            void* p = nullptr;
            ok = module->GetDataArea(2, 0, &length, &p, 0) == S_OK;
            raw = static_cast<double*>(p);
        }
        channels_ = channels;
        return ok;
    }
    // The host's part: the inputs of the next sample and a grown time.
    void Feed() {
        if constexpr (std::is_same_v<M, CQxOrvStandardDeviation>) {
            for (uint32_t c = 0; c < channels_; ++c) raw[c] = data[(next + 7 * c) & mask];
        } else {
            std::memcpy(inputs + kAtValue, &data[next & mask], sizeof(double));
        }
        Tick();
    }
    // The same with every channel of a standard deviation given `forced`
    // unless it is NaN (apart from the steady feed, which stays as lean as
    // the cycles it is timed with).
    void Feed(double forced) {
        if constexpr (std::is_same_v<M, CQxOrvStandardDeviation>) {
            if (forced == forced) {
                for (uint32_t c = 0; c < channels_; ++c) raw[c] = forced;
                return Tick();
            }
        }
        Feed();
    }
    void Tick() {
        ++next;
        ++time;
        std::memcpy(inputs + kAtTime, &time, sizeof time);
    }

    double* raw = nullptr;
    uint8_t* inputs = this->producer.Area(0);
    const double* data = Data().data();
    size_t mask = kDataMask;
    uint64_t time = 0;
    uint64_t next = 0;
    uint32_t channels_ = 1;
};

// The samples from `series` (a power of two long) when given.
std::unique_ptr<Rig<CQxOrvStandardDeviation>> StdDevRig(uint32_t channels, uint16_t mode, uint32_t window = kWindow,
                                                        const std::vector<double>* series = nullptr) {
    auto rig = std::make_unique<Rig<CQxOrvStandardDeviation>>();
    IQxComObject* com = rig->com;
    if (!com) return nullptr;
    if (series) {
        rig->data = series->data();
        rig->mask = series->size() - 1;
    }
    const uint32_t bytes = 8 * channels;
    const uint32_t sizes[8] = {0, 16, 1, 12, 2, bytes, 3, bytes};
    const std::vector<uint16_t> types(channels, kTypeFloat64);
    bool ok = rig->ok && SetPara(com, kParaSdChannels, channels) == S_OK &&
              com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK &&
              com->QxSetObjPara(kParaTypeCode1, 2 * channels, types.data(), 0) == S_OK &&
              SetPara(com, kParaSdWindow, window) == S_OK && SetPara(com, kParaSdMode, mode) == S_OK;
    rig->ok = ok;
    if (!rig->Start(channels)) return nullptr;
    for (uint32_t i = 0; i < 2 * window; ++i) {
        rig->Feed();
        rig->task.RunCycle();
    }
    return rig;
}

std::unique_ptr<Rig<CQxOrvWtTurbulence_1Ch>> TurbulenceRig() {
    auto rig = std::make_unique<Rig<CQxOrvWtTurbulence_1Ch>>();
    IQxComObject* com = rig->com;
    if (!com) return nullptr;
    rig->ok = rig->ok && SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64) == S_OK &&
              SetPara(com, kParaTurbulenceWindow, kWindow) == S_OK && rig->Link(kParaValueLink1, kAtValue);
    if (!rig->Start(1)) return nullptr;
    for (uint32_t i = 0; i < 2 * kWindow; ++i) {
        rig->Feed();
        rig->task.RunCycle();
    }
    return rig;
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic, written out, one channel's state.
// ---------------------------------------------------------------------------
// Kahan-compensated sums of (x - shift)^k, k = 1..K, with the count.
template <int K>
struct BareSums {
    double shift = 0.0;
    bool shiftSet = false;
    double n = 0.0;
    double s[K + 1] = {};
    double c[K + 1] = {};

    double Shifted(double x) {
        if (!shiftSet) {
            shift = x;
            shiftSet = true;
        }
        return x - shift;
    }
    void Add(double x) {
        const double d = Shifted(x);
        n += 1.0;
        double p = 1.0;
        for (int k = 1; k <= K; ++k) {
            p *= d;
            const double y = p - c[k];
            const double t = s[k] + y;
            c[k] = (t - s[k]) - y;
            s[k] = t;
        }
    }
    void Remove(double x) {
        const double d = x - shift;
        n -= 1.0;
        double p = 1.0;
        for (int k = 1; k <= K; ++k) {
            p *= d;
            const double t = s[k];
            const double y = p + c[k];
            c[k] = ((t - y) - t) + y;
            s[k] = t - y;
        }
    }
    void Clear() { *this = BareSums(); }
    double Mean() const { return s[1] / n; }
    double Sd() const {
        const double mean = s[1] / n;
        const double v = s[2] - mean * mean * n;
        return v < 0.0 ? 0.0 : std::sqrt(v / n);
    }
};

struct BareStdDev {
    uint16_t mode;
    uint32_t window;
    BareSums<2> sums;
    std::vector<double> ring;
    uint32_t index = 0, counter = 0;
    bool full = false;
    double held = 0.0;
    double factorN = 0.0, factor = 0.0;  // sqrt(n / (n - 1)) for the last n, as the module keeps it

    BareStdDev(uint16_t m, uint32_t w) : mode(m), window(w), ring(w) {}
    double Corrected() {
        if (sums.n != factorN) {
            factorN = sums.n;
            factor = std::sqrt(sums.n / (sums.n - 1.0));
        }
        return sums.Sd() * factor;
    }
    double Step(double x) {
        if (mode == 1) {
            if (full) sums.Remove(ring[index]);
            ring[index] = x;
            if (++index == window) {
                index = 0;
                full = true;
            }
            sums.Add(x);
            if (full) held = Corrected();
        } else {
            sums.Add(x);
            if (mode == 3 || ++counter == window) {
                held = sums.n > 1.0 ? Corrected() : 0.0;
                if (mode == 2) {
                    sums.Clear();
                    counter = 0;
                }
            }
        }
        return held;
    }
};

struct BareTurbulence {
    BareSums<4> sums;
    double mean = 0.0, sd = 0.0, ti = 0.0;
    double Step(double x) {
        sums.Add(x);
        if (sums.n >= kWindow) {
            mean = sums.shift + sums.Mean();
            sd = sums.Sd();
            ti = sd / mean;
            sums.Clear();
        }
        return ti;
    }
};

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
// The module's full cycle after the host's writes, or the same through the task's walk.
template <bool kThroughTask, class MakeRig>
void RunCycles(benchmark::State& state, MakeRig makeRig) {
    auto rig = makeRig();
    if (!rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        rig->Feed();
        benchmark::DoNotOptimize(kThroughTask ? rig->task.RunCycle() : rig->DirectCycle());
    }
}

template <bool kThroughTask>
void BM_StdDev(benchmark::State& state) {
    RunCycles<kThroughTask>(state, [&] {
        return StdDevRig(static_cast<uint32_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
    });
}

template <bool kThroughTask>
void BM_Turbulence(benchmark::State& state) {
    RunCycles<kThroughTask>(state, [] { return TurbulenceRig(); });
}

void BM_StdDevBare(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    std::vector<BareStdDev> bare(channels, BareStdDev(static_cast<uint16_t>(state.range(1)), kWindow));
    std::vector<double> out(channels);
    const std::vector<double>& d = Data();
    uint64_t next = 0;
    for (auto _ : state) {
        for (uint32_t c = 0; c < channels; ++c) out[c] = bare[c].Step(d[(next + 7 * c) & kDataMask]);
        ++next;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_StdDevBoost(benchmark::State& state) {
    namespace acc = boost::accumulators;
    using Rolling = acc::accumulator_set<double, acc::stats<acc::tag::rolling_variance>>;
    const auto channels = static_cast<uint32_t>(state.range(0));
    std::vector<Rolling> rolling(channels, Rolling(acc::tag::rolling_window::window_size = kWindow));
    std::vector<double> out(channels);
    const std::vector<double>& d = Data();
    uint64_t next = 0;
    for (auto _ : state) {
        for (uint32_t c = 0; c < channels; ++c) {
            rolling[c](d[(next + 7 * c) & kDataMask]);
            out[c] = std::sqrt(acc::rolling_variance(rolling[c]));
        }
        ++next;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_TurbulenceBare(benchmark::State& state) {
    BareTurbulence bare;
    qxbench::SampleLoop(state, Data().data(), [&](double x) { benchmark::DoNotOptimize(bare.Step(x)); });
}

// The frame's fixed share of every cycle: entering and leaving the busy word
// that keeps reconfigurations apart from the cycle.
void BM_BusyWord(benchmark::State& state) {
    QxBusyWord word;
    for (auto _ : state) {
        benchmark::DoNotOptimize(word.TryEnterCycle());
        word.LeaveCycle();
    }
}

// A window of 10^4 on 8 channels, on clean samples (series 0) or on the
// series made to leave a residue at every step (series 1).
constexpr uint32_t kSeriesWindow = 10'000;
const std::vector<double>& Series(int which) {
    static const std::vector<double> series[2] = {qxworst::Series(0, Data().data(), kDataMask, kSeriesWindow),
                                                  qxworst::Series(1, Data().data(), kDataMask, kSeriesWindow)};
    return series[which];
}

void BM_StdDevSeries(benchmark::State& state) {
    RunCycles<false>(state, [&] { return StdDevRig(8, 1, kSeriesWindow, &Series(static_cast<int>(state.range(0)))); });
}

void StdDevArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"ch", "mode"});
    for (int64_t channels : {1, 8})
        for (int64_t mode : {1, 2, 3}) b->Args({channels, mode});
}

BENCHMARK_TEMPLATE(BM_StdDev, false)->Name("BM_StdDevCycle")->Apply(StdDevArgs);
BENCHMARK_TEMPLATE(BM_StdDev, true)->Name("BM_StdDevTask")->Apply(StdDevArgs);
BENCHMARK(BM_StdDevBare)->Apply(StdDevArgs);
BENCHMARK(BM_StdDevBoost)->ArgNames({"ch", "mode"})->Args({1, 1})->Args({8, 1});
BENCHMARK_TEMPLATE(BM_Turbulence, false)->Name("BM_TurbulenceCycle");
BENCHMARK_TEMPLATE(BM_Turbulence, true)->Name("BM_TurbulenceTask");
BENCHMARK(BM_TurbulenceBare);
BENCHMARK(BM_BusyWord);
BENCHMARK(BM_StdDevSeries)->ArgName("series")->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// Steady cycles: no allocation, no lock.
// ---------------------------------------------------------------------------
bool SteadyCyclesAreClean() {
    bool clean = true;
    for (uint32_t channels : {1u, 8u})
        for (uint16_t mode = 1; mode <= 3; ++mode) {
            const std::string what =
                "standard deviation, " + std::to_string(channels) + " ch, mode " + std::to_string(mode);
            clean = qxbench::FedCyclesAreClean(what.c_str(), StdDevRig(channels, mode).get(), kSteadyCycles) && clean;
        }
    return qxbench::FedCyclesAreClean("turbulence", TurbulenceRig().get(), kSteadyCycles) && clean;
}

// The moving window's worst cycles, run with the steady cycles (before the
// timings), printed with the summary.
std::vector<qxworst::Row> g_worst;

bool WorstCycles() {
    for (uint32_t window : {1'000u, 10'000u, 100'000u})
        for (uint32_t channels : {1u, 8u})
            for (const qxworst::Event& event : qxworst::kEvents) {
                const qxworst::Outcome o = qxworst::WorstCycle(
                    [&] { return StdDevRig(channels, 1, window); },
                    [](Rig<CQxOrvStandardDeviation>& rig, double value) {
                        rig.Feed(value);
                        return rig.task.RunCycle();
                    },
                    1e8, event.count, window < 20'000 ? window : 20'000, window + window / 4 + 16);
                g_worst.push_back({"sd W " + std::to_string(window) + " ch " + std::to_string(channels) + ", " +
                                       event.name,
                                   o});
            }
    return qxworst::AllClean(g_worst);
}

// One table: each module's cycle beside E, F, its bare loop B and Boost,
// with its targets.
void PrintSummary(const qxbench::Results& r) {
    qxbench::CycleTable table("bench_statistics", r);
    const double e = r.E(1);
    for (int channels : {1, 8})
        for (int mode : {1, 2, 3}) {
            const std::string args = "/ch:" + std::to_string(channels) + "/mode:" + std::to_string(mode);
            const double cycle = r.Ns("BM_StdDevCycle" + args), bare = r.Ns("BM_StdDevBare" + args);
            const double boost = mode == 1 ? r.Ns("BM_StdDevBoost" + args) : -1.0;
            std::vector<qxbench::Target> targets{qxbench::CycleWithinEPlusB(cycle, e, 1.5, bare)};
            if (mode == 1 && channels == 1) targets.push_back({"cycle <= 1.5 Boost", cycle, 1.5 * boost});
            table.Row("sd ch " + std::to_string(channels) + " mode " + std::to_string(mode), cycle, 1, bare, boost,
                      targets);
            table.Row("  through the task", r.Ns("BM_StdDevTask" + args), 1, -1.0, -1.0, {});
        }
    const double cycle = r.Ns("BM_TurbulenceCycle"), bare = r.Ns("BM_TurbulenceBare");
    table.Row("turbulence", cycle, 1, bare, -1.0, {qxbench::CycleWithinEPlusB(cycle, e, 1.5, bare)});
    table.Row("  through the task", r.Ns("BM_TurbulenceTask"), 1, -1.0, -1.0, {});
    table.Row("busy word enter, leave", r.Ns("BM_BusyWord"), 1, -1.0, -1.0, {});

    qxbench::BaselineTable series("bench_statistics", "ns per cycle, moving window 10^4, 8 channels, against clean samples", r);
    series.Row("residue at every step", "BM_StdDevSeries/series:1", "BM_StdDevSeries/series:0",
               {qxbench::WithinTimes("cycle <= 3 clean", r.Ns("BM_StdDevSeries/series:1"), 3.0,
                                     r.Ns("BM_StdDevSeries/series:0"))});
    qxworst::PrintWorstCycles("bench_statistics", g_worst);
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.steady =
                                                [] {
                                                    const bool worst = WorstCycles();
                                                    return SteadyCyclesAreClean() && worst;
                                                },
                                            .summary = PrintSummary});
}

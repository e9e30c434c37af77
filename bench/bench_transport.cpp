// Cost per cycle of the linear-transport modules (velocity, acceleration,
// distance), the signal generator and the downsampling, each in cyclic mode
// on the test host's task, against a bare loop of the same arithmetic (B) and
// the empty module of the same input shape (E). "cycle" is the module's full
// CycleUpdate after the host has written its inputs. Before the timings, 10^6
// steady cycles of each module run under the usage meter; the program exits
// with 1 when any of them allocated, took a lock or failed.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/statistics/orvdownsampling.h"
#include "qxorvantakernel/statistics/orvsignalgenerator.h"
#include "qxorvantakernel/statistics/orvzelaccelerationanalysis.h"
#include "qxorvantakernel/statistics/orvzeldistanceintegrator.h"
#include "qxorvantakernel/statistics/orvzelvelocityanalysis.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint32_t kLength = 4000;   // mm
constexpr uint64_t kTick = 1000000;  // ns between samples
constexpr uint32_t kFactor = 3;
// A mover going round the track, now and then backwards: every crossing of
// the end and the literal steps in between.
const std::vector<double>& Positions() {
    static const std::vector<double> data = [] {
        double x = 3900.0;
        return qxbench::MakeSamples([&](size_t i) {
            x += (i % 512) < 448 ? 7.3 : -5.1;
            if (x >= kLength) x -= kLength;
            if (x < 0.0) x += kLength;
            return x;
        });
    }();
    return data;
}

// ---------------------------------------------------------------------------
// Rigs: the module in OP on the task, its inputs on the producer.
// ---------------------------------------------------------------------------
template <class M>
using Driver = qxbench::SampleDriver<M>;

template <class M>
std::unique_ptr<Driver<M>> MakeDriver() {
    auto d = std::make_unique<Driver<M>>(Positions().data(), qxbench::kSampleMask, kTick);
    bool ok = d->rig->ok;
    if constexpr (std::is_same_v<M, CQxOrvDownsampling_1Ch>)
        ok = ok && d->rig->Set(kParaDownsamplingFactor, kFactor);
    else if constexpr (!std::is_same_v<M, CQxOrvSignalGenerator_1Ch>)
        ok = ok && d->rig->Set(kParaModuloLength, kLength);
    // The generator runs its default sine, N = 20.
    if (!ok || !d->Ready(100)) return nullptr;
    return d;
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic, written out.
// ---------------------------------------------------------------------------
struct BareWrap {
    double length = kLength, lower = 0.25 * kLength, upper = 0.75 * kLength;
    void Pair(double p, double x, double* a, double* b) const {
        if (x < lower && p > upper) {
            *a = length + x;
            *b = p;
        } else if (x > upper && p < lower) {
            *a = x;
            *b = length + p;
        } else {
            *a = x;
            *b = p;
        }
    }
};

struct BareVelocity {
    BareWrap wrap;
    double p = 0.0, v = 0.0;
    uint64_t tp = 0;
    bool has = false;
    double Step(double x, uint64_t t) {
        if (std::isnan(x) || t == 0) return v;
        if (has && t >= tp) {
            const double dt = static_cast<double>(t - tp);
            double a, b;
            wrap.Pair(p, x, &a, &b);
            v = dt == 0.0 ? 0.0 : (a - b) * 1000000.0 / dt;
        } else if (has) {
            return v;
        }
        p = x;
        tp = t;
        has = true;
        return v;
    }
};

struct BareAcceleration {
    BareVelocity velocity;
    double pv = 0.0, acc = 0.0;
    bool hasPv = false;
    double Step(double x, uint64_t t) {
        const uint64_t tp = velocity.tp;
        const bool had = velocity.has;
        const double v = velocity.Step(x, t);
        if (had && t >= tp) {
            const double dt = static_cast<double>(t - tp);
            if (hasPv) acc = dt == 0.0 ? 0.0 : (v - pv) * 1000.0 / (dt * 0.000001);
            hasPv = true;
            pv = v;
        }
        return acc;
    }
};

struct BareDistance {
    BareWrap wrap;
    double p = 0.0, total = 0.0, forward = 0.0, backward = 0.0;
    bool has = false;
    double Step(double x) {
        if (std::isnan(x)) return total;
        if (has) {
            double a, b;
            wrap.Pair(p, x, &a, &b);
            if (a > b) {
                total += (a - b) * 0.001;
                forward += (a - b) * 0.001;
            } else if (b > a) {
                total += (b - a) * 0.001;
                backward += (b - a) * 0.001;
            }
        }
        p = x;
        has = true;
        return total;
    }
};

struct BareSine {
    double n = 20.0, a = 1.0, o = 0.0, k = 0.0;
    double Step() {
        const double y = std::sin(k * 6.283185307179586 / n) * a + o;
        k += 1.0;
        if (k > n) k = std::fmod(k, n);
        return y;
    }
};

// With its outputs as the module hands them out: flag, value, time, unit.
struct BareDownsampling {
    uint32_t count = kFactor - 1, factor = kFactor;
    double value = 0.0;
    uint64_t time = 0;
    int32_t exponent = 0;
    uint32_t unit = 0;
    DownsamplingOutputs out{};
    const DownsamplingOutputs* Step(double x, uint64_t t) {
        out.newValue = 0;
        if (!std::isnan(x) && ++count >= factor) {
            value = x;
            time = t;
            exponent = 0;
            unit = 0;
            count = 0;
            out.newValue = 1;
        }
        out.value = value;
        out.time = time;
        out.exponent = exponent;
        out.unitWord = unit;
        return &out;
    }
};

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
template <class M>
void BM_Cycle(benchmark::State& state) {
    qxbench::DirectCycles(state, MakeDriver<M>());
}

template <class Bare>
void BM_Bare(benchmark::State& state) {
    Bare bare;
    qxbench::BareOverSamples(state, bare, Positions().data(), kTick);
}

BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvZelVelocityAnalysis_1Ch)->Name("BM_VelocityCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareVelocity)->Name("BM_VelocityBare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvZelAccelerationAnalysis_1Ch)->Name("BM_AccelerationCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareAcceleration)->Name("BM_AccelerationBare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvZelDistanceIntegrator_1Ch)->Name("BM_DistanceCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareDistance)->Name("BM_DistanceBare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvSignalGenerator_1Ch)->Name("BM_GeneratorCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareSine)->Name("BM_GeneratorBare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvDownsampling_1Ch)->Name("BM_DownsamplingCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareDownsampling)->Name("BM_DownsamplingBare");

// ---------------------------------------------------------------------------
// Steady cycles: no allocation, no lock, no failure.
// ---------------------------------------------------------------------------
template <class M>
bool SteadyCyclesAreClean(const char* what) {
    return qxbench::DriverCyclesAreClean(what, kSteadyCycles, [] { return MakeDriver<M>(); });
}

bool SteadyCyclesAreClean() {
    bool clean = SteadyCyclesAreClean<CQxOrvZelVelocityAnalysis_1Ch>("velocity");
    clean = SteadyCyclesAreClean<CQxOrvZelAccelerationAnalysis_1Ch>("acceleration") && clean;
    clean = SteadyCyclesAreClean<CQxOrvZelDistanceIntegrator_1Ch>("distance") && clean;
    clean = SteadyCyclesAreClean<CQxOrvSignalGenerator_1Ch>("signal generator") && clean;
    return SteadyCyclesAreClean<CQxOrvDownsampling_1Ch>("downsampling") && clean;
}

}  // namespace

// Each module's cycle beside E of its input shape and its bare loop B. The
// generator's shape has no value input: the time link alone decides (E
// without a value link).
int main(int argc, char** argv) {
    const auto summary = qxbench::FamilySummary(
        "bench_transport", 3.0,
        {{"velocity", "Velocity", 1}, {"acceleration", "Acceleration", 1}, {"distance", "Distance", 1},
         {"signal generator (sine)", "Generator", 0}, {"downsampling, n = 3", "Downsampling", 1}});
    return qxbench::RunProgram(
        argc, argv,
        {.steady = SteadyCyclesAreClean, .summary = summary, .baselines = qxbench::RegisterBaselinesWithLinklessE});
}

// Cost of the teach path's and the envelope's plain steps (no chunk boundary
// inside) per cycle, against a bare loop of the same arithmetic and the road
// probe with the same inputs (value, time, start[, stop], enable, reset) on
// the same run. Before the timings 10^5 plain steps of each module run under
// the usage meter (chunk length 131072, so no boundary falls inside); the
// program exits with 1 when any allocated or took a lock. Boundary steps
// (chunk length 100, files on tmpfs) are timed apart, as p50 and p99.
// The regression fitting and inference steps (N = 8) run against a bare loop
// of the same conversions and arithmetic, and under the meter too. The curve
// sketcher and the state histogram run against their probes and bare loops.
#define QX_PROBE_NO_GTEST

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/learning/orvcurvesketcher.h"
#include "qxorvantakernel/learning/orvdenstream.h"
#include "qxorvantakernel/learning/orvhistogram.h"
#include "qxorvantakernel/learning/orvlinearregressionfitting.h"
#include "qxorvantakernel/learning/orvlinearregressioninference.h"
#include "qxorvantakernel/learning/orvstatehistogram.h"
#include "qxorvantakernel/learning/orvsequentialkmeans.h"
#include "qxorvantakernel/learning/orvtimebasedenvelope.h"
#include "qxorvantakernel/learning/orvtimebasedteachpath.h"
#include "tests/base/probemodule.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::SetPara;

// Together with the one step the rig factories take during set-up this makes 100001 steps, which
// stays below kPlainChunk. Raising it past 131071 would bring a chunk boundary into the plain
// timings.
constexpr uint64_t kPlainSteps = 100'000;
// Has to stay a power of two as well: the bare loops wrap their indexes with kPlainChunk - 1, so
// index 131072 comes back to 0.
constexpr uint32_t kPlainChunk = 131072;
constexpr uint32_t kBoundaryChunk = 100;
// Byte offsets in the producer's 24-byte area: an 8-byte value, an 8-byte time, then one byte per
// flag. Rig links the module's inputs to these offsets and Feed writes to them, so both sides
// depend on the same numbers.
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtStart = 16, kAtStop = 17, kAtEnable = 18, kAtReset = 19;
constexpr size_t kDataMask = qxbench::kSampleMask;

using TeachProbe = qxprobe::CQxOrvRoadProbe<kTeachPathInputs>;
using EnvelopeProbe = qxprobe::CQxOrvRoadProbe<kEnvelopeInputs>;

// Built on first use and shared by the rigs and the bare loops, so they see the same signal. As 37
// and 23 have no common factor, 23 successive samples visit each whole number from 100 to 122
// once, starting 100, 114, 105, 119.
const std::vector<double>& Data() {
    static const std::vector<double> data =
        qxbench::MakeSamples([](size_t i) { return 100.0 + static_cast<double>((i * 37) % 23); });
    return data;
}

// A learned-data root on tmpfs when there is one.
class Root {
public:
    // mkdtemp replaces the six X characters in place, so the template is first copied into the
    // writable path_. When it fails, path_ becomes empty, which the destructor takes as nothing to
    // remove. A Root has to exist before a rig that reads or writes learned data is configured,
    // and has to outlive it.
    Root() {
        const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm/qxbenchXXXXXX" : "/tmp/qxbenchXXXXXX";
        std::strcpy(path_, base);
        if (!mkdtemp(path_)) path_[0] = '\0';
        QxOrvantaKernelFileIo::SetLearnedDataRoot(path_);
    }
    ~Root() {
        // The root is unset before the directory goes, so the setting does not keep pointing at a
        // removed path. The error_code overload of remove_all reports failure without throwing, as
        // a destructor must not throw here.
        QxOrvantaKernelFileIo::SetLearnedDataRoot(nullptr);
        std::error_code ec;
        if (path_[0]) std::filesystem::remove_all(path_, ec);
    }

private:
    char path_[64];
};

// A module in cyclic mode on the task, every input on the producer.
template <class M>
class Rig : public qxbench::HostRig<M> {
public:
    using Host = qxbench::HostRig<M>;
    using Host::Link;
    using Host::ok;

    // Each link is chained through ok with &&, so after the first failure the rest are skipped and
    // the factories see ok as false. Without a module the constructor leaves early, which is why
    // callers test both module and ok.
    Rig() : Host(24, kAtEnable) {
        if (!this->module) return;
        ok = ok && this->template Set<uint16_t>(kParaTypeCode1, kTypeFloat64) && Link(kParaValueLink1, kAtValue) &&
             Link(kParaTimeLink, kAtTime) && Link(kParaFlagLink1, kAtStart) && Link(kParaEnableLink, kAtEnable) &&
             Link(kParaResetLink, kAtReset);
        // Only modules declaring more than one flag have a stop input. The teach path and the
        // probe built from its inputs thus get the same links.
        if (M::kInputs.flags > 1) ok = ok && Link(kParaFlagLink1 + 1, kAtStop);
    }
    // The host's part: the next sample, a grown time, the start level.
    void Feed(uint8_t start = 1) {
        std::memcpy(inputs + kAtValue, &data[next++ & kDataMask], sizeof(double));
        ++time;
        std::memcpy(inputs + kAtTime, &time, sizeof time);
        inputs[kAtStart] = start;
    }

    // These initialisers run after the base constructor and before the constructor body, so the
    // producer already exists when its area address is taken. The pointer is kept to spare a
    // lookup on each Feed.
    uint8_t* inputs = this->producer.Area(0);
    const double* data = Data().data();
    uint64_t time = 0;
    uint64_t next = 0;
};

// Teaching with the maximum mode, a run started (its first step taken).
std::unique_ptr<Rig<CQxOrvTimeBasedTeachPath_1Ch>> TeachRig(uint32_t chunk) {
    auto rig = std::make_unique<Rig<CQxOrvTimeBasedTeachPath_1Ch>>();
    if (!rig->module || !rig->ok) return nullptr;
    if (rig->module->Configure(2, chunk, 6000, 0, 0, "Bench.tas", 0, 0) != S_OK || !rig->Start()) return nullptr;
    rig->Feed();
    rig->task.RunCycle();
    return rig;
}

// A taught path of `length` values, then an envelope in a run (its first step taken).
std::unique_ptr<Rig<CQxOrvTimeBasedEnvelope_1Ch>> EnvelopeRig(uint32_t chunk, uint32_t length) {
    {
        // TeachRig has already taken one value, so the loop starts at 1: a length of 2000 means
        // one step there and 1999 here. The inner scope destroys the teaching rig before the
        // envelope rig is created.
        auto teach = TeachRig(chunk);
        if (!teach) return nullptr;
        for (uint32_t i = 1; i < length; ++i) {
            teach->Feed();
            teach->task.RunCycle();
        }
        // Start drops to 0 and stop rises in the same step, ending the run after the wanted number
        // of values. The stop flag is written after Feed, which does not touch that byte.
        teach->Feed(0);
        teach->inputs[kAtStop] = 1;
        teach->task.RunCycle();
        // The teaching module leaves operation before the envelope module is configured, and a
        // refused transition counts as a failed set-up.
        if (teach->com->QxSetObjState(QX_STATE_SAFEOP, &teach->host.server, nullptr) != S_OK) return nullptr;
    }
    auto rig = std::make_unique<Rig<CQxOrvTimeBasedEnvelope_1Ch>>();
    if (!rig->module || !rig->ok) return nullptr;
    if (rig->module->Configure(1, 10.0, chunk, 6000, "Bench.tas", 0) != S_OK || !rig->Start()) return nullptr;
    rig->Feed();
    rig->task.RunCycle();
    return rig;
}

// The probe needs no taught file, so no step is taken in advance; the first fed cycle is its
// first.
template <class P>
std::unique_ptr<Rig<P>> ProbeRig() {
    auto rig = std::make_unique<Rig<P>>();
    if (!rig->module || !rig->ok) return nullptr;
    if (rig->module->Configure(1, 4) != S_OK || !rig->Start()) return nullptr;
    return rig;
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic, written out.
// ---------------------------------------------------------------------------
struct BareTeach {
    std::vector<double> previous = std::vector<double>(kPlainChunk, 50.0), written = std::vector<double>(kPlainChunk);
    uint32_t read = 0, fill = 0;
    double Step(double x) {
        const double p = previous[read++ & (kPlainChunk - 1)];
        const double y = p > x ? p : x;
        written[fill++ & (kPlainChunk - 1)] = y;
        return y;
    }
};
// The taught value is 105 throughout, giving a band from 95 to 115 with both ends inside. Sample
// 115 returns 1 and 116 returns 3; the samples do not go below 100, so the lower branch is tested
// but not taken. A NaN fails all three tests and returns 0.
struct BareEnvelope {
    std::vector<double> taught = std::vector<double>(kPlainChunk, 105.0);
    uint32_t read = 0;
    uint64_t in = 0, below = 0, above = 0;
    uint16_t Step(double x) {
        const double t = taught[read++ & (kPlainChunk - 1)];
        const double lower = t - 10.0, upper = t + 10.0;
        // The comma operator counts the hit and then yields the status code, so the counters are
        // updated without changing the return value.
        if (lower <= x && x <= upper) return ++in, 1;
        if (x < lower) return ++below, 2;
        if (x > upper) return ++above, 3;
        return 0;
    }
};

// ---------------------------------------------------------------------------
// Benchmarks: a fixed count of plain steps, so no chunk boundary falls inside.
// ---------------------------------------------------------------------------
template <class MakeRig>
void RunCycles(benchmark::State& state, MakeRig makeRig) {
    Root root;
    auto rig = makeRig();
    if (!rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        rig->Feed();
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}
void BM_TeachCycle(benchmark::State& state) { RunCycles(state, [] { return TeachRig(kPlainChunk); }); }
void BM_EnvelopeCycle(benchmark::State& state) {
    // The taught path has 131072 values, more than the 100001 steps the envelope takes, so the run
    // does not reach the end of the path.
    RunCycles(state, [] { return EnvelopeRig(kPlainChunk, kPlainChunk); });
}
void BM_TeachProbe(benchmark::State& state) { RunCycles(state, [] { return ProbeRig<TeachProbe>(); }); }
void BM_EnvelopeProbe(benchmark::State& state) { RunCycles(state, [] { return ProbeRig<EnvelopeProbe>(); }); }
// The bare loop of one sample per step.
template <class Bare>
void BM_SampleBare(benchmark::State& state) {
    Bare bare;
    qxbench::SampleLoop(state, Data().data(), [&](double x) { benchmark::DoNotOptimize(bare.Step(x)); });
}

// ---------------------------------------------------------------------------
// Regression: N = 8 channels in area 2, the dependent value, time and learn
// flag on the producer (enable at 17, reset at 18).
// ---------------------------------------------------------------------------
constexpr uint32_t kRegressionChannels = 8;
// Regression has its own flag layout: the learn flag takes the byte that the other rigs use for
// start, and enable and reset each move down by one.
constexpr uint32_t kAtLearn = 16, kAtRegressionEnable = 17, kAtRegressionReset = 18;

template <class M>
class RegressionRig : public qxbench::HostRig<M> {
public:
    using Host = qxbench::HostRig<M>;
    using Host::com;
    using Host::host;
    using Host::Link;
    using Host::module;
    using Host::ok;
    using Host::producer;

    RegressionRig() : Host(24, kAtRegressionEnable) {
        if (!module) return;
        const uint16_t types[kRegressionChannels] = {14, 14, 14, 14, 14, 14, 14, 14};
        constexpr bool kFitting = std::is_same_v<M, CQxOrvLinearRegressionFitting>;
        const uint32_t n = kRegressionChannels;
        ok = ok && SetPara(com, kParaRegressionChannels, n) == S_OK &&
             com->QxSetObjPara(kFitting ? kParaRegressionChannelTypes : kParaTypeCode1, sizeof types, types, 0) ==
                 S_OK &&
             Link(kParaTimeLink, kAtTime) && Link(kParaEnableLink, kAtRegressionEnable) &&
             Link(kParaResetLink, kAtRegressionReset);
        if constexpr (kFitting) {
            // Pairs of area number and size in bytes. With n = 8, area 2 holds 64 bytes for the
            // channels and area 3 holds 72 bytes, room for nine doubles: a constant term and one
            // coefficient per channel.
            const uint32_t sizes[] = {0, 24, 1, 24, 2, 8 * n, 3, 8 * (n + 1)};
            ok = ok && com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK &&
                 SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64) == S_OK && Link(kParaValueLink1, kAtValue) &&
                 Link(kParaFlagLink1, kAtLearn) &&
                 com->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr) == S_OK &&
                 module->Configure(1, 1e-6, 1, 1, 0, "Bench.tas") == S_OK;
            // Set once and not touched by Feed, so each timed cycle is a learning cycle and not a
            // mere prediction.
            producer.template Write<uint8_t>(0, kAtLearn, 1);
        } else {
            const uint32_t sizes[] = {0, 16, 1, 16, 2, 8 * n};
            double b[kRegressionChannels + 1];
            // Gives 0.5, 1.5 and so on up to 8.5. BM_InferBare fills its own array by the same
            // formula, and the two have to stay equal for a like comparison.
            for (uint32_t k = 0; k <= n; ++k) b[k] = 0.5 + k;
            ok = ok && com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK &&
                 com->QxSetObjPara(kParaInferenceCoefficients, sizeof b, b, 0) == S_OK;
        }
        this->Start();
        uint32_t length = 8 * n;
        void* p = nullptr;
        // Asks for a pointer into the area, not a copy, so that later writes reach the module's
        // input without another call. The pointer stays null when an earlier step failed, and
        // MakeRegressionRig then returns no rig.
        ok = ok && module->GetDataArea(2, 0, &length, &p, kDataAreaPointer) == S_OK;
        channels = static_cast<uint8_t*>(p);
    }

    // The host's part: eight channels, a dependent value, a grown time.
    void Feed(uint8_t = 1) {
        // The masked start is at most kDataMask - 8, so the eight values copied end at kDataMask -
        // 1 at the latest and stay inside the samples. A plain kDataMask would let the copy run
        // past the end.
        std::memcpy(channels, &data[next & (kDataMask - 8)], 8 * kRegressionChannels);
        // The dependent value comes from three samples further on, scaled by a quarter: with next
        // = 0 it is 119 * 0.25 = 29.75. BM_FitBare repeats this expression and has to change with
        // it.
        const double y = data[(next + 3) & kDataMask] * 0.25;
        ++next;
        std::memcpy(inputs + kAtValue, &y, sizeof y);
        ++time;
        std::memcpy(inputs + kAtTime, &time, sizeof time);
    }

    uint8_t* inputs = producer.Area(0);
    uint8_t* channels = nullptr;
    const double* data = Data().data();
    uint64_t time = 0, next = 0;
};
template <class M>
std::unique_ptr<RegressionRig<M>> MakeRegressionRig() {
    auto rig = std::make_unique<RegressionRig<M>>();
    return rig->ok ? std::move(rig) : nullptr;
}

// The same conversions (f64 with the NaN check) and arithmetic, written out.
struct BareRegression {
    double b[kRegressionChannels + 1] = {}, g[kRegressionChannels + 1] = {}, out[kRegressionChannels + 1] = {};
    double x[kRegressionChannels] = {};
    // Only a NaN differs from itself. It is replaced by the standard quiet NaN, so the test costs
    // the same as a checked conversion while other values pass unchanged.
    static double Convert(const uint8_t* raw) {
        double d;
        std::memcpy(&d, raw, sizeof d);
        return d != d ? std::numeric_limits<double>::quiet_NaN() : d;
    }
    double Predict() const {
        double s = b[0];
        for (uint32_t k = 1; k <= kRegressionChannels; ++k) s = s + b[k] * x[k - 1];
        return s;
    }
    // One gradient step on the squared error. With all coefficients 0 and y = 29.75 the prediction
    // is 0, e0 is -59.5, and b[0] becomes 0.0000595. A channel of 100 gives g = -5950, so its
    // coefficient becomes 0.00595.
    double Fit(const uint8_t* raw, double y) {
        for (uint32_t k = 0; k < kRegressionChannels; ++k) x[k] = Convert(raw + 8 * k);
        double p = Predict();
        const double e0 = (p - y) + (p - y);
        g[0] += e0;
        for (uint32_t k = 1; k <= kRegressionChannels; ++k) g[k] += e0 * x[k - 1];
        for (uint32_t k = 0; k <= kRegressionChannels; ++k) {
            b[k] -= 1e-6 * g[k] / 1.0;
            // The gradient is cleared in the same pass that uses it, so each step learns from its
            // own sample alone and does not add to the last one.
            g[k] = 0.0;
        }
        // The prediction is repeated with the updated coefficients, so the returned squared error
        // describes the model after the step. This second pass is part of the cost being compared.
        p = Predict();
        std::memcpy(out, b, sizeof out);
        return (p - y) * (p - y);
    }
    double Infer(const uint8_t* raw) {
        for (uint32_t k = 0; k < kRegressionChannels; ++k) x[k] = Convert(raw + 8 * k);
        const double s = Predict();
        // A prediction that overflows or meets a NaN channel is returned as 0.0 and not passed on.
        return std::isfinite(s) ? s : 0.0;
    }
};

void BM_FitCycle(benchmark::State& state) {
    RunCycles(state, [] { return MakeRegressionRig<CQxOrvLinearRegressionFitting>(); });
}
void BM_InferCycle(benchmark::State& state) {
    RunCycles(state, [] { return MakeRegressionRig<CQxOrvLinearRegressionInference>(); });
}
void BM_FitBare(benchmark::State& state) {
    BareRegression bare;
    const double* d = Data().data();
    uint64_t next = 0;
    for (auto _ : state) {
        // The window is chosen with the same mask as in RegressionRig::Feed, so both loops read
        // the same channels in the same order. next is advanced separately because the dependent
        // value needs it too.
        const auto* raw = reinterpret_cast<const uint8_t*>(&d[next & (kDataMask - 8)]);
        benchmark::DoNotOptimize(bare.Fit(raw, d[(next + 3) & kDataMask] * 0.25));
        ++next;
    }
}
void BM_InferBare(benchmark::State& state) {
    BareRegression bare;
    for (uint32_t k = 0; k <= kRegressionChannels; ++k) bare.b[k] = 0.5 + k;
    const double* d = Data().data();
    uint64_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare.Infer(reinterpret_cast<const uint8_t*>(&d[next++ & (kDataMask - 8)])));
    }
}

// A fixed count of plain steps, the fastest of five runs.
void PlainSteps(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(kPlainSteps)->Repetitions(5);
}
// In the order they run.
[[maybe_unused]] const bool kPlainRegistered = [] {
    PlainSteps("BM_TeachCycle", BM_TeachCycle);
    PlainSteps("BM_TeachProbe", BM_TeachProbe);
    PlainSteps("BM_TeachBare", BM_SampleBare<BareTeach>);
    PlainSteps("BM_EnvelopeCycle", BM_EnvelopeCycle);
    PlainSteps("BM_EnvelopeProbe", BM_EnvelopeProbe);
    PlainSteps("BM_EnvelopeBare", BM_SampleBare<BareEnvelope>);
    PlainSteps("BM_FitCycle", BM_FitCycle);
    PlainSteps("BM_FitBare", BM_FitBare);
    PlainSteps("BM_InferCycle", BM_InferCycle);
    PlainSteps("BM_InferBare", BM_InferBare);
    return true;
}();

// ---------------------------------------------------------------------------
// Sequential k-means (B = 0, K = 8, N = 4) against a bare loop of the same
// conversions and arithmetic; the histogram (9 bins) against the road probe
// with the same inputs and a bare loop; the batch step (B = 1000, K = 10,
// limit 10) timed apart, per batch.
// ---------------------------------------------------------------------------
namespace qxclusterbench {

constexpr uint32_t kKmChannels = 4, kKmClusters = 8;
constexpr uint32_t kBatchSize = 1000, kBatchClusters = 10, kBatchLimit = 10;
constexpr uint32_t kHistBins = 9;

using KmRig = qxbench::ModuleRig<CQxOrvSequentialKMeans>;
using HistRig = qxbench::ModuleRig<CQxOrvHistogram_1Ch>;
using HistProbe = qxprobe::CQxOrvRoadProbe<kHistogramInputs>;

// A k-means module in OP with N channels in area 2, the host writing them.
struct KMeans {
    KMeans(uint32_t n, uint32_t k, uint32_t b, uint32_t limit) {
        rig = std::make_unique<KmRig>();
        const std::vector<uint16_t> types(n, kTypeFloat64);
        // Area 2 holds one double per channel and area 3 one per channel and cluster: with n = 4
        // and k = 8 that is 32 and 256 bytes.
        const uint32_t sizes[] = {0, 16, 1, 16, 2, 8 * n, 3, 8 * n * k};
        // The bounds enclose the samples, which run from 100 to 122. BareKMeans spreads its first
        // centres over the same 90 to 130.
        const std::vector<double> lower(n, 90.0), upper(n, 130.0);
        bool ok = rig->ok && rig->Set(kParaKmChannels, n) && rig->Set(kParaKmClusters, k) &&
                  rig->Set(kParaKmBatch, b) && rig->Set(kParaKmLimit, limit) &&
                  rig->com->QxSetObjPara(kParaTypeCode1, 2 * n, types.data(), 0) == S_OK &&
                  rig->com->QxSetObjPara(kParaKmUpper, 8 * n, upper.data(), 0) == S_OK &&
                  rig->com->QxSetObjPara(kParaKmLower, 8 * n, lower.data(), 0) == S_OK &&
                  rig->com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK && rig->Start();
        rig->SetFlag(0, 1);
        uint32_t length = 8 * n;
        void* p = nullptr;
        ok = ok && rig->module->GetDataArea(2, 0, &length, &p, kDataAreaPointer) == S_OK;
        channels = static_cast<uint8_t*>(p);
        n_ = n;
        if (!ok) rig.reset();
    }
    void Feed() {
        // Only n_ values are copied, but the mask leaves room for eight, so n must not exceed 8.
        std::memcpy(channels, &data[next & (kDataMask - 8)], 8 * n_);
        ++next;
        rig->SetTime(++time);
    }
    HRESULT DirectCycle() { return rig->DirectCycle(); }

    std::unique_ptr<KmRig> rig;
    uint8_t* channels = nullptr;
    const double* data = Data().data();
    uint64_t time = 0, next = 0;
    uint32_t n_ = 0;
};

struct Hist {
    Hist() {
        rig = std::make_unique<HistRig>();
        // Area 3 takes 88 bytes for 11 counts: the nine bins plus one for values below the minimum
        // and one for values above the maximum.
        const uint32_t sizes[] = {0, 24, 1, 16, 3, 8 * (kHistBins + 2)};
        const bool ok = rig->ok && rig->Set(kParaHistMin, 95.0) && rig->Set(kParaHistMax, 125.0) &&
                        rig->com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK && rig->Start();
        if (!ok) rig.reset();
    }
    void Feed() {
        rig->SetValue(0, data[next++ & kDataMask]);
        rig->SetTime(++time);
    }
    HRESULT DirectCycle() { return rig->DirectCycle(); }

    std::unique_ptr<HistRig> rig;
    const double* data = Data().data();
    uint64_t time = 0, next = 0;
};

// Has the same Feed, DirectCycle and rig members as KMeans and Hist, so the RunCycles template
// below can drive all three.
struct Probe {
    Probe() {
        rig = std::make_unique<qxbench::ModuleRig<HistProbe>>();
        if (!rig->ok || rig->module->Configure(1, 4) != S_OK || !rig->Start()) rig.reset();
    }
    void Feed() {
        rig->SetValue(0, data[next++ & kDataMask]);
        rig->SetTime(++time);
    }
    HRESULT DirectCycle() { return rig->DirectCycle(); }

    std::unique_ptr<qxbench::ModuleRig<HistProbe>> rig;
    const double* data = Data().data();
    uint64_t time = 0, next = 0;
};

double ConvertF64(const uint8_t* raw) {
    double d;
    std::memcpy(&d, raw, sizeof d);
    return d != d ? std::numeric_limits<double>::quiet_NaN() : d;
}

// The same conversions and arithmetic as one sequential k-means step.
struct BareKMeans {
    double centres[kKmClusters * kKmChannels];
    uint32_t counts[kKmClusters] = {};
    double x[kKmChannels];
    double out[kKmClusters * kKmChannels];
    uint32_t index = 0;
    double distance = 0.0;
    BareKMeans() {
        // Places the centres evenly on the diagonal: cluster 0 at 90 in each channel, cluster 7 at
        // 130, about 5.71 apart.
        for (uint32_t c = 0; c < kKmClusters; ++c)
            for (uint32_t j = 0; j < kKmChannels; ++j) centres[c * kKmChannels + j] = 90.0 + c * 40.0 / 7;
    }
    // The strict comparison keeps the lower index when two centres are equally near. The result is
    // -1 and *d stays untouched when no distance is below 1e100. A null d asks for the index
    // alone.
    int32_t Nearest(double* d) const {
        double best = 1e100;
        int32_t k = -1;
        for (uint32_t c = 0; c < kKmClusters; ++c) {
            double s = 0.0;
            for (uint32_t j = 0; j < kKmChannels; ++j) {
                const double e = centres[c * kKmChannels + j] - x[j];
                s += e * e;
            }
            const double r = std::sqrt(s);
            if (r < best) {
                best = r;
                k = static_cast<int32_t>(c);
            }
        }
        if (k >= 0 && d) *d = best;
        return k;
    }
    // Moves the nearest centre to the running mean of its samples, then searches again. The first
    // sample (100, 114, 105, 119) has a mean of 109.5 and is nearest to cluster 3 at about 107.1.
    uint32_t Step(const uint8_t* raw) {
        bool nan = false;
        for (uint32_t j = 0; j < kKmChannels; ++j) {
            x[j] = ConvertF64(raw + 8 * j);
            nan = nan || x[j] != x[j];
        }
        // A NaN in one channel drops the whole sample: centres, counts and index stay as they
        // were, though the centres are still copied out.
        if (!nan) {
            const int32_t c = Nearest(nullptr);
            // The count is raised before the division, so the first weight is 1 and the centre
            // lands on its first sample; the second weight is 1/2, the third 1/3. Dividing by the
            // old count would start with a division by zero.
            const double w = 1.0 / ++counts[c];
            for (uint32_t j = 0; j < kKmChannels; ++j)
                centres[c * kKmChannels + j] += w * (x[j] - centres[c * kKmChannels + j]);
            // The second search is needed because a centre has just moved: index and distance
            // describe the centres after the step.
            index = static_cast<uint32_t>(Nearest(&distance));
        }
        std::memcpy(out, centres, sizeof out);
        return index;
    }
};

// The same conversion, binning and copy as one histogram step.
struct BareHistogram {
    uint64_t counts[kHistBins + 2] = {}, out[kHistBins + 2];
    uint64_t samples = 0;
    double min = 95.0, max = 125.0, scale = kHistBins / 30.0;
    uint64_t Step(double raw) {
        const double x = raw != raw ? std::numeric_limits<double>::quiet_NaN() : raw;
        // A NaN is left out of both the bins and the total, and the copy is skipped too.
        if (x != x) return samples;
        size_t i;
        if (x < min)
            i = 0;
        else if (x > max)
            i = kHistBins + 1;
        else {
            // The scale is 9 / 30 = 0.3 bins per unit, and the added 1 skips the count for low
            // values. 100 gives 2.5 and goes to bin 2; 122 gives 9.1 and the limit holds it in bin
            // 9, as it does for 125, the maximum itself.
            const double k = scale * (x - min) + 1.0;
            i = k < kHistBins ? static_cast<size_t>(k) : kHistBins;
        }
        ++counts[i];
        std::memcpy(out, counts, sizeof out);
        return ++samples;
    }
};

template <class R>
void RunCycles(benchmark::State& state, std::unique_ptr<R> rig) {
    if (!rig || !rig->rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        rig->Feed();
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}

void BM_KMeansCycle(benchmark::State& state) {
    RunCycles(state, std::make_unique<KMeans>(kKmChannels, kKmClusters, 0, 1));
}
void BM_KMeansBare(benchmark::State& state) {
    BareKMeans bare;
    const double* d = Data().data();
    uint64_t next = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bare.Step(reinterpret_cast<const uint8_t*>(&d[next++ & (kDataMask - 8)])));
}
void BM_HistogramCycle(benchmark::State& state) { RunCycles(state, std::make_unique<Hist>()); }
void BM_HistogramProbe(benchmark::State& state) { RunCycles(state, std::make_unique<Probe>()); }
// One iteration: B cycles, the last of which runs the batch passes.
void BM_KMeansBatch(benchmark::State& state) {
    // Set-up takes no cycle and each iteration feeds exactly kBatchSize samples, so a batch ends
    // with each iteration. A different inner count would shift the passes from one iteration to
    // another.
    KMeans rig(kKmChannels, kBatchClusters, kBatchSize, kBatchLimit);
    if (!rig.rig) return state.SkipWithError("set-up failed");
    for (auto _ : state)
        for (uint32_t i = 0; i < kBatchSize; ++i) {
            rig.Feed();
            benchmark::DoNotOptimize(rig.DirectCycle());
        }
}

[[maybe_unused]] const bool kRegistered = [] {
    PlainSteps("BM_KMeansCycle", BM_KMeansCycle);
    PlainSteps("BM_KMeansBare", BM_KMeansBare);
    PlainSteps("BM_HistogramCycle", BM_HistogramCycle);
    PlainSteps("BM_HistogramProbe", BM_HistogramProbe);
    PlainSteps("BM_HistogramBare", BM_SampleBare<BareHistogram>);
    benchmark::RegisterBenchmark("BM_KMeansBatch", BM_KMeansBatch)->Iterations(20)->Repetitions(3);
    return true;
}();

template <class R>
bool StepsAreClean(const char* what, R&& r) {
    return qxbench::DriverCyclesAreClean(what, kPlainSteps, [&] { return r.rig ? &r : nullptr; });
}

bool ClusteringStepsAreClean() {
    bool clean = StepsAreClean("k-means, B = 0, K = 8, N = 4", KMeans(kKmChannels, kKmClusters, 0, 1));
    // The check stands to the left of && clean, so it runs even after an earlier failure and each
    // module gets reported. At B = 1000, 100000 cycles span 100 batches, which brings the batch
    // passes under the meter as well.
    clean = StepsAreClean("k-means, B = 1000, K = 10, limit 10", KMeans(kKmChannels, kBatchClusters, kBatchSize,
                                                                         kBatchLimit)) &&
            clean;
    return StepsAreClean("histogram, 9 bins", Hist()) && clean;
}

}  // namespace qxclusterbench

// ---------------------------------------------------------------------------
// Plain steps: no allocation, no lock.
// ---------------------------------------------------------------------------
template <class R>
bool PlainStepsAreClean(const char* what, R* rig) {
    return qxbench::FedCyclesAreClean(what, rig, kPlainSteps);
}

// ---------------------------------------------------------------------------
// Boundary steps, timed one by one.
// ---------------------------------------------------------------------------
struct Percentiles {
    double p50 = 0, p99 = 0;
    size_t count = 0;
};
template <class R>
Percentiles TimeBoundaries(R* rig, uint32_t runs, uint32_t chunksPerRun) {
    std::vector<double> ns;
    if (!rig) return {};
    for (uint32_t run = 0; run < runs; ++run) {
        for (uint32_t step = 0; step < chunksPerRun * kBoundaryChunk; ++step) {
            // Start is high only on the first step of a run, so from the second run on it rises
            // from 0 to 1 there. Feeding happens before the clock is read and stays out of the
            // time.
            rig->Feed(step == 0 ? 1 : 0);
            const auto t0 = std::chrono::steady_clock::now();
            rig->task.RunCycle();
            const auto t1 = std::chrono::steady_clock::now();
            // The step that takes a chunk's first value reads ahead; the one that fills a chunk writes it.
            if (step % kBoundaryChunk == 0 || step % kBoundaryChunk == kBoundaryChunk - 1)
                ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        }
    }
    std::sort(ns.begin(), ns.end());
    if (ns.empty()) return {};
    return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)], ns.size()};
}

// ---------------------------------------------------------------------------
// DenStream: training steps with both pools full (maxP = maxO = 100, N = 4).
// 100 potential micro-clusters lie 0.5 apart on a line (one chain-shaped
// cluster), 100 outliers on a parallel line far away. Each round of three
// steps feeds two potentials and one outlier, each at its own centre; with
// lambda 3.6 per second and 1 ms per step the potentials stay above the core
// weight and the outliers below it, so nothing is promoted, pruned or added.
// Timestamps are 1 ns off whole seconds, so outlier pruning never falls due.
// Baseline: the same nearest searches and one walk of every pair of the
// distance table, on flat arrays.
// ---------------------------------------------------------------------------
constexpr uint32_t kDenChannels = 4, kDenPool = 100;
constexpr uint64_t kDenStepNs = 1'000'000;
constexpr uint32_t kDenAtTime = 0, kDenAtEnable = 8, kDenAtReset = 9, kDenAtTrain = 10;
constexpr uint64_t kDenTimedSteps = 6000;

void DenCentre(bool potential, uint32_t k, double* x) {
    x[0] = 0.5 * k;
    x[1] = potential ? 0.0 : 100.0;
    x[2] = x[3] = 0.0;
}
// Step s of the steady rounds: which micro-cluster it feeds.
void DenSample(uint64_t s, double* x) {
    const uint64_t round = s / 3;
    if (s % 3 == 2)
        DenCentre(false, static_cast<uint32_t>(round % kDenPool), x);
    else
        DenCentre(true, static_cast<uint32_t>((2 * round + s % 3) % kDenPool), x);
}

// The constructor does all the work of filling the pools, so a rig with ok set is already in the
// steady state that the timings need. Feed then continues the rounds without end.
class DenStreamRig : public qxbench::HostRig<CQxOrvDenStream> {
public:
    DenStreamRig() : HostRig(16, kDenAtEnable) {
        producer.Write<uint8_t>(0, kDenAtTrain, 1);
        if (!module) return;
        const uint16_t types[kDenChannels] = {14, 14, 14, 14};
        const uint32_t sizes[] = {0, 16, 1, 40, 2, 8 * kDenChannels};
        ok = ok && SetPara(com, kParaDenChannels, kDenChannels) == S_OK &&
             com->QxSetObjPara(kParaTypeCode1, sizeof types, types, 0) == S_OK &&
             com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK && Link(kParaTimeLink, kDenAtTime) &&
             Link(kParaEnableLink, kDenAtEnable) && Link(kParaResetLink, kDenAtReset) &&
             Link(kParaFlagLink1, kDenAtTrain) && com->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr) == S_OK &&
             module->Configure(0.15, 2.0, 3.6, 0.8, 2.0, kDenChannels, kDenPool, kDenPool) == S_OK && Start();
        uint32_t length = 8 * kDenChannels;
        void* p = nullptr;
        ok = ok && module->GetDataArea(2, 0, &length, &p, kDataAreaPointer) == S_OK;
        channels = static_cast<double*>(p);
        if (!ok) return;
        // Five samples per potential and one per outlier, 1 ns apart: no decay to speak of.
        for (uint32_t k = 0; k < kDenPool; ++k)
            for (int n = 0; n < 5; ++n) Put(true, k, ++time);
        for (uint32_t k = 0; k < kDenPool; ++k) Put(false, k, ++time);
        // Setting time back to 1 does not make the module's clock run backwards: Feed adds 1 ms
        // before writing, so the next time stamp is 1000001, well after 600.
        time = 1;  // then whole steps, 1 ns past each millisecond
        // 3000 steps visit each potential 20 times and each outlier 10 times, which lets the
        // weights settle before Full checks the result.
        for (uint64_t s = 0; s < 3000; ++s) Feed(), task.RunCycle();
        ok = Full();
    }

    void Feed() {
        DenSample(step++, channels);
        time += kDenStepNs;
        producer.Write(0, kDenAtTime, time);
    }
    // Reads the module's output area and accepts only the intended state: both pools at capacity,
    // no overflow, and the chain found as one cluster. It is asked again after the timings,
    // because a lost micro-cluster would make the steps cheaper.
    bool Full() {
        void* p = nullptr;
        uint32_t length = sizeof(DenStreamOutputs);
        if (module->GetDataArea(1, 0, &length, &p, kDataAreaPointer) != S_OK) return false;
        const auto* o = static_cast<const DenStreamOutputs*>(p);
        return o->potentialCount == kDenPool && o->outlierCount == kDenPool && !o->overflow && o->clusterCount == 1;
    }

    double* channels = nullptr;
    uint64_t time = 0, step = 0;

private:
    // Places a sample with an explicit time and runs the cycle at once. It leaves step alone, so
    // the steady rounds start from their first sample.
    void Put(bool potential, uint32_t k, uint64_t t) {
        DenCentre(potential, k, channels);
        producer.Write(0, kDenAtTime, t);
        task.RunCycle();
    }
};

// The same nearest searches on flat arrays, then one walk of every pair of
// the table against the radius.
struct BareDenStream {
    double potentials[kDenPool][kDenChannels], outliers[kDenPool][kDenChannels], weights[kDenPool];
    uint32_t active[kDenPool];
    std::vector<double> table = std::vector<double>(kDenPool * (kDenPool + 1) / 2);
    BareDenStream() {
        for (uint32_t k = 0; k < kDenPool; ++k) {
            DenCentre(true, k, potentials[k]);
            DenCentre(false, k, outliers[k]);
            weights[k] = 2.5;
            active[k] = k;
        }
        for (uint32_t a = 0; a < kDenPool; ++a)
            for (uint32_t b = 0; b <= a; ++b) table[QxOrvantaLibrary::DistanceIndex(a, b)] = Distance(potentials[a], potentials[b]);
    }
    static double Distance(const double* a, const double* b) {
        double sum = 0.0;
        for (uint32_t j = 0; j < kDenChannels; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
        return std::sqrt(sum);
    }
    static uint32_t Nearest(const double (*pool)[kDenChannels], const double* x) {
        uint32_t best = 0;
        double d = Distance(pool[0], x);
        for (uint32_t k = 1; k < kDenPool; ++k) {
            const double e = Distance(pool[k], x);
            if (e < d) d = e, best = k;
        }
        return best;
    }
    // The outlier pool is searched only for samples the caller marks as outliers. The sum has no
    // meaning of its own; returning it makes the result of each search and of the walk count, so
    // the work cannot be dropped.
    double Step(const double* x, bool outlier) {
        double acc = Nearest(potentials, x);
        if (outlier) acc += Nearest(outliers, x);
        for (uint32_t i = 0; i < kDenPool; ++i)
            for (uint32_t j = 0; j < kDenPool; ++j)
                if (table[QxOrvantaLibrary::DistanceIndex(active[i], active[j])] <= 0.8) acc += weights[active[j]];
        return acc;
    }
};

void BM_DenStreamCycle(benchmark::State& state) {
    auto rig = std::make_unique<DenStreamRig>();
    if (!rig->ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        rig->Feed();
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
    // Checked after the loop, since a result taken with partly filled pools would not describe the
    // case named in the summary.
    if (!rig->Full()) state.SkipWithError("the pools did not stay full");
}
void BM_DenStreamBare(benchmark::State& state) {
    BareDenStream bare;
    double x[kDenChannels];
    uint64_t s = 0;
    for (auto _ : state) {
        DenSample(s, x);
        // The test s % 3 == 2 is the one DenSample uses to choose an outlier, and s is advanced
        // only after both have seen it.
        benchmark::DoNotOptimize(bare.Step(x, s++ % 3 == 2));
    }
}
BENCHMARK(BM_DenStreamCycle)->Iterations(kDenTimedSteps)->Repetitions(3);
BENCHMARK(BM_DenStreamBare)->Iterations(kDenTimedSteps)->Repetitions(3);

template <class StepFn>
Percentiles TimeSteps(StepFn step) {
    std::vector<double> ns;
    ns.reserve(kDenTimedSteps);
    for (uint64_t i = 0; i < kDenTimedSteps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        const auto t1 = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)], ns.size()};
}

// Steady steps under the usage meter, then p50/p99 of single steps and of the
// baseline; true when nothing allocated or locked and the pools stayed full.
bool DenStreamReport(Percentiles* module, Percentiles* baseline) {
    DenStreamRig rig;
    if (!rig.ok) {
        std::printf("denstream: set-up failed\n");
        return false;
    }
    bool clean = qxbench::CleanSteadyCycles("denstream, full pools, N = 4", rig.host, 3000, [&] {
        rig.Feed();
        return rig.task.RunCycle();
    });
    *module = TimeSteps([&] {
        rig.Feed();
        benchmark::DoNotOptimize(rig.DirectCycle());
    });
    // Full is called first, so it is evaluated whatever the meter found, and a changed pool fails
    // the report as well.
    clean = rig.Full() && clean;
    BareDenStream bare;
    double x[kDenChannels];
    uint64_t s = 0;
    *baseline = TimeSteps([&] {
        DenSample(s, x);
        benchmark::DoNotOptimize(bare.Step(x, s++ % 3 == 2));
    });
    if (!rig.Full()) std::printf("denstream: the pools did not stay full\n");
    return clean;
}

// ---------------------------------------------------------------------------
// Curve sketcher (h1 = 1, inflection points on, h2 = 0.5) and state
// histogram (min 1, max 10: B = 12 counts copied to area 3 every cycle), each
// against a bare loop of the same conversion and arithmetic and the road
// probe with the same inputs. The signals turn often: the sketcher confirms
// extrema and inflection points, the states fall below, inside and above.
// ---------------------------------------------------------------------------
using SketchProbe = qxprobe::CQxOrvRoadProbe<kCurveSketcherInputs>;
using HistogramProbe = qxprobe::CQxOrvRoadProbe<kStateHistogramInputs>;
constexpr uint32_t kHistogramBins = 12;

template <class M>
using BenchRig = qxbench::ModuleRig<M>;

double SketchInput(uint64_t i) { return Data()[i & kDataMask]; }
// Shifting by 100 puts the states on both sides of the range from 1 to 10: 0 falls below, 1 to 10
// inside, 11 to 22 above.
double StateInput(uint64_t i) { return Data()[i & kDataMask] - 100.0; }  // 0..22

std::unique_ptr<BenchRig<CQxOrvCurveSketcher_1Ch>> SketchRig() {
    auto rig = std::make_unique<BenchRig<CQxOrvCurveSketcher_1Ch>>();
    const bool ok = rig->ok && rig->Set(kParaExtremumHysteresis, 1.0) &&
                    rig->Set<uint8_t>(kParaInflectionDetection, 1) && rig->Set(kParaInflectionHysteresis, 0.5) &&
                    rig->Start();
    return ok ? std::move(rig) : nullptr;
}
std::unique_ptr<BenchRig<CQxOrvStateHistogram_1Ch>> HistogramRig() {
    auto rig = std::make_unique<BenchRig<CQxOrvStateHistogram_1Ch>>();
    // Area 3 gets 96 bytes for 12 counts, ten states plus one count on each side. Minimum and
    // maximum are not set here, so the 1 and 10 in BareHistogram have to agree with what the
    // module uses by itself.
    const uint32_t sizes[6] = {0, 24, 1, 16, 3, 8 * kHistogramBins};
    const bool ok = rig->ok && rig->Set(kParaAreaSizeList, sizes) && rig->Start();
    return ok ? std::move(rig) : nullptr;
}
template <class P>
std::unique_ptr<BenchRig<P>> BenchProbeRig() {
    auto rig = std::make_unique<BenchRig<P>>();
    return rig->ok && rig->Start() ? std::move(rig) : nullptr;
}

// The host's part and one cycle of the module alone.
template <class R>
HRESULT FeedAndCycle(R& rig, double x, uint64_t t) {
    rig.SetValue(0, x);
    rig.SetTime(t);
    return rig.DirectCycle();
}
template <class MakeRig>
void RunInputCycles(benchmark::State& state, MakeRig makeRig, double (*input)(uint64_t)) {
    auto rig = makeRig();
    if (!rig) return state.SkipWithError("set-up failed");
    uint64_t t = 0;
    for (auto _ : state) {
        ++t;
        benchmark::DoNotOptimize(FeedAndCycle(*rig, input(t), t));
    }
}

// Index 0 holds the minimum, 1 the maximum and 2 the inflection point, in value, when and count
// alike. slopeDir starts at 2, which is no possible sign, so the first confirmed change of slope
// sets a direction without recording a point.
struct BareSketch {
    double h1 = 1.0, h2 = 0.5, ref = 0, cand = 0, prev = 0, slopeRef = 0;
    int32_t dir = 0, slopeDir = 2;
    uint64_t refTime = 0, candTime = 0;
    bool slopeStarted = false, started = false;
    double value[3] = {};
    uint64_t when[3] = {}, count[3] = {};
    double slope = 0;
    CurveSketcherOutputs out{};
    static int32_t Sign(double v) { return (v > 0) - (v < 0); }
    void Step(const uint8_t* raw, uint64_t t) {
        double x;
        std::memcpy(&x, raw, sizeof x);
        out.newValue = 0;
        // A NaN leaves the whole state alone; newValue stays 0 and the outputs below repeat the
        // last results.
        if (x == x) {
            if (started) {
                const double s = x - prev, r = slopeRef, m = std::fabs(r - s);
                const int32_t d = Sign(s - r);
                if (slopeStarted && d != slopeDir && m > h2) {
                    // Records a point only where the slope was steepest: a positive slope that had
                    // been growing or a negative one that had been falling. For 114, 105, 119, 110
                    // the slopes are -9, 14, -9, and the last step records 119 at time 3 with
                    // slope 14.
                    if (slopeDir == Sign(r)) value[2] = cand, when[2] = candTime, slope = r, ++count[2];
                    slopeDir = d;
                }
                // Runs after the recording, which still needs the old candidate. The candidate
                // follows while the slope goes on in its direction, or jumps when the change
                // exceeds h2; smaller changes back are ignored.
                if (slopeDir == d || m > h2) cand = x, slopeRef = s, candTime = t;
                slopeStarted = true;
            }
            prev = x;
            const int32_t e = Sign(x - ref);
            const double move = std::fabs(ref - x);
            if (!(started && dir == e)) {
                if (started && move > h1) {
                    // A fall means that the reference was a maximum, a rise that it was a minimum.
                    // With 114, 105, 119, the step to 105 moves by 9, more than h1, and records
                    // the maximum 114 at time 1; the step to 119 records the minimum 105 at time
                    // 2.
                    const int k = e < 0 ? 1 : 0;
                    if (e != 0) value[k] = ref, when[k] = refTime, ++count[k];
                    dir = e;
                }
            }
            // The reference follows each further move in the current direction, so it holds the
            // extreme value so far. A move back of at most h1 leaves it in place, and slow
            // reversals add up until they pass the limit.
            if (dir == e || move > h1) ref = x, refTime = t;
            started = true;
            out.newValue = 1;
        }
        out.maxValue = value[1], out.maxTime = when[1], out.maxCount = count[1];
        out.minValue = value[0], out.minTime = when[0], out.minCount = count[0];
        out.inflectionValue = value[2], out.inflectionSlope = slope;
        out.inflectionTime = when[2], out.inflectionCount = count[2];
    }
};

// A separate type from the one in qxclusterbench: it bins whole states, not intervals, and takes
// raw bytes.
struct BareHistogram {
    int64_t min = 1, max = 10;
    uint64_t bins[kHistogramBins] = {}, total = 0, out[kHistogramBins] = {};
    void Step(const uint8_t* raw) {
        double v;
        std::memcpy(&v, raw, sizeof v);
        if (v != v) return;
        // Converting a double outside the int64 range is undefined, so both ends are limited
        // first; NaN has already left above. Other values are cut towards zero, so 0.9 counts as
        // state 0.
        const int64_t s = v >= 9.2233720368547758e18 ? INT64_MAX : v <= -9.2233720368547758e18 ? INT64_MIN
                                                                                              : static_cast<int64_t>(v);
        // State 0 goes to bin 0, 1 to bin 1, 10 to bin 10, and 11 or more to bin 11.
        const size_t bin = s < min ? 0 : s > max ? kHistogramBins - 1 : static_cast<size_t>(s - min) + 1;
        ++bins[bin];
        ++total;
        std::memcpy(out, bins, sizeof out);
    }
};

void BM_SketchCycle(benchmark::State& state) { RunInputCycles(state, SketchRig, SketchInput); }
void BM_SketchProbe(benchmark::State& state) { RunInputCycles(state, BenchProbeRig<SketchProbe>, SketchInput); }
void BM_SketchBare(benchmark::State& state) {
    BareSketch bare;
    uint64_t t = 0;
    for (auto _ : state) {
        const double x = SketchInput(++t);
        bare.Step(reinterpret_cast<const uint8_t*>(&x), t);
        benchmark::DoNotOptimize(bare.out);
    }
}
void BM_StateHistogramCycle(benchmark::State& state) { RunInputCycles(state, HistogramRig, StateInput); }
void BM_StateHistogramProbe(benchmark::State& state) {
    RunInputCycles(state, BenchProbeRig<HistogramProbe>, StateInput);
}
void BM_StateHistogramBare(benchmark::State& state) {
    BareHistogram bare;
    uint64_t t = 0;
    for (auto _ : state) {
        const double x = StateInput(++t);
        bare.Step(reinterpret_cast<const uint8_t*>(&x));
        benchmark::DoNotOptimize(bare.out);
    }
}
[[maybe_unused]] const bool kSketchRegistered = [] {
    PlainSteps("BM_SketchCycle", BM_SketchCycle);
    PlainSteps("BM_SketchProbe", BM_SketchProbe);
    PlainSteps("BM_SketchBare", BM_SketchBare);
    // The 9-bin histogram above runs as BM_Histogram*.
    PlainSteps("BM_StateHistogramCycle", BM_StateHistogramCycle);
    PlainSteps("BM_StateHistogramProbe", BM_StateHistogramProbe);
    PlainSteps("BM_StateHistogramBare", BM_StateHistogramBare);
    return true;
}();

// Steady cycles of both through the task's walk: nothing allocated or locked.
bool SketchAndHistogramAreClean() {
    bool clean = true;
    // Takes the rig by value and so destroys it before the next one is built. The meter runs
    // before && clean is evaluated, so an earlier failure does not skip it.
    auto steady = [&](const char* what, auto rig, double (*input)(uint64_t)) {
        if (!rig) {
            std::printf("%s: set-up failed\n", what);
            clean = false;
            return;
        }
        uint64_t t = 0;
        clean = qxbench::CleanSteadyCycles(what, rig->host, kPlainSteps, [&] {
                    ++t;
                    rig->SetValue(0, input(t));
                    rig->SetTime(t);
                    return rig->TaskCycle();
                }) && clean;
    };
    steady("curve sketcher, inflection points on", SketchRig(), SketchInput);
    steady("state histogram, B = 12", HistogramRig(), StateInput);
    return clean;
}

// ---------------------------------------------------------------------------
// Before the timings: every module's steps under the meter, and the steps
// timed one by one (chunk boundaries, DenStream training).
// ---------------------------------------------------------------------------
struct SingleSteps {
    Percentiles teachBoundary, envelopeBoundary, denStream, denStreamBaseline;
} g_single;

// Each block has its own Root, so a path taught in one cannot be found in the next, and each rig
// is gone before its Root removes the directory. Checks stand before && clean so that all of them
// run. The return value covers the meter and the DenStream pools; timings do not affect it.
bool SteadyAndSingleSteps() {
    bool clean = true;
    {
        Root root;
        clean = PlainStepsAreClean("teach path, plain steps", TeachRig(kPlainChunk).get()) && clean;
        clean = PlainStepsAreClean("envelope, plain steps", EnvelopeRig(kPlainChunk, kPlainChunk).get()) && clean;
        clean = PlainStepsAreClean("regression fitting, N = 8",
                                   MakeRegressionRig<CQxOrvLinearRegressionFitting>().get()) &&
                clean;
        clean = PlainStepsAreClean("regression inference, N = 8",
                                   MakeRegressionRig<CQxOrvLinearRegressionInference>().get()) &&
                clean;
        clean = qxclusterbench::ClusteringStepsAreClean() && clean;
    }
    {
        Root root;
        // Teaching combines with the partial file: every boundary reads and writes.
        auto teach = TeachRig(kBoundaryChunk);
        g_single.teachBoundary = TimeBoundaries(teach.get(), 20, 20);
    }
    {
        Root root;
        // The taught path is 20 chunks of 100 values, the same 2000 steps that TimeBoundaries
        // takes in one run.
        auto envelope = EnvelopeRig(kBoundaryChunk, 20 * kBoundaryChunk);
        g_single.envelopeBoundary = TimeBoundaries(envelope.get(), 20, 20);
    }
    clean = SketchAndHistogramAreClean() && clean;
    return DenStreamReport(&g_single.denStream, &g_single.denStreamBaseline) && clean;
}

// Plain steps beside the road probe with the same inputs and the bare loop;
// steps timed one by one as p50 (the ns column) and p99.
void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_learning", "ns per plain step (fastest run); single steps: p50 and p99",
                               {{"ns", 9}, {"probe", 9}, {"bare", 9}, {"p99", 9}});
    // Builds the three benchmark names from the family. Fit, Infer and KMeans register no Probe,
    // so they are held against the bare loop. The target texts contain the factors 2 and 3 in
    // words, so k has to be 2.0 with the probe and 3.0 without.
    auto plain = [&](const char* label, const std::string& family, double k, bool againstProbe) {
        const double cycle = r.Ns("BM_" + family + "Cycle"), probe = r.Ns("BM_" + family + "Probe"),
                     bare = r.Ns("BM_" + family + "Bare");
        const qxbench::Target target = againstProbe ? qxbench::WithinTimes("cycle <= 2 probe", cycle, k, probe)
                                                    : qxbench::WithinTimes("cycle <= 3 B", cycle, k, bare);
        table.Row(label, {cycle, probe, bare}, {target});
    };
    plain("teach path", "Teach", 2.0, true);
    plain("envelope", "Envelope", 2.0, true);
    plain("curve sketcher", "Sketch", 2.0, true);
    plain("state histogram, B = 12", "StateHistogram", 2.0, true);
    plain("regression fitting, N = 8", "Fit", 3.0, false);
    plain("regression inference, N = 8", "Infer", 3.0, false);
    plain("k-means B=0 K=8 N=4", "KMeans", 3.0, false);
    plain("histogram, 9 bins", "Histogram", 2.0, true);
    // This time is for a whole iteration of 1000 cycles, not for one step as in the rows above.
    table.Row("k-means batch of 1000", {r.Ns("BM_KMeansBatch")}, {});
    // Chunks of kBoundaryChunk values.
    for (const auto& [label, p] : {std::pair<const char*, const Percentiles*>{"teach chunk boundary",
                                                                             &g_single.teachBoundary},
                                   {"envelope chunk boundary", &g_single.envelopeBoundary}})
        if (p->count) table.Row(label, {p->p50, -1.0, -1.0, p->p99}, {});
    const Percentiles& den = g_single.denStream;
    const Percentiles& denBare = g_single.denStreamBaseline;
    // Compares medians, since a single slow step could dominate a mean. The baseline's p50 goes
    // into the bare column.
    if (den.count)
        table.Row("denstream, full pools", {den.p50, -1.0, denBare.p50, den.p99},
                  {qxbench::WithinTimes("p50 <= 3 x bare p50", den.p50, 3.0, denBare.p50)});
}

}  // namespace

int main(int argc, char** argv) {
    // The steady check fills g_single, which the summary reads, so both belong in the same program
    // description.
    const qxbench::Program program{.steady = SteadyAndSingleSteps, .summary = PrintSummary, .baselines = nullptr,
                                   .failure = "a plain step allocated or locked"};
    return qxbench::RunProgram(argc, argv, program);
}

// Cost per cycle of the math modules (one-input operation, N-input fold with
// N = 2 and 8, integrator, slope over windows of 10 and 1000), each in cyclic
// mode on the test host's task, against a bare loop of the same arithmetic
// (B) and the empty module of the same input shape (E). Before the timings,
// 10^6 steady cycles of each run under the usage meter; the program exits
// with 1 when any of them allocated, took a lock or failed.
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/statistics/orvintegrator.h"
#include "qxorvantakernel/statistics/orvmathoperation.h"
#include "qxorvantakernel/statistics/orvmathoperation1ch.h"
#include "qxorvantakernel/statistics/orvslopeanalysis.h"

// Times each math module and its bare counterpart on the same sample table and the same time step,
// so that the two figures of a pair differ by the module's frame and not by the input. MakeDriver
// and MakeFold configure a rig and hand back null when a step fails; the benchmarks and the steady
// check both build their modules through them. The Bare structs keep the state that the same
// arithmetic needs from one sample to the next. The registered names tie the timings to the
// summary rows built in main.
QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;

constexpr uint64_t kSteadyCycles = 1'000'000;
// The slope denominators follow from this step: a window of 10 spans 10 * 1,000,000 ns, which is
// 10 ms.
constexpr uint64_t kTick = 1000000;  // ns between samples
constexpr size_t kDataMask = qxbench::kSampleMask;

// Built on the first call and kept until the program ends, which the drivers rely on because they
// hold the raw data pointer. The samples run between -2.5 and 3.5, so both signs occur and the
// absolute values in the integrator have an effect.
const std::vector<double>& Signal() {
    static const std::vector<double> data =
        qxbench::MakeSamples([](size_t i) { return 3.0 * std::sin(0.013 * static_cast<double>(i)) + 0.5; });
    return data;
}

// ---------------------------------------------------------------------------
// One-input modules: value and time on the producer.
// ---------------------------------------------------------------------------
template <class M>
using Driver = qxbench::SampleDriver<M>;

// The module type picks the parameters at compile time; window is read for the slope module alone.
// The && chain stops at the first failed call, and Ready comes only after the parameters are set.
template <class M>
std::unique_ptr<Driver<M>> MakeDriver(uint32_t window) {
    auto d = std::make_unique<Driver<M>>(Signal().data(), kDataMask, kTick);
    bool ok = d->rig->ok;
    if constexpr (std::is_same_v<M, CQxOrvMathOperation_1Ch>) {
        // The operand equals BareMul::operand; changing one alone makes the two sides compute
        // different products.
        ok = ok && d->rig->Set(kParaMathOperand, 1.5) && d->rig->Set(kParaMathOperator, uint16_t{3});
    } else if constexpr (std::is_same_v<M, CQxOrvIntegrator_1Ch>) {
        // This mode has to stay in step with BareIntegral, which sums absolute values.
        ok = ok && d->rig->Set(kParaIntegratorMode, uint16_t{2});
    } else {
        ok = ok && d->rig->Set(kParaSlopeWindow, window);
    }
    if (!ok || !d->Ready(2000)) return nullptr;
    return d;
}

// ---------------------------------------------------------------------------
// The N-input fold: time on the producer, the values written into area 2.
// ---------------------------------------------------------------------------
struct FoldDriver {
    std::unique_ptr<qxbench::ModuleRig<CQxOrvMathOperation>> rig =
        std::make_unique<qxbench::ModuleRig<CQxOrvMathOperation>>();
    const double* data = Signal().data();
    // Points into the module's own area 2, so it is valid only as long as rig lives and is not to
    // be freed here.
    double* area2 = nullptr;
    uint32_t n = 0;
    uint64_t time = 0;
    size_t next = 0;

    // Takes n consecutive samples a cycle: with n = 2 the first call reads samples 0 and 1, the
    // second 2 and 3. next is never reset, and the mask folds it back into the table. The time is
    // raised before it is handed over, so the first stamp is kTick and not 0.
    void Feed() {
        for (uint32_t c = 0; c < n; ++c) area2[c] = data[next++ & kDataMask];
        rig->SetTime(time += kTick);
    }
};

// The order matters: channel count, area sizes and operator go in before Start, the type codes
// after it, and the area pointer is fetched last. Feed writes through that pointer, so area2 must
// be set before the warm-up of 2000 cycles, in which one failing cycle also gives null.
std::unique_ptr<FoldDriver> MakeFold(uint32_t n) {
    auto d = std::make_unique<FoldDriver>();
    d->n = n;
    // Pairs of area number and size in bytes. Area 2 holds one 8-byte slot per channel, so n = 8
    // gives 64 bytes, the same length that GetDataArea is asked for below.
    const std::vector<uint32_t> sizes = {0, 16, 1, 24, 2, 8 * n};
    const std::vector<uint16_t> types(n, kTypeFloat64);
    bool ok = d->rig->ok && d->rig->Set(kParaMathChannels, n) &&
              d->rig->com->QxSetObjPara(kParaAreaSizeList, 4 * static_cast<uint32_t>(sizes.size()), sizes.data(),
                                        0) == S_OK &&
              d->rig->Set<uint16_t>(kParaMathOperator, 1);
    ok = ok && d->rig->Start() &&
         d->rig->com->QxSetObjPara(kParaTypeCode1, 2 * n, types.data(), 0) == S_OK;
    void* p = nullptr;
    uint32_t length = 8 * n;
    ok = ok && d->rig->module->GetDataArea(2, 0, &length, &p, 0) == S_OK;
    if (!ok) return nullptr;
    d->area2 = static_cast<double*>(p);
    for (int i = 0; i < 2000; ++i) {
        d->Feed();
        if (d->rig->TaskCycle() != S_OK) return nullptr;
    }
    return d;
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic, written out.
// ---------------------------------------------------------------------------
// With the outputs as the module hands them out: flag, value, exponent, unit.
struct BareMul {
    double operand = 1.5;
    bool absolute = false;
    int32_t exponent = 0;
    uint32_t unit = 0;
    MathOutputs out{};
    const MathOutputs* Step(double x, uint64_t) {
        // Cleared before the NaN test, so a NaN leaves the previous result in place with the flag
        // at 0.
        out.newValue = 0;
        if (!std::isnan(x)) {
            out.result.value = absolute ? std::fabs(x) * std::fabs(operand) : x * operand;
            out.result.exponent = exponent;
            out.result.unit = unit;
            out.newValue = 1;
        }
        return &out;
    }
};

// Trapezoids over absolute values: from -1 to 3 in 1 ms adds (1 + 3) * 0.001 * 0.5 = 0.002. The
// first sample only sets the starting point.
struct BareIntegral {
    double previous = 0.0, integral = 0.0;
    uint64_t tp = 0;
    bool has = false;
    double Step(double x, uint64_t t) {
        // A NaN or a time that runs backwards changes no state, so the next good sample spans the
        // whole gap. The test also keeps the unsigned t - tp from wrapping.
        if (std::isnan(x) || (has && t < tp)) return integral;
        if (has) integral += (std::fabs(previous) + std::fabs(x)) * (static_cast<double>(t - tp) / 1e9) * 0.5;
        previous = x;
        tp = t;
        has = true;
        return integral;
    }
};

template <uint32_t W>
struct BareSlope {
    // W intervals need W + 1 samples: window 10 keeps 11, and the slope runs from the oldest to
    // the newest.
    static constexpr uint32_t kLength = W + 1;
    double values[kLength] = {};
    uint64_t times[kLength] = {};
    uint32_t head = 0, filled = 0;
    double slope = 0.0, minimum = 0.0, maximum = 0.0;
    bool valid = false;
    SlopeOutputs out{};
    const SlopeOutputs* Step(double x, uint64_t t) {
        out.newValue = 0;
        if (std::isnan(x)) return &out;
        values[head] = x;
        times[head] = t;
        // Once the ring is full, head is both the next slot to write and the oldest sample. With W
        // = 10 the eleventh sample wraps head to 0, so last becomes 10 and the slope is taken
        // between slots 0 and 10.
        head = head + 1 == kLength ? 0 : head + 1;
        if (filled < kLength) ++filled;
        if (filled == kLength) {
            const uint32_t last = head == 0 ? kLength - 1 : head - 1;
            const int64_t dt = static_cast<int64_t>(times[last] - times[head]);
            // The difference is signed so that a time running backwards comes out negative; with
            // it, or with equal times, the old slope stays and newValue remains 0.
            if (dt > 0) {
                slope = (values[last] - values[head]) * 1e9 / static_cast<double>(dt);
                // The first slope seeds both extremes; otherwise their initial 0.0 would count as
                // a measured value.
                if (!valid) {
                    minimum = maximum = slope;
                    valid = true;
                } else {
                    if (slope < minimum) minimum = slope;
                    if (slope > maximum) maximum = slope;
                }
                out.newValue = 1;
            }
        }
        out.results.slope = slope;
        out.results.minimum = minimum;
        out.results.maximum = maximum;
        return &out;
    }
};

// The raw slots converted, the NaN test, then the add with its unit rules:
// words compared, exponents aligned and normalised.
template <uint32_t N>
struct BareFold {
    uint64_t raw[N];
    double values[N];
    int32_t exponents[N] = {};
    uint32_t units[N] = {};
    uint16_t types[N];
    MathOutputs out{};
    BareFold() {
        for (uint16_t& t : types) t = kTypeFloat64;
    }
    // next is the caller's variable, so the position in the samples carries over from one step to
    // the next.
    const MathOutputs* Step(const double* data, size_t& next) {
        for (uint32_t c = 0; c < N; ++c) std::memcpy(&raw[c], &data[next++ & kDataMask], 8);
        for (uint32_t c = 0; c < N; ++c) values[c] = ConvertCyclicValue(&raw[c], types[c], 0);
        out.newValue = 0;
        // All channels are tested before the sum starts, so a single NaN leaves the last result
        // untouched with newValue at 0. A unit mismatch further down ends the step in the same
        // way.
        for (uint32_t c = 0; c < N; ++c)
            if (std::isnan(values[c])) return &out;
        double acc = values[0];
        int32_t e = exponents[0];
        uint32_t w = units[0];
        for (uint32_t c = 1; c < N; ++c) {
            if (units[c] != w) return &out;
            double b = values[c];
            QxOrvantaLibrary::AlignExponents(acc, b, e, exponents[c], &e);
            acc += b;
            QxOrvantaLibrary::NormalizeExponent(acc, e);
        }
        out.result = QxOrvantaLibrary::MathResult{acc, e, w};
        out.newValue = 1;
        return &out;
    }
};

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
template <class M, uint32_t Window = 0>
void BM_Cycle(benchmark::State& state) {
    // The driver is an argument, so its set-up is finished before DirectCycles is entered.
    qxbench::DirectCycles(state, MakeDriver<M>(Window));
}

template <uint32_t N>
void BM_FoldCycle(benchmark::State& state) {
    qxbench::DirectCycles(state, MakeFold(N));
}

template <class Bare>
void BM_Bare(benchmark::State& state) {
    // On the heap because the state can be large: BareSlope<1000> holds 1001 values and 1001
    // times, about 16 KB.
    auto bare = std::make_unique<Bare>();
    qxbench::BareOverSamples(state, *bare, Signal().data(), kTick);
}

template <uint32_t N>
void BM_FoldBare(benchmark::State& state) {
    BareFold<N> bare;
    const double* data = Signal().data();
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare.Step(data, next));
        // Step returns a pointer, and keeping the pointer alone would not force the result behind
        // it to be written.
        benchmark::ClobberMemory();
    }
}

BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvMathOperation_1Ch)->Name("BM_OperationCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareMul)->Name("BM_OperationBare");
BENCHMARK_TEMPLATE(BM_FoldCycle, 2)->Name("BM_Fold2Cycle");
BENCHMARK_TEMPLATE(BM_FoldBare, 2)->Name("BM_Fold2Bare");
BENCHMARK_TEMPLATE(BM_FoldCycle, 8)->Name("BM_Fold8Cycle");
BENCHMARK_TEMPLATE(BM_FoldBare, 8)->Name("BM_Fold8Bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvIntegrator_1Ch)->Name("BM_IntegratorCycle");
BENCHMARK_TEMPLATE(BM_Bare, BareIntegral)->Name("BM_IntegratorBare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvSlopeAnalysis_1Ch, 10)->Name("BM_Slope10Cycle");
BENCHMARK_TEMPLATE(BM_Bare, BareSlope<10>)->Name("BM_Slope10Bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvSlopeAnalysis_1Ch, 1000)->Name("BM_Slope1000Cycle");
BENCHMARK_TEMPLATE(BM_Bare, BareSlope<1000>)->Name("BM_Slope1000Bare");

// ---------------------------------------------------------------------------
// Steady cycles: no allocation, no lock, no failure.
// ---------------------------------------------------------------------------
template <class Make>
bool SteadyCyclesAreClean(const char* what, Make make) {
    return qxbench::DriverCyclesAreClean(what, kSteadyCycles, make);
}

// Each call stands to the left of &&, so a failing configuration does not keep the later ones from
// running and reporting.
bool SteadyCyclesAreClean() {
    bool clean = SteadyCyclesAreClean("operation", [] { return MakeDriver<CQxOrvMathOperation_1Ch>(0); });
    clean = SteadyCyclesAreClean("fold, N = 2", [] { return MakeFold(2); }) && clean;
    clean = SteadyCyclesAreClean("fold, N = 8", [] { return MakeFold(8); }) && clean;
    clean = SteadyCyclesAreClean("integrator", [] { return MakeDriver<CQxOrvIntegrator_1Ch>(0); }) && clean;
    clean = SteadyCyclesAreClean("slope, window 10", [] { return MakeDriver<CQxOrvSlopeAnalysis_1Ch>(10); }) && clean;
    return SteadyCyclesAreClean("slope, window 1000", [] { return MakeDriver<CQxOrvSlopeAnalysis_1Ch>(1000); }) &&
           clean;
}

}  // namespace

// The fold's shape has no value input: the time link alone decides (E without a value link).
int main(int argc, char** argv) {
    // The middle entry is the part of a registered name between BM_ and Cycle or Bare, such as
    // Slope10, so a renamed benchmark needs the same change here. The last number is 1 for modules
    // fed a value and 0 for the folds.
    const auto summary = qxbench::FamilySummary(
        "bench_math", 3.0,
        {{"operation (mul)", "Operation", 1}, {"fold, N = 2 (add)", "Fold2", 0}, {"fold, N = 8 (add)", "Fold8", 0},
         {"integrator (absolute)", "Integrator", 1}, {"slope, window 10", "Slope10", 1},
         {"slope, window 1000", "Slope1000", 1}});
    return qxbench::RunProgram(
        argc, argv,
        {.steady = SteadyCyclesAreClean, .summary = summary, .baselines = qxbench::RegisterBaselinesWithLinklessE});
}

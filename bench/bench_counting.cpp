// Cost of the counting modules per cycle. Each module runs in cyclic mode on
// the test host's task with its inputs on a producer; "step" cycles give it a
// growing time (its step runs, an edge every other cycle), "frame" cycles
// repeat the time (the frame's road alone). A module's step cost is the
// difference, set against a bare loop of the step's arithmetic. Before the
// timings, 10^6 steady cycles of each module run under the usage meter; the
// program exits with 1 when any of them allocated, took a lock, created a
// message or failed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/benchsupport.h"
#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"
#include "qxorvantakernel/counting/orvedgecounter.h"
#include "qxorvantakernel/counting/orvedgecounteronoff.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxbench::ModuleRig;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint64_t kPieceLength = 100;  // ns: an interval closes every 100 cycles

// The inputs of cycle i: an edge every other cycle; with two inputs the ON
// edges on input 1 and the OFF edges on input 2 take turns.
template <class M>
void Feed(ModuleRig<M>& rig, uint64_t i) {
    if constexpr (M::kValues == 2) {
        rig.SetValue(0, (i & 3) == 1 ? 2.0 : 0.0);
        rig.SetValue(1, (i & 3) == 3 ? 2.0 : 0.0);
    } else {
        rig.SetValue(0, (i & 1) ? 2.0 : 0.0);
    }
}

// The module in OP with its defaults (the piece counter with a short
// interval), past its first cycles; null when any of that failed.
template <class M>
std::unique_ptr<ModuleRig<M>> ReadyRig() {
    auto rig = std::make_unique<ModuleRig<M>>();
    if constexpr (std::is_same_v<M, CQxOrvContinuousPieceCounter_1Ch>)
        rig->ok = rig->ok && rig->Set(kParaIntervalLength, kPieceLength);
    if (!rig->Start()) return nullptr;
    for (uint64_t i = 1; i <= 1000; ++i) {
        Feed(*rig, i);
        rig->SetTime(i);
        if (rig->DirectCycle() != S_OK) return nullptr;
    }
    return rig;
}

// kStep: the time grows every cycle; else it stays (the frame alone).
template <class M, bool kStep>
void BM_Cycle(benchmark::State& state) {
    auto rig = ReadyRig<M>();
    if (!rig) return state.SkipWithError("set-up failed");
    uint64_t i = 1000;
    for (auto _ : state) {
        ++i;
        Feed(*rig, i);
        rig->SetTime(kStep ? i : 1000);
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}

// ---------------------------------------------------------------------------
// Bare loops: the steps' arithmetic written out, their state in memory as a
// module's is.
// ---------------------------------------------------------------------------
struct BareEdge {
    double previous = 0.0;
    uint64_t count = 0, lastEdge = 0;
    bool Step(double v, uint64_t t) {
        const bool edge = v >= 1.0 && 1.0 > previous;
        if (edge) {
            ++count;
            lastEdge = t;
        }
        previous = v;
        return edge;
    }
};

struct BareOnOff {
    BareEdge on, off;
    uint8_t state = 0, first = 1;
    uint64_t onCount = 0, offCount = 0, lastEdge = 0;
    void Step(double v1, double v2, uint64_t t) {
        const bool isOn = on.Step(v1, t), isOff = off.Step(v2, t);
        if (isOn && !isOff && (state == 0 || first)) {
            ++onCount;
            lastEdge = t;
            state = 1;
            first = 0;
        }
        if (isOff && (state == 1 || first)) {
            ++offCount;
            lastEdge = t;
            state = 0;
            first = 0;
        }
    }
};

struct BarePiece {
    BareEdge edge;
    uint64_t start = 0, elapsed = 0, running = 0, last = 0, closed = 0, minimum = 0, maximum = 0;
    bool held = false;
    void Step(double v, uint64_t t) {
        if (edge.Step(v, t)) ++running;
        elapsed = t > start ? t - start : 0;
        if (t >= start && t - start >= kPieceLength) {
            if (!held || running <= minimum) minimum = running;
            if (!held || running >= maximum) maximum = running;
            held = true;
            last = running;
            running = 0;
            start = t;
            ++closed;
        }
    }
};

void BM_EdgeBare(benchmark::State& state) {
    BareEdge bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 1) ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_OnOffBare(benchmark::State& state) {
    BareOnOff bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 3) == 1 ? 2.0 : 0.0, (i & 3) == 3 ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_PieceBare(benchmark::State& state) {
    BarePiece bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 1) ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounter_1Ch, true)->Name("EdgeCounter/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounter_1Ch, false)->Name("EdgeCounter/frame");
BENCHMARK(BM_EdgeBare)->Name("EdgeCounter/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounterOnOff_2Ch, true)->Name("OnOff2Ch/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounterOnOff_2Ch, false)->Name("OnOff2Ch/frame");
BENCHMARK(BM_OnOffBare)->Name("OnOff2Ch/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvContinuousPieceCounter_1Ch, true)->Name("PieceCounter/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvContinuousPieceCounter_1Ch, false)->Name("PieceCounter/frame");
BENCHMARK(BM_PieceBare)->Name("PieceCounter/bare");

// ---------------------------------------------------------------------------
// Steady cycles through the task: no allocation, no lock, no message.
// ---------------------------------------------------------------------------
template <class M>
bool SteadyCyclesAreClean(const char* what) {
    auto rig = ReadyRig<M>();
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    qxbench::UsageMeter meter(rig->host);
    const size_t messages = rig->host.logger.Created().size();
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t i = 1001; i <= 1000 + kSteadyCycles; ++i) {
        Feed(*rig, i);
        rig->SetTime(i);
        const HRESULT hr = rig->TaskCycle();
        if (hr != S_OK) worst = hr;
    }
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(what, kSteadyCycles, usage);
    const size_t created = rig->host.logger.Created().size() - messages;
    if (created) std::printf("%s: %zu messages created\n", what, created);
    if (worst != S_OK) std::printf("%s: a cycle answered 0x%08X\n", what, static_cast<unsigned>(worst));
    return usage.Clean() && created == 0 && worst == S_OK;
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_counting", r);
    for (const char* module : {"EdgeCounter", "OnOff2Ch", "PieceCounter"}) {
        const std::string m = module;
        const double step = r.Ns(m + "/step"), frame = r.Ns(m + "/frame"), bare = r.Ns(m + "/bare");
        table.Row(m + " step", step, m == "OnOff2Ch" ? 3 : 1, bare, -1.0,
                  {qxbench::StepWithinKBare(step, frame, 4.0, bare)});
        table.Row(m + " frame", frame, m == "OnOff2Ch" ? 3 : 1, -1.0, -1.0, {});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    bool clean = SteadyCyclesAreClean<CQxOrvEdgeCounter_1Ch>("edge counter");
    clean = SteadyCyclesAreClean<CQxOrvEdgeCounterOnOff_2Ch>("ON/OFF edge counter, 2 ch") && clean;
    clean = SteadyCyclesAreClean<CQxOrvContinuousPieceCounter_1Ch>("continuous piece counter") && clean;

    benchmark::Initialize(&argc, argv);
    qxbench::RegisterBaselines();
    qxbench::Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (!results.Empty()) PrintSummary(results);
    if (!clean) std::printf("FAILED: steady cycles allocated, locked, created a message or failed\n");
    return clean ? 0 : 1;
}

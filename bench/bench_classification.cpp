// Cost of the classification modules per cycle. Each module runs in cyclic
// mode on the test host's task with its inputs on a producer; "step" cycles
// give it a growing time (its step runs), "frame" cycles repeat the time (the
// frame's road alone, the conversion included). A module's step cost is the
// difference, set against a bare loop of the same conversion and test. Before
// the timings, 10^6 steady cycles of each module run under the usage meter;
// the program exits with 1 when any of them allocated, took a lock, created a
// message or failed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/benchsupport.h"
#include "qxorvantakernel/classification/orvxygatemonitor.h"
#include "qxorvantakernel/classification/orvxyshapemonitor.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxbench::ModuleRig;

constexpr uint64_t kSteadyCycles = 1'000'000;

// ---------------------------------------------------------------------------
// XY monitors. The point alternates between two positions: a gate crossing
// (or a figure entry) every other sample, since a crossing has a direction.
// ---------------------------------------------------------------------------
struct Vertical {};  // gate (0,0) to (0,10): the point goes (1,5), (-1,5)
struct Sloped {};    // gate (0,0) to (2,2): the point goes (2,1), (0,1)

template <class M, class Variant>
struct XyCase;
template <class V>
struct XyCase<CQxOrvXyGateMonitor_2Ch, V> {
    static constexpr bool kSloped = std::is_same_v<V, Sloped>;
    static bool Setup(ModuleRig<CQxOrvXyGateMonitor_2Ch>& rig) {
        return rig.Set<uint16_t>(kParaGateMode, 5) && rig.Set(kParaFigure1, 0.0) && rig.Set(kParaFigure1 + 1, 0.0) &&
               rig.Set(kParaFigure1 + 2, kSloped ? 2.0 : 0.0) && rig.Set(kParaFigure1 + 3, kSloped ? 2.0 : 10.0);
    }
    static void Feed(ModuleRig<CQxOrvXyGateMonitor_2Ch>& rig, uint64_t i) {
        rig.SetFlag(0, 1);
        if (kSloped) {
            rig.SetValue(0, (i & 1) ? 2.0 : 0.0);
            rig.SetValue(1, 1.0);
        } else {
            rig.SetValue(0, (i & 1) ? 1.0 : -1.0);
            rig.SetValue(1, 5.0);
        }
    }
};
template <class Shape>
struct XyShapeCase {
    static bool Setup(ModuleRig<Shape>&) { return true; }  // the default figures
    // Inside every other sample for each default figure: (0,0)-(2,2)-(3,3) triangle,
    // unit circle at 0, 2x2 rectangle at 0.
    static void Feed(ModuleRig<Shape>& rig, uint64_t i) {
        const bool in = i & 1;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Triangle_2Ch>) {
            rig.SetValue(0, 2.0);
            rig.SetValue(1, in ? 2.0 : 2.5);
        } else {
            rig.SetValue(0, in ? 0.5 : 5.0);
            rig.SetValue(1, 0.5);
        }
    }
};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Circle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Circle_2Ch> {};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Rectangle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Rectangle_2Ch> {};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Triangle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Triangle_2Ch> {};

// The module in OP, past its first cycles; null when any of that failed.
template <class M, class V>
std::unique_ptr<ModuleRig<M>> ReadyRig() {
    auto rig = std::make_unique<ModuleRig<M>>();
    rig->ok = rig->ok && XyCase<M, V>::Setup(*rig);
    if (!rig->Start()) return nullptr;
    for (uint64_t i = 1; i <= 1000; ++i) {
        XyCase<M, V>::Feed(*rig, i);
        rig->SetTime(i);
        if (rig->DirectCycle() != S_OK) return nullptr;
    }
    return rig;
}

template <class M, class V, bool kStep>
void BM_XyCycle(benchmark::State& state) {
    auto rig = ReadyRig<M, V>();
    if (!rig) return state.SkipWithError("set-up failed");
    uint64_t i = 1000;
    for (auto _ : state) {
        ++i;
        XyCase<M, V>::Feed(*rig, i);
        rig->SetTime(kStep ? i : 1000);
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}

// Bare loops: the raw inputs converted as f64 and the same test written out,
// the state in memory as a module's is.
struct BareInputs {
    uint64_t raw[2];
    void Set(double x, double y) {
        std::memcpy(&raw[0], &x, 8);
        std::memcpy(&raw[1], &y, 8);
    }
    double X() const { return ConvertCyclicValue(&raw[0], kTypeFloat64, 0); }
    double Y() const { return ConvertCyclicValue(&raw[1], kTypeFloat64, 0); }
};

struct BareGate {
    double px = 0, py = 0, lastX = 0, lastY = 0;
    uint64_t gates = 0, projections = 0, last = 0;
    uint16_t state = 0;
    bool sloped = false;
    void Step(double x, double y, uint64_t t) {
        bool crossing;
        double h, low, high;
        if (!sloped) {
            crossing = px > 0 && x <= 0;
            h = y == py ? y : y - x / ((x - px) / (y - py));
            low = 0, high = 10;
        } else {
            const double m = 1.0, k = (y - py) / (x - px);
            h = y == py ? y / m : (py - px * k) / (m - k);
            crossing = x <= h && h < px;
            low = 0, high = 2;
        }
        if (crossing) {
            const bool in = low <= h && h <= high;
            gates += in;
            projections += !in;
            state = 1;
            lastX = x, lastY = y, last = t;
        }
        px = x, py = y;
    }
};

template <class V>
void BM_GateBare(benchmark::State& state) {
    BareInputs in;
    BareGate bare;
    bare.sloped = std::is_same_v<V, Sloped>;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        if (bare.sloped)
            in.Set((i & 1) ? 2.0 : 0.0, 1.0);
        else
            in.Set((i & 1) ? 1.0 : -1.0, 5.0);
        benchmark::DoNotOptimize(in);
        bare.Step(in.X(), in.Y(), i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

template <class Shape>
void BM_ShapeBare(benchmark::State& state) {
    BareInputs in;
    uint64_t count = 0, last = 0;
    uint8_t previousInside = 0;
    double previous[2] = {0, 0};
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const bool odd = i & 1;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Triangle_2Ch>)
            in.Set(2.0, odd ? 2.0 : 2.5);
        else
            in.Set(odd ? 0.5 : 5.0, 0.5);
        benchmark::DoNotOptimize(in);
        const double x = in.X(), y = in.Y();
        bool inside, wasOutside = !previousInside;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Circle_2Ch>) {
            inside = 1.0 >= std::sqrt(y * y + x * x);
            wasOutside = std::sqrt(previous[1] * previous[1] + previous[0] * previous[0]) > 1.0;
            previous[0] = x, previous[1] = y;
        } else if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Rectangle_2Ch>) {
            inside = x >= 0 && 2.0 >= x && y >= 0 && 2.0 >= y;
        } else {
            // Edges of (1,1), (2,2), (3,3): all three on y = x, signs clear.
            const double e1 = 1 * y + -1 * x + 0, e2 = 1 * y + -1 * x + 0, e3 = -2 * y + 2 * x + 0;
            inside = !(e1 > 0) && !(e2 > 0) && !(e3 > 0);
        }
        if (inside && wasOutside) ++count, last = i;
        previousInside = inside;
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(last);
        benchmark::ClobberMemory();
    }
}

using Gate = CQxOrvXyGateMonitor_2Ch;
using Circle = CQxOrvXyShapeMonitor_Circle_2Ch;
using Rect = CQxOrvXyShapeMonitor_Rectangle_2Ch;
using Tri = CQxOrvXyShapeMonitor_Triangle_2Ch;

BENCHMARK_TEMPLATE(BM_XyCycle, Gate, Vertical, true)->Name("GateVertical/step");
BENCHMARK_TEMPLATE(BM_XyCycle, Gate, Vertical, false)->Name("GateVertical/frame");
BENCHMARK_TEMPLATE(BM_GateBare, Vertical)->Name("GateVertical/bare");
BENCHMARK_TEMPLATE(BM_XyCycle, Gate, Sloped, true)->Name("GateSloped/step");
BENCHMARK_TEMPLATE(BM_XyCycle, Gate, Sloped, false)->Name("GateSloped/frame");
BENCHMARK_TEMPLATE(BM_GateBare, Sloped)->Name("GateSloped/bare");
BENCHMARK_TEMPLATE(BM_XyCycle, Circle, Vertical, true)->Name("Circle/step");
BENCHMARK_TEMPLATE(BM_XyCycle, Circle, Vertical, false)->Name("Circle/frame");
BENCHMARK_TEMPLATE(BM_ShapeBare, Circle)->Name("Circle/bare");
BENCHMARK_TEMPLATE(BM_XyCycle, Rect, Vertical, true)->Name("Rectangle/step");
BENCHMARK_TEMPLATE(BM_XyCycle, Rect, Vertical, false)->Name("Rectangle/frame");
BENCHMARK_TEMPLATE(BM_ShapeBare, Rect)->Name("Rectangle/bare");
BENCHMARK_TEMPLATE(BM_XyCycle, Tri, Vertical, true)->Name("Triangle/step");
BENCHMARK_TEMPLATE(BM_XyCycle, Tri, Vertical, false)->Name("Triangle/frame");
BENCHMARK_TEMPLATE(BM_ShapeBare, Tri)->Name("Triangle/bare");

const char* const kXyModules[] = {"GateVertical", "GateSloped", "Circle", "Rectangle", "Triangle"};

// ---------------------------------------------------------------------------
// Steady cycles through the task: no allocation, no lock, no message.
// ---------------------------------------------------------------------------
template <class M, class V>
bool SteadyCyclesAreClean(const char* what) {
    auto rig = ReadyRig<M, V>();
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    qxbench::UsageMeter meter(rig->host);
    const size_t messages = rig->host.logger.Created().size();
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t i = 1001; i <= 1000 + kSteadyCycles; ++i) {
        XyCase<M, V>::Feed(*rig, i);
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

bool XyMonitorsAreClean() {
    bool clean = SteadyCyclesAreClean<Gate, Vertical>("XY gate, vertical");
    clean = SteadyCyclesAreClean<Gate, Sloped>("XY gate, sloped") && clean;
    clean = SteadyCyclesAreClean<Circle, Vertical>("XY circle") && clean;
    clean = SteadyCyclesAreClean<Rect, Vertical>("XY rectangle") && clean;
    clean = SteadyCyclesAreClean<Tri, Vertical>("XY triangle") && clean;
    return clean;
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_classification", r);
    for (const char* module : kXyModules) {
        const std::string m = module;
        const double step = r.Ns(m + "/step"), frame = r.Ns(m + "/frame"), bare = r.Ns(m + "/bare");
        table.Row(m + " step", step, 3, bare, -1.0, {qxbench::StepWithinKBare(step, frame, 4.0, bare)});
        table.Row(m + " frame", frame, 3, -1.0, -1.0, {});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    const bool clean = XyMonitorsAreClean();

    benchmark::Initialize(&argc, argv);
    qxbench::RegisterBaselines();
    qxbench::Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (!results.Empty()) PrintSummary(results);
    if (!clean) std::printf("FAILED: steady cycles allocated, locked, created a message or failed\n");
    return clean ? 0 : 1;
}

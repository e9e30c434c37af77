// Cost of the cyclic road: the test host's task drives CycleUpdate of a module
// on the input frame whose value and time links point into a producer with a
// growing time. Before the timings, 10^6 steady cycles of each module run
// under the usage meter; the program exits with 1 when any of them allocated
// (framework allocator or program heap) or took a lock.
#define QX_PROBE_NO_GTEST

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/benchsupport.h"
#include "tests/base/probemodule.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace qxprobe;

constexpr uint64_t kSteadyCycles = 1'000'000;

// The rig in OP with every link bound, past its first cycles.
template <class M>
std::unique_ptr<RoadRig<M>> ReadyRig() {
    auto rig = std::make_unique<RoadRig<M>>();
    if (rig->Start() != S_OK || !rig->module->InputsBound() || rig->task.CyclicModules() != 1 ||
        rig->producer.OutstandingPointers() != static_cast<long>(M::kLinks))
        return nullptr;
    for (int i = 0; i < 1000; ++i) rig->Cycle(1.0);
    return rig;
}

template <class M>
bool SteadyCyclesAreClean(const char* what) {
    auto rig = ReadyRig<M>();
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    const int stepsBefore = rig->module->steps;
    qxbench::UsageMeter meter(rig->host);
    meter.Start();
    for (uint64_t i = 0; i < kSteadyCycles; ++i) rig->Cycle(static_cast<double>(i & 1023));
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(what, kSteadyCycles, usage);
    const bool stepped = static_cast<uint64_t>(rig->module->steps - stepsBefore) == kSteadyCycles;
    if (!stepped) std::printf("%s: not every cycle stepped\n", what);
    return usage.Clean() && stepped;
}

template <class M>
void BM_TaskCycle(benchmark::State& state) {
    auto rig = ReadyRig<M>();
    if (!rig) {
        state.SkipWithError("set-up failed");
        return;
    }
    double value = 0.0;
    for (auto _ : state) rig->Cycle(value += 1.0);
    state.SetItemsProcessed(state.iterations());
}

template <class M>
void BM_CycleUpdate(benchmark::State& state) {
    auto rig = ReadyRig<M>();
    if (!rig) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) rig->DirectCycle();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_TaskCycle, RoadProbe1)->Name("TaskCycle/1link");
BENCHMARK_TEMPLATE(BM_TaskCycle, RoadProbe3)->Name("TaskCycle/3links");
BENCHMARK_TEMPLATE(BM_CycleUpdate, RoadProbe1)->Name("CycleUpdate/1link");
BENCHMARK_TEMPLATE(BM_CycleUpdate, RoadProbe3)->Name("CycleUpdate/3links");

}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    bool clean = SteadyCyclesAreClean<RoadProbe1>("probe, 1 value link");
    clean = SteadyCyclesAreClean<RoadProbe3>("probe, 3 value links") && clean;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!clean) std::printf("FAILED: steady cycles allocated or locked\n");
    return clean ? 0 : 1;
}

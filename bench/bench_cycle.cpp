// Cost of the cyclic road: the test host's task drives CycleUpdate of a module
// on the input frame whose value and time links point into a producer with a
// growing time. Before the timings, 10^6 steady cycles of each module run
// under the usage meter; the program exits with 1 when any of them allocated
// (framework allocator or program heap) or took a lock. The summary sets the
// empty module's cycle E against the hand-written floor F (target E <= 2 F).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/benchsupport.h"
#include "tests/base/probemodule.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace qxprobe;
using qxbench::EmptyModule;
using qxbench::ReadyRoadRig;

constexpr uint64_t kSteadyCycles = 1'000'000;

template <class M>
uint64_t StepsOf(M* module) {
    if constexpr (requires { module->steps; })
        return static_cast<uint64_t>(module->steps.load());
    else
        return 0;
}

template <class M>
bool SteadyCyclesAreClean(const char* what) {
    auto rig = ReadyRoadRig<M>();
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    const uint64_t stepsBefore = StepsOf(rig->module);
    qxbench::UsageMeter meter(rig->host);
    meter.Start();
    for (uint64_t i = 0; i < kSteadyCycles; ++i) rig->Cycle(static_cast<double>(i & 1023));
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(what, kSteadyCycles, usage);
    bool stepped = true;
    if constexpr (requires { rig->module->steps; }) {
        stepped = static_cast<uint32_t>(StepsOf(rig->module) - stepsBefore) == static_cast<uint32_t>(kSteadyCycles);
        if (!stepped) std::printf("%s: not every cycle stepped\n", what);
    }
    return usage.Clean() && stepped;
}

template <class M>
void BM_TaskCycle(benchmark::State& state) {
    auto rig = ReadyRoadRig<M>();
    if (!rig) return state.SkipWithError("set-up failed");
    double value = 0.0;
    for (auto _ : state) rig->Cycle(value += 1.0);
    state.SetItemsProcessed(state.iterations());
}

template <class M>
void BM_CycleUpdate(benchmark::State& state) {
    auto rig = ReadyRoadRig<M>();
    if (!rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) rig->DirectCycle();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_TaskCycle, RoadProbe1)->Name("TaskCycle/1link");
BENCHMARK_TEMPLATE(BM_TaskCycle, RoadProbe3)->Name("TaskCycle/3links");
BENCHMARK_TEMPLATE(BM_CycleUpdate, RoadProbe1)->Name("CycleUpdate/1link");
BENCHMARK_TEMPLATE(BM_CycleUpdate, RoadProbe3)->Name("CycleUpdate/3links");

void PrintSummary(const qxbench::Results& r) {
    qxbench::CycleTable table("bench_cycle", r);
    for (uint32_t links : {1u, 3u}) {
        const std::string suffix = links == 1 ? "1link" : "3links";
        table.Row("empty module, " + suffix, r.E(links), links, -1.0, -1.0,
                  {qxbench::Target{"E <= 2 F", r.E(links), 2.0 * r.F(links)}});
        table.Row("road probe, " + suffix, r.Ns("CycleUpdate/" + suffix), links, -1.0, -1.0, {});
        table.Row("road probe + task, " + suffix, r.Ns("TaskCycle/" + suffix), links, -1.0, -1.0, {});
    }
}

bool SteadyCyclesAreClean() {
    bool clean = SteadyCyclesAreClean<RoadProbe1>("probe, 1 value link");
    clean = SteadyCyclesAreClean<RoadProbe3>("probe, 3 value links") && clean;
    clean = SteadyCyclesAreClean<EmptyModule<1>>("empty module, 1 value link") && clean;
    return SteadyCyclesAreClean<EmptyModule<3>>("empty module, 3 value links") && clean;
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.steady = SteadyCyclesAreClean, .summary = PrintSummary});
}

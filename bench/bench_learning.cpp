// Cost of the teach path's and the envelope's plain steps (no chunk boundary
// inside) per cycle, against a bare loop of the same arithmetic and the road
// probe with the same inputs (value, time, start[, stop], enable, reset) on
// the same run. Before the timings 10^5 plain steps of each module run under
// the usage meter (chunk length 131072, so no boundary falls inside); the
// program exits with 1 when any allocated or took a lock. Boundary steps
// (chunk length 100, files on tmpfs) are timed apart, as p50 and p99.
#define QX_PROBE_NO_GTEST

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/learning/orvtimebasedenvelope.h"
#include "qxorvantakernel/learning/orvtimebasedteachpath.h"
#include "tests/base/probemodule.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint64_t kPlainSteps = 100'000;
constexpr uint32_t kPlainChunk = 131072;
constexpr uint32_t kBoundaryChunk = 100;
constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kModuleId = 0x01010071;
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtStart = 16, kAtStop = 17, kAtEnable = 18, kAtReset = 19;
constexpr size_t kDataMask = 4095;

using TeachProbe = qxprobe::CQxOrvRoadProbe<kTeachPathInputs>;
using EnvelopeProbe = qxprobe::CQxOrvRoadProbe<kEnvelopeInputs>;

const std::vector<double>& Data() {
    static const std::vector<double> data = [] {
        std::vector<double> d(kDataMask + 1);
        for (size_t i = 0; i < d.size(); ++i) d[i] = 100.0 + static_cast<double>((i * 37) % 23);
        return d;
    }();
    return data;
}

// A learned-data root on tmpfs when there is one.
class Root {
public:
    Root() {
        const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm/qxbenchXXXXXX" : "/tmp/qxbenchXXXXXX";
        std::strcpy(path_, base);
        if (!mkdtemp(path_)) path_[0] = '\0';
        QxOrvantaKernelFileIo::SetLearnedDataRoot(path_);
    }
    ~Root() {
        QxOrvantaKernelFileIo::SetLearnedDataRoot(nullptr);
        std::error_code ec;
        if (path_[0]) std::filesystem::remove_all(path_, ec);
    }

private:
    char path_[64];
};

// A module in cyclic mode on the task, every input on the producer.
template <class M>
class Rig {
public:
    Rig() {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        host.server.AddObject(kProducerId, static_cast<IQxComObject*>(&producer));
        host.server.AddObject(kTaskId, &task);
        producer.Write<uint8_t>(0, kAtEnable, 1);
        module = CreateModule<M>();
        if (!module) return;
        com = static_cast<IQxComObject*>(module);
        com->SetObjectId(kModuleId);
        ok = SetPara<uint8_t>(com, 0x02040001, 1) == S_OK && SetPara(com, 0x03002060, kTaskId) == S_OK &&
             SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64) == S_OK &&
             SetLinkPara(com, kParaValueLink1, kProducerId, 0, kAtValue) == S_OK &&
             SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime) == S_OK &&
             SetLinkPara(com, kParaFlagLink1, kProducerId, 0, kAtStart) == S_OK &&
             SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable) == S_OK &&
             SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset) == S_OK;
        if (M::kInputs.flags > 1) ok = ok && SetLinkPara(com, kParaFlagLink1 + 1, kProducerId, 0, kAtStop) == S_OK;
    }
    ~Rig() {
        if (com) {
            com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
            com->Release();
        }
        host.server.RemoveObject(kTaskId);
        host.server.RemoveObject(kProducerId);
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool Start() {
        ok = ok && com->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK && task.CyclicModules() == 1;
        return ok;
    }
    // The host's part: the next sample, a grown time, the start level.
    void Feed(uint8_t start = 1) {
        std::memcpy(inputs + kAtValue, &data[next++ & kDataMask], sizeof(double));
        ++time;
        std::memcpy(inputs + kAtTime, &time, sizeof time);
        inputs[kAtStart] = start;
    }
    HRESULT DirectCycle() { return static_cast<IQxCyclic*>(module)->CycleUpdate(&task, nullptr, 0); }

    qxtest::TestHost host;
    qxtest::Producer producer{{24}};
    qxtest::Task task;
    M* module = nullptr;
    IQxComObject* com = nullptr;
    uint8_t* inputs = producer.Area(0);
    const double* data = Data().data();
    uint64_t time = 0;
    uint64_t next = 0;
    bool ok = false;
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
        auto teach = TeachRig(chunk);
        if (!teach) return nullptr;
        for (uint32_t i = 1; i < length; ++i) {
            teach->Feed();
            teach->task.RunCycle();
        }
        teach->Feed(0);
        teach->inputs[kAtStop] = 1;
        teach->task.RunCycle();
        if (teach->com->QxSetObjState(QX_STATE_SAFEOP, &teach->host.server, nullptr) != S_OK) return nullptr;
    }
    auto rig = std::make_unique<Rig<CQxOrvTimeBasedEnvelope_1Ch>>();
    if (!rig->module || !rig->ok) return nullptr;
    if (rig->module->Configure(1, 10.0, chunk, 6000, "Bench.tas", 0) != S_OK || !rig->Start()) return nullptr;
    rig->Feed();
    rig->task.RunCycle();
    return rig;
}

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
struct BareEnvelope {
    std::vector<double> taught = std::vector<double>(kPlainChunk, 105.0);
    uint32_t read = 0;
    uint64_t in = 0, below = 0, above = 0;
    uint16_t Step(double x) {
        const double t = taught[read++ & (kPlainChunk - 1)];
        const double lower = t - 10.0, upper = t + 10.0;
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
    RunCycles(state, [] { return EnvelopeRig(kPlainChunk, kPlainChunk); });
}
void BM_TeachProbe(benchmark::State& state) { RunCycles(state, [] { return ProbeRig<TeachProbe>(); }); }
void BM_EnvelopeProbe(benchmark::State& state) { RunCycles(state, [] { return ProbeRig<EnvelopeProbe>(); }); }
void BM_TeachBare(benchmark::State& state) {
    BareTeach bare;
    const std::vector<double>& d = Data();
    uint64_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bare.Step(d[next++ & kDataMask]));
}
void BM_EnvelopeBare(benchmark::State& state) {
    BareEnvelope bare;
    const std::vector<double>& d = Data();
    uint64_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bare.Step(d[next++ & kDataMask]));
}

BENCHMARK(BM_TeachCycle)->Iterations(kPlainSteps)->Repetitions(5);
BENCHMARK(BM_TeachProbe)->Iterations(kPlainSteps)->Repetitions(5);
BENCHMARK(BM_TeachBare)->Iterations(kPlainSteps)->Repetitions(5);
BENCHMARK(BM_EnvelopeCycle)->Iterations(kPlainSteps)->Repetitions(5);
BENCHMARK(BM_EnvelopeProbe)->Iterations(kPlainSteps)->Repetitions(5);
BENCHMARK(BM_EnvelopeBare)->Iterations(kPlainSteps)->Repetitions(5);

// ---------------------------------------------------------------------------
// Plain steps: no allocation, no lock.
// ---------------------------------------------------------------------------
template <class R>
bool PlainStepsAreClean(const char* what, R* rig) {
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    qxbench::UsageMeter meter(rig->host);
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t i = 0; i < kPlainSteps; ++i) {
        rig->Feed();
        const HRESULT hr = rig->task.RunCycle();
        if (hr != S_OK) worst = hr;
    }
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(what, kPlainSteps, usage);
    if (worst != S_OK) std::printf("%s: a cycle answered 0x%08X\n", what, static_cast<unsigned>(worst));
    return usage.Clean() && worst == S_OK;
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

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.run_name.str();
            const double t = r.GetAdjustedRealTime();
            const auto it = ns.find(name);
            if (it == ns.end() || t < it->second) ns[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

void PrintSummary(const std::map<std::string, double>& ns, const Percentiles& teach, const Percentiles& envelope) {
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, t] : ns)
            if (name.rfind(prefix, 0) == 0) return t;
        return -1.0;
    };
    std::printf("\nSummary (ns per plain step, fastest of 5; target: within 2x of the probe)\n");
    std::printf("%-10s %9s %9s %9s %10s %s\n", "", "cycle", "probe", "bare", "cyc/probe", "target");
    for (const char* family : {"Teach", "Envelope"}) {
        const std::string f = family;
        const double cycle = find("BM_" + f + "Cycle"), probe = find("BM_" + f + "Probe"),
                     bare = find("BM_" + f + "Bare");
        if (cycle < 0 || probe < 0) continue;
        std::printf("%-10s %9.1f %9.1f %9.1f %10.2f %s\n", family, cycle, probe, bare, cycle / probe,
                    cycle <= 2.0 * probe ? "holds" : "NOT within 2x");
    }
    std::printf("boundary steps, N = %u on tmpfs: teach p50 %.0f ns, p99 %.0f ns (%zu); envelope p50 %.0f ns, "
                "p99 %.0f ns (%zu)\n",
                kBoundaryChunk, teach.p50, teach.p99, teach.count, envelope.p50, envelope.p99, envelope.count);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    bool clean = true;
    Percentiles teachBoundary, envelopeBoundary;
    {
        Root root;
        clean = PlainStepsAreClean("teach path, plain steps", TeachRig(kPlainChunk).get()) && clean;
        clean = PlainStepsAreClean("envelope, plain steps", EnvelopeRig(kPlainChunk, kPlainChunk).get()) && clean;
    }
    {
        Root root;
        // Teaching combines with the partial file: every boundary reads and writes.
        auto teach = TeachRig(kBoundaryChunk);
        teachBoundary = TimeBoundaries(teach.get(), 20, 20);
    }
    {
        Root root;
        auto envelope = EnvelopeRig(kBoundaryChunk, 20 * kBoundaryChunk);
        envelopeBoundary = TimeBoundaries(envelope.get(), 20, 20);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintSummary(reporter.ns, teachBoundary, envelopeBoundary);
    if (!clean) {
        std::printf("FAILED: a plain step allocated or locked\n");
        return 1;
    }
    return 0;
}

// What a stretch of steady-state cycles did besides computing: allocations of
// the framework allocator (through the test host's counting allocator), heap
// calls of the whole program (replacement operator new and, outside sanitizer
// builds, malloc), and lock calls (the real-time services' critical-section
// counter). The cyclic road must show none of them.
//
// A bench program expands QX_BENCH_COUNTING_HEAP() once at global scope. The
// replacements stay out of line so the compiler does not pair a new with a free.
//
// Further down: the baselines E and F of the cyclic road and the summary
// table each cycle benchmark ends with.
#pragma once

// The probe header without its GoogleTest fixtures: bench programs have no GoogleTest.
#ifndef QX_PROBE_NO_GTEST
#define QX_PROBE_NO_GTEST
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "testhost/testhost.h"
#include "tests/base/probemodule.h"

namespace qxbench {

inline std::atomic<bool> g_heapArmed{false};
inline std::atomic<uint64_t> g_heapCalls{0};

inline void CountHeapCall() noexcept {
    if (g_heapArmed.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}

struct Usage {
    uint64_t frameworkAllocations = 0;
    uint64_t heapCalls = 0;
    uint64_t lockCalls = 0;
    // Lock calls the measured road is built to make (a caller's own lock pair
    // per cycle): clean means exactly these.
    uint64_t lockCallsAllowed = 0;
    bool Clean() const { return frameworkAllocations == 0 && heapCalls == 0 && lockCalls == lockCallsAllowed; }
};

// Counts from Start to Stop on one host.
class UsageMeter {
public:
    explicit UsageMeter(qxtest::TestHost& host) : host_(host) {}
    void Start() {
        allocations_ = FrameworkAllocations();
        locks_ = host_.realtime.CriticalSectionCalls();
        heap_ = g_heapCalls.load();
        g_heapArmed = true;
    }
    Usage Stop() {
        g_heapArmed = false;
        return Usage{FrameworkAllocations() - allocations_, g_heapCalls.load() - heap_,
                     host_.realtime.CriticalSectionCalls() - locks_};
    }

private:
    uint64_t FrameworkAllocations() const { return host_.allocator.Allocations() + host_.allocator.Reallocations(); }
    qxtest::TestHost& host_;
    uint64_t allocations_ = 0, locks_ = 0, heap_ = 0;
};

inline void PrintUsage(const char* what, uint64_t cycles, const Usage& u) {
    std::printf("%-40s %llu cycles: %llu framework allocations, %llu heap calls, %llu lock calls%s\n", what,
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(u.frameworkAllocations),
                static_cast<unsigned long long>(u.heapCalls), static_cast<unsigned long long>(u.lockCalls),
                u.Clean() ? "" : "  <-- not clean");
}

// `cycles` calls of `step` (the host's writes and one cycle, answering its
// code) under the meter: true when none allocated or locked and every one answered 0.
template <class Step>
bool CleanSteadyCycles(const char* what, qxtest::TestHost& host, uint64_t cycles, Step step) {
    UsageMeter meter(host);
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t i = 0; i < cycles; ++i) {
        const HRESULT hr = step();
        if (hr != S_OK) worst = hr;
    }
    const Usage usage = meter.Stop();
    PrintUsage(what, cycles, usage);
    if (worst != S_OK) std::printf("%s: a cycle answered 0x%08X\n", what, static_cast<unsigned>(worst));
    return usage.Clean() && worst == S_OK;
}

// The meter must see what it is there to see, or a clean result means nothing.
inline bool MeterSeesAllocationsAndLocks() {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    UsageMeter meter(host);
    meter.Start();
    MemFree(MemAlloc(16));
    delete new int(1);
    QxCriticalSectionRecord cs{};
    host.realtime.InitCriticalSection(&cs);
    host.realtime.DeleteCriticalSection(&cs);
    const Usage u = meter.Stop();
    QxMemSetHostAllocator(nullptr, nullptr);
    const bool seen = u.frameworkAllocations > 0 && u.heapCalls > 0 && u.lockCalls > 0;
    if (!seen) PrintUsage("meter self-check (must not be clean)", 0, u);
    return seen;
}

}  // namespace qxbench

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc; operator new is still counted.
#define QX_BENCH_COUNTING_MALLOC()
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
#define QX_BENCH_COUNTING_MALLOC()                            \
    extern "C" void* malloc(size_t n) {                       \
        qxbench::CountHeapCall();                             \
        return __libc_malloc(n);                              \
    }                                                         \
    extern "C" void* calloc(size_t n, size_t s) {             \
        qxbench::CountHeapCall();                             \
        return __libc_calloc(n, s);                           \
    }                                                         \
    extern "C" void* realloc(void* p, size_t n) {             \
        qxbench::CountHeapCall();                             \
        return __libc_realloc(p, n);                          \
    }
#endif

#define QX_BENCH_COUNTING_HEAP()                                                                  \
    QX_BENCH_COUNTING_MALLOC()                                                                    \
    [[gnu::noinline]] void* operator new(std::size_t n) {                                                           \
        qxbench::CountHeapCall();                                                                 \
        if (void* p = std::malloc(n ? n : 1)) return p;                                           \
        throw std::bad_alloc();                                                                   \
    }                                                                                             \
    void* operator new[](std::size_t n) { return operator new(n); }                               \
    [[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                           \
        qxbench::CountHeapCall();                                                                 \
        return std::malloc(n ? n : 1);                                                            \
    }                                                                                             \
    void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); } \
    [[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {                                       \
        qxbench::CountHeapCall();                                                                 \
        const size_t al = static_cast<size_t>(a);                                                 \
        if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;                   \
        throw std::bad_alloc();                                                                   \
    }                                                                                             \
    void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }        \
    [[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }                                      \
    void operator delete[](void* p) noexcept { std::free(p); }                                    \
    [[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }                         \
    void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                       \
    [[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }                    \
    void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }                  \
    [[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }       \
    void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// ---------------------------------------------------------------------------
// Baselines of the cyclic road, measured in the same run as the modules they
// are set against (RegisterBaselines):
//   E  the cycle of an empty module on the input frame: the frame's whole road
//      (busy word, links, reset and enable, time test, conversion) and a step
//      that only stores its outputs. A module's cycle minus E is its own work.
//   F  the floor of the frame's work, written out by hand on the same
//      producer: the value and the time copied through their pointers, the
//      reset and enable byte tests, the time test, the f64 conversion, the
//      output stores. What E spends beyond F is the frame's overhead.
// Both with 1 and 3 value links; the harness (the producer's time grows by
// one, written in place) is the same for both.
// ---------------------------------------------------------------------------
namespace qxbench {

using namespace QxOrvantaKernelQxCom;

struct IQxBenchEmpty : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x0204FF03);
};

struct EmptyOutputs {  // area 1
    uint8_t newValue;
    uint8_t reserved[7];
    double value[3];
};

// Configured from the start; its step stores the converted values.
template <uint32_t N>
class EmptyModule final
    : public CQxOrvInputModule<EmptyModule<N>, IQxBenchEmpty, QxInputs{.values = N}, EmptyOutputs> {
    using Frame = CQxOrvInputModule<EmptyModule<N>, IQxBenchEmpty, QxInputs{.values = N}, EmptyOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x0204FF03);
    static constexpr char kClassName[] = "CQxBenchEmpty";

    EmptyModule() noexcept {
        this->m_initialized = 1;
        this->m_configured = 1;
    }
    bool InputsBound() const noexcept { return this->m_inputsBound != 0; }
    const EmptyOutputs& Outputs() noexcept { return this->Out(); }

private:
    HRESULT CycleStep() noexcept {
        EmptyOutputs& out = this->Out();
        out.newValue = 1;
        for (uint32_t c = 0; c < N; ++c) out.value[c] = this->Value(c);
        return S_OK;
    }
};

// The road rig of M in OP with every link bound, past its first cycles; null
// when any of that failed.
template <class M>
std::unique_ptr<qxprobe::RoadRig<M>> ReadyRoadRig() {
    auto rig = std::make_unique<qxprobe::RoadRig<M>>();
    if (rig->Start() != S_OK || !rig->module->InputsBound() || rig->task.CyclicModules() != 1 ||
        rig->producer.OutstandingPointers() != static_cast<long>(M::kLinks))
        return nullptr;
    for (int i = 0; i < 1000; ++i) rig->Cycle(1.0);
    return rig;
}

// The frame's work of one cycle, by hand. Its state lives in memory as a
// module's does, and every cycle reads it from there.
template <uint32_t N>
struct FrameFloor {
    const uint8_t* value[N];
    const uint8_t* time;
    const uint8_t* enable;
    const uint8_t* reset;
    uint16_t typeCode[N];
    uint8_t invert[N] = {};
    uint8_t enableLevel = 0, resetLevel = 0;
    uint64_t last = 0;
    EmptyOutputs out{};

    explicit FrameFloor(const uint8_t* area) {
        for (uint32_t c = 0; c < N; ++c) {
            value[c] = area + 8 * c;
            typeCode[c] = kTypeFloat64;
        }
        time = area + qxprobe::kRoadAtTime;
        enable = area + qxprobe::kRoadAtEnable;
        reset = area + qxprobe::kRoadAtReset;
    }
    void Cycle() noexcept {
        uint8_t slots[N][8];
        for (uint32_t c = 0; c < N; ++c) std::memcpy(slots[c], value[c], 8);
        uint64_t t;
        std::memcpy(&t, time, sizeof t);
        if (*reset != resetLevel) out = EmptyOutputs{};
        if (*enable == enableLevel) {
            out.newValue = 0;
        } else if (t > last) {
            for (uint32_t c = 0; c < N; ++c) out.value[c] = ConvertCyclicValue(slots[c], typeCode[c], invert[c]);
            out.newValue = 1;
        }
        last = t;
    }
};

template <uint32_t N>
void BM_EmptyCycle(benchmark::State& state) {
    auto rig = ReadyRoadRig<EmptyModule<N>>();
    if (!rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) rig->DirectCycle();
    if (rig->module->Outputs().newValue != 1) state.SkipWithError("the module did not step");
}

template <uint32_t N>
void BM_FrameFloor(benchmark::State& state) {
    auto rig = ReadyRoadRig<EmptyModule<N>>();
    if (!rig) return state.SkipWithError("set-up failed");
    auto floor = std::make_unique<FrameFloor<N>>(rig->producer.Area(0));
    FrameFloor<N>* f = floor.get();
    benchmark::DoNotOptimize(f);
    for (auto _ : state) {
        rig->NextTime();
        f->Cycle();
        benchmark::ClobberMemory();
    }
    if (f->out.newValue != 1) state.SkipWithError("the floor did not step");
}

// Names the summary looks the baselines up by.
inline std::string BaselineName(const char* which, uint32_t links) {
    return std::string(which) + (links == 1 ? "/1link" : "/" + std::to_string(links) + "links");
}

// E and F with 1 and 3 links; call before RunSpecifiedBenchmarks.
inline void RegisterBaselines() {
    benchmark::RegisterBenchmark(BaselineName("E", 1).c_str(), BM_EmptyCycle<1>);
    benchmark::RegisterBenchmark(BaselineName("E", 3).c_str(), BM_EmptyCycle<3>);
    benchmark::RegisterBenchmark(BaselineName("F", 1).c_str(), BM_FrameFloor<1>);
    benchmark::RegisterBenchmark(BaselineName("F", 3).c_str(), BM_FrameFloor<3>);
}

// ---------------------------------------------------------------------------
// Summary: the console output as usual, and the time per iteration of every
// run kept by name. With repetitions the fastest one counts (the least
// disturbed by other work on the machine), or the median when only
// aggregates are reported.
// ---------------------------------------------------------------------------
class Results : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            const std::string name = r.run_name.str();
            const double t = r.GetAdjustedRealTime();
            const auto it = ns_.find(name);
            if (it == ns_.end() || t < it->second) ns_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // ns per iteration; negative when the benchmark did not run (filtered out, failed).
    double Ns(const std::string& name) const {
        const auto it = ns_.find(name);
        return it == ns_.end() ? -1.0 : it->second;
    }
    double E(uint32_t links = 1) const { return Ns(BaselineName("E", links)); }
    double F(uint32_t links = 1) const { return Ns(BaselineName("F", links)); }
    bool Empty() const { return ns_.empty(); }

private:
    std::map<std::string, double> ns_;
};

// One target of a row: PASS when value <= limit (both measured).
struct Target {
    std::string what;
    double value;
    double limit;
    bool Measured() const { return value >= 0.0 && limit > 0.0; }
    bool Pass() const { return Measured() && value <= limit; }
};

// "cycle <= E + k B": the module's own work within k times the bare arithmetic.
inline Target CycleWithinEPlusB(double cycle, double e, double k, double bare) {
    char what[40];
    std::snprintf(what, sizeof what, "cycle <= E + %g B", k);
    return Target{what, cycle, e >= 0.0 && bare >= 0.0 ? e + k * bare : -1.0};
}

// A table of ns per cycle with the baselines beside each module and the
// ratio value / limit of each target (<= 1 passes). Rows whose cycle did not
// run are left out.
class SummaryTable {
public:
    SummaryTable(const char* program, const Results& results) : results_(results) {
        std::printf("\nSummary of %s: ns per cycle. E empty-module cycle, F hand-written frame floor, "
                    "B bare arithmetic\n",
                    program);
        std::printf("%-26s %8s %7s %7s %7s %7s  %-24s %6s  %s\n", "", "cycle", "E", "F", "B", "Boost", "target",
                    "ratio", "");
    }
    // links picks the E and F beside the row; bare or boost < 0: not applicable.
    void Row(const std::string& label, double cycle, uint32_t links, double bare, double boost,
             const std::vector<Target>& targets) {
        if (cycle < 0.0) return;
        char head[160];
        std::snprintf(head, sizeof head, "%-26s %8s %7s %7s %7s %7s", label.c_str(), Num(cycle).c_str(),
                      Num(results_.E(links)).c_str(), Num(results_.F(links)).c_str(), Num(bare).c_str(),
                      Num(boost).c_str());
        if (targets.empty()) std::printf("%s\n", head);
        for (size_t i = 0; i < targets.size(); ++i) {
            const Target& t = targets[i];
            const char* verdict = !t.Measured() ? "-" : t.Pass() ? "PASS" : "MISS";
            if (t.Measured() && !t.Pass()) ++misses_;
            std::printf("%-*s  %-24s %6s  %s\n", static_cast<int>(std::strlen(head)), i == 0 ? head : "",
                        t.what.c_str(), t.Measured() ? Num(t.value / t.limit, "%.2f").c_str() : "-", verdict);
        }
    }
    int Misses() const { return misses_; }

private:
    static std::string Num(double v, const char* format = "%.1f") {
        if (v < 0.0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, format, v);
        return text;
    }
    const Results& results_;
    int misses_ = 0;
};

}  // namespace qxbench

namespace qxbench {

// The timed part of a bench program after its steady cycles: the baselines
// and every registered benchmark, then `summary` over the results. The exit
// code: 1 when the steady cycles were not clean.
inline int RunTimings(int argc, char** argv, bool clean, void (*summary)(const Results&)) {
    benchmark::Initialize(&argc, argv);
    RegisterBaselines();
    Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (!results.Empty()) summary(results);
    if (!clean) std::printf("FAILED: steady cycles allocated, locked or failed\n");
    return clean ? 0 : 1;
}

}  // namespace qxbench

// ---------------------------------------------------------------------------
// A module on the host's task, and a producer of one area for its inputs:
// the module in cyclic mode with its task set, nothing linked yet (Link),
// the producer's enable byte 1. Start brings the module to OP, where it
// configures itself with what is stored; `ok` says whether everything so far
// succeeded.
// ---------------------------------------------------------------------------
namespace qxbench {

template <class M>
class HostRig {
public:
    static constexpr uint32_t kProducerId = 0x01020090, kTaskId = 0x02010090, kModuleId = 0x01010090;

    HostRig(uint32_t producerBytes, uint32_t enableAt) : producer({producerBytes}) {
        using namespace QxOrvantaKernelQxCom;
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        host.server.AddObject(kProducerId, static_cast<IQxComObject*>(&producer));
        host.server.AddObject(kTaskId, &task);
        producer.Write<uint8_t>(0, enableAt, 1);
        module = qxprobe::CreateModule<M>();
        if (!module) return;
        com = static_cast<IQxComObject*>(module);
        com->SetObjectId(kModuleId);
        ok = Set<uint8_t>(0x02040001, 1) && Set(0x03002060, kTaskId);
    }
    ~HostRig() {
        if (com) {
            com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
            com->Release();
        }
        host.server.RemoveObject(kTaskId);
        host.server.RemoveObject(kProducerId);
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    HostRig(const HostRig&) = delete;
    HostRig& operator=(const HostRig&) = delete;

    template <class T>
    bool Set(uint32_t id, const T& value) {
        return com && qxprobe::SetPara(com, id, value) == S_OK;
    }
    // Link `id` to the producer's area 0 at `offset`.
    bool Link(uint32_t id, uint32_t offset) {
        return com && qxprobe::SetLinkPara(com, id, kProducerId, 0, offset) == S_OK;
    }
    bool Start() {
        ok = ok && com->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK && task.CyclicModules() == 1;
        return ok;
    }

    // The module's CycleUpdate alone, or the task's whole walk.
    HRESULT DirectCycle() { return static_cast<IQxCyclic*>(module)->CycleUpdate(&task, nullptr, 0); }
    HRESULT TaskCycle() { return task.RunCycle(); }

    qxtest::TestHost host;
    qxtest::Producer producer;
    qxtest::Task task;
    M* module = nullptr;
    IQxComObject* com = nullptr;
    bool ok = false;
};

// ---------------------------------------------------------------------------
// A HostRig whose producer's area 0 mirrors the module's own area 0 (values,
// time, further flags, enable, reset at the same offsets), every input bound,
// typed values as f64. Set the module's own parameters through Set before
// Start.
// ---------------------------------------------------------------------------
template <class M>
class ModuleRig : public HostRig<M> {
public:
    using Layout = typename M::InputArea;
    using HostRig<M>::Link;
    using HostRig<M>::ok;
    using HostRig<M>::producer;

    ModuleRig() : HostRig<M>(Layout::kBytes, Layout::kEnableAt) {
        using namespace QxOrvantaKernelQxCom;
        for (uint32_t c = 0; c < M::kValues; ++c) {
            // Raw slots (window bounds) have no type code.
            if constexpr (M::kTyped)
                ok = ok && (c >= M::kTypedValues || this->template Set<uint16_t>(kParaTypeCode1 + c, kTypeFloat64));
            ok = ok && Link(kParaValueLink1 + c, c * M::kInputs.slotBytes);
        }
        ok = ok && Link(kParaTimeLink, Layout::kTimeAt);
        for (uint32_t f = 0; f < M::kInputs.flags; ++f) ok = ok && Link(kParaFlagLink1 + f, Layout::kFlagsAt + f);
        ok = ok && Link(kParaEnableLink, Layout::kEnableAt) && Link(kParaResetLink, Layout::kResetAt);
    }

    // The host's part of a cycle: the producer's inputs.
    void SetValue(uint32_t input, double v) { producer.Write(0, input * M::kInputs.slotBytes, v); }
    void SetTime(uint64_t t) { producer.Write(0, Layout::kTimeAt, t); }
    void SetFlag(uint32_t f, uint8_t v) { producer.Write(0, Layout::kFlagsAt + f, v); }
    void SetEnable(uint8_t v) { producer.Write(0, Layout::kEnableAt, v); }
    void SetReset(uint8_t v) { producer.Write(0, Layout::kResetAt, v); }

    // Area 1 of the module, read in place.
    template <class Out>
    const Out* Outputs() {
        uint32_t length = sizeof(Out);
        void* p = nullptr;
        return this->module->GetDataArea(1, 0, &length, &p, 0) == S_OK ? static_cast<const Out*>(p) : nullptr;
    }
};

// "step <= k B": a module's step (its cycle with a growing time minus its
// cycle with a repeated time, the frame alone) within k times its bare loop.
inline Target StepWithinKBare(double stepped, double frameOnly, double k, double bare) {
    char what[40];
    std::snprintf(what, sizeof what, "step <= %g B", k);
    const bool measured = stepped >= 0.0 && frameOnly >= 0.0 && bare >= 0.0;
    return Target{what, measured ? stepped - frameOnly : -1.0, measured ? k * bare : -1.0};
}

// A module on a ModuleRig fed from a table of samples (mask + 1 of them):
// each cycle the next sample (when the module has a value input) and a time
// grown by `tick`.
template <class M>
struct SampleDriver {
    SampleDriver(const double* samples, size_t mask, uint64_t tick) : data(samples), dataMask(mask), step(tick) {}

    void Feed() {
        if constexpr (M::kValues > 0) rig->SetValue(0, data[next++ & dataMask]);
        rig->SetTime(time += step);
    }
    // Into OP, then `warm` task cycles, each answering 0.
    bool Ready(int warm) {
        if (!rig->Start()) return false;
        for (int i = 0; i < warm; ++i) {
            Feed();
            if (rig->TaskCycle() != S_OK) return false;
        }
        return true;
    }

    std::unique_ptr<ModuleRig<M>> rig = std::make_unique<ModuleRig<M>>();
    const double* data;
    size_t dataMask;
    uint64_t step;
    uint64_t time = 0;
    size_t next = 0;
};

// The timed loop of a driver d (Feed, and a rig): the host's part, then the
// module's CycleUpdate alone.
template <class D>
void DirectCycles(benchmark::State& state, const D& d) {
    if (!d) return state.SkipWithError("set-up failed");
    HRESULT worst = S_OK;
    for (auto _ : state) {
        d->Feed();
        const HRESULT hr = d->rig->DirectCycle();
        if (hr != S_OK) worst = hr;
    }
    if (worst != S_OK) state.SkipWithError("a cycle failed");
}

// `cycles` task cycles of the driver `make` answers (null: its set-up failed)
// under the meter.
template <class Make>
bool DriverCyclesAreClean(const char* what, uint64_t cycles, Make make) {
    auto d = make();
    if (!d) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    return CleanSteadyCycles(what, d->rig->host, cycles, [&] {
        d->Feed();
        return d->rig->TaskCycle();
    });
}

// Summary rows of modules timed as BM_<family>Cycle beside their bare loop
// BM_<family>Bare, each against "cycle <= E + k B".
struct FamilyRow {
    const char* label;
    const char* family;
    uint32_t links;
};
inline void FamilyRows(SummaryTable& table, const Results& r, std::initializer_list<FamilyRow> rows, double k) {
    for (const FamilyRow& row : rows) {
        const double cycle = r.Ns(std::string("BM_") + row.family + "Cycle");
        const double bare = r.Ns(std::string("BM_") + row.family + "Bare");
        table.Row(row.label, cycle, row.links, bare, -1.0, {CycleWithinEPlusB(cycle, r.E(row.links), k, bare)});
    }
}

}  // namespace qxbench

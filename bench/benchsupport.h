// What a stretch of steady-state cycles did besides computing: allocations of
// the framework allocator (through the test host's counting allocator), heap
// calls of the whole program (replacement operator new and, outside sanitizer
// builds, malloc), and lock calls (the real-time services' critical-section
// counter). The cyclic road must show none of them.
//
// A bench program expands QX_BENCH_COUNTING_HEAP() once at global scope. The
// replacements stay out of line so the compiler does not pair a new with a free.
//
// Further down: the baselines E and F of the cyclic road, the summary table
// every program ends with, the program's run, the rigs, drivers and sample
// tables, and the step-against-frame cases.
#pragma once

// The probe header without its GoogleTest fixtures: bench programs have no GoogleTest.
#ifndef QX_PROBE_NO_GTEST
#define QX_PROBE_NO_GTEST
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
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
// run kept by name, in ns whatever unit the benchmark reports in. With
// repetitions the fastest one counts (the least disturbed by other work on
// the machine), or the median when only aggregates are reported. A fixed
// iteration or repetition count is no part of the name the run is kept by.
// ---------------------------------------------------------------------------
class Results : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median)) continue;
            const std::string name = Key(r.run_name.str());
            const double t = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
            const auto it = runs_.find(name);
            if (it == runs_.end() || t < it->second.ns) runs_[name] = Kept{t, r.counters};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // ns per iteration; negative when the benchmark did not run (filtered out, failed).
    double Ns(const std::string& name) const {
        const auto it = runs_.find(name);
        return it == runs_.end() ? -1.0 : it->second.ns;
    }
    // A user counter of the run kept under `name`; negative when there is none.
    double Counter(const std::string& name, const std::string& counter) const {
        const auto it = runs_.find(name);
        if (it == runs_.end()) return -1.0;
        const auto c = it->second.counters.find(counter);
        return c == it->second.counters.end() ? -1.0 : c->second.value;
    }
    double E(uint32_t links = 1) const { return Ns(BaselineName("E", links)); }
    double F(uint32_t links = 1) const { return Ns(BaselineName("F", links)); }
    bool Empty() const { return runs_.empty(); }

private:
    struct Kept {
        double ns;
        benchmark::UserCounters counters;
    };
    static std::string Key(const std::string& runName) {
        std::string key;
        size_t from = 0;
        while (from <= runName.size()) {
            const size_t to = std::min(runName.find('/', from), runName.size());
            const std::string part = runName.substr(from, to - from);
            if (part.rfind("iterations:", 0) != 0 && part.rfind("repeats:", 0) != 0)
                key += (key.empty() ? "" : "/") + part;
            from = to + 1;
        }
        return key;
    }
    std::map<std::string, Kept> runs_;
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

// "value <= k x base": a measured value within k times another; `what` names both sides.
inline Target WithinTimes(const char* what, double value, double k, double base) {
    return Target{what, value, base >= 0.0 ? k * base : -1.0};
}

// The file every table appends its MISS rows to, one a line, so that a run
// of all programs can list them together at its end; none when unset.
inline constexpr char kMissFileVariable[] = "QX_BENCH_MISSES";

// The summary every program ends with: a row per measured thing with its
// columns of values and each target with the ratio of its two sides
// (value / limit, <= 1 passes) and PASS or MISS. Rows whose first value was
// not measured are left out; a value not measured or not applicable shows "-".
class SummaryTable {
public:
    struct Column {
        const char* name;
        int width;
        const char* format = "%.1f";
    };
    SummaryTable(const char* program, const std::string& legend, std::vector<Column> columns)
        : program_(program), columns_(std::move(columns)) {
        std::printf("\nSummary of %s: %s\n", program, legend.c_str());
        std::printf("%-26s", "");
        for (const Column& c : columns_) std::printf(" %*s", c.width, c.name);
        std::printf("  %-24s %6s  %s\n", "target", "ratio", "");
    }
    void Row(const std::string& label, const std::vector<double>& values, const std::vector<Target>& targets) {
        if (values.empty() || values[0] < 0.0) return;
        std::string head = Format("%-26s", label.c_str());
        for (size_t i = 0; i < columns_.size(); ++i)
            head += Format(" %*s", columns_[i].width,
                           Num(i < values.size() ? values[i] : -1.0, columns_[i].format).c_str());
        if (targets.empty()) std::printf("%s\n", head.c_str());
        for (size_t i = 0; i < targets.size(); ++i) {
            const Target& t = targets[i];
            const char* verdict = !t.Measured() ? "-" : t.Pass() ? "PASS" : "MISS";
            const std::string ratio = t.Measured() ? RatioText(t.value / t.limit, !t.Pass()) : "-";
            if (t.Measured() && !t.Pass()) {
                ++misses_;
                RecordMiss(label, t.what, ratio);
            }
            std::printf("%-*s  %-24s %6s  %s\n", static_cast<int>(head.size()), i == 0 ? head.c_str() : "",
                        t.what.c_str(), ratio.c_str(), verdict);
        }
    }
    int Misses() const { return misses_; }

    static std::string Num(double v, const char* format = "%.1f") {
        if (v < 0.0) return "-";
        return Format(format, v);
    }
    // Two decimals; a ratio that misses gets as many more as it takes to read
    // above 1 (1.004, not 1.00).
    static std::string RatioText(double ratio, bool miss) {
        std::string text = Format("%.2f", ratio);
        for (int digits = 3; miss && digits <= 9 && std::strtod(text.c_str(), nullptr) <= 1.0; ++digits)
            text = Format("%.*f", digits, ratio);
        return text;
    }

private:
    template <class... A>
    static std::string Format(const char* format, A... a) {
        char text[192];
        std::snprintf(text, sizeof text, format, a...);
        return text;
    }
    void RecordMiss(const std::string& label, const std::string& what, const std::string& ratio) const {
        const char* path = std::getenv(kMissFileVariable);
        if (!path || !*path) return;
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%-34s %-30s %-24s ratio %s\n", program_.c_str(), label.c_str(), what.c_str(),
                         ratio.c_str());
            std::fclose(f);
        }
    }
    std::string program_;
    std::vector<Column> columns_;
    int misses_ = 0;
};

// The table of the cyclic road: ns per cycle with the baselines of the same
// run beside each module (E and F of the row's link count), B its bare loop
// and Boost where it applies (< 0: not applicable).
class CycleTable : public SummaryTable {
public:
    CycleTable(const char* program, const Results& results)
        : SummaryTable(program, "ns per cycle. E empty-module cycle, F hand-written frame floor, B bare arithmetic",
                       {{"cycle", 8}, {"E", 7}, {"F", 7}, {"B", 7}, {"Boost", 7}}),
          results_(results) {}
    void Row(const std::string& label, double cycle, uint32_t links, double bare, double boost,
             const std::vector<Target>& targets) {
        SummaryTable::Row(label, {cycle, results_.E(links), results_.F(links), bare, boost}, targets);
    }

private:
    const Results& results_;
};

// A table of ns per iteration of a benchmark beside the baseline benchmark it
// is set against (none: "", shown "-") and their ratio.
class BaselineTable : public SummaryTable {
public:
    BaselineTable(const char* program, const char* legend, const Results& results)
        : SummaryTable(program, legend, {{"ns", 11}, {"base", 11}, {"x base", 7, "%.2f"}}), results_(results) {}
    void Row(const std::string& label, const std::string& name, const std::string& base,
             const std::vector<Target>& targets = {}) {
        const double ns = results_.Ns(name), b = base.empty() ? -1.0 : results_.Ns(base);
        SummaryTable::Row(label, {ns, b, ns >= 0.0 && b > 0.0 ? ns / b : -1.0}, targets);
    }
    // "ns <= limit" of the benchmark `name`.
    Target Bound(const char* what, const std::string& name, double limit) const {
        return Target{what, results_.Ns(name), limit};
    }

private:
    const Results& results_;
};

// ---------------------------------------------------------------------------
// A bench program: the meter's self-check, its steady cycles under the meter,
// then the baselines and every registered benchmark, then its summary over the
// results. The exit code: 1 when the meter does not count or the steady
// cycles were not clean.
// ---------------------------------------------------------------------------
struct Program {
    bool (*steady)() = nullptr;  // none: the program meters nothing
    std::function<void(const Results&)> summary;
    void (*baselines)() = RegisterBaselines;  // none: nothing of the cyclic road is timed
    void (*enroll)() = nullptr;               // benchmarks registered at run time, after the baselines
    const char* failure = "steady cycles allocated, locked or failed";
};

// The failure of programs whose steady cycles also count the messages created.
inline constexpr char kCaseFailure[] = "steady cycles allocated, locked, created a message or failed";

// The baselines of programs with modules that only have a time input: E
// without a value link first.
inline void RegisterBaselinesWithLinklessE() {
    benchmark::RegisterBenchmark(BaselineName("E", 0).c_str(), BM_EmptyCycle<0>);
    RegisterBaselines();
}

inline int RunProgram(int argc, char** argv, const Program& p) {
    bool clean = true;
    if (p.steady) {
        if (!MeterSeesAllocationsAndLocks()) {
            std::printf("FAILED: the usage meter does not count\n");
            return 1;
        }
        clean = p.steady();
    }
    benchmark::Initialize(&argc, argv);
    if (p.baselines) p.baselines();
    if (p.enroll) p.enroll();
    Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (!results.Empty() && p.summary) p.summary(results);
    if (!clean) std::printf("FAILED: %s\n", p.failure);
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

// `cycles` task cycles of a rig that feeds itself (Feed, then its task's
// cycle) under the meter; null: its set-up failed.
template <class R>
bool FedCyclesAreClean(const char* what, R* rig, uint64_t cycles) {
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    return CleanSteadyCycles(what, rig->host, cycles, [rig] {
        rig->Feed();
        return rig->task.RunCycle();
    });
}

// Summary rows of modules timed as BM_<family>Cycle beside their bare loop
// BM_<family>Bare, each against "cycle <= E + k B".
struct FamilyRow {
    const char* label;
    const char* family;
    uint32_t links;
};
inline void FamilyRows(CycleTable& table, const Results& r, const std::vector<FamilyRow>& rows, double k) {
    for (const FamilyRow& row : rows) {
        const double cycle = r.Ns(std::string("BM_") + row.family + "Cycle");
        const double bare = r.Ns(std::string("BM_") + row.family + "Bare");
        table.Row(row.label, cycle, row.links, bare, -1.0, {CycleWithinEPlusB(cycle, r.E(row.links), k, bare)});
    }
}
// The summary of a program whose modules are all such families.
inline std::function<void(const Results&)> FamilySummary(const char* program, double k, std::vector<FamilyRow> rows) {
    return [=](const Results& r) {
        CycleTable table(program, r);
        FamilyRows(table, r, rows, k);
    };
}

}  // namespace qxbench

// ---------------------------------------------------------------------------
// Samples: a table of kSamples values the drivers and bare loops walk
// through (index & kSampleMask), made once per program.
// ---------------------------------------------------------------------------
namespace qxbench {

inline constexpr size_t kSamples = 4096, kSampleMask = kSamples - 1;

template <class F>
std::vector<double> MakeSamples(F value) {
    std::vector<double> d(kSamples);
    for (size_t i = 0; i < d.size(); ++i) d[i] = value(i);
    return d;
}

// Noise of the given spread about a mean, the same for every run.
inline std::vector<double> NormalSamples(uint64_t seed, double mean, double spread) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, spread);
    return MakeSamples([&](size_t) { return mean + noise(rng); });
}
inline std::vector<double> UniformSamples(uint64_t seed, double low, double high) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(low, high);
    return MakeSamples([&](size_t) { return u(rng); });
}

// The timed loop of a bare step over the samples: body(x) per sample.
template <class Body>
void SampleLoop(benchmark::State& state, const double* data, Body body) {
    size_t next = 0;
    for (auto _ : state) body(data[next++ & kSampleMask]);
}

// The bare loop beside a SampleDriver: each step the next sample and a time
// grown by `tick`, handed to Step(x, t), Step(x) or Step(), whichever the
// bare loop takes.
template <class Bare>
void BareOverSamples(benchmark::State& state, Bare& bare, const double* data, uint64_t tick) {
    uint64_t time = 0;
    size_t next = 0;
    for (auto _ : state) {
        const double x = data[next++ & kSampleMask];
        time += tick;
        if constexpr (requires { bare.Step(x, time); })
            benchmark::DoNotOptimize(bare.Step(x, time));
        else if constexpr (requires { bare.Step(x); })
            benchmark::DoNotOptimize(bare.Step(x));
        else
            benchmark::DoNotOptimize(bare.Step());
        benchmark::ClobberMemory();
    }
}

// The timed loop of a bare step by cycle number: step(bare, i) for i = 1, 2,
// ..., the bare state kept in memory as a module's is.
template <class Bare, class Step>
void BareCycles(benchmark::State& state, Bare& bare, Step step) {
    uint64_t i = 0;
    for (auto _ : state) {
        step(bare, ++i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

// ---------------------------------------------------------------------------
// Step against frame: a module case C is its module (C::Module), a Setup(rig)
// of its parameters and a Feed(rig, i) writing the inputs of cycle i; it may
// name the time of cycle i (C::Time(i), else i) and its warm-up (C::kWarm,
// else 1000 cycles). "step" cycles give the module a growing time (its step
// runs), "frame" cycles repeat the time of the last warm-up cycle (the
// frame's road alone); the step's cost is the difference.
// ---------------------------------------------------------------------------
template <class C>
struct CaseRig {
    using M = typename C::Module;
    static constexpr uint64_t kWarm = [] {
        if constexpr (requires { C::kWarm; })
            return uint64_t{C::kWarm};
        else
            return uint64_t{1000};
    }();
    static uint64_t TimeOf(uint64_t i) {
        if constexpr (requires { C::Time(i); })
            return C::Time(i);
        else
            return i;
    }

    C kase;  // before the rig: what the case owns outlives the module
    std::unique_ptr<ModuleRig<M>> rig = std::make_unique<ModuleRig<M>>();
};

// The case's module in OP past its warm-up; null when any of that failed.
template <class C>
std::unique_ptr<CaseRig<C>> ReadyCase() {
    auto c = std::make_unique<CaseRig<C>>();
    ModuleRig<typename C::Module>& rig = *c->rig;
    rig.ok = rig.ok && c->kase.Setup(rig);
    if (!rig.Start()) return nullptr;
    for (uint64_t i = 1; i <= CaseRig<C>::kWarm; ++i) {
        c->kase.Feed(rig, i);
        rig.SetTime(CaseRig<C>::TimeOf(i));
        if (rig.DirectCycle() != S_OK) return nullptr;
    }
    return c;
}

template <class C, bool kStep>
void BM_CaseCycle(benchmark::State& state) {
    auto c = ReadyCase<C>();
    if (!c) return state.SkipWithError("set-up failed");
    constexpr uint64_t kWarm = CaseRig<C>::kWarm;
    C& kase = c->kase;
    ModuleRig<typename C::Module>& rig = *c->rig;
    uint64_t i = kWarm;
    for (auto _ : state) {
        ++i;
        kase.Feed(rig, i);
        rig.SetTime(CaseRig<C>::TimeOf(kStep ? i : kWarm));
        benchmark::DoNotOptimize(rig.DirectCycle());
    }
}

// "name/step", "name/frame" and the bare loop "name/bare"; call before
// RunSpecifiedBenchmarks.
template <class C>
void CaseBenchmarks(const std::string& name, void (*bare)(benchmark::State&)) {
    benchmark::RegisterBenchmark((name + "/step").c_str(), BM_CaseCycle<C, true>);
    benchmark::RegisterBenchmark((name + "/frame").c_str(), BM_CaseCycle<C, false>);
    benchmark::RegisterBenchmark((name + "/bare").c_str(), bare);
}

// `cycles` task cycles of the case past its warm-up under the meter: true
// when none allocated, locked, created a message or failed.
template <class C>
bool CaseCyclesAreClean(const char* what, uint64_t cycles) {
    auto c = ReadyCase<C>();
    if (!c) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    ModuleRig<typename C::Module>& rig = *c->rig;
    const size_t messages = rig.host.logger.Created().size();
    uint64_t i = CaseRig<C>::kWarm;
    const bool clean = CleanSteadyCycles(what, rig.host, cycles, [&] {
        ++i;
        c->kase.Feed(rig, i);
        rig.SetTime(CaseRig<C>::TimeOf(i));
        return rig.TaskCycle();
    });
    const size_t created = rig.host.logger.Created().size() - messages;
    if (created) std::printf("%s: %zu messages created\n", what, created);
    return clean && created == 0;
}

// The rows of a case: its step against "step <= k B", and its frame.
inline void StepRows(CycleTable& table, const Results& r, const std::string& name, uint32_t links, double k) {
    const double step = r.Ns(name + "/step"), frame = r.Ns(name + "/frame"), bare = r.Ns(name + "/bare");
    table.Row(name + " step", step, links, bare, -1.0, {StepWithinKBare(step, frame, k, bare)});
    table.Row(name + " frame", frame, links, -1.0, -1.0, {});
}

}  // namespace qxbench

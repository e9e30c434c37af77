// Cost of the external caller's cycle and of the two mappings' copies.
//
// BM_RunCycle/N: one RunCycle over N/2 trivial cyclic and N/2 trivial I/O
// modules (1.5 N phase calls), against the same virtual calls in a plain loop
// with one lock pair. BM_SyncMapping and BM_AsyncMapping: one copy (sync) or
// one copy-in plus copy-out (async) of n bytes, against a bare memcpy.
//
// Before the timings, 10^6 cycles of a caller running both mappings run under
// the usage meter: no allocation, no heap call, and exactly the caller's own
// lock pair each cycle, else the program exits with 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "bench/benchsupport.h"
#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselsyncmapping.h"

QX_BENCH_COUNTING_HEAP()

namespace {

constexpr uint32_t kCallerId = 0x09000001;
constexpr uint32_t kSourceId = 0x09000010;
constexpr uint32_t kDestinationId = 0x09000011;
constexpr uint64_t kSteadyCycles = 1'000'000;

// Modules that do nothing, as cheap as a call can be.
struct NopCyclic final : IQxCyclic {
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept override { return S_OK; }
    CallerEntry entry{};
};
struct NopIo final : IQxIoCyclic {
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT InputUpdate(IQxTask*, IQxUnknown*, uint32_t, QxCallerContext) noexcept override { return S_OK; }
    HRESULT OutputUpdate(IQxTask*, IQxUnknown*, uint32_t* state, QxCallerContext) noexcept override {
        *state = 0;
        return S_OK;
    }
    CallerEntry entry{};
};

template <class I>
I* PartOf(IQxComObject* o, const GUID& iid) {
    void* p = nullptr;
    if (QX_FAILED(o->QueryInterface(&iid, &p))) return nullptr;
    static_cast<I*>(p)->Release();
    return static_cast<I*>(p);
}

HRESULT SetPara(IQxComObject* o, uint32_t id, uint32_t value) { return o->QxSetObjPara(id, 4, &value, 0); }

// A host with an external caller in OP, producers for the mappings, and
// whatever the bench registers.
struct Rig {
    qxtest::TestHost host;
    qxtest::Producer source;
    qxtest::Producer destination;
    CTesselExternalCaller* caller = nullptr;
    IQxRTimeTask* task = nullptr;
    std::vector<IQxComObject*> modules;
    std::deque<NopCyclic> cyclics;
    std::deque<NopIo> ios;
    bool ok = true;

    explicit Rig(uint32_t bytes) : source({bytes}), destination({bytes}) {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        host.server.AddObject(kSourceId, static_cast<IQxComObject*>(&source));
        host.server.AddObject(kDestinationId, static_cast<IQxComObject*>(&destination));
        const uint32_t callerId = kCallerId;
        source.QxSetObjPara(TESSEL_PID_TASKOID, 4, &callerId, 0);
        destination.QxSetObjPara(TESSEL_PID_TASKOID, 4, &callerId, 0);
        caller = new CTesselExternalCaller();
        caller->AddRef();
        caller->SetObjectId(kCallerId);
        ok = Up(caller, 1);
        task = PartOf<IQxRTimeTask>(caller, IID_IQxTask);
    }
    ~Rig() {
        for (auto it = modules.rbegin(); it != modules.rend(); ++it) Down(*it);
        auto* cyclic = PartOf<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
        auto* io = PartOf<IQxIoCyclicCaller>(caller, IID_IQxIoCyclicCaller);
        for (NopCyclic& m : cyclics) cyclic->RemoveModule(&m.entry);
        for (NopIo& m : ios) io->RemoveModule(&m.entry);
        Down(caller);
        host.server.RemoveObject(kSourceId);
        host.server.RemoveObject(kDestinationId);
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    bool Up(IQxComObject* o, uint32_t cycleTime) {
        return SetPara(o, TESSEL_PID_CYCLETIME, cycleTime) >= 0 &&
               o->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr) == S_OK &&
               o->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK;
    }
    static void Down(IQxComObject* o) {
        o->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
        o->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        o->Release();
    }
    void AddNops(int n) {
        auto* cyclic = PartOf<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
        auto* io = PartOf<IQxIoCyclicCaller>(caller, IID_IQxIoCyclicCaller);
        for (int i = 0; i < n / 2; ++i) {
            NopCyclic& c = cyclics.emplace_back();
            NopIo& m = ios.emplace_back();
            ok = ok && cyclic->AddModule(&c.entry, &c, 0, 0) == S_OK && io->AddModule(&m.entry, &m, 0, 0) == S_OK;
        }
    }
    CTesselSyncMapping* AddSync(uint32_t bytes) {
        auto* m = new CTesselSyncMapping();
        m->AddRef();
        modules.push_back(m);
        ok = ok && SetPara(m, TESSEL_PID_TASKOID, kCallerId) == S_OK && SetPara(m, 0x03002030, kSourceId) == S_OK &&
             SetPara(m, 0x03002031, kDestinationId) == S_OK && SetPara(m, 1, 0x80000000) == S_OK &&
             SetPara(m, 2, 0x80000000) == S_OK && SetPara(m, 3, bytes) == S_OK &&
             m->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr) == S_OK &&
             m->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK;
        return m;
    }
    CTesselAsyncMapping* AddAsync(uint32_t bytes) {
        auto* m = new CTesselAsyncMapping();
        m->AddRef();
        modules.push_back(m);
        ok = ok && SetPara(m, 0x03002030, kSourceId) == S_OK && SetPara(m, 0x03002031, kDestinationId) == S_OK &&
             SetPara(m, 1, 0x80000000) == S_OK && SetPara(m, 4, 0x80000000) == S_OK && SetPara(m, 7, bytes) == S_OK &&
             m->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr) == S_OK &&
             m->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK;
        return m;
    }
};

bool SteadyCyclesAreClean() {
    auto rig = std::make_unique<Rig>(64);
    rig->AddSync(64);
    rig->AddAsync(64);
    if (!rig->ok) {
        std::printf("mappings: set-up failed\n");
        return false;
    }
    for (int i = 0; i < 1000; ++i) rig->task->RunCycle();
    qxbench::UsageMeter meter(rig->host);
    meter.Start();
    for (uint64_t i = 0; i < kSteadyCycles; ++i) rig->task->RunCycle();
    qxbench::Usage usage = meter.Stop();
    usage.lockCallsAllowed = 2 * kSteadyCycles;  // the caller's Enter/Leave pair
    qxbench::PrintUsage("external caller, sync + async mapping", kSteadyCycles, usage);
    uint64_t count = 0;
    rig->task->GetCycleCounter(&count);
    const bool counted = count == kSteadyCycles + 1000;
    if (!counted) std::printf("mappings: not every cycle ran\n");
    return usage.Clean() && counted;
}

void BM_RunCycle(benchmark::State& state) {
    Rig rig(4);
    rig.AddNops(static_cast<int>(state.range(0)));
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) rig.task->RunCycle();
    state.counters["phases"] = static_cast<double>(state.range(0)) * 1.5;
}

// The same virtual calls in a plain loop, and one lock pair.
void BM_RunCycleBaseline(benchmark::State& state) {
    qxtest::TestHost host;
    const int n = static_cast<int>(state.range(0));
    std::vector<NopCyclic> cyclics(size_t(n / 2));
    std::vector<NopIo> ios(size_t(n / 2));
    std::vector<IQxCyclic*> c;
    std::vector<IQxIoCyclic*> io;
    for (auto& m : cyclics) c.push_back(&m);
    for (auto& m : ios) io.push_back(&m);
    IQxRealtimeServices* rt = &host.realtime;
    QxCriticalSectionRecord cs{};
    rt->InitCriticalSection(&cs);
    for (auto _ : state) {
        rt->EnterCriticalSection(&cs);
        for (IQxIoCyclic* m : io) m->InputUpdate(nullptr, nullptr, 0, 0);
        for (IQxCyclic* m : c) m->CycleUpdate(nullptr, nullptr, 0);
        for (IQxIoCyclic* m : io) {
            uint32_t s = 0;
            m->OutputUpdate(nullptr, nullptr, &s, 0);
        }
        rt->LeaveCriticalSection(&cs);
    }
    rt->DeleteCriticalSection(&cs);
}

void BM_SyncMapping(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    Rig rig(bytes);
    IQxCyclic* m = rig.AddSync(bytes);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) m->CycleUpdate(nullptr, nullptr, 0);
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_AsyncMapping(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    Rig rig(bytes);
    IQxIoCyclic* m = rig.AddAsync(bytes);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint32_t s = 0;
    for (auto _ : state) {
        m->OutputUpdate(nullptr, nullptr, &s, 0);
        m->InputUpdate(nullptr, nullptr, 0, 1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_Memcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_RunCycle)->Arg(0)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RunCycleBaseline)->Arg(0)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SyncMapping)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_AsyncMapping)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(4)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    const bool clean = SteadyCyclesAreClean();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!clean) std::printf("FAILED: steady cycles allocated or took other locks\n");
    return clean ? 0 : 1;
}

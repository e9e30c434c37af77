// Cost of the external caller's cycle and of the two mappings' copies.
//
// BM_RunCycle/N: one RunCycle over N/2 trivial cyclic and N/2 trivial I/O
// modules (1.5 N phase calls), against the same virtual calls in a plain loop
// with one lock pair. BM_SyncMapping and BM_AsyncMapping: one copy (sync) or
// one copy-in plus copy-out (async) of n bytes, against a bare memcpy.
//
// BM_Queue_*: the timed queue's one-sample push and pop, streaming look-ups
// and the worst look-up (one after k pushes), against a bare ring copy with
// one lock pair. BM_Source_InputUpdate, BM_Sink_OutputUpdate: one phase of
// each module. BM_Queue_Contended: an application thread pushing and a task
// thread looking up on one queue.
//
// Before the timings, 10^6 cycles of a caller running both mappings, and 10^6
// of a caller running a source and a sink (queues at capacity, a client
// draining in its callback), run under the usage meter: no allocation, no
// heap call, and exactly the caller's own lock pair each cycle plus one pair
// per queue operation, else the program exits with 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "bench/benchsupport.h"
#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselexternalsink.h"
#include "qxtesselmodules/tesselexternalsource.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "qxtesselmodules/timedqueue.h"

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

// A sink client that takes the whole queue out whenever it is full.
struct DrainingClient final : IQxTesselExternalSinkClient {
    IQxTesselExternalSinkServer* server = nullptr;
    uint64_t calls = 0;
    uint64_t times[64];
    uint8_t data[64 * 64];
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT OnData(uint64_t, uint32_t count) noexcept override {
        ++calls;
        uint32_t n = count;
        uint32_t size = 0;
        server->GetDataSize(&size);
        return server->ReadSamples(times, data, &n, size, 0);
    }
};
// A source client that is never needed: the queue always has a sample.
struct IdleClient final : IQxTesselExternalSourceClient {
    uint64_t calls = 0;
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOTIMPL; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT OnDataRequest(uint64_t, uint32_t, int32_t) noexcept override {
        ++calls;
        return S_OK;
    }
};

// A source feeding the destination producer from a queue that holds one
// sample at time 0 (every later time delivers it and drops nothing), and a
// sink on the source producer with `capacity` slots.
struct IoRig : Rig {
    CTesselExternalSource* source = nullptr;
    CTesselExternalSink* sink = nullptr;
    DrainingClient drainer;
    IdleClient idle;

    IoRig(uint32_t bytes, uint32_t capacity) : Rig(bytes) {
        source = Add<CTesselExternalSource>(kDestinationId, bytes);
        const int16_t unlimited = -1;
        ok = ok && SetPara(source, 0x20, 4) == S_OK && source->QxSetObjPara(0x21, 2, &unlimited, 0) == S_OK;
        ok = ok && QX_SUCCEEDED(source->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr)) &&
             source->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK;
        sink = Add<CTesselExternalSink>(kSourceId, bytes);
        ok = ok && SetPara(sink, 1, capacity) == S_OK &&
             QX_SUCCEEDED(sink->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr)) &&
             sink->QxSetObjState(QX_STATE_OP, &host.server, nullptr) == S_OK;
        auto* sourceServer = PartOf<IQxTesselExternalSourceServer>(source, IID_IQxTesselExternalSourceServer);
        drainer.server = PartOf<IQxTesselExternalSinkServer>(sink, IID_IQxTesselExternalSinkServer);
        std::vector<uint8_t> sample(bytes, 7);
        uint64_t time = 0;
        uint32_t one = 1;
        ok = ok && sourceServer->PushSamples(&time, sample.data(), &one, bytes, 0) == S_OK;
        sourceServer->RegisterCallback(&idle);
        drainer.server->RegisterCallback(&drainer);
    }
    ~IoRig() {
        PartOf<IQxTesselExternalSourceServer>(source, IID_IQxTesselExternalSourceServer)->RegisterCallback(nullptr);
        drainer.server->RegisterCallback(nullptr);
    }
    template <class M>
    M* Add(uint32_t objectId, uint32_t bytes) {
        auto* m = new M();
        m->AddRef();
        modules.push_back(m);
        ok = ok && SetPara(m, 0x03002030, objectId) == S_OK && SetPara(m, 2, 0x80000000) == S_OK &&
             SetPara(m, 3, bytes) == S_OK;
        return m;
    }
};

bool SourceAndSinkCyclesAreClean() {
    constexpr uint32_t kCapacity = 16;
    auto rig = std::make_unique<IoRig>(64, kCapacity);
    if (!rig->ok) {
        std::printf("source and sink: set-up failed\n");
        return false;
    }
    for (int i = 0; i < 1000; ++i) rig->task->RunCycle();
    const uint64_t drains = rig->drainer.calls;
    qxbench::UsageMeter meter(rig->host);
    meter.Start();
    for (uint64_t i = 0; i < kSteadyCycles; ++i) rig->task->RunCycle();
    qxbench::Usage usage = meter.Stop();
    const uint64_t drained = rig->drainer.calls - drains;
    // Per cycle the caller's pair, the source's look-up and the sink's push;
    // per full queue the client's pop.
    usage.lockCallsAllowed = 2 * (3 * kSteadyCycles + drained);
    qxbench::PrintUsage("external caller, source + sink", kSteadyCycles, usage);
    bool ok = true;
    if (drained != kSteadyCycles / kCapacity) {
        std::printf("source and sink: %llu drains, expected %llu\n", static_cast<unsigned long long>(drained),
                    static_cast<unsigned long long>(kSteadyCycles / kCapacity));
        ok = false;
    }
    if (rig->idle.calls != 0) {
        std::printf("source and sink: the source asked its client\n");
        ok = false;
    }
    return usage.Clean() && ok;
}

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

// One copy (sync) or one copy-in plus copy-out (async) of range(0) bytes.
template <bool kSync>
void BM_Mapping(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    Rig rig(bytes);
    IQxCyclic* sync = kSync ? rig.AddSync(bytes) : nullptr;
    IQxIoCyclic* async = kSync ? nullptr : rig.AddAsync(bytes);
    if (!rig.ok) return state.SkipWithError("set-up failed");
    uint32_t s = 0;
    for (auto _ : state) {
        if constexpr (kSync) {
            sync->CycleUpdate(nullptr, nullptr, 0);
        } else {
            async->OutputUpdate(nullptr, nullptr, &s, 0);
            async->InputUpdate(nullptr, nullptr, 0, 1);
        }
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

// ---------------------------------------------------------------------------
// Timed queue
// ---------------------------------------------------------------------------
// Arrays from the C heap (no host allocator is set here), the lock from the host.
struct QueueRig {
    qxtest::TestHost host;
    CTimedQueue queue;
    std::vector<uint8_t> sample;
    explicit QueueRig(uint32_t bytes, uint32_t capacity = 1024) : sample(bytes, 3) {
        queue.Init(&host.server, bytes, capacity, capacity);
    }
    ~QueueRig() { queue.Deinit(); }
};

void BM_Queue_PushPop(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    QueueRig rig(bytes);
    std::vector<uint8_t> out(bytes);
    uint64_t time = 0, t = 0;
    for (auto _ : state) {
        uint32_t n = 1;
        rig.queue.Push(&time, rig.sample.data(), &n, bytes, 0);
        n = 1;
        rig.queue.Pop(&t, out.data(), &n, bytes, 0);
        ++time;
    }
    state.counters["ops"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}

// A ring slot copied in and out, each under one lock pair: what a push and a
// pop cannot do with less.
void BM_Queue_RingBaseline(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    qxtest::TestHost host;
    IQxRealtimeServices* rt = &host.realtime;
    QxCriticalSectionRecord cs{};
    rt->InitCriticalSection(&cs);
    constexpr size_t kSlots = 1024;
    std::vector<uint8_t> ring(kSlots * bytes), sample(bytes, 3), out(bytes);
    std::vector<uint64_t> times(kSlots);
    size_t write = 0, read = 0;
    uint64_t time = 0, t = 0;
    for (auto _ : state) {
        rt->EnterCriticalSection(&cs);
        times[write] = time;
        std::memcpy(&ring[write * bytes], sample.data(), bytes);
        write = (write + 1) % kSlots;
        rt->LeaveCriticalSection(&cs);
        rt->EnterCriticalSection(&cs);
        t = times[read];
        std::memcpy(out.data(), &ring[read * bytes], bytes);
        read = (read + 1) % kSlots;
        rt->LeaveCriticalSection(&cs);
        benchmark::DoNotOptimize(t);
        benchmark::ClobberMemory();
        ++time;
    }
    rt->DeleteCriticalSection(&cs);
    state.counters["ops"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}

// Streaming: one push and one look-up of the time just pushed, which drops
// the sample before it.
void BM_Queue_GetByTime(benchmark::State& state) {
    QueueRig rig(8);
    uint64_t time = 0, out = 0;
    uint32_t n = 1;
    rig.queue.Push(&time, rig.sample.data(), &n, 8, 0);
    for (auto _ : state) {
        ++time;
        n = 1;
        rig.queue.Push(&time, rig.sample.data(), &n, 8, 0);
        rig.queue.GetByTime(int64_t(time), &out, 0, 0, 0);
    }
    state.counters["ops"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}

// Worst case: k pushes, then one look-up that walks and drops all but one.
void BM_Queue_GetByTimeAfterPushes(benchmark::State& state) {
    const auto k = static_cast<uint32_t>(state.range(0));
    QueueRig rig(8, k + 1);
    std::vector<uint64_t> times(k), data(k);
    uint64_t time = 0, out = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < k; ++i) times[i] = ++time;
        uint32_t n = k;
        rig.queue.Push(times.data(), data.data(), &n, 8, 0);
        rig.queue.GetByTime(int64_t(time), &out, 0, 0, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k);
}

// One phase of the source (its InputUpdate) or of the sink (its OutputUpdate)
// on an IoRig of range(0) bytes.
template <bool kSource>
void BM_IoPhase(benchmark::State& state) {
    IoRig rig(static_cast<uint32_t>(state.range(0)), 16);
    if (!rig.ok) return state.SkipWithError("set-up failed");
    IQxTask* task = rig.task;
    if constexpr (kSource) {
        IQxIoCyclic* io = rig.source;
        for (auto _ : state) io->InputUpdate(task, nullptr, 0, 1);
    } else {
        IQxIoCyclic* io = rig.sink;
        uint32_t s = 0;
        for (auto _ : state) io->OutputUpdate(task, nullptr, &s, 0);
    }
}

// Thread 0 stands for the task (look-ups), the others for applications
// pushing on the same queue.
QueueRig* g_contended = nullptr;
void BM_Queue_Contended(benchmark::State& state) {
    CTimedQueue& q = g_contended->queue;
    uint64_t time = 0, out = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            q.GetByTime(int64_t(++time), &out, 0, 0, 0);
        } else {
            uint32_t n = 1;
            ++time;
            if (q.Push(&time, &out, &n, 8, 1) != S_OK) benchmark::DoNotOptimize(n);
        }
    }
}

BENCHMARK(BM_Queue_PushPop)->Arg(1)->Arg(64);
BENCHMARK(BM_Queue_RingBaseline)->Arg(1)->Arg(64);
BENCHMARK(BM_Queue_GetByTime);
BENCHMARK(BM_Queue_GetByTimeAfterPushes)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK_TEMPLATE(BM_IoPhase, true)->Name("BM_Source_InputUpdate")->Arg(8)->Arg(64);
BENCHMARK_TEMPLATE(BM_IoPhase, false)->Name("BM_Sink_OutputUpdate")->Arg(8)->Arg(64);
BENCHMARK(BM_Queue_Contended)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_RunCycle)->Arg(0)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RunCycleBaseline)->Arg(0)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(BM_Mapping, true)->Name("BM_SyncMapping")->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Mapping, false)->Name("BM_AsyncMapping")->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(4)->Arg(64)->Arg(4096);

bool SteadyCyclesOfBothAreClean() {
    const bool mappingsClean = SteadyCyclesAreClean();
    return SourceAndSinkCyclesAreClean() && mappingsClean;
}

// Each cycle, copy or queue operation beside the plain work it is set against.
void PrintSummary(const qxbench::Results& r) {
    qxbench::BaselineTable t("bench_tessel", "ns per cycle or operation, beside its baseline", r);
    auto sized = [](const char* what, const char* n) { return std::string(what) + n; };
    for (const char* n : {"0", "2", "10", "100", "1000"})
        t.Row(sized("RunCycle, modules ", n), sized("BM_RunCycle/", n), sized("BM_RunCycleBaseline/", n));
    for (const char* n : {"4", "64", "4096"}) {
        const std::string memcpy = sized("BM_Memcpy/", n);
        t.Row(sized("sync mapping, bytes ", n), sized("BM_SyncMapping/", n), memcpy);
        t.Row(sized("async mapping, bytes ", n), sized("BM_AsyncMapping/", n), memcpy);
    }
    for (const char* n : {"1", "64"})
        t.Row(sized("queue push + pop, bytes ", n), sized("BM_Queue_PushPop/", n),
              sized("BM_Queue_RingBaseline/", n));
    t.Row("queue push + look-up", "BM_Queue_GetByTime", "");
    for (const char* k : {"1", "16", "256"})
        t.Row(sized("look-up after pushes ", k), sized("BM_Queue_GetByTimeAfterPushes/", k), "");
    for (const char* n : {"8", "64"}) {
        t.Row(sized("source input, bytes ", n), sized("BM_Source_InputUpdate/", n), "");
        t.Row(sized("sink output, bytes ", n), sized("BM_Sink_OutputUpdate/", n), "");
    }
    for (const char* n : {"1", "2", "4"})
        t.Row(sized("contended queue, threads ", n), sized("BM_Queue_Contended/threads:", n), "");
}

}  // namespace

int main(int argc, char** argv) {
    auto contended = std::make_unique<QueueRig>(8, 4096);
    g_contended = contended.get();
    const qxbench::Program program{.steady = SteadyCyclesOfBothAreClean, .summary = PrintSummary, .baselines = nullptr,
                                   .failure = "steady cycles allocated or took other locks"};
    return qxbench::RunProgram(argc, argv, program);
}

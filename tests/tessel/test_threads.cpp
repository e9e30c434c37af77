// The external caller and the mappings under threads: cycles on the
// application's thread against state steps, port calls and registrations on
// host threads. Run under the thread sanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "tests/tessel/tesselfixture.h"

namespace {

// Runs cycles of external callers on some threads while others change states, call ports or
// register modules, and then checks what the cycles saw. A Watcher is entered in a caller's list
// and counts its findings in atomics, since the assertions are left to the test's own thread. Its
// optional work function fills or checks an area inside the cycle, which gives the asynchronous
// mapping test its sender and receiver. Watchers live on the test's stack, so they are removed
// from their caller before the test returns.
constexpr uint32_t kCallerA = 0x08000001;
constexpr uint32_t kCallerB = 0x08000002;
constexpr uint32_t kSourceId = 0x08000010;
constexpr uint32_t kDestinationId = 0x08000011;
constexpr uint32_t kCycleTime = 10;

// A cyclic module that checks, without allocating, what every call sees.
struct Watcher final : IQxCyclic {
    qxtest::HostRefCount refs;
    CallerEntry entry{};
    // Atomic because the test's thread polls calls while the cycle thread is still counting.
    std::atomic<uint64_t> calls{0}, outsideSection{0}, badTimes{0};
    uint64_t lastTime = 0;  // the cycle thread's only
    // Optional work inside the cycle.
    void (*work)(Watcher&) = nullptr;
    uint8_t* area = nullptr;
    uint32_t areaSize = 0;
    uint32_t counter = 0;

    uint32_t AddRef() noexcept override { return refs.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxCyclic, this}});
    }
    uint32_t Release() noexcept override { return refs.Sub(); }
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown*, QxCallerContext) noexcept override {
        ++calls;
        // The calling thread is expected to hold a host section during the call; a count of 0
        // means the module was called without the lock.
        if (qxtest::RealtimeServices::HeldByThisThread() <= 0) ++outsideSection;
        uint64_t t = 0;
        task->GetCurrentTime(&t);
        // Rising multiples of the cycle time; PREOP to SAFEOP starts again at 0.
        if (t % kCycleTime != 0 || (t <= lastTime && t != 0)) ++badTimes;
        // Kept for the next call's check. With a cycle time of 10 the times 10, 20, 0, 10 pass,
        // while a second 20 or a 25 is counted as bad.
        lastTime = t;
        if (work) work(*this);
        return S_OK;
    }
};

class TesselThreads : public qxtessel::TesselTest {
protected:
    CTesselExternalCaller* Caller(uint32_t id) {
        auto* c = Make<CTesselExternalCaller>(id);
        EXPECT_EQ(Set(c, TESSEL_PID_CYCLETIME, kCycleTime), S_OK);
        EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        return c;
    }
    static IQxRTimeTask* TaskOf(CTesselExternalCaller* c) { return Part<IQxRTimeTask>(c, IID_IQxTask); }
};

TEST_F(TesselThreads, CyclesAgainstStateStepsPortCallsAndRegistrations) {
    auto* caller = Caller(kCallerA);
    qxtest::Producer& producer = AddProducer(kSourceId, {4});
    IQxRTimeTask* task = TaskOf(caller);
    auto* cyclic = Part<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
    auto* port = Part<IQxTesselPortReadWrite>(caller, IID_IQxTesselPortReadWrite);
    // steady stays registered for the whole run, while the ports thread adds and removes coming
    // over and over.
    Watcher steady, coming;
    ASSERT_EQ(cyclic->AddModule(&steady.entry, &steady, 0, 10), S_OK);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> portFailures{0}, registrationFailures{0};
    std::thread cycles([&] {
        while (!stop.load()) task->RunCycle();
    });
    // Failures are counted here and asserted after the join; the value read back is not compared.
    // The caller steps through PREOP, SAFEOP and OP meanwhile, and the calls have to succeed in
    // all three.
    std::thread ports([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            uint32_t v = i, back = 0;
            if (port->WriteObjPara(kSourceId, 0x42, 4, &v) != S_OK) ++portFailures;
            if (port->ReadObjPara(kSourceId, 0x42, 4, &back) != S_OK) ++portFailures;
            if (cyclic->AddModule(&coming.entry, &coming, 0, 20) != S_OK) ++registrationFailures;
            if (cyclic->RemoveModule(&coming.entry) != S_OK) ++registrationFailures;
        }
    });
    const int rounds = 1000;
    int stepFailures = 0;
    for (int i = 0; i < rounds; ++i) {
        stepFailures += To(caller, QX_STATE_SAFEOP) != S_OK;
        stepFailures += To(caller, QX_STATE_PREOP) != S_OK;
        stepFailures += To(caller, QX_STATE_SAFEOP) != S_OK;
        stepFailures += To(caller, QX_STATE_OP) != S_OK;
        // Let a cycle in before the next round.
        const uint64_t seen = steady.calls.load();
        // The wait is bounded, so a cycle that never comes cannot hang the test.
        for (int spin = 0; spin < 100000 && steady.calls.load() == seen; ++spin) std::this_thread::yield();
    }
    stop = true;
    cycles.join();
    ports.join();

    EXPECT_EQ(stepFailures, 0);
    EXPECT_EQ(portFailures.load(), 0u);
    EXPECT_EQ(registrationFailures.load(), 0u);
    EXPECT_GT(steady.calls.load(), 0u);
    EXPECT_EQ(steady.outsideSection.load(), 0u);
    EXPECT_EQ(coming.outsideSection.load(), 0u);
    EXPECT_EQ(steady.badTimes.load(), 0u);
    EXPECT_EQ(host.realtime.EnterCalls(), host.realtime.LeaveCalls());
    // Caller's way up made the first section, and each round through PREOP deletes one and makes
    // another. After 1000 rounds that is 1001 made and 1000 deleted, with the last one still in
    // use.
    EXPECT_EQ(host.realtime.InitCalls(), uint64_t{rounds} + 1);
    EXPECT_EQ(host.realtime.DeleteCalls(), uint64_t{rounds});
    EXPECT_EQ(coming.refs.Count(), 0u);
    (void)producer;
    // steady lives in this stack frame; left registered, it would be a dead object to the caller
    // once the test returns.
    ASSERT_EQ(cyclic->RemoveModule(&steady.entry), S_OK);
}

// Source and destination sides in two callers on two threads: every value
// the destination sees is one whole value the source wrote, never older
// than the one before.
TEST_F(TesselThreads, AsyncMappingHandsOverWholeValues) {
    constexpr uint32_t kBytes = 64;
    auto* a = Caller(kCallerA);
    auto* b = Caller(kCallerB);
    qxtest::Producer& src = AddProducer(kSourceId, {kBytes});
    qxtest::Producer& dst = AddProducer(kDestinationId, {kBytes});
    const uint32_t ta = kCallerA, tb = kCallerB;
    // Each producer is tied to the caller on its own side, so the two ends of the mapping run on
    // different threads.
    src.QxSetObjPara(TESSEL_PID_TASKOID, 4, &ta, 0);
    dst.QxSetObjPara(TESSEL_PID_TASKOID, 4, &tb, 0);
    auto* m = Make<CTesselAsyncMapping>();
    Set(m, 0x03002030, kSourceId);
    Set(m, 0x03002031, kDestinationId);
    Set(m, 1, 0x80000000);
    Set(m, 4, 0x80000000);
    Set(m, 7, kBytes);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);

    Watcher writer, reader;
    writer.area = src.Area(0);
    writer.areaSize = kBytes;
    // One number per cycle, repeated in all 16 words of the area, so a copy that mixes two cycles
    // shows unequal words.
    writer.work = [](Watcher& w) {
        ++w.counter;
        for (uint32_t i = 0; i < w.areaSize; i += 4) std::memcpy(w.area + i, &w.counter, 4);
    };
    reader.area = dst.Area(0);
    reader.areaSize = kBytes;
    // An equal number is fine, as this side may run several cycles between two of the source's; a
    // smaller one is a step back. Faults go into badTimes together with those of the time check,
    // so a count of 0 covers both.
    reader.work = [](Watcher& w) {
        uint32_t first;
        std::memcpy(&first, w.area, 4);
        bool whole = true;
        for (uint32_t i = 4; i < w.areaSize; i += 4) whole = whole && std::memcmp(w.area + i, &first, 4) == 0;
        if (!whole || first < w.counter) ++w.badTimes;
        w.counter = first;
    };
    ASSERT_EQ(Part<IQxCyclicCaller>(a, IID_IQxCyclicCaller)->AddModule(&writer.entry, &writer, 0, 10), S_OK);
    ASSERT_EQ(Part<IQxCyclicCaller>(b, IID_IQxCyclicCaller)->AddModule(&reader.entry, &reader, 0, 10), S_OK);
    constexpr int kCycles = 20000;
    std::atomic<bool> done{false};
    std::thread sourceSide([&] {
        for (int i = 0; i < kCycles; ++i) TaskOf(a)->RunCycle();
        done = true;
    });
    while (!done.load()) TaskOf(b)->RunCycle();
    sourceSide.join();
    // The loop can end before the last value was picked up, so one more cycle fetches it. Seeing
    // 20000 also relies on the order inside a cycle: the source is copied after writer has run,
    // and the destination is filled before reader looks.
    TaskOf(b)->RunCycle();
    EXPECT_EQ(reader.badTimes.load(), 0u);
    EXPECT_EQ(reader.counter, uint32_t{kCycles});
    EXPECT_EQ(Part<IQxCyclicCaller>(a, IID_IQxCyclicCaller)->RemoveModule(&writer.entry), S_OK);
    EXPECT_EQ(Part<IQxCyclicCaller>(b, IID_IQxCyclicCaller)->RemoveModule(&reader.entry), S_OK);
}

// Registrations from four threads in PREOP (the caller's own lock): every
// entry listed once, in key order.
TEST_F(TesselThreads, ConcurrentRegistrationsKeepTheListSorted) {
    auto* caller = Make<CTesselExternalCaller>(kCallerA);
    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    auto* cyclic = Part<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
    constexpr int kThreads = 4, kEach = 100;
    // All recorders exist before a thread starts, so none is created while the threads use the
    // pointers in rs. Each thread works on its own slice, t * 100 to t * 100 + 99.
    for (int i = 0; i < kThreads * kEach; ++i) AddRecorder("r");
    std::vector<qxtessel::Recorder*> rs;
    for (auto& r : recorders) rs.push_back(&r);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                qxtessel::Recorder* r = rs[size_t(t * kEach + i)];
                // Keys fall in 1 to 97 and repeat among the 400 entries; thread 0 with i = 3 gets
                // 111 % 97 + 1 = 15. The key is passed as the context too, so the recorded calls
                // show the order of the list. Repeated keys are why the check below allows equal
                // neighbours.
                const uint32_t key = uint32_t((i * 37 + t * 11) % 97 + 1);
                if (cyclic->AddModule(&r->entry, r, key, key) != S_OK) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    ASSERT_EQ(TaskOf(caller)->RunCycle(), S_OK);
    ASSERT_EQ(calls.size(), size_t(kThreads * kEach));
    for (size_t i = 1; i < calls.size(); ++i) ASSERT_LE(calls[i - 1].context, calls[i].context) << i;

    threads.clear();
    // Removal runs with the caller in OP, whereas the entries were added in PREOP.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (cyclic->RemoveModule(&rs[size_t(t * kEach + i)]->entry) != S_OK) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto* r : rs) EXPECT_EQ(r->Refs(), 0u);
}

// The cyclic road with both mappings: no memory, and only the caller's own
// Enter/Leave pair each cycle.
TEST_F(TesselThreads, CyclesTakeOneLockPairAndNoMemory) {
    auto* caller = Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {8});
    qxtest::Producer& dst = AddProducer(kDestinationId, {16});
    const uint32_t ta = kCallerA;
    src.QxSetObjPara(TESSEL_PID_TASKOID, 4, &ta, 0);
    dst.QxSetObjPara(TESSEL_PID_TASKOID, 4, &ta, 0);
    auto* sync = Make<CTesselSyncMapping>();
    Set(sync, TESSEL_PID_TASKOID, kCallerA);
    Set(sync, 0x03002030, kSourceId);
    Set(sync, 0x03002031, kDestinationId);
    Set(sync, 1, 0x80000000);
    Set(sync, 2, 0x80000000);
    Set(sync, 3, 8);
    auto* async = Make<CTesselAsyncMapping>();
    Set(async, 0x03002030, kSourceId);
    Set(async, 0x03002031, kDestinationId);
    Set(async, 1, 0x80000000);
    Set(async, 4, 0x80000008);
    Set(async, 7, 8);
    for (IQxComObject* m : {static_cast<IQxComObject*>(sync), static_cast<IQxComObject*>(async)}) {
        ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    }
    IQxRTimeTask* task = TaskOf(caller);
    // The starting counts are taken after both mappings have reached OP, so the cost of setting up
    // is left out.
    const uint64_t allocations = host.allocator.Allocations() + host.allocator.Reallocations();
    const uint64_t locks = host.realtime.CriticalSectionCalls();
    constexpr uint64_t kCycles = 10000;
    for (uint64_t i = 0; i < kCycles; ++i) {
        src.Write<uint64_t>(0, 0, i);
        task->RunCycle();
    }
    EXPECT_EQ(host.allocator.Allocations() + host.allocator.Reallocations(), allocations);
    // One Enter and one Leave per cycle make 20000 for 10000 cycles; a lock taken by either
    // mapping would show up here.
    EXPECT_EQ(host.realtime.CriticalSectionCalls() - locks, 2 * kCycles);
    // The last value written is 9999. The synchronous mapping delivers it at byte 0 in the same
    // cycle, while the asynchronous one, at byte 8, is a cycle behind with 9998.
    EXPECT_EQ(dst.Read<uint64_t>(0, 0), kCycles - 1);
    EXPECT_EQ(dst.Read<uint64_t>(0, 8), kCycles - 2);
}

}  // namespace

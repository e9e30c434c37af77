// Source, sink and both mappings under two external callers, an application
// thread, a port user and a thread that moves modules between states, all at
// once. Every sample carries a pattern of its time ({t, ~t}; all zero before
// the first), so a copy that mixes two samples shows; sink times must rise by
// whole cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "tests/tessel/externalfixture.h"

namespace {

using namespace qxtessel;

constexpr uint32_t kCaller1 = 0x07100001, kCaller2 = 0x07100002;
constexpr uint32_t kX = 0x07100010, kY = 0x07100011, kZ = 0x07100012;
constexpr uint32_t kSourceOid = 0x07100020, kSinkOid = 0x07100021, kSyncOid = 0x07100022, kAsyncOid = 0x07100023;
constexpr uint32_t kCycleTime = 1000;
constexpr uint64_t kMaxCycles = 100000;
constexpr auto kDuration = std::chrono::seconds(2);

struct Sample {
    uint64_t t, check;
};
bool Whole(const uint8_t* p) {
    Sample s;
    std::memcpy(&s, p, sizeof s);
    return s.check == ~s.t || (s.t == 0 && s.check == 0);  // or never written
}

// A task runs on a period; without a pause the host's section would hardly
// ever be free for the threads that register and unregister.
void Pace() { std::this_thread::sleep_for(std::chrono::microseconds(5)); }

class ExternalStressTest : public ExternalIoTest {
protected:
    CTesselExternalCaller* Caller(uint32_t id) {
        auto* c = Make<CTesselExternalCaller>(id);
        Set(c, TESSEL_PID_CYCLETIME, kCycleTime);
        EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        return c;
    }
    qxtest::Producer& Area(uint32_t id, uint32_t task) {
        qxtest::Producer& p = Bound({sizeof(Sample)}, task, id);
        const Sample zero{0, ~uint64_t{0}};
        p.Write(0, 0, zero);
        return p;
    }
    // Caller 1 in OP with area X in its task: the part the application runs.
    IQxRTimeTask* TaskOfX() {
        auto* caller = Caller(kCaller1);
        Area(kX, kCaller1);
        return Part<IQxRTimeTask>(caller, IID_IQxTask);
    }
    // Retries while a leave of OP is still deferred by a user.
    void Reach(IQxComObject* o, uint32_t target) {
        for (int i = 0; i < 100000 && StateOf(o) != target; ++i) {
            To(o, target);
            if (StateOf(o) != target) std::this_thread::yield();
        }
        EXPECT_EQ(StateOf(o), target);
    }
};

TEST_F(ExternalStressTest, EverythingAtOnce) {
    auto* caller1 = Caller(kCaller1);
    auto* caller2 = Caller(kCaller2);
    qxtest::Producer& x = Area(kX, kCaller1);
    qxtest::Producer& y = Area(kY, kCaller1);
    qxtest::Producer& z = Area(kZ, kCaller2);

    auto* source = Make<CTesselExternalSource>(kSourceOid);
    Set(source, kPidBoundObject, kX);
    Set(source, kPidAddress, kArea0);
    Set(source, kPidSize, sizeof(Sample));
    Set(source, kPidInitialCapacity, 64);
    const int16_t unlimited = -1;
    source->QxSetObjPara(kPidMaximum, 2, &unlimited, 0);
    auto* sync = Make<CTesselSyncMapping>(kSyncOid);
    Set(sync, TESSEL_PID_TASKOID, kCaller1);
    Set(sync, 0x03002030, kX);
    Set(sync, 0x03002031, kY);
    Set(sync, 1, kArea0);
    Set(sync, 2, kArea0);
    Set(sync, 3, sizeof(Sample));
    auto* sink = Make<CTesselExternalSink>(kSinkOid);
    Set(sink, kPidBoundObject, kY);
    Set(sink, kPidAddress, kArea0);
    Set(sink, kPidSize, sizeof(Sample));
    Set(sink, kPidSinkCapacity, 16);
    auto* async = Make<CTesselAsyncMapping>(kAsyncOid);
    Set(async, 0x03002030, kY);
    Set(async, 0x03002031, kZ);
    Set(async, 1, kArea0);
    Set(async, 4, kArea0);
    Set(async, 7, sizeof(Sample));
    for (IQxComObject* m : std::initializer_list<IQxComObject*>{source, sync, sink, async}) {
        ASSERT_TRUE(QX_SUCCEEDED(To(m, QX_STATE_SAFEOP)));
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    }
    IQxTesselExternalSourceServer* sourceServer = SourceServer(source);
    IQxTesselExternalSinkServer* sinkServer = SinkServer(sink);

    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    auto fault = [&](const char* what) {
        if (faults.fetch_add(1) < 5) ADD_FAILURE() << what;
    };

    // D's clients. Pushes keep rising times across both threads; drains check
    // the sink's samples in the order they leave the queue.
    std::mutex pushMu, drainMu;
    uint64_t nextPush = 0, lastSinkTime = 0;
    bool sawSinkTime = false;
    uint64_t sinkSamples = 0;
    auto push = [&](uint64_t atLeast) {
        std::lock_guard<std::mutex> lock(pushMu);
        const uint64_t t = std::max(nextPush, atLeast);
        const Sample s{t, ~t};
        uint32_t n = 1;
        if (sourceServer->PushSamples(&s.t, &s, &n, sizeof s, 0) == S_OK) nextPush = t + kCycleTime / 2;
    };
    auto drain = [&](uint16_t peek) {
        std::lock_guard<std::mutex> lock(drainMu);
        uint64_t t[8];
        Sample d[8];
        uint32_t n = 8;
        if (QX_FAILED(sinkServer->ReadSamples(t, d, &n, sizeof(Sample), peek))) return;
        uint64_t previous = lastSinkTime;
        bool any = sawSinkTime;
        for (uint32_t i = 0; i < n; ++i) {
            if (!Whole(reinterpret_cast<const uint8_t*>(&d[i]))) fault("a sink sample mixes two");
            if (t[i] % kCycleTime != 0) fault("a sink time is not a whole cycle");
            if (any && t[i] <= previous) fault("sink times did not rise");
            previous = t[i];
            any = true;
            ++sinkSamples;
        }
        if (!peek) lastSinkTime = previous, sawSinkTime = any;
    };
    SourceClient& sourceClient = NewSourceClient();
    sourceClient.onCall = [&](uint64_t t) {
        push(t);
        if (t % 3 == 0) {
            const Sample s{t, ~t};
            sourceServer->Write(sizeof s, &s);
        }
        return S_OK;
    };
    SinkClient& sinkClient = NewSinkClient();
    sinkClient.onCall = [&](uint64_t, uint32_t) {
        drain(0);
        return S_OK;
    };

    sourceServer->RegisterCallback(&sourceClient);
    sinkServer->RegisterCallback(&sinkClient);
    std::atomic<uint64_t> aCycles{0}, bCycles{0};
    std::atomic<bool> once{false};
    // All five start together; each stops at the deadline or after its share,
    // but not before every part did its work at least once (a loaded machine
    // only takes longer), unless a minute passed (a part that hangs).
    std::atomic<int> ready{0};
    std::chrono::steady_clock::time_point deadline, giveUp;
    auto start = [&] {
        if (ready.fetch_add(1) == 4) {
            deadline = std::chrono::steady_clock::now() + kDuration;
            giveUp = deadline + std::chrono::seconds(60);
            ready.store(100);
        }
        while (ready.load() < 100) std::this_thread::yield();
    };
    auto worked = [&] {
        std::lock_guard<std::mutex> lock(drainMu);
        return aCycles.load() > 0 && bCycles.load() > 0 && once.load() && sinkSamples > 0;
    };
    auto running = [&](std::atomic<uint64_t>* n) {
        if (stop.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        return (now < deadline && (!n || n->load() < kMaxCycles)) || (now < giveUp && !worked());
    };

    std::thread a([&] {
        start();
        auto* task = Part<IQxRTimeTask>(caller1, IID_IQxTask);
        while (running(&aCycles)) {
            task->RunCycle();
            aCycles.fetch_add(1);
            if (!Whole(x.Area(0))) fault("X mixes two samples");
            if (!Whole(y.Area(0))) fault("Y mixes two samples");
            if (aCycles.load() % 256 == 0) {
                std::lock_guard<std::mutex> lock(sourceClient.mu);
                sourceClient.calls.clear();
            }
            Pace();
        }
        stop = true;  // the others end with the cycles they race
    });
    std::thread b([&] {
        start();
        auto* task = Part<IQxRTimeTask>(caller2, IID_IQxTask);
        while (running(&bCycles)) {
            task->RunCycle();
            bCycles.fetch_add(1);
            if (!Whole(z.Area(0))) fault("Z mixes two samples");
            Pace();
        }
    });
    std::thread c([&] {
        start();
        auto* port = Part<IQxTesselPortReadWrite>(caller1, IID_IQxTesselPortReadWrite);
        uint32_t v = 0;
        for (uint32_t i = 0; running(nullptr); ++i) {
            port->ReadObjPara(kSinkOid, kPidDivisor, 4, &v);
            port->WriteObjPara(kSinkOid, kPidDivisor, 4, &(v = i % 4));
            port->ReadObjPara(kSourceOid, kPidCurrentCapacity, 4, &v);
            port->WriteObjPara(kSourceOid, TESSEL_PID_TRACELEVEL, 4, &(v = 0));
        }
    });
    std::thread d([&] {
        start();
        for (uint32_t i = 0; running(nullptr); ++i) {
            push(0);
            drain(uint16_t(i % 2));
            if (i % 16 == 0) {
                sourceServer->RegisterCallback(&sourceClient);
                sinkServer->RegisterCallback(&sinkClient);
            } else if (i % 16 == 8) {
                sourceServer->UnregisterCallback(&sourceClient);
                sinkServer->UnregisterCallback(&sinkClient);
            }
            {
                std::lock_guard<std::mutex> lock(sinkClient.mu);
                sinkClient.calls.clear();
            }
        }
    });
    std::thread e([&] {
        start();
        for (uint32_t i = 0; running(nullptr); ++i) {
            IQxComObject* m = i % 2 ? static_cast<IQxComObject*>(sync) : sink;
            Reach(m, QX_STATE_SAFEOP);
            std::this_thread::yield();
            Reach(m, QX_STATE_OP);
            if (!once.load() && i == 5) {
                once = true;
                for (IQxComObject* o : std::initializer_list<IQxComObject*>{source, sink, caller2}) {
                    Reach(o, QX_STATE_SAFEOP);
                    Reach(o, QX_STATE_PREOP);
                }
                for (IQxComObject* o : std::initializer_list<IQxComObject*>{caller2, source, sink}) {
                    Reach(o, QX_STATE_SAFEOP);
                    Reach(o, QX_STATE_OP);
                }
            }
        }
    });
    for (std::thread* t : {&a, &b, &c, &d, &e}) t->join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(aCycles.load(), 0u);
    EXPECT_GT(bCycles.load(), 0u);
    EXPECT_TRUE(once.load()) << "source, sink and caller 2 never went to PREOP and back";
    EXPECT_GT(sinkSamples, 0u) << "the sink recorded nothing to check ";
    EXPECT_EQ(Get(caller1, 0x00000010), uint32_t(aCycles.load())) << "caller 1 counted other than A's calls";
    sourceServer->RegisterCallback(nullptr);
    sinkServer->RegisterCallback(nullptr);
    EXPECT_EQ(sourceClient.Refs(), 0u);
    EXPECT_EQ(sinkClient.Refs(), 0u);

    // Down to INIT: every list lets go of its module, nothing stays lent.
    for (IQxComObject* m : std::initializer_list<IQxComObject*>{async, sink, sync, source}) {
        Reach(m, QX_STATE_SAFEOP);
        Reach(m, QX_STATE_INIT);
        EXPECT_EQ(m->AddRef(), 2u) << "a list still holds a module";
        m->Release();
    }
    for (const qxtest::Producer& p : producers) EXPECT_EQ(p.OutstandingPointers(), 0);
}

}  // namespace

namespace {

using namespace qxtessel;

// The cyclic road with a source that always finds its sample and a sink whose
// client drains each full queue: no memory; the caller's lock pair, one pair
// for the look-up and one for the push each cycle, one for each drain.
TEST_F(ExternalStressTest, CyclesTakeTheirLocksAndNoMemory) {
    constexpr uint32_t kCapacity = 16;
    constexpr uint64_t kCycles = 10000;
    auto* caller = Caller(kCaller1);
    qxtest::Producer& x = Area(kX, kCaller1);
    Area(kY, kCaller1);
    auto* source = Module<CTesselExternalSource>(16, {{kPidBoundObject, kX}, {kPidInitialCapacity, 2}, {kPidMaximum, 0xFFFF}},
                                                 S_FALSE);
    auto* sink = Module<CTesselExternalSink>(16, {{kPidBoundObject, kY}, {kPidSinkCapacity, kCapacity}}, S_FALSE);
    ASSERT_EQ(To(source, QX_STATE_OP), S_OK);
    ASSERT_EQ(To(sink, QX_STATE_OP), S_OK);
    const Sample sample{0, ~uint64_t{0}};
    uint32_t one = 1;
    ASSERT_EQ(SourceServer(source)->PushSamples(&sample.t, &sample, &one, sizeof sample, 0), S_OK);
    SourceClient& asked = NewSourceClient();
    SourceServer(source)->RegisterCallback(&asked);
    SinkClient& drainer = NewSinkClient();
    uint64_t drains = 0;
    drainer.onCall = [&](uint64_t, uint32_t count) {
        ++drains;
        uint64_t t[kCapacity];
        Sample d[kCapacity];
        uint32_t n = count;
        return SinkServer(sink)->ReadSamples(t, d, &n, sizeof(Sample), 0);
    };
    SinkServer(sink)->RegisterCallback(&drainer);
    drainer.calls.reserve(kCycles);
    IQxRTimeTask* task = Part<IQxRTimeTask>(caller, IID_IQxTask);
    const uint64_t allocations = host.allocator.Allocations() + host.allocator.Reallocations();
    const uint64_t locks = host.realtime.CriticalSectionCalls();
    for (uint64_t i = 0; i < kCycles; ++i) ASSERT_EQ(task->RunCycle(), S_OK);
    EXPECT_EQ(host.allocator.Allocations() + host.allocator.Reallocations(), allocations);
    EXPECT_EQ(drains, kCycles / kCapacity);
    EXPECT_EQ(host.realtime.CriticalSectionCalls() - locks, 2 * (3 * kCycles + drains));
    EXPECT_TRUE(asked.calls.empty());
    EXPECT_TRUE(Whole(x.Area(0)));
}

}  // namespace

namespace {

using namespace qxtessel;

// Leaving OP while a source or sink is in its phase: the application runs the
// cycle and sits in the module's callback while a host thread drives it down.
enum class Kind { Source, Sink };
const char* NameOf(Kind k) { return k == Kind::Source ? "source" : "sink"; }

class LeavingOpRig {
public:
    LeavingOpRig(IQxComObjectServer* server, Kind kind) : kind_(kind), server_(server) {}

    // A module on area 0 of `object` in OP, with no capacity so every phase
    // calls the client, whose callback runs `inside`. Made outside the
    // fixture's list: the test gives back its last reference itself.
    IQxComObject* Make(uint32_t object, std::function<void()> inside) {
        IQxComObject* m = kind_ == Kind::Source ? static_cast<IQxComObject*>(new CTesselExternalSource())
                                                : static_cast<IQxComObject*>(new CTesselExternalSink());
        m->AddRef();
        const std::pair<uint32_t, uint32_t> params[] = {{kPidBoundObject, object}, {kPidAddress, kArea0}, {kPidSize, 8}};
        for (auto [id, value] : params) EXPECT_EQ(m->QxSetObjPara(id, 4, &value, 0), S_OK);
        EXPECT_EQ(m->QxSetObjState(QX_STATE_SAFEOP, server_, nullptr), S_OK);
        EXPECT_EQ(m->QxSetObjState(QX_STATE_OP, nullptr, nullptr), S_OK);
        if (kind_ == Kind::Source) {
            SourceClient& c = sourceClients_.emplace_back();
            c.onCall = [inside](uint64_t) {
                inside();
                return S_OK;
            };
            Part<IQxTesselExternalSourceServer>(m, IID_IQxTesselExternalSourceServer)->RegisterCallback(&c);
        } else {
            SinkClient& c = sinkClients_.emplace_back();
            c.onCall = [inside](uint64_t, uint32_t) {
                inside();
                return S_OK;
            };
            Part<IQxTesselExternalSinkServer>(m, IID_IQxTesselExternalSinkServer)->RegisterCallback(&c);
        }
        return m;
    }
    // A use from outside the phase: the source's Write, the sink's Read.
    HRESULT OutsideUse(IQxComObject* m) const {
        uint64_t v = 0;
        if (kind_ == Kind::Source)
            return Part<IQxTesselExternalSourceServer>(m, IID_IQxTesselExternalSourceServer)->Write(8, &v);
        return Part<IQxTesselExternalSinkServer>(m, IID_IQxTesselExternalSinkServer)->Read(8, &v);
    }
    ~LeavingOpRig() {
        for (const SourceClient& c : sourceClients_) EXPECT_EQ(c.Refs(), 0u) << "a source kept its client";
        for (const SinkClient& c : sinkClients_) EXPECT_EQ(c.Refs(), 0u) << "a sink kept its client";
    }

private:
    template <class I>
    static I* Part(IQxComObject* o, const GUID& iid) {
        void* p = nullptr;
        if (QX_FAILED(o->QueryInterface(&iid, &p))) return nullptr;
        static_cast<I*>(p)->Release();
        return static_cast<I*>(p);
    }
    Kind kind_;
    IQxComObjectServer* server_;
    std::deque<SourceClient> sourceClients_;
    std::deque<SinkClient> sinkClients_;
};

// Asked on another thread, OP to SAFEOP waits for the phase to end and returns
// in SAFEOP; SAFEOP to INIT follows, and the host's release is the last: the
// task let go of the module and nothing of the phase runs after it.
TEST_F(ExternalStressTest, LeavingOpOnAnotherThreadWaitsForThePhase) {
    constexpr int kRounds = 20;
    IQxRTimeTask* task = TaskOfX();
    for (Kind kind : {Kind::Source, Kind::Sink}) {
        LeavingOpRig rig(&host.server, kind);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(NameOf(kind)) + ", round " + std::to_string(round));
            std::atomic<int> phases{0};
            std::atomic<bool> go{false};
            IQxComObject* m = rig.Make(kX, [&] {
                phases.fetch_add(1);
                phases.notify_all();
                go.wait(false);
            });
            std::thread application([&] { EXPECT_EQ(task->RunCycle(), S_OK); });
            phases.wait(0);

            HRESULT toSafeop = E_FAIL, toInit = E_FAIL;
            uint32_t stateBetween = 0, left = 99;
            std::atomic<bool> done{false};
            std::thread host([&] {
                toSafeop = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                stateBetween = StateOf(m);
                toInit = m->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
                left = m->Release();
                done = true;
            });
            // While the request waits, the module stays in OP and takes no new use.
            while (!done.load() && rig.OutsideUse(m) == S_OK) std::this_thread::yield();
            EXPECT_EQ(rig.OutsideUse(m), QX_E_INVALIDSTATE);
            EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_OP));
            EXPECT_FALSE(done.load());
            go = true;
            go.notify_all();
            host.join();
            application.join();

            EXPECT_EQ(toSafeop, S_OK);
            EXPECT_EQ(stateBetween, uint32_t(QX_STATE_SAFEOP));
            EXPECT_EQ(toInit, S_OK);
            EXPECT_EQ(left, 0u) << "the host's reference was not the last";
            EXPECT_EQ(task->RunCycle(), S_OK);
            EXPECT_EQ(phases.load(), 1);
        }
    }
}

// Asked from inside the callback, the leave completes when the phase ends,
// on the application's thread. The phase keeps the module alive through it,
// also when the host gives back its reference inside the callback.
TEST_F(ExternalStressTest, LeavingOpFromInsideThePhaseCompletesAtItsEnd) {
    IQxRTimeTask* task = TaskOfX();
    for (Kind kind : {Kind::Source, Kind::Sink}) {
        for (bool releaseInside : {false, true}) {
            SCOPED_TRACE(std::string(NameOf(kind)) + (releaseInside ? ", released inside" : ", released after"));
            LeavingOpRig rig(&host.server, kind);
            int phases = 0;
            HRESULT toSafeop = E_FAIL, toInit = E_FAIL;
            uint32_t stateInside = 0;
            IQxComObject* m = nullptr;
            m = rig.Make(kX, [&] {
                ++phases;
                toSafeop = m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr);
                stateInside = StateOf(m);
                toInit = m->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
                if (releaseInside) {
                    EXPECT_GE(m->Release(), 1u) << "the phase holds the module";
                }
            });
            EXPECT_EQ(task->RunCycle(), S_OK);
            EXPECT_EQ(toSafeop, S_OK);
            EXPECT_EQ(stateInside, uint32_t(QX_STATE_OP)) << "pending to the phase's end";
            EXPECT_EQ(toInit, QX_E_INVALIDSTATE);
            if (!releaseInside) {
                EXPECT_EQ(StateOf(m), uint32_t(QX_STATE_SAFEOP));
                EXPECT_EQ(m->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
                EXPECT_EQ(m->Release(), 0u);
            }
            EXPECT_EQ(task->RunCycle(), S_OK);
            EXPECT_EQ(phases, 1) << "the task still runs the module";
        }
    }
}

// Free-running cycles with a short callback: every request returns in SAFEOP.
TEST_F(ExternalStressTest, LeavingOpBetweenFreeRunningCyclesAlwaysCompletes) {
    constexpr int kRounds = 2000;
    IQxRTimeTask* task = TaskOfX();
    for (Kind kind : {Kind::Source, Kind::Sink}) {
        SCOPED_TRACE(NameOf(kind));
        LeavingOpRig rig(&host.server, kind);
        IQxComObject* m = nullptr;
        std::atomic<uint64_t> phases{0};
        m = rig.Make(kX, [&] {
            phases.fetch_add(1);
            rig.OutsideUse(m);  // from inside: part of the phase
        });
        std::atomic<bool> stop{false};
        std::thread application([&] {
            while (!stop.load()) task->RunCycle();
        });
        while (phases.load() == 0) std::this_thread::yield();
        int stillOp = 0, failed = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr) != S_OK) ++failed;
            if (StateOf(m) != QX_STATE_SAFEOP) ++stillOp;
            if (m->QxSetObjState(QX_STATE_OP, nullptr, nullptr) != S_OK) ++failed;
        }
        stop = true;
        application.join();
        EXPECT_EQ(stillOp, 0);
        EXPECT_EQ(failed, 0);
        EXPECT_GT(phases.load(), 0u);
        EXPECT_EQ(m->QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
        EXPECT_EQ(m->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
        EXPECT_EQ(m->Release(), 0u);
    }
}

}  // namespace

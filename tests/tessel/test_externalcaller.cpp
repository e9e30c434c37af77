// The external caller: registration order, the cycle's phases, task time,
// parameters, the port, and its lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qxtesselmodules/tesselexternalcaller.h"
#include "tests/tessel/tesselfixture.h"

using qxtessel::Recorder;

namespace {

// Drives CTesselExternalCaller the way a host would: modules are registered in its four lists, the
// object is taken through its states, and RunCycle is called by hand. Recorders note each call
// they get, so the tests can compare order, context and task time. The lock is created on the way
// from PREOP to SAFEOP and destroyed on the way back, and cycles call modules in OP alone. The
// same object also serves parameters of its own and reaches other objects by id through its port,
// for which it needs the server it holds from PREOP on.
constexpr uint32_t kCallerId = 0x05000001;
constexpr uint32_t kProducerId = 0x05000002;

// Holds one caller and a pointer to each of its parts, so a test can address the same object
// through different interfaces.
class ExternalCallerTest : public qxtessel::TesselTest {
protected:
    void SetUp() override {
        TesselTest::SetUp();
        caller = Make<CTesselExternalCaller>(kCallerId);
        // Asked for under IID_IQxTask but held as IQxRTimeTask, the type through which the tests
        // reach RunCycle and the RTimeReserved slots.
        task = Part<IQxRTimeTask>(caller, IID_IQxTask);
        cyclic = Part<IQxCyclicCaller>(caller, IID_IQxCyclicCaller);
        io = Part<IQxIoCyclicCaller>(caller, IID_IQxIoCyclicCaller);
        post = Part<IQxPostCyclicCaller>(caller, IID_IQxPostCyclicCaller);
        pre = Part<IQxPreInputCyclicCaller>(caller, IID_IQxPreInputCyclicCaller);
        port = Part<IQxTesselPortReadWrite>(caller, IID_IQxTesselPortReadWrite);
    }
    void TearDown() override {
        // Takes out what a test left registered while the caller still exists; after that no list
        // may hold a reference to a recorder.
        for (Recorder& r : recorders) {
            if (r.entry.owner) RemoveAnywhere(r);
            EXPECT_EQ(r.Refs(), 0u);
        }
        TesselTest::TearDown();
    }
    // The entry knows nothing of its list's interface: try all four.
    void RemoveAnywhere(Recorder& r) {
        // The answers are dropped on purpose, because a list that does not hold the entry answers
        // E_FAIL.
        cyclic->RemoveModule(&r.entry);
        io->RemoveModule(&r.entry);
        post->RemoveModule(&r.entry);
        pre->RemoveModule(&r.entry);
    }
    // An ASSERT that fails here returns from this helper alone; the test body carries on.
    void ToOp() {
        ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    }
    uint64_t Time() {
        uint64_t t = 0;
        EXPECT_EQ(task->GetCurrentTime(&t), S_OK);
        return t;
    }

    CTesselExternalCaller* caller = nullptr;
    IQxRTimeTask* task = nullptr;
    IQxCyclicCaller* cyclic = nullptr;
    IQxIoCyclicCaller* io = nullptr;
    IQxPostCyclicCaller* post = nullptr;
    IQxPreInputCyclicCaller* pre = nullptr;
    IQxTesselPortReadWrite* port = nullptr;
};

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------
TEST_F(ExternalCallerTest, AnswersItsOwnPartsAndNoDataInterfaces) {
    EXPECT_NE(Part<IQxKepInvoker>(caller, IID_IQxKepInvoker), nullptr);
    EXPECT_NE(task, nullptr);
    EXPECT_NE(port, nullptr);
    // Starts non-null, so the null found after the first refused query shows that QueryInterface
    // cleared the pointer.
    void* none = reinterpret_cast<void*>(1);
    for (const GUID* iid : {&IID_IQxADI, &IID_IQxWatchSource, &IID_IQxCyclic, &IID_IQxIoCyclic}) {
        EXPECT_EQ(caller->QueryInterface(iid, &none), QX_E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
    }
    // Every part shares the one count and answers the others.
    IQxUnknown* viaTask = nullptr;
    ASSERT_EQ(cyclic->QueryInterface(&IID_IQxUnknown, reinterpret_cast<void**>(&viaTask)), S_OK);
    // COM identity: IQxUnknown queried through any part has to be the same pointer. The two casts
    // name the base by way of IQxComObject.
    EXPECT_EQ(viaTask, static_cast<IQxUnknown*>(static_cast<IQxComObject*>(caller)));
    // QueryInterface added a reference, which has to be given back or the caller would outlive the
    // test.
    viaTask->Release();

    IQxKepInvoker* kep = Part<IQxKepInvoker>(caller, IID_IQxKepInvoker);
    // The slots do not answer alike: KepSlot11 and RTimeReserved13 succeed, while the others
    // called here answer E_NOTIMPL.
    EXPECT_EQ(kep->KepSlot3(), E_NOTIMPL);
    EXPECT_EQ(kep->KepSlot10(), E_NOTIMPL);
    EXPECT_EQ(kep->KepSlot11(), S_OK);
    EXPECT_EQ(kep->KepSlot12(), E_NOTIMPL);
    EXPECT_EQ(task->Reserved9(), E_NOTIMPL);
    EXPECT_EQ(task->RTimeReserved11(), E_NOTIMPL);
    EXPECT_EQ(task->RTimeReserved12(), E_NOTIMPL);
    EXPECT_EQ(task->RTimeReserved13(), S_OK);
    uint32_t stored = 0;
    EXPECT_EQ(task->SetStoredValue(0x1234), S_OK);
    EXPECT_EQ(task->GetStoredValue(&stored), S_OK);
    EXPECT_EQ(stored, 0x1234u);
}

// ---------------------------------------------------------------------------
// Cycle
// ---------------------------------------------------------------------------
TEST_F(ExternalCallerTest, SortKeysAndPhasesGiveTheCallOrder) {
    Recorder& a = AddRecorder("50a");
    Recorder& b = AddRecorder("50b");
    Recorder& zero = AddRecorder("0");
    Recorder& ioA = AddRecorder("A");
    Recorder& ioC = AddRecorder("C");
    Recorder& postP = AddRecorder("P");
    Recorder& preQ = AddRecorder("Q");
    // Added first with sort key 0, yet called last in its list: a key of 0 is stored as 100, which
    // sorts behind the two entries with 50.
    ASSERT_EQ(cyclic->AddModule(&zero.entry, &zero, 0, 0), S_OK);
    // Equal keys keep the order of registration, so 50a runs before 50b.
    ASSERT_EQ(cyclic->AddModule(&a.entry, &a, 0, 50), S_OK);
    ASSERT_EQ(cyclic->AddModule(&b.entry, &b, 0, 50), S_OK);
    // The 7 is the context handed back with the call, the 50 the sort key.
    ASSERT_EQ(io->AddModule(&ioA.entry, &ioA, 7, 50), S_OK);
    ASSERT_EQ(io->AddModule(&ioC.entry, &ioC, 0, 60), S_OK);
    ASSERT_EQ(post->AddModule(&postP.entry, &postP, 0, 1), S_OK);
    ASSERT_EQ(pre->AddModule(&preQ.entry, &preQ, 0, 1), S_OK);
    EXPECT_EQ(zero.entry.sortKey, 100u);
    // A listed entry holds one reference on its module.
    EXPECT_EQ(preQ.Refs(), 1u);

    ToOp();
    ASSERT_EQ(task->RunCycle(), S_OK);
    // Modules of the io list are called twice, for inputs before the cyclic list and for outputs
    // after it, and the post list closes the cycle. The module of the pre list is registered too,
    // but RunCycle does not call it.
    const std::vector<std::string> expected = {"A:In", "C:In", "50a:Cycle", "50b:Cycle", "0:Cycle",
                                               "A:Out", "C:Out", "P:Post"};
    EXPECT_EQ(CallNames(), expected);
    for (const Recorder::Call& c : calls) {
        EXPECT_EQ(c.stateIn, 0u) << c.what << ": state in, or state word before the call";
        EXPECT_TRUE(c.held) << c.what;
    }
    EXPECT_EQ(calls[0].context, 7u);

    // An entry already listed anywhere is refused; removal gives the reference back.
    EXPECT_EQ(cyclic->AddModule(&ioA.entry, &ioA, 0, 0), E_FAIL);
    // The entry is checked before the module: with a listed entry a null module gives E_FAIL, with
    // the fresh entry below it gives E_NOINTERFACE.
    EXPECT_EQ(io->AddModule(&ioA.entry, nullptr, 0, 0), E_FAIL);
    EXPECT_EQ(cyclic->RemoveModule(&ioA.entry), E_FAIL);
    EXPECT_EQ(pre->RemoveModule(&preQ.entry), S_OK);
    EXPECT_EQ(preQ.Refs(), 0u);
    Recorder& none = AddRecorder("none");
    EXPECT_EQ(cyclic->AddModule(&none.entry, nullptr, 0, 0), E_NOINTERFACE);
    EXPECT_EQ(cyclic->AddModule(nullptr, &none, 0, 0), E_POINTER);
}

TEST_F(ExternalCallerTest, TaskTimeAndCount) {
    struct Case {
        uint32_t cycleTime;
        uint32_t countBefore;  // written to 0x00000010 after SAFEOP
        int cycles;
        std::vector<uint64_t> timesSeen;  // GetCurrentTime inside cycles 1..n
        uint32_t countAfter;
    };
    // A cycle sees the time before its own cycle time is added, so the first sees 0. In the second
    // case the third cycle sees 2 * 0x80000000 = 0x100000000, which needs a 64-bit sum. In the
    // third the count wraps from 0xFFFFFFFF to 0, while the time is still 0 and so does not follow
    // from the count.
    const Case cases[] = {
        {10000, 0, 3, {0, 10000, 20000}, 3},
        {0x80000000u, 0, 3, {0, 0x80000000ull, 0x100000000ull}, 3},
        {1, 0xFFFFFFFFu, 1, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycleTime);
        // The recorded calls pile up over the cases, and the indices below start at 0.
        calls.clear();
        Recorder& r = AddRecorder("r");
        ASSERT_EQ(Set(caller, TESSEL_PID_CYCLETIME, c.cycleTime), S_OK);
        ASSERT_EQ(cyclic->AddModule(&r.entry, &r, 0, 0), S_OK);
        ToOp();
        // Written after ToOp, because PREOP to SAFEOP would reset it to 0.
        ASSERT_EQ(Set(caller, TESSEL_PID_CYCLECOUNT, c.countBefore), S_OK);
        for (int i = 0; i < c.cycles; ++i) ASSERT_EQ(task->RunCycle(), S_OK);
        ASSERT_EQ(calls.size(), c.timesSeen.size());
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].time, c.timesSeen[i]) << "cycle " << i + 1;
        EXPECT_EQ(Get(caller, TESSEL_PID_CYCLECOUNT), c.countAfter);
        // Starts as all ones, so that a high word left unwritten would show.
        uint64_t counter = ~uint64_t{0};
        EXPECT_EQ(task->GetCycleCounter(&counter), S_OK);
        EXPECT_EQ(counter, uint64_t{c.countAfter}) << "high word 0";
        uint32_t cycleTime = 0;
        EXPECT_EQ(task->GetCycleTime(&cycleTime), S_OK);
        EXPECT_EQ(cycleTime, c.cycleTime);

        // Outside OP nobody is called and nothing counts; PREOP to SAFEOP resets both.
        ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
        const size_t before = calls.size();
        // A cycle outside OP is no error: it answers S_OK and does nothing.
        EXPECT_EQ(task->RunCycle(), S_OK);
        EXPECT_EQ(calls.size(), before);
        EXPECT_EQ(Get(caller, TESSEL_PID_CYCLECOUNT), c.countAfter);
        ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
        ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(Get(caller, TESSEL_PID_CYCLECOUNT), 0u);
        EXPECT_EQ(Time(), 0u);
        ASSERT_EQ(cyclic->RemoveModule(&r.entry), S_OK);
        // The next case starts from PREOP, so its ToOp passes the step that resets time and count.
        ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    }
}

TEST_F(ExternalCallerTest, ParametersFollowTheFrameRules) {
    EXPECT_EQ(Set(caller, TESSEL_PID_PRIORITY, 9), S_OK);
    uint32_t priority = 0;
    EXPECT_EQ(task->GetPriority(&priority), S_OK);
    EXPECT_EQ(priority, 9u);

    uint16_t v16 = 0x55AA;
    EXPECT_EQ(caller->QxSetObjPara(TESSEL_PID_VALUE16, 2, &v16, 0), S_OK);
    // Sizes have to match exactly; a larger one is refused, not cut.
    EXPECT_EQ(caller->QxSetObjPara(TESSEL_PID_VALUE16, 4, &priority, 0), QX_E_INVALIDSIZE);
    uint8_t small[1];
    void* data = small;
    uint32_t size = 1;
    EXPECT_EQ(caller->QxGetObjPara(TESSEL_PID_VALUE16, &size, &data, 0), QX_E_INVALIDSIZE);
    // The refused read reports the size it needs, here 2 in place of the 1 passed in, so a caller
    // can ask again.
    EXPECT_EQ(size, 2u);
    size = 2;
    uint16_t back = 0;
    data = &back;
    EXPECT_EQ(caller->QxGetObjPara(TESSEL_PID_VALUE16, &size, &data, 0), S_OK);
    EXPECT_EQ(back, 0x55AA);

    size = 4;
    data = &priority;
    // Id and size are right here; group 1 alone causes the refusal.
    EXPECT_EQ(caller->QxGetObjPara(TESSEL_PID_CYCLETIME, &size, &data, 1), QX_E_INVALIDGRP);
    EXPECT_EQ(caller->QxGetObjPara(0x81000000, &size, &data, 0), QX_E_INVALIDPARAM);
    EXPECT_EQ(caller->QxGetObjPara(0x00000011, &size, &data, 0), QX_E_INVALIDPARAID);
    // S_FALSE passes a SUCCEEDED check, so a caller who must tell it from S_OK has to compare the
    // value.
    EXPECT_EQ(Set(caller, 0x00008011, 1), S_FALSE);
    EXPECT_EQ(Set(caller, TESSEL_PID_CYCLECOUNT, 77), S_OK);
    EXPECT_EQ(Get(caller, TESSEL_PID_CYCLECOUNT), 77u);
}

// The initial list of INIT to PREOP is applied with the server held: its
// failing entry is logged, answered with its position and the object is
// unregistered again.
TEST_F(ExternalCallerTest, AFailingInitialEntryFailsInitToPreop) {
    uint32_t four = 4;
    // The first entry fits its parameter. The second offers 4 bytes to one that takes 2, so it is
    // the one to fail.
    const auto list = qxtest::TestHost::InitList(
        {{TESSEL_PID_CYCLETIME, qxtest::TestHost::Bytes(four)}, {TESSEL_PID_VALUE16, qxtest::TestHost::Bytes(four)}});
    // The logged code 0x98110705 with the entry's position added in: 2 << 12 = 0x2000 gives
    // 0x98112705.
    EXPECT_EQ(To(caller, QX_STATE_PREOP, &list), QX_HR(0x98112705));
    EXPECT_EQ(StateOf(caller), QX_STATE_INIT);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    const auto logs = Logs(false);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 20u);
    EXPECT_NE(logs[0].text.find("hr = 0x98110705, PID = 0x02001008, LEN = 4"), std::string::npos) << logs[0].text;
}

// PREOP to SAFEOP logs a failing entry but answers the lock's result.
TEST_F(ExternalCallerTest, PreopToSafeopAnswersTheLock) {
    uint32_t four = 4;
    // The unknown id comes first, so the valid cycle time behind it must not be applied.
    const auto list = qxtest::TestHost::InitList(
        {{0x00000077, qxtest::TestHost::Bytes(four)}, {TESSEL_PID_CYCLETIME, qxtest::TestHost::Bytes(four)}});
    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(To(caller, QX_STATE_SAFEOP, &list), S_OK);
    EXPECT_EQ(Get(caller, TESSEL_PID_CYCLETIME), 0u) << "the list ended at its failing entry";
    const auto logs = Logs(false);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].text.find("hr = 0x98110703, PID = 0x00000077"), std::string::npos) << logs[0].text;
    // The lock exists although the list failed; the state change depends on the lock, not on the
    // entries.
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 1u);

    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
    host.realtime.FailInitCriticalSection(true);
    EXPECT_EQ(To(caller, QX_STATE_SAFEOP), E_OUTOFMEMORY);
    // Without its lock the object stays in PREOP, from where the change can be tried again.
    EXPECT_EQ(StateOf(caller), QX_STATE_PREOP);
    host.realtime.FailInitCriticalSection(false);
    host.server.EnableRealtimeServices(false);
    // With the service gone the server's own answer is passed on.
    EXPECT_EQ(To(caller, QX_STATE_SAFEOP), QX_E_NOTFOUND);
    host.server.EnableRealtimeServices(true);
}

// ---------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------
TEST_F(ExternalCallerTest, PortReachesObjectsByIdWithTheirOwnCodes) {
    qxtest::Producer& producer = AddProducer(kProducerId, {4});
    uint32_t value = 0x11223344;
    EXPECT_EQ(port->WriteObjPara(kProducerId, 0x42, 4, &value), QX_E_INVALIDSTATE) << "no server before PREOP";
    EXPECT_EQ(port->ReadObjPara(kProducerId, 0x42, 4, &value), QX_E_INVALIDSTATE);

    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(port->WriteObjPara(kProducerId, 0x42, 4, &value), S_OK);
    uint32_t back = 0;
    EXPECT_EQ(port->ReadObjPara(kProducerId, 0x42, 4, &back), S_OK);
    EXPECT_EQ(back, value);
    EXPECT_EQ(port->ReadObjPara(0x0777, 0x42, 4, &back), QX_E_NOTFOUND);
    EXPECT_EQ(port->ReadObjPara(kProducerId, 0x43, 4, &back), QX_E_INVALIDPARAID);
    EXPECT_EQ(port->ReadObjPara(kProducerId, 0x42, 2, &back), QX_E_INVALIDSIZE);
    // The caller reaches its own parameters too.
    EXPECT_EQ(port->WriteObjPara(kCallerId, TESSEL_PID_CYCLETIME, 4, &value), S_OK);
    EXPECT_EQ(Get(caller, TESSEL_PID_CYCLETIME), value);

    struct SizeCase {
        bool exact;
        uint32_t size;
        HRESULT hr;
        uint32_t sizeAfter;
    };
    // A producer that demands its exact size refuses 8 and names 4; the port repeats the read with
    // 4 and answers S_OK. With 2 the 4 bytes would not fit the buffer, so the error stands and the
    // size tells what is needed. A producer that is not strict takes 8 at once and sets the size
    // to 4.
    const SizeCase cases[] = {
        {true, 8, S_OK, 4},  // asked again with the size the object named
        {true, 4, S_OK, 4},
        {true, 2, QX_E_INVALIDSIZE, 4},
        {false, 8, S_OK, 4},
    };
    for (const SizeCase& c : cases) {
        producer.DemandExactSize(c.exact);
        uint32_t size = c.size;
        uint8_t buffer[8] = {};
        EXPECT_EQ(port->ReadObjParaSize(kProducerId, 0x42, &size, buffer), c.hr) << c.size;
        EXPECT_EQ(size, c.sizeAfter) << c.size;
    }
    EXPECT_EQ(port->ReadObjParaSize(kProducerId, 0x42, nullptr, &back), E_POINTER);

    ASSERT_EQ(To(caller, QX_STATE_INIT), S_OK);
    EXPECT_EQ(port->ReadObjPara(kProducerId, 0x42, 4, &back), QX_E_INVALIDSTATE) << "server given back";
}

// One Enter/Leave pair per cycle, registration and port call once the lock
// exists; none before.
TEST_F(ExternalCallerTest, LockPairsAndAFailingEnter) {
    AddProducer(kProducerId, {4});
    Recorder& r = AddRecorder("r");
    uint32_t value = 1;
    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(cyclic->AddModule(&r.entry, &r, 0, 0), S_OK);
    EXPECT_EQ(port->WriteObjPara(kProducerId, 0x42, 4, &value), S_OK);
    EXPECT_EQ(cyclic->RemoveModule(&r.entry), S_OK);
    // Registration, port write and removal in PREOP ran without the lock, which does not exist
    // yet.
    EXPECT_EQ(host.realtime.EnterCalls(), 0u);

    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(host.realtime.InitCalls(), 1u);
    EXPECT_EQ(cyclic->AddModule(&r.entry, &r, 0, 0), S_OK);
    EXPECT_EQ(port->WriteObjPara(kProducerId, 0x42, 4, &value), S_OK);
    EXPECT_EQ(task->RunCycle(), S_OK);  // SAFEOP: no lock taken
    // One for AddModule and one for WriteObjPara; the cycle in SAFEOP added none.
    EXPECT_EQ(host.realtime.EnterCalls(), 2u);
    ASSERT_EQ(To(caller, QX_STATE_OP), S_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(task->RunCycle(), S_OK);
    // The two from before plus one for each of the three cycles in OP.
    EXPECT_EQ(host.realtime.EnterCalls(), 5u);
    EXPECT_EQ(host.realtime.LeaveCalls(), 5u);
    EXPECT_EQ(calls.size(), 3u);

    // From here the host refuses the lock. Cycle, port write and removal each have to hand back
    // its code, do none of their work and skip Leave, since nothing was entered.
    host.realtime.FailEnter(QX_HR(0x98110777));
    EXPECT_EQ(task->RunCycle(), QX_HR(0x98110777));
    EXPECT_EQ(port->WriteObjPara(kProducerId, 0x42, 4, &value), QX_HR(0x98110777));
    EXPECT_EQ(cyclic->RemoveModule(&r.entry), QX_HR(0x98110777));
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(host.realtime.LeaveCalls(), 5u);
    // The refused cycle was not counted.
    EXPECT_EQ(Get(caller, TESSEL_PID_CYCLECOUNT), 3u);
    host.realtime.FailEnter(0);
    // The refused removal left the entry listed, so it can be taken out now.
    EXPECT_EQ(cyclic->RemoveModule(&r.entry), S_OK);

    ASSERT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(caller, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(host.realtime.DeleteCalls(), 1u);
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
}

// A module that blocks inside its cycle until the test lets it go.
struct BlockingModule final : IQxCyclic {
    qxtest::HostRefCount refs;
    // set_value may be called once; a second cycle would throw inside the noexcept method and end
    // the process. The module therefore serves a single cycle.
    std::promise<void> entered;
    // Has to be set before the first cycle, because waiting on a future without shared state is
    // undefined.
    std::shared_future<void> go;
    uint32_t AddRef() noexcept override { return refs.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return qxtest::AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxCyclic, this}});
    }
    uint32_t Release() noexcept override { return refs.Sub(); }
    HRESULT CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept override {
        entered.set_value();
        go.wait();
        return S_OK;
    }
    // Value-initialised, so the entry starts out as belonging to no list.
    CallerEntry entry{};
};

TEST_F(ExternalCallerTest, LeavingOpIsAtOnceButTheLockOutlivesARunningCycle) {
    BlockingModule m;
    std::promise<void> release;
    m.go = release.get_future().share();
    ASSERT_EQ(cyclic->AddModule(&m.entry, &m, 0, 0), S_OK);
    ToOp();
    // launch::async forces a thread of its own; a deferred call would not start until get and the
    // wait below would never end.
    auto cycle = std::async(std::launch::async, [&] { return task->RunCycle(); });
    // After this the module is inside CycleUpdate, so the cycle is running and holds the lock.
    m.entered.get_future().wait();

    // Called while the cycle is still blocked: if leaving OP waited for the lock, the test would
    // hang here.
    EXPECT_EQ(To(caller, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(StateOf(caller), QX_STATE_SAFEOP) << "leaving OP completes at once";
    // On another thread because this change has to wait for the cycle, and this thread is the one
    // that ends it.
    auto down = std::async(std::launch::async, [&] { return To(caller, QX_STATE_PREOP); });
    EXPECT_EQ(down.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the lock is not destroyed under a running cycle";
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 1u);
    // Has to come before the two get calls, which cannot return while the module waits.
    release.set_value();
    EXPECT_EQ(cycle.get(), S_OK);
    EXPECT_EQ(down.get(), S_OK);
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
    EXPECT_EQ(host.realtime.EnterCalls(), host.realtime.LeaveCalls());
    // The module is a local that TearDown does not know, so it has to leave the list before it
    // goes out of scope.
    EXPECT_EQ(cyclic->RemoveModule(&m.entry), S_OK);
    EXPECT_EQ(m.refs.Count(), 0u);
}

}  // namespace

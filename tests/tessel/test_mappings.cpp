// Sync and async mappings between data areas of other objects, driven by
// external callers and host tasks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxtesselmodules/tesselasyncmapping.h"
#include "qxtesselmodules/tesselexternalcaller.h"
#include "qxtesselmodules/tesselmethodinvoker.h"
#include "qxtesselmodules/tesselsyncmapping.h"
#include "tests/tessel/tesselfixture.h"

namespace {

// The caller ids play two parts: Make creates the caller under the id, and the same value is
// written as a task id into a mapping or a producer, so both uses must match for the lookup to
// succeed.
constexpr uint32_t kCallerA = 0x06000001;
constexpr uint32_t kCallerB = 0x06000002;
constexpr uint32_t kSourceId = 0x06000010;
constexpr uint32_t kDestinationId = 0x06000011;
constexpr uint32_t kHostTaskId = 0x06000020;
// A mapped address has its top bit set, then the area number from bit 24 up and the byte offset
// below: 0x81000010 is area 1, byte 16. The failure tests expect addresses with the top bit clear,
// and 0xFFFFFFFF, to be refused.
constexpr uint32_t kArea0 = 0x80000000;

// Sync parameters.
constexpr uint32_t kSyncSource = 1, kSyncDestination = 2, kSyncSize = 3;
// Async parameters.
constexpr uint32_t kAsyncSource = 1, kAsyncSourceContext = 2, kAsyncDestination = 4, kAsyncDestinationContext = 5,
                   kAsyncSize = 7, kAsyncSourceTask = 0x03002020, kAsyncDestinationTask = 0x03002021;
// Both mapping kinds name their two objects with these same ids, unlike the address and size
// parameters above, which are numbered separately for each kind.
constexpr uint32_t kSourceObject = 0x03002030, kDestinationObject = 0x03002031;

// Fixture for both mapping kinds. A test creates the task side first, then the objects that own
// the data, then a mapping; it moves the mapping to OP, which looks up the objects and the task,
// and runs cycles to see the bytes arrive. The helpers use EXPECT rather than ASSERT where they
// return a value, because a fatal gtest assertion needs a void function.
class MappingTest : public qxtessel::TesselTest {
protected:
    // Returns a caller already in OP, so its cycles can be run at once. SAFEOP has to be passed on
    // the way there.
    CTesselExternalCaller* Caller(uint32_t id) {
        auto* c = Make<CTesselExternalCaller>(id);
        EXPECT_EQ(To(c, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(c, QX_STATE_OP), S_OK);
        return c;
    }
    static HRESULT Run(CTesselExternalCaller* c) { return Part<IQxRTimeTask>(c, IID_IQxTask)->RunCycle(); }
    // Each context of a producer has its own task parameter, at the base id plus the context
    // number: context 1 is TESSEL_PID_TASKOID + 1. An async mapping finds the task of each side
    // here, not in a parameter the test sets on the mapping.
    static void SetTask(qxtest::Producer& p, uint32_t context, uint32_t taskId) {
        p.QxSetObjPara(TESSEL_PID_TASKOID + context, 4, &taskId, 0);
    }
    // Returns the mapping in SAFEOP, not OP. Even wrong addresses, tasks or object ids get through
    // this helper, since they are only resolved on the step to OP, which is left to the test.
    CTesselSyncMapping* Sync(uint32_t task, uint32_t from, uint32_t to, uint32_t size) {
        auto* m = Make<CTesselSyncMapping>();
        EXPECT_EQ(Set(m, TESSEL_PID_TASKOID, task), S_OK);
        EXPECT_EQ(Set(m, kSourceObject, kSourceId), S_OK);
        EXPECT_EQ(Set(m, kDestinationObject, kDestinationId), S_OK);
        EXPECT_EQ(Set(m, kSyncSource, from), S_OK);
        EXPECT_EQ(Set(m, kSyncDestination, to), S_OK);
        EXPECT_EQ(Set(m, kSyncSize, size), S_OK);
        EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Leaves the mapping in its initial state, so a test can still change contexts or size before
    // SAFEOP makes the buffer. Both contexts start at 0.
    CTesselAsyncMapping* Async(uint32_t size, uint32_t from = kArea0, uint32_t to = kArea0) {
        auto* m = Make<CTesselAsyncMapping>();
        EXPECT_EQ(Set(m, kSourceObject, kSourceId), S_OK);
        EXPECT_EQ(Set(m, kDestinationObject, kDestinationId), S_OK);
        EXPECT_EQ(Set(m, kAsyncSource, from), S_OK);
        EXPECT_EQ(Set(m, kAsyncDestination, to), S_OK);
        EXPECT_EQ(Set(m, kAsyncSourceContext, 0), S_OK);
        EXPECT_EQ(Set(m, kAsyncDestinationContext, 0), S_OK);
        EXPECT_EQ(Set(m, kAsyncSize, size), S_OK);
        return m;
    }
    // Nothing held: no pointer lent, the mapping's only reference is the fixture's.
    template <class M>
    void ExpectNothingHeld(M* m, const char* what) {
        for (const qxtest::Producer& p : producers) EXPECT_EQ(p.OutstandingPointers(), 0) << what;
        // AddRef returns the count after adding, so 2 means there was one reference before; a
        // leftover registration would give 3. The Release below restores the count, and runs even
        // if the check fails because EXPECT does not return.
        EXPECT_EQ(m->AddRef(), 2u) << what << ": a list still holds the mapping";
        m->Release();
    }
};

// ---------------------------------------------------------------------------
// Sync mapping
// ---------------------------------------------------------------------------
TEST_F(MappingTest, SyncCopiesOnceACycleAtTheDecodedPlaces) {
    // from and to are the encoded addresses; the other four fields are the places they must decode
    // to.
    struct Case {
        uint32_t from, to;
        uint32_t srcArea, srcOffset, dstArea, dstOffset;
    };
    const Case cases[] = {
        {kArea0, kArea0, 0, 0, 0, 0},
        {0x81000010, 0x80000004, 1, 16, 0, 4},  // area 1 at byte 16 into area 0 at byte 4
    };
    auto* caller = Caller(kCallerA);
    // Area 1 has 32 bytes, so the second case, reading bytes 16 to 19, stays inside it.
    qxtest::Producer& src = AddProducer(kSourceId, {8, 32});
    qxtest::Producer& dst = AddProducer(kDestinationId, {8});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        auto* m = Sync(kCallerA, c.from, c.to, 4);
        src.Write<uint32_t>(c.srcArea, c.srcOffset, 0xA1B2C3D4);
        ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
        // One pointer per side stays lent for as long as the mapping is in OP.
        EXPECT_EQ(src.OutstandingPointers(), 1);
        EXPECT_EQ(dst.OutstandingPointers(), 1);
        // The source already holds the value here, so a zero shows that entering OP copies nothing
        // by itself; only a cycle does.
        EXPECT_EQ(dst.Read<uint32_t>(c.dstArea, c.dstOffset), 0u);
        ASSERT_EQ(Run(caller), S_OK);
        EXPECT_EQ(dst.Read<uint32_t>(c.dstArea, c.dstOffset), 0xA1B2C3D4u);
        // A second value shows that the copy is repeated in each cycle, not done once at binding.
        src.Write<uint32_t>(c.srcArea, c.srcOffset, 7);
        ASSERT_EQ(Run(caller), S_OK);
        EXPECT_EQ(dst.Read<uint32_t>(c.dstArea, c.dstOffset), 7u);
        ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        ExpectNothingHeld(m, "after OP to SAFEOP");
        // Resets the place so that a later case mapping to the same bytes would still pass the
        // zero check before its first cycle.
        dst.Write<uint32_t>(c.dstArea, c.dstOffset, 0);
    }
}

// Failures of SAFEOP to OP leave the mapping in SAFEOP holding nothing.
TEST_F(MappingTest, SyncFailuresUndoEverything) {
    // The pointer is not needed: the caller only has to exist so that rows naming kCallerA get
    // past the task lookup.
    Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    AddProducer(kDestinationId, {4});
    struct Case {
        uint32_t task, from, to, sourceObject;
        HRESULT hr;
    };
    // Each row spoils one input and keeps the others good, so the expected code belongs to that
    // input: no task, unknown task, bad source address (twice), bad destination address, unknown
    // source object.
    const Case cases[] = {
        {0, kArea0, kArea0, kSourceId, TESSEL_E_NOTASK},
        {0x0999, kArea0, kArea0, kSourceId, QX_E_NOTFOUND},
        {kCallerA, 0x00000010, kArea0, kSourceId, QX_E_INVALIDPARAID},
        {kCallerA, 0xFFFFFFFF, kArea0, kSourceId, QX_E_INVALIDPARAID},
        {kCallerA, kArea0, 0x7FFFFFFF, kSourceId, QX_E_INVALIDPARAID},
        {kCallerA, kArea0, kArea0, 0x0998, QX_E_NOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.task << " " << c.from << " " << c.to);
        auto* m = Sync(c.task, c.from, c.to, 4);
        // Replaces the good id that Sync has set. The object is looked up on the step to OP, so a
        // change made in SAFEOP still counts.
        Set(m, kSourceObject, c.sourceObject);
        EXPECT_EQ(To(m, QX_STATE_OP), c.hr);
        EXPECT_EQ(StateOf(m), QX_STATE_SAFEOP);
        ExpectNothingHeld(m, "after a failed SAFEOP to OP");
    }
    // A refused pointer does not fail the step; the cycle then copies nothing.
    src.RefuseImagePtr(QX_E_INVALIDSIZE);
    auto* m = Sync(kCallerA, kArea0, kArea0, 4);
    EXPECT_EQ(To(m, QX_STATE_OP), S_OK);
    // Calls the cycle entry directly instead of through the caller, to see the mapping's own
    // result when it has no source pointer.
    EXPECT_EQ(Part<IQxCyclic>(m, IID_IQxCyclic)->CycleUpdate(nullptr, nullptr, 0), QX_E_INVALIDSTATE);
}

// The lent ranges were sized at SAFEOP to OP; a later size applies only at
// the next SAFEOP to OP.
TEST_F(MappingTest, SyncCopiesNoMoreThanTheBoundSize) {
    auto* caller = Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    auto* m = Sync(kCallerA, kArea0, kArea0, 4);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    src.Write<uint32_t>(0, 0, 0x01020304);
    // The write is accepted in OP, but the running copy stays at 4 bytes. Both areas are only 4
    // bytes long, so using 8 at once would run past their ends.
    EXPECT_EQ(Set(m, kSyncSize, 8), S_OK);
    ASSERT_EQ(Run(caller), S_OK);
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 0x01020304u);
    // Leaving OP gives the 4-byte pointers back; entering it again asks for 8 bytes from 4-byte
    // areas.
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(To(m, QX_STATE_OP), S_OK) << "the producer refuses 8 bytes: the pointers stay null";
    EXPECT_EQ(Part<IQxCyclic>(m, IID_IQxCyclic)->CycleUpdate(nullptr, nullptr, 0), QX_E_INVALIDSTATE);
}

// A tessel module as source: the mapping's pointer brings it to OP, and once
// the mapping has left OP the source leaves at once.
TEST_F(MappingTest, SyncReleasesItsSourceOnLeavingOp) {
    auto* caller = Caller(kCallerA);
    auto* source = Make<CTesselMethodInvoker>(kSourceId);
    auto* destination = Make<CTesselMethodInvoker>(kDestinationId);
    // Both modules are taken only as far as SAFEOP. The test never sends them to OP itself, so
    // finding them there later is the mapping's doing.
    for (auto* inv : {source, destination}) {
        ASSERT_EQ(Set(inv, TESSEL_PID_TASKOID, kCallerA), S_OK);
        ASSERT_EQ(To(inv, QX_STATE_SAFEOP), S_OK);
    }
    // Writes one byte at area 1, offset 0 of the source, the address the mapping reads from; it is
    // delivered to area 0 of the destination.
    ASSERT_EQ(source->QxSetObjPara(0x81000000, 1, "\x5A", 0), S_OK);
    auto* m = Sync(kCallerA, 0x81000000, 0x80000000, 1);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(StateOf(source), QX_STATE_OP);
    EXPECT_EQ(StateOf(destination), QX_STATE_OP);
    ASSERT_EQ(Run(caller), S_OK);
    uint8_t copied = 0;
    // Size and data pointer are both passed by address; data already points at the one-byte
    // variable, which receives the value.
    uint32_t size = 1;
    void* data = &copied;
    ASSERT_EQ(destination->QxGetObjPara(0x80000000, &size, &data, 0), S_OK);
    EXPECT_EQ(copied, 0x5A);

    // The mapping must leave OP first, since it holds the pointers that keep both modules there.
    // Each state is then read right after its request, to show that the change is not put off.
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(To(source, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(StateOf(source), QX_STATE_SAFEOP);
    EXPECT_EQ(To(destination, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(StateOf(destination), QX_STATE_SAFEOP);
}

TEST_F(MappingTest, SyncTracesItsRegistration) {
    Caller(kCallerA);
    AddProducer(kSourceId, {4});
    AddProducer(kDestinationId, {4});
    auto* m = Sync(kCallerA, kArea0, kArea0, 4);
    // Tracing is turned on only after Sync has reached SAFEOP, and the log is cleared next, so
    // only the two steps below are recorded.
    Set(m, TESSEL_PID_TRACELEVEL, 4);
    host.server.ClearLines();
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    std::vector<std::string> texts;
    for (auto& l : Logs(true)) texts.push_back(l.text);
    // The full list is compared, so order, nesting and the trailing spaces count. Each step gives
    // four lines, with the registration call inside the state change; the removal's exit line
    // carries no hr.
    const std::vector<std::string> expected = {
        "CTesselSyncMapping::SetObjStateSO() >>> ",
        "CTesselSyncMapping::AddModuleToCaller() >>> ",
        "CTesselSyncMapping::AddModuleToCaller() <<< hr=0x00000000",
        "CTesselSyncMapping::SetObjStateSO() <<< hr=0x00000000",
        "CTesselSyncMapping::SetObjStateOS() >>> ",
        "CTesselSyncMapping::RemoveModuleFromCaller() >>> ",
        "CTesselSyncMapping::RemoveModuleFromCaller() <<< ",
        "CTesselSyncMapping::SetObjStateOS() <<< hr=0x00000000",
    };
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------
// Async mapping
// ---------------------------------------------------------------------------
TEST_F(MappingTest, AsyncCarriesAValueFromOneCallerToTheOther) {
    auto* a = Caller(kCallerA);
    auto* b = Caller(kCallerB);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    // The two sides get different tasks, so the test decides when each half of the copy runs.
    SetTask(src, 0, kCallerA);
    SetTask(dst, 0, kCallerB);
    auto* m = Async(4);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    // The mapping was never told these ids; it read them from the producers and shows them in its
    // own parameters.
    EXPECT_EQ(Get(m, kAsyncSourceTask), kCallerA);
    EXPECT_EQ(Get(m, kAsyncDestinationTask), kCallerB);

    src.Write<uint32_t>(0, 0, 0xCAFEF00D);
    ASSERT_EQ(Run(a), S_OK);
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 0u) << "the source side only fills the buffer";
    ASSERT_EQ(Run(b), S_OK);
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 0xCAFEF00Du);
    // Only the destination's caller runs after this write, so the 1 never reaches the buffer.
    src.Write<uint32_t>(0, 0, 1);
    ASSERT_EQ(Run(b), S_OK);
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 0xCAFEF00Du) << "no new value: the last one again";
}

TEST_F(MappingTest, AsyncInOneTaskDelaysByOneCycle) {
    auto* a = Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    // The source side is found through the source's context 1.
    SetTask(src, 1, kCallerA);
    SetTask(dst, 0, kCallerA);
    auto* m = Async(4);
    ASSERT_EQ(Set(m, kAsyncSourceContext, 1), S_OK);
    // A placeholder that proves who writes the parameter: it survives SAFEOP and is replaced on
    // the step to OP.
    ASSERT_EQ(Set(m, kAsyncSourceTask, 0x1234), S_OK);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Get(m, kAsyncSourceTask), 0x1234u);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(Get(m, kAsyncSourceTask), kCallerA) << "written by SAFEOP to OP";
    // Each cycle delivers what the previous one stored: cycle 1 leaves 0, cycle 2 delivers 1, and
    // cycle 4 delivers 3 while 4 is being stored.
    for (uint32_t k = 1; k <= 4; ++k) {
        src.Write<uint32_t>(0, 0, k);
        ASSERT_EQ(Run(a), S_OK);
        EXPECT_EQ(dst.Read<uint32_t>(0, 0), k - 1) << "cycle " << k;
    }
}

// The last argument of the update calls selects the mapping's side: 0 is the source, served by
// OutputUpdate, and 1 the destination, served by InputUpdate. It is not the producer context,
// which is 0 on both sides here.
TEST_F(MappingTest, AsyncSidesAnswerOnlyTheirOwnContext) {
    Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    SetTask(src, 0, kCallerA);
    SetTask(dst, 0, kCallerA);
    auto* m = Async(4);
    IQxIoCyclic* cyc = Part<IQxIoCyclic>(m, IID_IQxIoCyclic);
    uint32_t state = 0;
    EXPECT_EQ(cyc->InputUpdate(nullptr, nullptr, 0, 1), QX_E_STILLINUSE) << "no buffer before SAFEOP";
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    // Must come before the step to OP, because that is when the pointers are requested.
    dst.RefuseImagePtr(QX_E_INVALIDSIZE);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(cyc->InputUpdate(nullptr, nullptr, 0, 0), E_FAIL);
    EXPECT_EQ(cyc->OutputUpdate(nullptr, nullptr, &state, 1), E_FAIL);
    EXPECT_EQ(cyc->InputUpdate(nullptr, nullptr, 0, 1), QX_E_STILLINUSE) << "destination pointer refused";
    // The source side still works although the destination has no pointer: one side's refusal does
    // not disable the other.
    EXPECT_EQ(cyc->OutputUpdate(nullptr, nullptr, &state, 0), S_OK);
    EXPECT_EQ(state, 0u);
}

TEST_F(MappingTest, AsyncFailuresUndoEverything) {
    qxtest::Task& task = AddTask(kHostTaskId);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    SetTask(src, 0, kHostTaskId);
    SetTask(dst, 0, kHostTaskId);
    struct Case {
        uint32_t from, to, destinationContext;
        HRESULT refuse;
        HRESULT hr;
    };
    const Case cases[] = {
        {0x00000000, kArea0, 0, 0, QX_E_INVALIDPARAID},
        {kArea0, 0xFFFFFFFF, 0, 0, QX_E_INVALIDPARAID},
        {kArea0, kArea0, 3, 0, QX_E_INVALIDPARAID},  // no task named for context 3
        {kArea0, kArea0, 0, QX_HR(0x98110799), QX_HR(0x98110799)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.from << " " << c.to << " " << c.refuse);
        auto* m = Async(4, c.from, c.to);
        Set(m, kAsyncDestinationContext, c.destinationContext);
        // Set in every round, so each row has its own setting; 0 means the task accepts modules.
        task.RefuseAddModule(c.refuse);
        ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(To(m, QX_STATE_OP), c.hr);
        EXPECT_EQ(StateOf(m), QX_STATE_SAFEOP);
        // No side may stay registered, whichever step failed.
        EXPECT_EQ(task.IoModules(), 0u);
        for (const qxtest::Producer& p : producers) EXPECT_EQ(p.OutstandingPointers(), 0);
    }
    // Lifts the refusal left by the last row, so the same task and producers can show a working
    // run.
    task.RefuseAddModule(0);
    auto* m = Async(4);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    // Each side registers separately, so one mapping counts twice when both sides share a task.
    EXPECT_EQ(task.IoModules(), 2u);
    src.Write<uint32_t>(0, 0, 99);
    // Two cycles are run because a value crossing within one task arrives a cycle late.
    task.RunCycle();
    task.RunCycle();
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 99u);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(task.IoModules(), 0u);
}

// The buffer: three copies, sized in 64 bits; a failed step's buffer is not
// left behind by the next one.
TEST_F(MappingTest, AsyncBufferLifetime) {
    // No producers or tasks are needed: the buffer belongs to the step between PREOP and SAFEOP,
    // before anything is looked up.
    auto* m = Async(4);
    ASSERT_EQ(To(m, QX_STATE_PREOP), S_OK);
    // Baseline taken in PREOP, so later differences count only what the step to SAFEOP allocates.
    const size_t live = host.allocator.LiveBlocks();
    const auto failing = qxtest::TestHost::InitList({{0x00000099, qxtest::TestHost::Bytes(uint32_t{1})}});
    EXPECT_EQ(To(m, QX_STATE_SAFEOP, &failing), QX_HR(0x98111703));
    EXPECT_EQ(StateOf(m), QX_STATE_PREOP);
    EXPECT_EQ(host.allocator.LiveBlocks(), live + 1) << "the buffer is made even when the list failed";
    EXPECT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    // Still one block above the baseline: the retry did not add a second buffer to the one from
    // the failed step.
    EXPECT_EQ(host.allocator.LiveBlocks(), live + 1);
    EXPECT_EQ(To(m, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);

    // 3 x 0x60000000 is 0x120000000, which cut to 32 bits would be 0x20000000, less than even one
    // copy. The 64-bit product lets the step fail instead.
    ASSERT_EQ(Set(m, kAsyncSize, 0x60000000), S_OK);
    EXPECT_EQ(To(m, QX_STATE_SAFEOP), QX_E_NOMEMORY) << "3 x size is over 32 bits";
    // Three copies of 16 bytes are only 48, so the next failure can come only from the allocator.
    ASSERT_EQ(Set(m, kAsyncSize, 16), S_OK);
    host.allocator.FailAll(true);
    EXPECT_EQ(To(m, QX_STATE_SAFEOP), QX_E_NOMEMORY);
    host.allocator.FailAll(false);
    EXPECT_EQ(StateOf(m), QX_STATE_PREOP);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
}

// A size written while bound applies at the next SAFEOP to OP, never beyond
// the buffer or the lent ranges.
TEST_F(MappingTest, AsyncCopiesNoMoreThanTheBoundSize) {
    auto* a = Caller(kCallerA);
    qxtest::Producer& src = AddProducer(kSourceId, {4});
    qxtest::Producer& dst = AddProducer(kDestinationId, {4});
    SetTask(src, 0, kCallerA);
    SetTask(dst, 0, kCallerA);
    auto* m = Async(4);
    ASSERT_EQ(To(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(m, QX_STATE_OP), S_OK);
    // At this point the buffer is 3 x 4 = 12 bytes and each lent range 4, so a copy that used 4096
    // directly would overrun them all.
    ASSERT_EQ(Set(m, kAsyncSize, 4096), S_OK);
    src.Write<uint32_t>(0, 0, 0x0BADBEEF);
    // The first cycle stores the value and the second delivers it, as both sides run in one task.
    Run(a);
    Run(a);
    EXPECT_EQ(dst.Read<uint32_t>(0, 0), 0x0BADBEEFu);
}

}  // namespace

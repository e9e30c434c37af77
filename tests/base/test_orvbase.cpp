// The module frame: binary shape, interface lookup, identity, the state
// machine with its OP usage count and deferred leave, data-area access, the
// initial parameter list and the teardown of a module object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;
using qxtest::TestHost;

// ---------------------------------------------------------------------------
// Binary shape
// ---------------------------------------------------------------------------
TEST(OrvBaseShape, PrimaryTableSlots) {
    using M = CQxOrvModule<CQxOrvProbe, IQxOrvProbe>;
    // Slot numbers are a binary contract: callers built separately jump through the table by
    // index, so inserting or reordering a virtual method shifts those behind it. The base class
    // runs without a gap from 3 to 17, and the module template M appends 18 to 20. An interface's
    // first own method sits at 3, after the three methods of IQxUnknown.
    struct Case {
        const char* name;
        size_t actual, expected;
    } cases[] = {
        {"GetResultMessage", SlotOf(&CQxOrvResultMessage::GetResultMessage), 3},
        {"DeletingDestructor", SlotOf(&CQxOrvBase::DeletingDestructor), 4},
        {"ObjectId", SlotOf(&CQxOrvBase::ObjectId), 5},
        {"ObjectName", SlotOf(&CQxOrvBase::ObjectName), 6},
        {"GetDataArea", SlotOf(&CQxOrvBase::GetDataArea), 7},
        {"EnterCall", SlotOf(&CQxOrvBase::EnterCall), 8},
        {"LeaveCall", SlotOf(&CQxOrvBase::LeaveCall), 9},
        {"EnterCallOrGoOp", SlotOf(&CQxOrvBase::EnterCallOrGoOp), 10},
        {"SetObjStateIP", SlotOf(&CQxOrvBase::SetObjStateIP), 11},
        {"SetObjStatePI", SlotOf(&CQxOrvBase::SetObjStatePI), 12},
        {"SetObjStatePS_RT", SlotOf(&CQxOrvBase::SetObjStatePS_RT), 13},
        {"SetObjStateSO", SlotOf(&CQxOrvBase::SetObjStateSO), 14},
        {"SetObjStateOS", SlotOf(&CQxOrvBase::SetObjStateOS), 15},
        {"SetObjStateSP_RT", SlotOf(&CQxOrvBase::SetObjStateSP_RT), 16},
        {"PrepareStop", SlotOf(&CQxOrvBase::PrepareStop), 17},
        {"CopyClassId", SlotOf(&M::CopyClassId), 18},
        {"GetDataAreaByAddress", SlotOf(&M::GetDataAreaByAddress), 19},
        {"ClearOutputs", SlotOf(&M::ClearOutputs), 20},
        {"IQxOrvBase::Reset", SlotOf(&IQxOrvBase::Reset), 3},
        {"IQxOrvMessageProvider::GetResultMessage", SlotOf(&IQxOrvMessageProvider::GetResultMessage), 3},
        {"IQxOrvCallback::Reserved", SlotOf(&IQxOrvCallback::Reserved), 3},
        {"IQxOrvCallback::getDynamicProperties", SlotOf(&IQxOrvCallback::getDynamicProperties), 6},
        {"QxSourceInfo::DeletingDestructor", SlotOf(&QxSourceInfo::DeletingDestructor), 7},
    };
    // EXPECT rather than ASSERT lets one run list all shifted slots by name; a single inserted
    // method usually moves several.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(OrvBaseShape, PartsInOrderAndOwnCountAfterThem) {
    CQxOrvProbe probe;
    // Measures the byte distance from the start of the object. The static_casts at the call sites
    // adjust the pointer to the wanted part, while the reinterpret_cast keeps the object's own
    // address as zero.
    auto at = [&](const void* p) {
        return static_cast<size_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(&probe));
    };
    EXPECT_EQ(at(static_cast<IQxOrvMessageProvider*>(&probe)), 0u);
    const size_t com = at(static_cast<IQxComObject*>(&probe));
    EXPECT_GT(com, 0u);
    // Steps of 8 mean that these parts hold one 64-bit table pointer each and no data. A field
    // added to one of these interfaces, or a change in the order of the bases, would break the
    // chain com, com + 8, com + 16, com + 24, com + 32.
    EXPECT_EQ(at(static_cast<IQxADI*>(&probe)), com + 8);
    EXPECT_EQ(at(static_cast<IQxWatchSource*>(&probe)), com + 16);
    EXPECT_EQ(at(static_cast<IQxCyclic*>(&probe)), com + 24);
    EXPECT_EQ(at(static_cast<IQxOrvBase*>(static_cast<CQxOrvBase*>(&probe))), com + 32);
    const size_t module = at(static_cast<IQxOrvProbe*>(&probe));
    EXPECT_GT(module, com + 32);  // the base fields lie between
    EXPECT_GT(at(&probe.In()), module);  // the module's own fields follow its interface part
}

// A module object, and the source information a message carries to the
// host's logger (which may keep it past the module), each hold the library's
// lock count until they go.
TEST(OrvBaseLibraryLock, ModulesAndMessageSourcesHoldTheLibrary) {
    // The count belongs to the whole process and may not be zero here, so the checks compare with
    // this starting value instead of fixed numbers.
    const int32_t before = QxModule::LockCount();
    {
        CQxOrvProbe probe;
        EXPECT_EQ(QxModule::LockCount(), before + 1);
    }
    EXPECT_EQ(QxModule::LockCount(), before);
    // Create hands out the first reference, as the two Release results 1 and 0 after one AddRef
    // show. The library lock is held once per object, not once per reference: AddRef leaves it at
    // before + 1, and it drops with the last Release.
    QxSourceInfo* info = QxSourceInfo::Create("probe");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(QxModule::LockCount(), before + 1);
    info->AddRef();
    EXPECT_EQ(info->Release(), 1u);
    EXPECT_EQ(QxModule::LockCount(), before + 1);
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(QxModule::LockCount(), before);
}

// ---------------------------------------------------------------------------
// Lookup and reference counting
// ---------------------------------------------------------------------------
using OrvBaseLookup = ProbeTest;

// The fixture's own reference makes the count 1, so a successful lookup must show 2 and the
// Release must bring it back. The ids of IQxUnknown, IQxPersist and IQxComObject share one
// address, which lets a caller compare IQxUnknown pointers to tell whether two interfaces belong
// to the same object.
TEST_F(OrvBaseLookup, EveryIdAnswersItsPartWithOneReference) {
    struct Case {
        GUID iid;
        void* part;
    } cases[] = {
        {IQxOrvProbe::kIid, static_cast<IQxOrvProbe*>(probe)},
        {IID_IQxUnknown, static_cast<IQxComObject*>(probe)},
        {IID_IQxPersist, static_cast<IQxComObject*>(probe)},
        {IID_IQxComObject, static_cast<IQxComObject*>(probe)},
        {IID_IQxADI, static_cast<IQxADI*>(probe)},
        {IID_IQxWatchSource, static_cast<IQxWatchSource*>(probe)},
        {IID_IQxCyclic, static_cast<IQxCyclic*>(probe)},
        {IID_IQxOrvBase, static_cast<IQxOrvBase*>(static_cast<CQxOrvBase*>(probe))},
        {IID_IQxOrvMessageProvider, static_cast<IQxOrvMessageProvider*>(probe)},
    };
    for (const Case& c : cases) {
        void* out = nullptr;
        // The question goes through the IQxADI part, not the main one, so the lookup also has to
        // find its way from a side part back to the whole object.
        ASSERT_EQ(static_cast<IQxADI*>(probe)->QueryInterface(&c.iid, &out), S_OK) << qxtest::GuidText(c.iid);
        EXPECT_EQ(out, c.part) << qxtest::GuidText(c.iid);
        EXPECT_EQ(probe->ModuleRefs(), 2u);
        // Releasing through IQxUnknown works for whichever part came back, because each part's
        // table begins with the three IQxUnknown methods.
        static_cast<IQxUnknown*>(out)->Release();
    }
    // A non-null start value proves that the failed lookup itself cleared the pointer. The module
    // count must stay at 1, since a refused lookup may not leave a reference behind.
    void* out = reinterpret_cast<void*>(1);
    const GUID unknown = QxItfId(0x0204FF01, 2);
    EXPECT_EQ(com->QueryInterface(&unknown, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->ModuleRefs(), 1u);
}

TEST_F(OrvBaseLookup, EveryPartCountsOnTheModulesCount) {
    IQxUnknown* parts[] = {static_cast<IQxADI*>(probe), static_cast<IQxWatchSource*>(probe),
                           static_cast<IQxCyclic*>(probe), static_cast<IQxOrvProbe*>(probe),
                           static_cast<IQxOrvMessageProvider*>(probe)};
    // Starts from the fixture's reference: the five AddRef calls must answer 2, 3, 4, 5 and 6. A
    // part with a counter of its own would answer 1 and could not keep the module alive.
    uint32_t expected = 1;
    for (IQxUnknown* p : parts) EXPECT_EQ(p->AddRef(), ++expected);
    EXPECT_EQ(probe->ModuleRefs(), 6u);
    for (IQxUnknown* p : parts) p->Release();
    EXPECT_EQ(probe->ModuleRefs(), 1u);
}

TEST_F(OrvBaseLookup, IdentityAndNames) {
    GUID id{};
    EXPECT_EQ(com->GetClassId(&id), S_OK);
    EXPECT_EQ(id, CQxOrvProbe::kClassId);
    GUID copy{};
    EXPECT_EQ(probe->CopyClassId(&copy), &copy);
    EXPECT_EQ(copy, CQxOrvProbe::kClassId);

    uint32_t value = 0;
    // The parent's id and the object's own id are stored apart; setting the first must leave
    // kProbeId in place.
    com->SetParentObjectId(0x77);
    EXPECT_EQ(com->GetParentObjectId(&value), S_OK);
    EXPECT_EQ(value, 0x77u);
    EXPECT_EQ(com->GetObjectId(&value), S_OK);
    EXPECT_EQ(value, kProbeId);

    // The length passed to GetObjectName includes the terminator: 4 gives "pro" plus the null, 1
    // gives just the null, and 0 writes nothing. The 'x' filling shows bytes that were touched
    // beyond the length. A null buffer is answered with S_OK and no copy.
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(com->GetObjectName(buffer, 1), S_OK);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(com->GetObjectName(buffer, 4), S_OK);
    EXPECT_STREQ(buffer, "pro");
    EXPECT_EQ(com->GetObjectName(nullptr, 4), S_OK);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(com->GetObjectName(buffer, 0), S_OK);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(OrvBaseLookup, SetObjectNameWithoutMemoryLeavesTheNameEmpty) {
    // With the allocator refusing, the old name is already gone when the copy fails, so ObjectName
    // must fall back to an empty string rather than a null or stale pointer. The next call shows
    // that the object can still take a name.
    host.allocator.FailAll(true);
    EXPECT_EQ(com->SetObjectName("another"), E_OUTOFMEMORY);
    host.allocator.FailAll(false);
    EXPECT_STREQ(probe->ObjectName(), "");
    EXPECT_EQ(com->SetObjectName("again"), S_OK);
    EXPECT_STREQ(probe->ObjectName(), "again");
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------
using OrvBaseStates = ProbeTest;

TEST_F(OrvBaseStates, OneCallClimbsToOpAndTakesTheOpPeriodsUse) {
    // One request runs INIT to PREOP, PREOP to SAFEOP and SAFEOP to OP in turn. The usage count of
    // 1 afterwards is the OP period's own use, which stands for the state itself and is given back
    // by the leave, not by a caller.
    EXPECT_EQ(GoTo(QX_STATE_OP), S_OK);
    uint32_t state = 0;
    com->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_OP);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    EXPECT_EQ(probe->psCalls, 1);
    EXPECT_EQ(probe->soCalls, 1);
    EXPECT_EQ(host.server.ObjectsRegistered(), std::vector<uint32_t>{kProbeId});
    EXPECT_EQ(probe->ObjectServer(), static_cast<IQxComObjectServer*>(&host.server));

    // The way down also runs each step once. The module keeps the server pointer and its
    // registration until PREOP to INIT, which drops both.
    EXPECT_EQ(GoTo(QX_STATE_INIT), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_INIT);
    EXPECT_EQ(probe->OpUsageCount(), 0u);
    EXPECT_EQ(probe->osCalls, 1);
    EXPECT_EQ(probe->spCalls, 1);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(probe->ObjectServer(), nullptr);
    EXPECT_EQ(probe->prepareStopCalls, 0) << "nobody was inside";
}

TEST_F(OrvBaseStates, BorrowedPointerDefersTheLeaveToItsRelease) {
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    void* p = nullptr;
    // The arguments are size, offset, area and result, so this borrows 8 bytes at the start of the
    // outputs. The count becomes 2: the period's own use plus this pointer.
    ASSERT_EQ(static_cast<IQxADI*>(probe)->GetImagePtr(8, 0, 1, &p), S_OK);
    EXPECT_EQ(p, &probe->Out());
    EXPECT_EQ(probe->OpUsageCount(), 2u);

    // S_OK means that the leave was accepted, not that it is done; a caller must read the state to
    // know. The request gives back the period's own use (2 to 1), calls PrepareStop, and stores
    // the target because the borrowed pointer still counts.
    EXPECT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_OP);
    EXPECT_EQ(probe->DeferredTarget(), QX_STATE_SAFEOP);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    EXPECT_EQ(probe->prepareStopCalls, 1);
    EXPECT_EQ(probe->osCalls, 0);

    // A second leave while pending does not count the OP period down again.
    EXPECT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    EXPECT_EQ(probe->GetState(), QX_STATE_OP);
    // Going up to OP meanwhile neither fails nor cancels the leave.
    EXPECT_EQ(GoTo(QX_STATE_OP), S_OK);
    EXPECT_TRUE(probe->LeavePending());

    // This release takes the count from 1 to 0 and therefore runs the stored OP to SAFEOP step
    // itself, before it returns.
    EXPECT_EQ(static_cast<IQxADI*>(probe)->ReleaseImagePtr(p), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_SAFEOP);
    EXPECT_EQ(probe->OpUsageCount(), 0u);
    EXPECT_FALSE(probe->LeavePending());
    EXPECT_EQ(probe->osCalls, 1);
    // A late release changes nothing.
    EXPECT_EQ(static_cast<IQxADI*>(probe)->ReleaseImagePtr(p), QX_E_INVALIDSTATE);
    EXPECT_EQ(probe->OpUsageCount(), 0u);
}

TEST_F(OrvBaseStates, DeferredLeaveToPreopRunsTheRestOnTheReleasingThread) {
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    void* p = nullptr;
    ASSERT_EQ(static_cast<IQxADI*>(probe)->GetImagePtr(1, 0, 0, &p), S_OK);
    EXPECT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_OP);
    // The releasing thread carries out both remaining steps, OP to SAFEOP and SAFEOP to PREOP, so
    // their code must not rely on running on the thread that asked. The join also makes the plain
    // counters of the probe readable here without a race.
    std::thread([&] { static_cast<IQxADI*>(probe)->ReleaseImagePtr(p); }).join();
    EXPECT_EQ(probe->GetState(), QX_STATE_PREOP);
    EXPECT_EQ(probe->osCalls, 1);
    EXPECT_EQ(probe->spCalls, 1);
}

TEST_F(OrvBaseStates, EnteringOpWhileTheOpUseIsTakenAnswersStillInUse) {
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    HRESULT inner = S_OK;
    uint32_t countInside = 0;
    // The hook runs inside the SAFEOP to OP step. The count is already 1 there, so the use is
    // taken before the step's own work, and a nested request for OP finds it taken and is turned
    // away instead of running the step a second time.
    probe->onSO = [&](CQxOrvProbe& p) {
        countInside = p.OpUsageCount();
        inner = static_cast<IQxComObject&>(p).QxSetObjState(QX_STATE_OP, nullptr, nullptr);
    };
    EXPECT_EQ(GoTo(QX_STATE_OP), S_OK);
    EXPECT_EQ(inner, QX_E_STILLINUSE);
    EXPECT_EQ(countInside, 1u);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    EXPECT_EQ(probe->soCalls, 1);
}

TEST_F(OrvBaseStates, TargetsBetweenTheStates) {
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    // Going up, the climb goes on until the state is at or above the target, so 5, 6 and 7
    // starting from SAFEOP end in OP.
    for (uint32_t target : {5u, 6u, 7u}) {
        EXPECT_EQ(GoTo(target), S_OK) << target;
        EXPECT_EQ(probe->GetState(), QX_STATE_OP) << target;
        EXPECT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    }
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    // Going down, the descent goes on until the state is at or below the target. The value 3 lies
    // between PREOP and SAFEOP, so the module passes SAFEOP and stops in PREOP.
    EXPECT_EQ(GoTo(3), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_PREOP);
    EXPECT_EQ(GoTo(QX_STATE_PREOP), S_OK);  // same state: nothing
    EXPECT_EQ(probe->spCalls, 1);
}

TEST_F(OrvBaseStates, CallsEnterOnlyInOp) {
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    // EnterCall does not raise the state: outside OP it fails and takes no use, so the caller must
    // not follow it with LeaveCall. An unmatched LeaveCall is refused, which keeps the unsigned
    // count from wrapping below zero.
    EXPECT_EQ(probe->EnterCall(), E_FAIL);
    EXPECT_EQ(probe->OpUsageCount(), 0u);
    EXPECT_EQ(probe->LeaveCall(), QX_E_INVALIDSTATE);
    // A pointer brings the module up first.
    void* p = nullptr;
    // Unlike EnterCall, GetImagePtr climbs from SAFEOP to OP by itself. The count is then 2, one
    // for the OP period it started and one for the pointer.
    EXPECT_EQ(static_cast<IQxADI*>(probe)->GetImagePtr(8, 0, 0, &p), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_OP);
    EXPECT_EQ(probe->OpUsageCount(), 2u);
    EXPECT_EQ(static_cast<IQxADI*>(probe)->ReleaseImagePtr(p), S_OK);
    // The OP period's own use cannot be given back by a call.
    EXPECT_EQ(probe->LeaveCall(), QX_E_INVALIDSTATE);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    // The null pointer is refused before anything is counted down; otherwise releasing the result
    // of a failed GetImagePtr would give back somebody else's use.
    EXPECT_EQ(static_cast<IQxADI*>(probe)->ReleaseImagePtr(nullptr), E_POINTER);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
}

TEST_F(OrvBaseStates, FailedStepsLeaveTheStateWhereItWas) {
    // INIT to PREOP succeeds and the next step fails, so the module stays in PREOP. Steps already
    // done are not rolled back, and the error of the failing step comes through unchanged.
    probe->failPS = ORV_E_AREASIZELIST;
    EXPECT_EQ(GoTo(QX_STATE_OP), ORV_E_AREASIZELIST);
    EXPECT_EQ(probe->GetState(), QX_STATE_PREOP);
    probe->failPS = S_OK;
    probe->failSO = QX_HR(0x98110707);
    EXPECT_EQ(GoTo(QX_STATE_OP), QX_HR(0x98110707));
    EXPECT_EQ(probe->GetState(), QX_STATE_SAFEOP);
    // The use for OP was taken before the failing step ran, so the failure path has to return it.
    // A leftover use would make the next entry into OP answer QX_E_STILLINUSE.
    EXPECT_EQ(probe->OpUsageCount(), 0u);
    probe->failSO = S_OK;
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);

    // A failing OP to SAFEOP keeps OP with the period's own use, so the next
    // leave counts right.
    probe->failOS = E_FAIL;
    EXPECT_EQ(GoTo(QX_STATE_SAFEOP), E_FAIL);
    EXPECT_EQ(probe->GetState(), QX_STATE_OP);
    EXPECT_EQ(probe->OpUsageCount(), 1u);
    probe->failOS = S_OK;
    EXPECT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(probe->GetState(), QX_STATE_SAFEOP);
    EXPECT_EQ(probe->OpUsageCount(), 0u);
}

TEST_F(OrvBaseStates, InitToPreopNeedsAServerAndARegistration) {
    // Without a server there is nothing to register with, so the first step fails and the state
    // stays INIT. A registration refused by the server ends the same way, with the server's own
    // code.
    EXPECT_EQ(com->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(probe->GetState(), QX_STATE_INIT);
    host.server.RefuseRegisterObject(QX_HR(0x98110719));
    EXPECT_EQ(GoTo(QX_STATE_PREOP), QX_HR(0x98110719));
    EXPECT_EQ(probe->GetState(), QX_STATE_INIT);
    host.server.RefuseRegisterObject(S_OK);
    // Id 0 skips the registration but not the step: PREOP is reached while the server's list stays
    // empty.
    com->SetObjectId(0);  // no id: nothing to register
    EXPECT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(GoTo(QX_STATE_INIT), S_OK);
}

TEST_F(OrvBaseStates, TheListBelongsToTheFirstStepThatRuns) {
    // The list holds one record that sets parameter 0x02040002 to 1, so paraWrites goes up by one
    // each time the list is applied.
    const auto list = TestHost::InitList({{0x02040002, TestHost::Bytes<uint8_t>(1)}});
    const auto* header = reinterpret_cast<const QxInitParaListHeader*>(list.data());
    // This call runs two steps, yet the list is applied once. If the second step got it too,
    // paraWrites would be 2 here and settings would be written twice.
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP, header), S_OK);
    EXPECT_EQ(probe->paraWrites, 1) << "applied by INIT to PREOP only";
    ASSERT_EQ(GoTo(QX_STATE_PREOP), S_OK);
    ASSERT_EQ(GoTo(QX_STATE_SAFEOP, header), S_OK);
    EXPECT_EQ(probe->paraWrites, 2) << "a call starting in PREOP hands it to PREOP to SAFEOP";
    EXPECT_EQ(probe->Flag0002(), 1);
}

// Eight threads borrow and give back pointers while the host leaves OP: the
// leave runs exactly once, after the last pointer came back.
TEST_F(OrvBaseStates, StressBorrowersWhileTheHostLeavesOp) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    int deferred = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The probe's counters run on through the 20 attempts, so each attempt compares with a
        // snapshot of them instead of expecting fixed values.
        const int prepareBefore = probe->prepareStopCalls;
        ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
        const int osBefore = probe->osCalls;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<int> failures{0};
        std::atomic<int> progress{0};
        std::atomic<bool> left{false};
        std::vector<std::thread> threads;
        IQxADI* adi = static_cast<IQxADI*>(probe);
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop variable changes, and dies, while the
            // threads run. The other captures are references to locals that outlive the join
            // below.
            threads.emplace_back([&, t] {
                void* held = nullptr;
                if (QX_FAILED(adi->GetImagePtr(8, 0, 1, &held))) ++failures;
                ++ready;
                while (!go) std::this_thread::yield();
                // Borrow on until the leave was asked, so a descheduled host still finds users inside.
                for (int i = 0; i < kRounds || !left; ++i) {
                    // The next pointer is borrowed before the held one is given back, so the
                    // thread has at least one use throughout the loop. In the other order the
                    // count could reach 0 after the leave was asked, the leave would run early,
                    // and the next GetImagePtr would bring the module back up to OP.
                    void* next = nullptr;
                    if (QX_FAILED(adi->GetImagePtr(1, static_cast<uint32_t>(t), 0, &next))) ++failures;
                    if (QX_FAILED(adi->ReleaseImagePtr(held))) ++failures;
                    held = next;
                    ++progress;
                }
                // Gives back the thread's last pointer. Whichever thread does this last takes the
                // count to 0 and runs the deferred leave.
                if (QX_FAILED(adi->ReleaseImagePtr(held))) ++failures;
            });
        }
        while (ready < kThreads) std::this_thread::yield();
        // All eight threads hold a pointer by now, so none of them takes its first one after the
        // leave was asked.
        go = true;
        while (progress < kThreads * 50) std::this_thread::yield();
        // At least 400 exchanges (8 times 50) have gone by, so the leave lands in the middle of
        // running borrowers. It must be accepted at once and must not make their GetImagePtr calls
        // fail while it is pending.
        EXPECT_EQ(GoTo(QX_STATE_SAFEOP), S_OK);
        // Set only after GoTo has returned. Set earlier, it would let the threads finish and drain
        // the count before the leave was asked, and nothing would be deferred.
        left = true;
        // The leave may run on any of these threads, so state and counters are final only once all
        // have been joined.
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(probe->GetState(), QX_STATE_SAFEOP);
        EXPECT_EQ(probe->OpUsageCount(), 0u);
        EXPECT_FALSE(probe->LeavePending());
        EXPECT_EQ(probe->osCalls - osBefore, 1);
        // PrepareStop is called when a leave has to wait, so a rise in its counter marks this
        // attempt as deferred. Without the check after the loop, the test could pass without ever
        // meeting the case it is written for.
        if (probe->prepareStopCalls > prepareBefore) ++deferred;
    }
    EXPECT_GT(deferred, 0) << "the leave never had to wait for a borrower";
}

// ---------------------------------------------------------------------------
// Data areas
// ---------------------------------------------------------------------------
using OrvBaseAreas = ProbeTest;

TEST_F(OrvBaseAreas, PointersAndSizes) {
    ASSERT_EQ(GoTo(QX_STATE_OP), S_OK);
    IQxADI* adi = static_cast<IQxADI*>(probe);
    uint32_t size = 0;
    EXPECT_EQ(adi->GetImageSize(1, &size), S_OK);
    EXPECT_EQ(size, sizeof(CQxOrvProbe::Outputs));
    EXPECT_EQ(adi->GetImageSize(9, &size), QX_E_INVALIDPARAM);
    EXPECT_EQ(adi->GetImageSize(1, nullptr), E_POINTER);

    // The output area is 16 bytes long. 8 bytes at offset 8 end exactly at 16 and fit, 9 would end
    // at 17, and offset 16 already lies outside. In the wrapping case 0xFFFFFFF8 + 8 is 0 in 32
    // bits, so a plain sum compared with the size would let it pass. Area 2 is known but has no
    // memory, while 7 is no area at all, hence the different codes.
    struct Case {
        uint32_t size, offset, area;
        HRESULT expected;
    } cases[] = {
        {0, 0, 1, QX_E_INVALIDPARAM},          // a size query with a pointer
        {8, 8, 1, S_OK},
        {9, 8, 1, QX_E_INVALIDSIZE},
        {8, 16, 1, QX_E_INVALIDOFFSET},
        {0xFFFFFFF8u, 8, 1, QX_E_INVALIDSIZE},  // offset + length wraps 2^32
        {8, 0, 2, E_POINTER},                  // area not allocated
        {8, 0, 7, QX_E_INVALIDPARAM},
    };
    for (const Case& c : cases) {
        // Starts non-null so that the null expected after a refusal must have been written by the
        // call.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(adi->GetImagePtr(c.size, c.offset, c.area, &p), c.expected) << c.size << "@" << c.offset;
        if (QX_SUCCEEDED(c.expected)) {
            EXPECT_EQ(p, reinterpret_cast<uint8_t*>(&probe->Out()) + c.offset);
            adi->ReleaseImagePtr(p);
        } else {
            EXPECT_EQ(p, nullptr);
        }
        // The 1 is the OP period's own use. A refusal that kept a use would block every later
        // leave, since the caller has no pointer to give back.
        EXPECT_EQ(probe->OpUsageCount(), 1u) << "a refused pointer holds no use";
    }
    EXPECT_EQ(adi->GetImagePtr(8, 0, 1, nullptr), E_POINTER);
}

TEST_F(OrvBaseAreas, WatchSourceGoesThroughAddressesAndParameters) {
    IQxWatchSource* watch = static_cast<IQxWatchSource*>(probe);
    // The address packs a marker in the top bit, the area number from bit 24 up and the byte
    // offset below: area 1 at offset 8 gives 0x81000008. The same value without the top bit,
    // 0x01000008, is not taken as an address and is refused below.
    const uint32_t outputsAt8 = 0x80000000u | (1u << 24) | 8;
    uint32_t length = 8;
    void* p = nullptr;
    EXPECT_EQ(watch->GetAddressPointer(outputsAt8, &length, &p), S_OK);
    EXPECT_EQ(p, reinterpret_cast<uint8_t*>(&probe->Out()) + 8);
    EXPECT_EQ(watch->GetAddressPointer(0x01000008, &length, &p), QX_E_INVALIDPARAID);
    EXPECT_EQ(watch->CheckAddress(outputsAt8, 8), S_OK);
    // Nine bytes from offset 8 would end at 17 in a 16-byte area. CheckAddress applies the size
    // limit without handing out a pointer.
    EXPECT_EQ(watch->CheckAddress(outputsAt8, 9), QX_E_INVALIDSIZE);
    // No use is taken, so a leave does not wait for the holder of such a pointer, and there is
    // nothing to release.
    EXPECT_EQ(probe->OpUsageCount(), 0u) << "address pointers are not counted";

    const uint16_t mode = 2;
    const uint32_t window = 5;
    EXPECT_EQ(watch->WriteParameter(kParaWindow, 4, &window), S_OK);
    EXPECT_EQ(watch->WriteParameter(kParaMode, 2, &mode), S_OK);
    uint16_t read = 0;
    // ReadParameter takes the address of a buffer pointer; here the pointer already leads to the
    // caller's own two bytes, and the value is written there.
    void* buffer = &read;
    length = 2;
    EXPECT_EQ(watch->ReadParameter(kParaMode, &length, &buffer), S_OK);
    EXPECT_EQ(read, 2);
}

// ---------------------------------------------------------------------------
// Initial parameter list
// ---------------------------------------------------------------------------
using OrvBaseInitList = ProbeTest;

TEST_F(OrvBaseInitList, ThirdRecordFailingEndsTheStepUnregistered) {
    const auto list = TestHost::InitList({
        {0x02040002, TestHost::Bytes<uint8_t>(1)},
        {0x03002060, TestHost::Bytes<uint32_t>(0x0305)},
        {0x02040010, TestHost::Bytes<uint32_t>(0)},  // 4 bytes for a u16: 0x98110705
        {0x02040001, TestHost::Bytes<uint8_t>(1)},
    });
    // Drops lines logged earlier, so that the single line expected below must come from this step.
    host.server.ClearLines();
    // The walker puts the record's position, counted from 1, into bits 12 to 15 of the code:
    // record 3 turns 0x98110705 into 0x98113705. The log line keeps the raw code, because it names
    // the record by its id.
    EXPECT_EQ(GoTo(QX_STATE_PREOP, reinterpret_cast<const QxInitParaListHeader*>(list.data())), QX_HR(0x98113705));
    EXPECT_EQ(probe->GetState(), QX_STATE_INIT);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(probe->paraWrites, 3) << "records after the failing one are not applied";
    const auto lines = host.server.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 20u);
    EXPECT_FALSE(lines[0].trace);
    EXPECT_EQ(lines[0].text,
              "QxSetObjPara failed ('probe' OID 0x01010010) hr = 0x98110705, PID = 0x02040010, LEN = 4");
}

// The walker alone, with a recording target.
struct Recorder {
    // Ids in the order of the calls, the failing one included.
    std::vector<uint32_t> ids;
    // Zero-based index of the record to refuse; UINT32_MAX is never reached, so by default the
    // target accepts all records.
    uint32_t failAt = UINT32_MAX;
    HRESULT code = S_OK;
    // A static function with a self pointer, because the walker takes a plain callback and a
    // context instead of an object.
    static HRESULT Set(void* self, uint32_t id, uint32_t, const void*, uint32_t) noexcept {
        auto* r = static_cast<Recorder*>(self);
        r->ids.push_back(id);
        // The id was just pushed, so size() - 1 is the index of the current record: at the third
        // call size is 3 and failAt 2 matches.
        return r->ids.size() - 1 == r->failAt ? r->code : S_OK;
    }
};

TEST(OrvInitParaList, FailingCodesAndPositions) {
    // failAt counts from 0, the position in the code from 1. Index 0 gives 0x98111703 and index 14
    // gives position 15, 0x9811F703. Index 15 would be position 16, which no longer fits four
    // bits, so the code stays as it was. In the last case index 9 lies beyond the four records, so
    // nothing fails.
    struct Case {
        uint32_t records, failAt;
        HRESULT code, expected;
    } cases[] = {
        {4, 2, QX_HR(0x98110705), QX_HR(0x98113705)},
        {20, 0, QX_HR(0x98110703), QX_HR(0x98111703)},
        {20, 14, QX_HR(0x98110703), QX_HR(0x9811F703)},
        {20, 15, QX_HR(0x98110703), QX_HR(0x98110703)},  // position 16 and later: unchanged
        {4, 1, ORV_E_MODE13, ORV_E_MODE13},               // module codes: unchanged
        {4, 1, E_FAIL, E_FAIL},
        {4, 9, S_OK, S_OK},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
        // The data lengths cycle through 0 to 4 bytes, so the walker has to step over empty and
        // odd-sized records to find the next header.
        for (uint32_t i = 0; i < c.records; ++i) records.push_back({0x02040100 + i, std::vector<uint8_t>(i % 5, 0xAB)});
        const auto list = TestHost::InitList(records);
        Recorder r;
        r.failAt = c.failAt;
        r.code = c.code;
        TestHost host;
        EXPECT_EQ(QxApplyInitParaList(reinterpret_cast<const QxInitParaListHeader*>(list.data()), &Recorder::Set, &r,
                                      &host.server, "x", 1, list.size()),
                  c.expected)
            << c.failAt;
        // The walk stops at the failing record but has offered it to the target: 4 records with
        // failAt 2 give 3 ids, and failAt 9 gives all 4.
        EXPECT_EQ(r.ids.size(), std::min(c.records, c.failAt + 1));
        EXPECT_EQ(host.server.Lines().size(), QX_FAILED(c.code) && c.failAt < c.records ? 1u : 0u);
    }
}

TEST(OrvInitParaList, RecordsRunningPastTheListEndIt) {
    auto list = TestHost::InitList({{0x02040101, {1, 2}}, {0x02040102, {3, 4}}});
    // The second record claims almost 4 GiB: in 32 bits its end would wrap
    // back into the list.
    const uint32_t huge = 0xFFFFFFF4u;
    // The list header takes 12 bytes and the first record 16, so the second record starts at 28
    // and its length field lies 8 bytes further, at 36. 0xFFFFFFF4 read as a signed number is -12,
    // which is the LEN shown in the log line.
    std::memcpy(list.data() + 12 + 16 + 8, &huge, sizeof huge);
    Recorder r;
    TestHost host;
    const auto* header = reinterpret_cast<const QxInitParaListHeader*>(list.data());
    // The recorder accepts everything, so 0x98110705 comes from the walker's own bounds check,
    // marked with position 2. The second id is missing from ids because the target is not called
    // with data that runs past the list.
    EXPECT_EQ(QxApplyInitParaList(header, &Recorder::Set, &r, &host.server, "x", 1, list.size()),
              QX_HR(0x98112705));
    EXPECT_EQ(r.ids, std::vector<uint32_t>{0x02040101});
    ASSERT_EQ(host.server.Lines().size(), 1u);
    EXPECT_EQ(host.server.Lines()[0].text,
              "QxSetObjPara failed ('x' OID 0x00000001) hr = 0x98110705, PID = 0x02040102, LEN = -12");

    // A count beyond the records: the missing header runs past the end.
    auto shortList = TestHost::InitList({{0x02040101, {1}}});
    // Byte 4 is the low byte of the record count, which now claims two records where the list
    // holds one.
    shortList[4] = 2;
    r.ids.clear();
    // The null server is allowed: the failure is returned but not logged.
    EXPECT_EQ(QxApplyInitParaList(reinterpret_cast<const QxInitParaListHeader*>(shortList.data()), &Recorder::Set,
                                  &r, nullptr, "x", 1, shortList.size()),
              QX_HR(0x98112705));
    EXPECT_EQ(r.ids.size(), 1u);

    // No list at all counts as an empty one, and the size argument may be left out.
    EXPECT_EQ(QxApplyInitParaList(nullptr, &Recorder::Set, &r, nullptr, "x", 1), S_OK);
}

// ---------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------
// A task caller that, unlike the test host's task, holds no reference on the
// modules it calls: a module may then go away while registered.
struct PlainCaller final : IQxCyclicCaller {
    // Release just counts and never deletes, since the object lives on the stack of the test.
    uint32_t refs = 0;
    // The entries belong to the module that registers; the caller merely points at them, so a
    // module must take its entry out before it goes away.
    std::vector<CallerEntry*> entries;
    uint32_t AddRef() noexcept override { return ++refs; }
    uint32_t Release() noexcept override { return --refs; }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        *out = nullptr;
        if (!(*iid == IID_IQxUnknown || *iid == IID_IQxCyclicCaller)) return QX_E_NOINTERFACE;
        AddRef();
        *out = static_cast<IQxCyclicCaller*>(this);
        return S_OK;
    }
    HRESULT AddModule(CallerEntry* entry, IQxCyclic* module, QxCallerContext, uint32_t) noexcept override {
        // Stores the interface without AddRef. This is what lets the module's last outside Release
        // reach zero while it is still registered.
        entry->itf = module;
        entries.push_back(entry);
        return S_OK;
    }
    HRESULT RemoveModule(CallerEntry* entry) noexcept override {
        // Removes by address and answers S_OK even when the entry is not in the list.
        std::erase(entries, entry);
        return S_OK;
    }
};

TEST(OrvBaseTeardown, LastReleaseInOpUnregistersFromTaskAndServer) {
    TestHost host;
    // Installed before the probe is created, so that its memory comes from the counting allocator
    // and shows in LiveBlocks.
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    PlainCaller task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    // Read after AddObject, so that a reference taken by the server would already be in the
    // baseline.
    const uint32_t taskRefs = task.refs;
    const uint32_t serverRefs = host.server.Refs();
    {
        CQxOrvProbe* probe = CreateProbe();
        ASSERT_NE(probe, nullptr);
        auto* com = static_cast<IQxComObject*>(probe);
        com->SetObjectId(0x01010020);
        probe->SetCyclicMode(true);
        // The task id must be stored before the climb, because the module looks up the task and
        // registers with it on the way to OP. Registering takes one reference on the task, checked
        // below as taskRefs + 1.
        ASSERT_EQ(com->QxSetObjPara(0x03002060, 4, &kTaskId, 0), S_OK);
        ASSERT_EQ(com->QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
        ASSERT_EQ(task.entries.size(), 1u);
        EXPECT_EQ(task.refs, taskRefs + 1);
        EXPECT_EQ(probe->configureCalls, 1) << "configured with the stored settings on registering";
        IQxCyclic* cyclic = static_cast<IQxCyclic*>(probe);
        void* registered = task.entries[0]->itf;
        EXPECT_EQ(registered, cyclic);
        EXPECT_EQ(cyclic->CycleUpdate(nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(probe->cycleCalls, 1);
        EXPECT_EQ(host.server.ObjectsRegistered().size(), 1u);
        // The object goes away straight from OP, with no request for INIT before it. Its teardown
        // must therefore remove the task entry, the server registration and the references on both
        // by itself, as the checks after the block show.
        EXPECT_EQ(com->Release(), 0u);
    }
    EXPECT_TRUE(task.entries.empty()) << "the task must not call freed memory";
    EXPECT_EQ(task.refs, taskRefs);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(host.server.Refs(), serverRefs);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    host.server.RemoveObject(kTaskId);
    // The allocator is a member of host, so it has to be unset before host goes out of scope, or
    // later allocations would use a dead object.
    QxMemSetHostAllocator(nullptr, nullptr);
}

// A new cyclic probe registered with the task of id taskId and brought to
// OP; null (with the failure recorded) when any step fails.
CQxOrvProbe* ProbeInOpOnTask(TestHost& host, const uint32_t& taskId) {
    // On success the caller owns the probe's one reference and must release it.
    CQxOrvProbe* probe = CreateProbe();
    if (!probe) {
        ADD_FAILURE() << "no probe";
        return nullptr;
    }
    auto* com = static_cast<IQxComObject*>(probe);
    probe->SetCyclicMode(true);
    const HRESULT task = com->QxSetObjPara(0x03002060, 4, &taskId, 0);
    EXPECT_EQ(task, S_OK);
    // The climb is skipped when the task id could not be stored; the earlier error is then carried
    // on and ends in the same clean-up.
    const HRESULT op = task == S_OK ? com->QxSetObjState(QX_STATE_OP, &host.server, nullptr) : task;
    EXPECT_EQ(op, S_OK);
    if (op != S_OK) {
        // Gives back the only reference, which destroys the probe, so the caller has nothing to
        // release after a null result.
        com->Release();
        return nullptr;
    }
    return probe;
}

TEST(OrvBaseTeardown, TheHostsTaskKeepsARegisteredModuleAlive) {
    TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    CQxOrvProbe* probe = ProbeInOpOnTask(host, kTaskId);
    ASSERT_NE(probe, nullptr);
    auto* com = static_cast<IQxComObject*>(probe);
    EXPECT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(probe->cycleCalls, 1);
    // Going to INIT takes the module off the task, and with that the task gives back its
    // reference. This is why the Release below can answer 0; while the module is still registered
    // it would answer 1.
    ASSERT_EQ(com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
    EXPECT_EQ(task.CyclicModules(), 0u);
    EXPECT_EQ(com->Release(), 0u);
    host.server.RemoveObject(kTaskId);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// The host asks for INIT while a pointer is lent and lets go of the module:
// the task's reference is the last, and the borrower's release runs the
// leave whose removal from the task gives it back.
TEST(OrvBaseTeardown, ALeaveCompletedByTheLastBorrowerOutlivesTheTasksRelease) {
    TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    qxtest::Task task;
    constexpr uint32_t kTaskId = 0x02010010;
    host.server.AddObject(kTaskId, &task);
    // Both targets pass through OP to SAFEOP, the step that takes the module off the task. INIT
    // adds further steps that must still run on the object after the task has let go of it.
    for (const uint32_t target : {QX_STATE_SAFEOP, QX_STATE_INIT}) {
        SCOPED_TRACE(target);
        CQxOrvProbe* probe = ProbeInOpOnTask(host, kTaskId);
        ASSERT_NE(probe, nullptr);
        auto* com = static_cast<IQxComObject*>(probe);
        void* p = nullptr;
        ASSERT_EQ(static_cast<IQxADI*>(probe)->GetImagePtr(8, 0, 1, &p), S_OK);
        ASSERT_EQ(com->QxSetObjState(target, nullptr, nullptr), S_OK);
        ASSERT_TRUE(probe->LeavePending());
        // Fetched while the test still owns a reference; after the next Release only the task
        // keeps the module alive.
        IQxADI* adi = static_cast<IQxADI*>(probe);
        EXPECT_EQ(com->Release(), 1u) << "the task holds the module";
        // This call runs the leave, the leave removes the module from the task, and the task drops
        // the last reference while ReleaseImagePtr is still at work. The module must hold itself
        // until the call has finished. Afterwards probe and adi dangle, so the checks below ask
        // the task and the allocator instead.
        EXPECT_EQ(adi->ReleaseImagePtr(p), S_OK);
        EXPECT_EQ(task.CyclicModules(), 0u);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), live) << "the module went with its last reference";
    host.server.RemoveObject(kTaskId);
    QxMemSetHostAllocator(nullptr, nullptr);
}

TEST(OrvBaseTeardown, AFailedLookupDestroysTheNewObject) {
    TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    // The object is built by hand in a block from the host allocator, because a successful Release
    // frees it there. It starts with no reference, unlike the result of CreateProbe.
    void* block = MemAlloc(sizeof(CQxOrvProbe));
    auto* probe = new (block) CQxOrvProbe();
    const GUID unknown = QxItfId(0x0204FFFF);
    void* out = nullptr;
    EXPECT_EQ(probe->QueryInterface(&unknown, &out), QX_E_NOINTERFACE);
    // The refused lookup left the count at 0, so this pair takes it to 1 and back to 0, and
    // reaching 0 on Release is what destroys the object and frees the block.
    probe->AddRef();
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Busy word
// ---------------------------------------------------------------------------
TEST(OrvBusyWord, CycleSkipsWhileAReconfigurationHoldsTheWord) {
    QxBusyWord word;
    // True means that this call took the word and owes a LeaveReconfigure. False means that the
    // thread already holds it and must not leave, so the two calls here are matched by a single
    // leave.
    ASSERT_TRUE(word.EnterReconfigure());
    EXPECT_FALSE(word.EnterReconfigure()) << "nested on the holding thread";
    bool entered = true;
    // The cycle has to try from another thread, since the word treats its holder differently.
    // TryEnterCycle answers at once instead of waiting, so a cycle is skipped rather than delayed;
    // entered starts as true so that false must be its answer.
    std::thread([&] { entered = word.TryEnterCycle(); }).join();
    EXPECT_FALSE(entered);
    word.LeaveReconfigure();
    ASSERT_TRUE(word.TryEnterCycle());
    // A reconfiguration started from within the cycle would wait for itself forever if it waited
    // here, so it passes with false and leaves the word to the cycle.
    EXPECT_FALSE(word.EnterReconfigure()) << "the cycle's own thread passes";
    word.LeaveCycle();
}

TEST(OrvBusyWord, AReconfigurationWaitsForTheRunningCycle) {
    QxBusyWord word;
    // The guard enters in its constructor and leaves when the lambda ends, so the wait for the
    // running cycle has to happen while the guard is being built.
    ExpectWaitsForCycle(word, [&] { QxReconfigGuard guard(word); });
}

}  // namespace

// The module frame, through a frame class that exists only for these tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxtesselmodules/tesselframe.h"
#include "testhost/testhost.h"
#include "tests/tessel/tesselfixture.h"

using qxtest::TestHost;

namespace {

// ClassId() returns this, and GetClassId must copy the same value out to its caller.
constexpr GUID kTestClsid = {0x7E57F4A3, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// Ids without bit 31 are looked up in the parameter table. With bit 31 set, the same calls take
// the id as an encoded address into a data area.
constexpr uint32_t kPidU32 = 0x00000001;
constexpr uint32_t kPidU16 = 0x00000002;
constexpr uint32_t kPidFailing = 0x00000005;  // a write answers failCode

// A frame class with a 4-byte area 0, a 1-byte area 1 and a small parameter table.
class CTestFrame final : public CTesselModuleT<> {
public:
    // FindPara hands out the address of this member, so a write by parameter lands here directly
    // and the tests can read it without a getter.
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t area0[4] = {};
    uint8_t area1[1] = {};
    // Set this before passing a list that contains kPidFailing; WritePara returns it unchanged.
    HRESULT failCode = QX_E_INVALIDPARAID;

    // Steps run, and the lists handed to the first two.
    std::atomic<int> ip{0}, ps{0}, so{0}, os{0}, sp{0}, pi{0};
    const QxInitParaListHeader* ipList = nullptr;
    // Starts as a non-null marker, so a null found here later proves that the PREOP to SAFEOP step
    // ran and was given no list.
    const QxInitParaListHeader* psList = reinterpret_cast<const QxInitParaListHeader*>(1);
    // SAFEOP to OP is allowed this many times (-1: always).
    std::atomic<int> soAllowance{-1};
    // SAFEOP to OP borrows its own area, then fails.
    bool soBorrowSelfThenFail = false;

    // Another object's area, bound at SAFEOP to OP and given back at OP to SAFEOP.
    CObjItfPtr<IQxADI> peer;
    // Encoded address within the peer, always asked for with 4 bytes; 0x80000000 means area 0,
    // offset 0.
    uint32_t peerAddress = 0;
    // Atomic because a test thread in DropPeer and the OP to SAFEOP step may both try to give the
    // pointer back.
    std::atomic<void*> peerPointer{nullptr};
    std::atomic<IQxADI*> peerItf{nullptr};  // the peer outlives this object in the tests

    uint32_t Refs() const { return m_refs.load(); }
    int32_t StateNow() const { return State(); }
    void TraceAt(int32_t level) { Trace(level, "line %d", level); }
    // Needs the server, which the object holds from INIT to PREOP onwards, so the tests raise it
    // to PREOP first.
    HRESULT FindTask(CObjItfPtr<IQxIoCyclicCaller>* caller, uint32_t oid, uint32_t context) {
        return FindTaskCaller(caller, Server(), oid, context);
    }
    HRESULT Bind(CObjItfPtr<IQxADI>* adi, void** data, uint32_t address, uint32_t size) {
        return BindImagePtr(adi, data, Server(), address, size);
    }
    // Gives the peer pointer back outside the state steps.
    void DropPeer() {
        // The exchange lets exactly one caller see the pointer, so it is given back once. The
        // release may complete the peer's own leave, which can come back into this object and
        // release the peer member, hence the call through the separate peerItf copy.
        if (void* p = peerPointer.exchange(nullptr)) peerItf.load()->ReleaseImagePtr(p);
    }

protected:
    const GUID& ClassId() const noexcept override { return kTestClsid; }
    const char* TraceName() const noexcept override { return "CTestFrame"; }

    HRESULT SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept override {
        // Counted before the base class runs, so a step that fails is counted too.
        ++ip;
        ipList = list;
        return CTesselFrame::SetObjStateIP(server, list);
    }
    HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept override {
        ++ps;
        psList = list;
        return CTesselFrame::SetObjStatePS(list);
    }
    HRESULT SetObjStateSO() noexcept override {
        ++so;
        // An allowance of -1 matches neither test and never changes. An allowance of 1 lets one
        // step through, drops to 0 and then refuses every later one.
        if (soAllowance.load() == 0) return E_FAIL;
        if (soAllowance.load() > 0) --soAllowance;
        if (soBorrowSelfThenFail) {
            void* p = nullptr;
            // The pointer itself is dropped; what matters is the usage it took, which outlives the
            // failed step until someone calls LeaveCall.
            GetImagePtr(1, 0, 0, &p);
            return E_FAIL;
        }
        // An object id of 0 means that no peer was set, and the step then succeeds without binding
        // anything.
        if (peer.ObjectId()) {
            void* p = nullptr;
            HRESULT hr = BindImagePtr(&peer, &p, Server(), peerAddress, 4);
            if (QX_FAILED(hr)) return hr;
            // Stored before the pointer, because DropPeer loads the interface as soon as it sees a
            // non-null pointer; in the other order it could call through null.
            peerItf.store(peer.Get());
            peerPointer.store(p);
        }
        return S_OK;
    }
    HRESULT SetObjStateOS() noexcept override {
        ++os;
        // The pointer goes back before the interface it came from is released. If a test has
        // already called DropPeer, this call finds null and does nothing.
        DropPeer();
        peer.Release();
        return S_OK;
    }
    HRESULT SetObjStateSP() noexcept override {
        ++sp;
        return S_OK;
    }
    HRESULT SetObjStatePI() noexcept override {
        ++pi;
        return CTesselFrame::SetObjStatePI();
    }

    HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* size, void** pointer,
                        uint32_t mode) noexcept override {
        // The size is both input and output: the range check may cut it, or fill it in for a pure
        // size query.
        if (area == 0) return CheckDataAreaRange(area0, sizeof area0, offset, size, pointer, mode);
        if (area == 1) return CheckDataAreaRange(area1, sizeof area1, offset, size, pointer, mode);
        // Areas other than 0 and 1 fall to the base class, which answers QX_E_INVALIDPARAM, as the
        // tests on area 2 and area 7 show.
        return CTesselFrame::GetDataArea(area, offset, size, pointer, mode);
    }
    // Returning false makes reads and writes of that id end in QX_E_INVALIDPARAID. The trace level
    // is tried first, so it works in this class like a parameter of its own.
    bool FindPara(uint32_t id, STesselPara* para) noexcept override {
        if (TraceLevelPara(id, para)) return true;
        if (id == kPidU32) *para = {&u32, 4};
        else if (id == kPidU16) *para = {&u16, 2};
        else return false;
        return true;
    }
    // Only kPidU32 can be addressed as memory; for other ids the address calls are refused even
    // where the parameter exists, as with kPidU16.
    bool ParaAsArea(uint32_t id, STesselPara* storage) noexcept override {
        return id == kPidU32 && FindPara(id, storage);
    }
    HRESULT WritePara(uint32_t id, uint32_t size, const void* data) noexcept override {
        // Must come before the base class: kPidFailing is not in FindPara, so the base would give
        // its own answer instead of failCode.
        if (id == kPidFailing) return failCode;
        return CTesselFrame::WritePara(id, size, data);
    }
};

// Holds a frame object; the host's counting allocator backs the framework allocator.
class FrameTest : public qxtessel::TesselTest {
protected:
    void SetUp() override {
        TesselTest::SetUp();
        obj = New();
    }
    CTestFrame* New() { return Make<CTestFrame>(); }
    // Drives obj unless another object is passed. The list is optional, and a step that gets none
    // sees a null pointer.
    HRESULT To(uint32_t target, const std::vector<uint8_t>* list = nullptr, CTestFrame* o = nullptr) {
        return TesselTest::To(o ? o : obj, target, list);
    }
    uint32_t StateOf(CTestFrame* o = nullptr) { return TesselTest::StateOf(o ? o : obj); }

    CTestFrame* obj = nullptr;
};

// ---------------------------------------------------------------------------
// Identity and lookup
// ---------------------------------------------------------------------------
TEST_F(FrameTest, InterfacesShareOnePrimaryPartAndOneCount) {
    void* unk = nullptr;
    void* persist = nullptr;
    void* com = nullptr;
    void* adi = nullptr;
    void* watch = nullptr;
    ASSERT_EQ(obj->QueryInterface(&IID_IQxUnknown, &unk), S_OK);
    ASSERT_EQ(obj->QueryInterface(&IID_IQxPersist, &persist), S_OK);
    ASSERT_EQ(obj->QueryInterface(&IID_IQxComObject, &com), S_OK);
    ASSERT_EQ(obj->QueryInterface(&IID_IQxADI, &adi), S_OK);
    ASSERT_EQ(obj->QueryInterface(&IID_IQxWatchSource, &watch), S_OK);
    // The three pointers are compared as void*, so equality means one and the same base part. The
    // casts to IQxUnknown further down rely on that.
    EXPECT_EQ(unk, persist);
    EXPECT_EQ(unk, com);
    EXPECT_EQ(adi, static_cast<IQxADI*>(obj));
    EXPECT_EQ(watch, static_cast<IQxWatchSource*>(obj));
    // One reference from creation plus one for each of the five successful queries.
    EXPECT_EQ(obj->Refs(), 6u);
    // Released through a secondary interface, yet the result is 6 - 1 = 5, so all interfaces share
    // one counter.
    EXPECT_EQ(static_cast<IQxADI*>(adi)->Release(), 5u);
    static_cast<IQxWatchSource*>(watch)->Release();
    static_cast<IQxUnknown*>(unk)->Release();
    static_cast<IQxUnknown*>(persist)->Release();
    static_cast<IQxUnknown*>(com)->Release();

    // Starts non-null so that the null below can only come from the failing query clearing it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(&IID_IQxCyclic, &none), QX_E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(obj->Refs(), 1u);

    GUID clsid{};
    EXPECT_EQ(obj->GetClassId(&clsid), S_OK);
    EXPECT_EQ(clsid, kTestClsid);
}

TEST_F(FrameTest, ObjectNameIsCutToTheBufferAndSurvivesNoMemory) {
    ASSERT_EQ(obj->SetObjectName("Mapping"), S_OK);
    char buf[8];
    // The filler shows how far a call writes: with a size of 1 only the terminator is stored and
    // buf[1] keeps its 'x'.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(obj->GetObjectName(buf, 1), S_OK);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // Four bytes hold three characters and the terminator, so "Mapping" becomes "Map".
    EXPECT_EQ(obj->GetObjectName(buf, 4), S_OK);
    EXPECT_STREQ(buf, "Map");
    EXPECT_EQ(obj->GetObjectName(nullptr, 4), S_OK);

    host.allocator.FailAll(true);
    EXPECT_EQ(obj->SetObjectName("Other"), E_OUTOFMEMORY);
    host.allocator.FailAll(false);
    EXPECT_EQ(obj->GetObjectName(buf, sizeof buf), S_OK);
    // The failed call does not keep the old name: the object is left with an empty one rather than
    // with "Mapping".
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(obj->SetParentObjectId(0x42), S_OK);
    uint32_t parent = 0;
    EXPECT_EQ(obj->GetParentObjectId(&parent), S_OK);
    EXPECT_EQ(parent, 0x42u);
}

TEST_F(FrameTest, FailedQueryOfTheCreatorGivesTheObjectBack) {
    const size_t live = host.allocator.LiveBlocks();
    void* out = nullptr;
    // The object has to exist before it can be queried, so a failed query must release it again;
    // the block count would otherwise stay one higher.
    EXPECT_EQ(QxCreateInstance<CTestFrame>(&IID_IQxIoCyclic, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    ASSERT_EQ(QxCreateInstance<CTestFrame>(&IID_IQxADI, &out), S_OK);
    EXPECT_EQ(host.allocator.LiveBlocks(), live + 1);
    EXPECT_EQ(static_cast<IQxADI*>(out)->Release(), 0u);
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------
TEST_F(FrameTest, OpIsReachedOnlyFromSafeopInACallOfItsOwn) {
    EXPECT_EQ(To(QX_STATE_OP), QX_E_INVALIDSTATE);
    EXPECT_EQ(StateOf(), QX_STATE_INIT);
    // The request is refused before any step runs, not after going part of the way.
    EXPECT_EQ(obj->ip.load(), 0);

    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(To(QX_STATE_OP), QX_E_INVALIDSTATE);
    EXPECT_EQ(StateOf(), QX_STATE_PREOP);
    EXPECT_EQ(obj->ps.load(), 0);

    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(QX_STATE_OP), S_OK);
    // The module itself holds one usage for as long as it is meant to be in OP; borrowers add
    // theirs on top.
    EXPECT_EQ(obj->OpUsage(), 1);
    // From OP only SAFEOP can be asked for. Lower targets are refused outright, so the OP to
    // SAFEOP step is not started either.
    EXPECT_EQ(To(QX_STATE_PREOP), QX_E_INVALIDSTATE);
    EXPECT_EQ(To(QX_STATE_INIT), QX_E_INVALIDSTATE);
    EXPECT_EQ(StateOf(), QX_STATE_OP);
    EXPECT_EQ(obj->os.load(), 0);
}

TEST_F(FrameTest, OneCallPassesInitToSafeopWithTheListForTheFirstStepOnly) {
    auto list = TestHost::InitList({{kPidU32, TestHost::Bytes(uint32_t{7})}});
    ASSERT_EQ(To(QX_STATE_SAFEOP, &list), S_OK);
    EXPECT_EQ(StateOf(), QX_STATE_SAFEOP);
    EXPECT_EQ(obj->ip.load(), 1);
    EXPECT_EQ(obj->ps.load(), 1);
    // The step receives the caller's own bytes, not a copy, so the pointer is good only while the
    // vector lives.
    EXPECT_EQ(obj->ipList, reinterpret_cast<const QxInitParaListHeader*>(list.data()));
    EXPECT_EQ(obj->psList, nullptr);
    EXPECT_EQ(obj->u32, 7u);

    // From PREOP the list goes to the PREOP to SAFEOP step.
    CTestFrame* other = New();
    ASSERT_EQ(To(QX_STATE_PREOP, nullptr, other), S_OK);
    ASSERT_EQ(To(QX_STATE_SAFEOP, &list, other), S_OK);
    EXPECT_EQ(other->psList, reinterpret_cast<const QxInitParaListHeader*>(list.data()));

    // Down to INIT in one call.
    ASSERT_EQ(To(QX_STATE_INIT), S_OK);
    EXPECT_EQ(obj->sp.load(), 1);
    EXPECT_EQ(obj->pi.load(), 1);
    EXPECT_EQ(StateOf(), QX_STATE_INIT);
}

TEST_F(FrameTest, LeavingOpWaitsForALentPointerAndCompletesOnce) {
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(QX_STATE_OP), S_OK);
    void* p = nullptr;
    // The arguments are size, offset, area and result. The call with (1, 3, 0) further down
    // therefore asks for one byte at offset 3 of area 0.
    ASSERT_EQ(obj->GetImagePtr(4, 0, 0, &p), S_OK);
    EXPECT_EQ(p, obj->area0);
    // One usage is the module's and one is the borrower's.
    EXPECT_EQ(obj->OpUsage(), 2);

    // The answer is S_OK although the state stays OP: the call gives up the module's usage, 2 to
    // 1, and records SAFEOP as pending. A caller that needs the new state must read it.
    EXPECT_EQ(To(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(StateOf(), QX_STATE_OP);
    EXPECT_EQ(obj->PendingState(), int32_t(QX_STATE_SAFEOP));
    // Asking again does not give up the module's usage a second time.
    EXPECT_EQ(To(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(obj->OpUsage(), 1);
    // New users still get in while the leave is pending.
    void* q = nullptr;
    // The count goes from 1 to 2 and back to 1. It does not reach 0, so the OP to SAFEOP step must
    // not run yet.
    ASSERT_EQ(obj->GetImagePtr(1, 3, 0, &q), S_OK);
    EXPECT_EQ(obj->ReleaseImagePtr(q), S_OK);
    EXPECT_EQ(obj->os.load(), 0);

    // This takes the count from 1 to 0, so the pending step runs inside the borrower's release
    // call and is finished when it returns.
    EXPECT_EQ(obj->ReleaseImagePtr(p), S_OK);
    EXPECT_EQ(obj->os.load(), 1);
    EXPECT_EQ(StateOf(), QX_STATE_SAFEOP);
    EXPECT_EQ(obj->OpUsage(), 0);
    EXPECT_EQ(obj->PendingState(), 0);
    // Nothing left to give back.
    EXPECT_EQ(obj->ReleaseImagePtr(p), QX_E_INVALIDSTATE);
    EXPECT_EQ(obj->OpUsage(), 0);
}

TEST_F(FrameTest, ADoubleReleaseCannotDropTheModulesOwnUsage) {
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(QX_STATE_OP), S_OK);
    void* p = nullptr;
    ASSERT_EQ(obj->GetImagePtr(4, 0, 0, &p), S_OK);
    EXPECT_EQ(obj->ReleaseImagePtr(p), S_OK);
    // The only usage left is the module's own. Accepting this release would take the count from 1
    // to 0 although nobody asked to leave OP.
    EXPECT_EQ(obj->ReleaseImagePtr(p), QX_E_INVALIDSTATE);
    EXPECT_EQ(obj->OpUsage(), 1);
    EXPECT_EQ(StateOf(), QX_STATE_OP);
    // Calls still pair up after the refused release: 1 to 2 on entry, back to 1 on leaving.
    EXPECT_EQ(obj->EnterCall(), S_OK);
    EXPECT_EQ(obj->LeaveCall(), S_OK);
    // The host's leave still completes at once.
    EXPECT_EQ(To(QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(obj->os.load(), 1);
    EXPECT_EQ(StateOf(), QX_STATE_SAFEOP);
}

TEST_F(FrameTest, UsageTakenDuringAFailedStepIsGivenBackByCount) {
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    obj->soBorrowSelfThenFail = true;
    EXPECT_EQ(To(QX_STATE_OP), E_FAIL);
    EXPECT_EQ(StateOf(), QX_STATE_SAFEOP);
    EXPECT_EQ(obj->OpUsage(), 1);  // the borrower's
    // Leftover usage blocks a new start, and the check comes before the step, which is why the
    // step counter stays at 1.
    EXPECT_EQ(To(QX_STATE_OP), QX_E_STILLINUSE);
    EXPECT_EQ(obj->so.load(), 1);
    // The borrower leaves although the state is not OP.
    EXPECT_EQ(obj->LeaveCall(), S_OK);
    EXPECT_EQ(obj->OpUsage(), 0);
    obj->soBorrowSelfThenFail = false;
    EXPECT_EQ(To(QX_STATE_OP), S_OK);
}

TEST_F(FrameTest, BorrowingBringsASafeopObjectToOpButNotALowerOne) {
    // Non-null at first, so that the null after the refused borrow shows that the call cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->GetImagePtr(4, 0, 0, nullptr), E_POINTER);
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(obj->GetImagePtr(4, 0, 0, &p), QX_E_INVALIDSTATE);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    // The borrow itself runs the SAFEOP to OP step. The count is then 2, because the module takes
    // its own usage as if the host had raised it.
    ASSERT_EQ(obj->GetImagePtr(4, 0, 0, &p), S_OK);
    EXPECT_EQ(StateOf(), QX_STATE_OP);
    EXPECT_EQ(obj->OpUsage(), 2);
    // A refused area gives the usage back.
    void* q = nullptr;
    // Area 1 holds one byte, so two are refused for their size. Area 7 in the next call is unknown
    // to the class and fails differently, but both must leave the count at 2.
    EXPECT_EQ(obj->GetImagePtr(2, 0, 1, &q), QX_E_INVALIDSIZE);
    EXPECT_EQ(obj->GetImagePtr(1, 0, 7, &q), QX_E_INVALIDPARAM);
    EXPECT_EQ(obj->OpUsage(), 2);
    EXPECT_EQ(obj->ReleaseImagePtr(p), S_OK);
}

// The host leaves OP while 8 threads borrow and give back pointers.
TEST_F(FrameTest, LeavingOpUnderConcurrentBorrowersCompletesExactlyOnce) {
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    constexpr int kRounds = 150;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        obj->soAllowance = 1;  // a late borrower must not bring the object back to OP
        // This raise uses up the allowance of 1, so a borrower that arrives after the leave gets
        // E_FAIL from the step instead of a pointer.
        ASSERT_EQ(To(QX_STATE_OP), S_OK);
        // Taken after the raise, so the difference in the SAFEOP to OP count covers late borrowers
        // only.
        const int osBefore = obj->os.load(), soBefore = obj->so.load();
        std::atomic<int> running{0};
        std::atomic<bool> leaving{false};
        std::vector<std::thread> borrowers;
        for (int t = 0; t < kThreads; ++t) {
            borrowers.emplace_back([&] {
                ++running;
                while (!leaving.load()) {
                    void* p = nullptr;
                    // A refused borrow means that the object has already left OP, so this thread
                    // is done; nothing was lent and nothing needs giving back.
                    if (QX_FAILED(obj->GetImagePtr(4, 0, 0, &p))) break;
                    std::this_thread::yield();
                    EXPECT_EQ(obj->ReleaseImagePtr(p), S_OK);
                }
            });
        }
        while (running.load() < kThreads) std::this_thread::yield();
        leaving = true;
        // S_OK covers both outcomes, a leave completed at once and one still pending. Only after
        // the joins have all releases happened, so the state is checked below them.
        EXPECT_EQ(To(QX_STATE_SAFEOP), S_OK);
        for (auto& b : borrowers) b.join();
        // One leave; a late borrower's SAFEOP to OP, refused, is undone by an
        // OS step of its own.
        ASSERT_EQ(obj->os.load(), osBefore + 1 + (obj->so.load() - soBefore)) << "round " << round;
        ASSERT_EQ(StateOf(), QX_STATE_SAFEOP) << "round " << round;
        ASSERT_EQ(obj->OpUsage(), 0);
        ASSERT_EQ(obj->PendingState(), 0);
    }
}

// Two modules that bind each other's area, raised, lowered and released from
// several threads at once. Every road ends; none waits on the other for ever.
TEST_F(FrameTest, ModulesBindingEachOtherNeverDeadlock) {
    CTestFrame* a = obj;
    CTestFrame* b = New();
    // The ids must be set before the objects are raised, because the step to PREOP registers each
    // object with the server under its id, and the peers are looked up by those ids.
    a->SetObjectId(0x5001);
    b->SetObjectId(0x5002);
    ASSERT_EQ(To(QX_STATE_SAFEOP, nullptr, a), S_OK);
    ASSERT_EQ(To(QX_STATE_SAFEOP, nullptr, b), S_OK);
    a->peerAddress = b->peerAddress = 0x80000000;  // area 0, offset 0

    auto scenario = [&] {
        for (int round = 0; round < 100; ++round) {
            // Set again in every round, since the OP to SAFEOP step released the bindings of the
            // round before.
            a->peer.SetObjectId(0x5002);
            b->peer.SetObjectId(0x5001);
            // Raising a borrows from b, which may raise b, whose step borrows from a in turn. With
            // both raises running at once, the two chains meet from opposite ends.
            std::thread up1([&] { EXPECT_EQ(To(QX_STATE_OP, nullptr, a), S_OK); });
            std::thread up2([&] { EXPECT_EQ(To(QX_STATE_OP, nullptr, b), S_OK); });
            up1.join();
            up2.join();
            EXPECT_EQ(StateOf(a), QX_STATE_OP);
            EXPECT_EQ(StateOf(b), QX_STATE_OP);
            // The object's own usage plus the one that the peer's borrowed pointer holds.
            EXPECT_EQ(a->OpUsage(), 2);
            EXPECT_EQ(b->OpUsage(), 2);
            // Each holds the other in OP: both leaves stay pending.
            std::thread down1([&] { EXPECT_EQ(To(QX_STATE_SAFEOP, nullptr, a), S_OK); });
            std::thread down2([&] { EXPECT_EQ(To(QX_STATE_SAFEOP, nullptr, b), S_OK); });
            down1.join();
            down2.join();
            // Giving back either pointer lets both leaves complete, in chains
            // that cross the two objects from both ends.
            std::thread drop1([&] { a->DropPeer(); });
            std::thread drop2([&] { b->DropPeer(); });
            drop1.join();
            drop2.join();
            EXPECT_EQ(StateOf(a), QX_STATE_SAFEOP);
            EXPECT_EQ(StateOf(b), QX_STATE_SAFEOP);
            EXPECT_EQ(a->OpUsage(), 0);
            EXPECT_EQ(b->OpUsage(), 0);
        }
    };
    // Run on a thread of its own with a future, so that the test can wait with a time limit; a
    // plain join would hang along with the deadlock.
    std::packaged_task<void()> task(scenario);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock between two modules that bind each other\n");
        // A deadlocked runner can never be joined, so the process is ended here.
        std::abort();
    }
    runner.join();
    // One step per object and round: chains arriving from both ends must not complete the same
    // leave twice.
    EXPECT_EQ(a->os.load(), 100);
    EXPECT_EQ(b->os.load(), 100);
}

// ---------------------------------------------------------------------------
// INIT to PREOP and the initial parameter list
// ---------------------------------------------------------------------------
TEST_F(FrameTest, InitToPreopRegistersTheObjectAndPreopToInitUnregistersIt) {
    obj->SetObjectId(0x123);
    // A server is required for the step up from INIT; without one the call fails before the state
    // changes.
    EXPECT_EQ(obj->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), E_POINTER);
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    EXPECT_EQ(host.server.ObjectsRegistered(), std::vector<uint32_t>{0x123});
    // The object keeps one reference to the server from PREOP until it is back in INIT.
    EXPECT_EQ(host.server.Refs(), 1u);
    ASSERT_EQ(To(QX_STATE_INIT), S_OK);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(host.server.Refs(), 0u);

    // A refused registration ends the step before the list.
    host.server.RefuseRegisterObject(QX_E_INVALIDSTATE);
    auto list = TestHost::InitList({{kPidU32, TestHost::Bytes(uint32_t{9})}});
    EXPECT_EQ(To(QX_STATE_PREOP, &list), QX_E_INVALIDSTATE);
    EXPECT_EQ(StateOf(), QX_STATE_INIT);
    // Still 0, so registration comes first and its failure stops the step before any entry is
    // applied.
    EXPECT_EQ(obj->u32, 0u);
    host.server.RefuseRegisterObject(0);

    // A failed unregistration fails the step; the object keeps PREOP but not the server.
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    // Removes the entry behind the object's back, so that its own unregistration finds nothing and
    // answers QX_E_NOTFOUND.
    host.server.UnregisterObject(0x123);
    EXPECT_EQ(To(QX_STATE_INIT), QX_E_NOTFOUND);
    EXPECT_EQ(StateOf(), QX_STATE_PREOP);
    EXPECT_EQ(host.server.Refs(), 0u);
}

TEST_F(FrameTest, ObjectIdZeroSkipsRegistrationButAppliesTheList) {
    // No object id was set on obj, so it is still 0 here.
    auto list = TestHost::InitList({{kPidU32, TestHost::Bytes(uint32_t{5})}, {kPidU16, TestHost::Bytes(uint16_t{6})}});
    ASSERT_EQ(To(QX_STATE_PREOP, &list), S_OK);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(obj->u32, 5u);
    EXPECT_EQ(obj->u16, 6u);
}

struct ListFailureCase {
    int failingEntry;  // 1-based
    HRESULT code;
    // What the state call returns: the code, with the position of the entry added where it fits.
    HRESULT answer;
};

TEST_F(FrameTest, AFailingEntryEndsTheListIsLoggedOnceAndCarriesItsPosition) {
    // The position goes into bits 12 to 15 of the code: entry 3 adds 0x3000, turning 0x98110703
    // into 0x98113703, and entry 15 adds 0xF000. Entry 16 no longer fits in four bits, so its code
    // comes back unchanged, as does E_INVALIDARG.
    const ListFailureCase cases[] = {
        {3, QX_HR(0x98110703), QX_HR(0x98113703)},
        {1, QX_HR(0x98110702), QX_HR(0x98111702)},
        {15, QX_HR(0x98110705), QX_HR(0x9811F705)},
        {16, QX_HR(0x98110703), QX_HR(0x98110703)},
        {3, E_INVALIDARG, E_INVALIDARG},
        {2, QX_HR(0xA2042003), QX_HR(0xA2042003)},
    };
    uint32_t oid = 0x700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingEntry);
        CTestFrame* o = New();
        o->SetObjectId(++oid);
        o->SetObjectName("Mod");
        o->failCode = c.code;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
        // Entry i writes the value i, so u32 ends up as the number of entries applied before the
        // failing one; for failing entry 3 that is 2.
        for (int i = 1; i < c.failingEntry; ++i) records.push_back({kPidU32, TestHost::Bytes(uint32_t(i))});
        records.push_back({kPidFailing, TestHost::Bytes(uint32_t{0xAB})});
        records.push_back({kPidU16, TestHost::Bytes(uint16_t{0x77})});  // never applied
        auto list = TestHost::InitList(records);
        host.server.ClearLines();

        EXPECT_EQ(To(QX_STATE_PREOP, &list, o), c.answer);
        EXPECT_EQ(StateOf(o), QX_STATE_INIT);
        EXPECT_EQ(o->u32, uint32_t(c.failingEntry - 1));
        EXPECT_EQ(o->u16, 0u);
        // The step had registered the object before it read the list, so its failure must take the
        // registration back.
        EXPECT_TRUE(host.server.ObjectsRegistered().empty());
        auto logs = Logs(false);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, 20u);
        char expected[160];
        // The log line carries the code as WritePara returned it, without the position, and the
        // length of the failing record's data.
        std::snprintf(expected, sizeof expected,
                      "QxSetObjPara failed ('Mod' OID 0x%08X) hr = 0x%08X, PID = 0x00000005, LEN = 4", oid,
                      static_cast<unsigned>(c.code));
        EXPECT_EQ(logs[0].text, expected);
    }
}

TEST_F(FrameTest, ARecordLengthThatRunsPastTheListEndsItWithTheLengthCode) {
    auto list = TestHost::InitList({{kPidU32, TestHost::Bytes(uint32_t{1})}, {kPidU16, TestHost::Bytes(uint16_t{2})}});
    // Second record: a length whose padding would wrap a 32-bit offset back onto itself.
    uint32_t huge = 0xFFFFFFFD;
    // The second record starts at 12 + 16 = 28 and its length field lies 8 bytes further on, at
    // offset 36.
    std::memcpy(list.data() + 12 + 16 + 8, &huge, 4);
    // This is QX_E_INVALIDSIZE, 0x98110705, with position 2 added as 0x2000. The first entry stays
    // applied.
    EXPECT_EQ(To(QX_STATE_PREOP, &list), QX_HR(0x98112705));
    EXPECT_EQ(obj->u32, 1u);
    EXPECT_EQ(obj->u16, 0u);
    ASSERT_EQ(Logs(false).size(), 1u);
    // The length is printed as a signed number, so 0xFFFFFFFD appears as -3.
    EXPECT_NE(Logs(false)[0].text.find("LEN = -3"), std::string::npos);
}

TEST_F(FrameTest, PreopToSafeopAppliesItsListWithoutFoldingIntoOtherSteps) {
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    obj->failCode = QX_E_INVALIDSIZE;
    auto list = TestHost::InitList({{kPidU16, TestHost::Bytes(uint16_t{3})}, {kPidFailing, {1, 2, 3, 4}}});
    EXPECT_EQ(To(QX_STATE_SAFEOP, &list), QX_HR(0x98112705));
    EXPECT_EQ(StateOf(), QX_STATE_PREOP);
    // Entries applied before the failure are kept; the step fails without undoing them.
    EXPECT_EQ(obj->u16, 3u);
}

// ---------------------------------------------------------------------------
// Parameters, data areas, tracing
// ---------------------------------------------------------------------------
struct ParaCase {
    const char* what;
    bool write;
    uint32_t id;
    uint32_t size;
    uint32_t group;
    HRESULT answer;
    uint32_t sizeAfter;  // reads: the size reported
};

TEST_F(FrameTest, ParameterRules) {
    obj->u32 = 0x11223344;
    // A read needs a buffer of at least the value's size and reports that size even when it
    // refuses. A write must match the size exactly. An unknown id leaves the reader's size as it
    // was.
    const ParaCase cases[] = {
        {"4-byte read into 2", false, kPidU32, 2, 0, QX_E_INVALIDSIZE, 4},
        {"4-byte read into 8", false, kPidU32, 8, 0, S_OK, 4},
        {"2-byte read into 1", false, kPidU16, 1, 0, QX_E_INVALIDSIZE, 2},
        {"unknown read", false, 0x99, 4, 0, QX_E_INVALIDPARAID, 4},
        {"read in group 1", false, kPidU32, 4, 1, QX_E_INVALIDGRP, 4},
        {"4-byte write of 3", true, kPidU32, 3, 0, QX_E_INVALIDSIZE, 0},
        {"4-byte write of 5", true, kPidU32, 5, 0, QX_E_INVALIDSIZE, 0},
        {"2-byte write of 4", true, kPidU16, 4, 0, QX_E_INVALIDSIZE, 0},
        {"unknown write with bit 15", true, 0x00008001, 4, 0, S_FALSE, 0},
        {"unknown write", true, 0x99, 4, 0, QX_E_INVALIDPARAID, 0},
        {"write in group 1", true, kPidU32, 4, 1, QX_E_INVALIDGRP, 0},
        {"trace level write", true, TESSEL_PID_TRACELEVEL, 4, 0, S_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read as a little-endian 32-bit value this is 1, which is what the trace level case
        // stores.
        uint8_t buf[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        if (c.write) {
            EXPECT_EQ(obj->QxSetObjPara(c.id, c.size, buf, c.group), c.answer);
        } else {
            uint32_t size = c.size;
            void* data = buf;
            EXPECT_EQ(obj->QxGetObjPara(c.id, &size, &data, c.group), c.answer);
            if (c.group == 0) {
                EXPECT_EQ(size, c.sizeAfter);
            }
        }
    }
    // None of the refused writes may have touched the value.
    EXPECT_EQ(obj->u32, 0x11223344u);
    uint32_t v = 0xCAFEF00D;
    EXPECT_EQ(obj->WriteParameter(kPidU32, 4, &v), S_OK);
    uint32_t back = 0, size = 4;
    void* data = &back;
    EXPECT_EQ(obj->ReadParameter(kPidU32, &size, &data), S_OK);
    EXPECT_EQ(back, 0xCAFEF00Du);
}

TEST_F(FrameTest, ParameterAccessByAddress) {
    std::memcpy(obj->area0, "\x01\x02\x03\x04", 4);
    uint8_t buf[8] = {};
    void* data = buf;

    uint32_t size = 8;
    // Area 0 has 4 bytes, so from offset 2 only 2 remain and the request for 8 is shortened.
    EXPECT_EQ(obj->QxGetObjPara(0x80000002, &size, &data, 0), S_OK);  // cut to what the area holds
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 4);
    // Writes are not shortened: the same address and size that could be read are refused here.
    EXPECT_EQ(obj->QxSetObjPara(0x80000002, 8, buf, 0), QX_E_INVALIDSIZE);
    size = 1;
    // Offset 4 is just past the last byte, so there is nothing to shorten to and the offset itself
    // is refused.
    EXPECT_EQ(obj->QxGetObjPara(0x80000004, &size, &data, 0), QX_E_INVALIDOFFSET);
    size = 0;
    EXPECT_EQ(obj->QxGetObjPara(0x80000000, &size, &data, 0), QX_E_INVALIDPARAM);
    size = 1;
    EXPECT_EQ(obj->QxGetObjPara(0x82000000, &size, &data, 0), QX_E_INVALIDPARAM);  // area 2

    // Bit access: bit offset 11 is bit 3 of byte 1.
    uint8_t one = 1, zero = 0;
    // 11 / 8 gives byte 1 and 11 % 8 gives bit 3. Byte 1 holds 0x02, and setting 0x08 makes it
    // 0x0A; the other bits must survive.
    EXPECT_EQ(obj->QxSetObjPara(0xC000000B, 1, &one, 0), S_OK);
    EXPECT_EQ(obj->area0[1], 0x0A);
    size = 1;
    EXPECT_EQ(obj->QxGetObjPara(0xC000000B, &size, &data, 0), S_OK);
    EXPECT_EQ(buf[0], 1);
    // Bit offset 9 is bit 1 of byte 1, so 0x0A without 0x02 leaves 0x08.
    EXPECT_EQ(obj->QxSetObjPara(0xC0000009, 1, &zero, 0), S_OK);  // bit 1 of byte 1
    EXPECT_EQ(obj->area0[1], 0x08);
    // A byte offset of 3 in area 1 (1 byte) is outside it.
    EXPECT_EQ(obj->QxSetObjPara(0x81000003, 1, &one, 0), QX_E_INVALIDOFFSET);
}

TEST_F(FrameTest, AreaQueriesThroughADIAndWatchSource) {
    uint32_t size = 0;
    EXPECT_EQ(obj->GetImageSize(0, &size), S_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(obj->GetImageSize(1, &size), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(obj->GetImageSize(2, &size), QX_E_INVALIDPARAM);
    EXPECT_EQ(obj->GetImageSize(0, nullptr), E_POINTER);

    EXPECT_EQ(obj->CheckAddress(0x80000002, 2), S_OK);
    // Offset 2 plus 3 bytes passes the end of the 4-byte area; unlike a read, an address check
    // does not shorten the request.
    EXPECT_EQ(obj->CheckAddress(0x80000002, 3), QX_E_INVALIDSIZE);
    EXPECT_EQ(obj->CheckAddress(0x99, 4), QX_E_INVALIDPARAID);
    void* p = nullptr;
    size = 2;
    EXPECT_EQ(obj->GetAddressPointer(0x80000001, &size, &p), S_OK);
    EXPECT_EQ(p, obj->area0 + 1);
    // A parameter id the class maps onto its own storage.
    size = 4;
    EXPECT_EQ(obj->GetAddressPointer(kPidU32, &size, &p), S_OK);
    EXPECT_EQ(p, &obj->u32);
    size = 0;
    // A size of 0 with no pointer asks how large the parameter's storage is.
    EXPECT_EQ(obj->GetAddressPointer(kPidU32, &size, nullptr), S_OK);
    EXPECT_EQ(size, 4u);
}

TEST(CheckDataAreaRange, Rules) {
    uint8_t area[8];
    void* p = nullptr;
    uint32_t size = 0;
    // Size 0 with no pointer is a query for what is left: 8 - 3 = 5. An offset equal to the area
    // size is still allowed and yields 0, while 9 is refused.
    EXPECT_EQ(CheckDataAreaRange(area, 8, 3, &size, nullptr, 0), S_OK);
    EXPECT_EQ(size, 5u);
    size = 0;
    EXPECT_EQ(CheckDataAreaRange(area, 8, 8, &size, nullptr, 0), S_OK);
    EXPECT_EQ(size, 0u);
    size = 0;
    EXPECT_EQ(CheckDataAreaRange(area, 8, 9, &size, nullptr, 0), QX_E_INVALIDPARAM);
    size = 0;
    // Asking for a pointer to zero bytes is an error, so a query has to leave the pointer out.
    EXPECT_EQ(CheckDataAreaRange(area, 8, 0, &size, &p, 0), QX_E_INVALIDPARAM);
    size = 1;
    EXPECT_EQ(CheckDataAreaRange(area, 8, 0, &size, nullptr, 0), E_POINTER);
    EXPECT_EQ(CheckDataAreaRange(nullptr, 8, 0, &size, &p, 0), E_POINTER);
    // Once a pointer is wanted, the offset at the very end is refused too, unlike in the query
    // above.
    EXPECT_EQ(CheckDataAreaRange(area, 8, 8, &size, &p, 0), QX_E_INVALIDOFFSET);
    // 7 + 0xFFFFFFFF wraps to 6 in 32 bits, which would pass a simple check against 8. The size
    // must be compared with the remaining 8 - 7 = 1 instead.
    size = 0xFFFFFFFF;
    EXPECT_EQ(CheckDataAreaRange(area, 8, 7, &size, &p, 0), QX_E_INVALIDSIZE);
    // Mode 1 cuts the oversized request to the one byte that is left instead of refusing it.
    EXPECT_EQ(CheckDataAreaRange(area, 8, 7, &size, &p, 1), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(p, area + 7);
}

TEST(EncodedAddresses, OwnAndForeignDecoding) {
    // Bit 31 marks an address, bits 24 to 29 hold the area, and the low 24 bits hold the offset:
    // 0x81000010 is area 1, byte 16.
    STesselOwnAddress own = DecodeOwnAddress(0x81000010);
    EXPECT_EQ(own.area, 1u);
    EXPECT_EQ(own.byteOffset, 16u);
    EXPECT_FALSE(own.bitAccess);
    // Bit 30 selects bit access, where the offset counts bits: 13 / 8 is byte 1 and 13 % 8 is bit
    // 5.
    own = DecodeOwnAddress(0xFF00000D);  // area 63, bit 13
    EXPECT_EQ(own.area, 63u);
    EXPECT_EQ(own.byteOffset, 1u);
    EXPECT_EQ(own.bit, 5u);
    EXPECT_TRUE(own.bitAccess);

    uint32_t area = 0, offset = 0;
    // For another object's address bit 30 has no meaning of its own; only bit 31 and the area are
    // taken out.
    EXPECT_TRUE(DecodeAreaAddress(0x81000010, &area, &offset));
    EXPECT_EQ(area, 1u);
    EXPECT_EQ(offset, 16u);
    EXPECT_TRUE(DecodeAreaAddress(0xC2000003, &area, &offset));
    EXPECT_EQ(area, 2u);
    EXPECT_EQ(offset, 0x40000003u);  // bit 30 stays in the offset
    // All ones is refused although bit 31 is set, and an address without bit 31 is refused as
    // well.
    EXPECT_FALSE(DecodeAreaAddress(0xFFFFFFFF, &area, &offset));
    EXPECT_FALSE(DecodeAreaAddress(0x01000010, &area, &offset));
}

TEST_F(FrameTest, TracesGoThroughTheServerFilteredByTheTraceLevel) {
    obj->TraceAt(1);  // no server yet: nothing
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    const struct {
        // A line passes when its level is not above the setting, so 3 lets levels 1, 2 and 3
        // through, and 0 or less lets none through.
        int32_t setting;
        std::vector<uint32_t> flags;  // of levels 1, 2, 3, 4, 5 traced at that setting
    } cases[] = {
        {0, {}},
        {1, {132}},
        {3, {132, 130, 129}},
        {5, {132, 130, 129, 128, 128}},
        {-1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(obj->QxSetObjPara(TESSEL_PID_TRACELEVEL, 4, &c.setting, 0), S_OK);
        host.server.ClearLines();
        for (int32_t level = 1; level <= 5; ++level) obj->TraceAt(level);
        auto lines = Logs(true);
        ASSERT_EQ(lines.size(), c.flags.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.flags[i]);
            // The levels that pass are the lowest ones without gaps, so line i always comes from
            // level i + 1.
            EXPECT_EQ(lines[i].text, "line " + std::to_string(i + 1));
        }
    }
}

TEST_F(FrameTest, StepsTraceOnEntryAndExitAtLevelFour) {
    int32_t level = 4;
    // Set while still in INIT, so that it already applies when the first step runs.
    ASSERT_EQ(obj->QxSetObjPara(TESSEL_PID_TRACELEVEL, 4, &level, 0), S_OK);
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(QX_STATE_OP), S_OK);
    ASSERT_EQ(To(QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(To(QX_STATE_INIT), S_OK);
    std::vector<std::string> texts;
    for (auto& l : Logs(true)) {
        EXPECT_EQ(l.level, 128u);
        texts.push_back(l.text);
    }
    // The overrides for SAFEOP to OP, OP to SAFEOP and SAFEOP to PREOP do not call the base class,
    // yet they appear here, so the lines come from the frame code that calls the steps. The steps
    // between INIT and PREOP add none.
    const std::vector<std::string> expected = {
        "CTestFrame::SetObjStatePS() >>> ", "CTestFrame::SetObjStatePS() <<< hr=0x00000000",
        "CTestFrame::SetObjStateSO() >>> ", "CTestFrame::SetObjStateSO() <<< hr=0x00000000",
        "CTestFrame::SetObjStateOS() >>> ", "CTestFrame::SetObjStateOS() <<< hr=0x00000000",
        "CTestFrame::SetObjStateSP() >>> ", "CTestFrame::SetObjStateSP() <<< hr=0x00000000",
    };
    EXPECT_EQ(texts, expected);
}

// ---------------------------------------------------------------------------
// Binding to other objects
// ---------------------------------------------------------------------------
TEST_F(FrameTest, FindTaskCallerFollowsTheObjectsContextParameter) {
    qxtest::Producer producer({4});
    qxtest::Task task;
    uint32_t taskId = 0x3100;
    // The parameter id is TESSEL_PID_TASKOID plus the context, so this names the task for context
    // 1.
    producer.QxSetObjPara(TESSEL_PID_TASKOID + 1, 4, &taskId, 0);
    host.server.AddObject(0x2000, static_cast<IQxComObject*>(&producer));
    host.server.AddObject(taskId, &task);
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    const uint32_t taskRefs = task.Refs();
    const uint32_t producerRefs = producer.Refs();
    {
        CObjItfPtr<IQxIoCyclicCaller> caller;
        // The lookup goes in two stages: object 0x2000 is asked for its task id, and that id is
        // then resolved to the caller interface.
        ASSERT_EQ(obj->FindTask(&caller, 0x2000, 1), S_OK);
        EXPECT_EQ(caller.ObjectId(), taskId);
        EXPECT_EQ(caller.Get(), task.Io());
        // Only the task stays referenced; the reference taken on the producer to read its
        // parameter has been given back.
        EXPECT_EQ(task.Refs(), taskRefs + 1);
        EXPECT_EQ(producer.Refs(), producerRefs);
        // Context 0 names no task on this object.
        EXPECT_EQ(obj->FindTask(&caller, 0x2000, 0), QX_E_INVALIDPARAID);
        // A failed lookup leaves the earlier binding in place.
        EXPECT_EQ(caller.ObjectId(), taskId);
        EXPECT_EQ(obj->FindTask(&caller, 0x2999, 1), QX_E_NOTFOUND);
    }
    EXPECT_EQ(task.Refs(), taskRefs);
    // The producer and the task are locals of this test, so the server must drop them before they
    // are destroyed.
    host.server.RemoveObject(0x2000);
    host.server.RemoveObject(taskId);
}

TEST_F(FrameTest, BindImagePtrBorrowsAtTheDecodedAddress) {
    qxtest::Producer producer({4, 32});
    host.server.AddObject(0x2000, static_cast<IQxComObject*>(&producer));
    ASSERT_EQ(To(QX_STATE_PREOP), S_OK);
    const uint32_t refs = producer.Refs();
    {
        CObjItfPtr<IQxADI> adi(0x2000);
        void* p = nullptr;
        // 0x81000010 is area 1, offset 16, and the 8 bytes fit in the area's 32.
        ASSERT_EQ(obj->Bind(&adi, &p, 0x81000010, 8), S_OK);
        EXPECT_EQ(p, producer.Area(1) + 16);
        EXPECT_EQ(producer.OutstandingPointers(), 1);
        // The binding holds the interface but does not give the pointer back; that remains the
        // caller's task.
        EXPECT_EQ(adi->ReleaseImagePtr(p), S_OK);

        EXPECT_EQ(obj->Bind(&adi, &p, 0x01000010, 8), QX_E_INVALIDPARAID);
        EXPECT_EQ(obj->Bind(&adi, &p, 0xFFFFFFFF, 8), QX_E_INVALIDPARAID);
        // A refused pointer leaves it null; the binding still succeeds.
        producer.RefuseImagePtr(QX_E_INVALIDSTATE);
        EXPECT_EQ(obj->Bind(&adi, &p, 0x80000000, 4), S_OK);
        // Since S_OK does not promise a pointer, callers have to test it before use.
        EXPECT_EQ(p, nullptr);
        producer.RefuseImagePtr(0);
        CObjItfPtr<IQxADI> missing(0x2999);
        EXPECT_EQ(obj->Bind(&missing, &p, 0x80000000, 4), QX_E_NOTFOUND);
    }
    EXPECT_EQ(producer.Refs(), refs);
    EXPECT_EQ(producer.OutstandingPointers(), 0);
    host.server.RemoveObject(0x2000);
}

}  // namespace

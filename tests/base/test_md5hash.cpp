// The hash module and the component base it stands on (identity, state
// machine, initial list), the latter also through a small probe component.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvcomponent.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/classmap.h"
#include "testhost/testhost.h"

using namespace QxOrvantaKernelQxCom;
using qxtest::TestHost;

namespace {

template <class I>
I* CreateHash(const GUID& iid) {
    void* out = nullptr;
    EXPECT_EQ(QxCreate_CQxOrvMd5Hash(&iid, &out), S_OK);
    return static_cast<I*>(out);
}

std::string Hex(const uint8_t* d) {
    std::string s;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Sets the test host's allocator as the framework allocator for one test.
struct HostHeap {
    // Declare it after the host and release every object made under it before it goes out of
    // scope. Locals die in reverse order, so the hook is then cleared while the allocator still
    // exists.
    TestHost& host;
    explicit HostHeap(TestHost& h) : host(h) { QxMemSetHostAllocator(&host.allocator, &host.allocator); }
    ~HostHeap() { QxMemSetHostAllocator(nullptr, nullptr); }
};

}  // namespace

// The test suite of RFC 1321 through the module's interface.
TEST(Md5Hash, GetHashGivesTheRfcDigests) {
    IQxOrvMd5Hash* hash = CreateHash<IQxOrvMd5Hash>(IID_IQxOrvMd5Hash);
    ASSERT_NE(hash, nullptr);
    const struct {
        const char* input;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite) {
        uint8_t digest[16] = {};
        // The length leaves out the terminator, as the published digests cover only the
        // characters; the empty input passes a length of 0 with a pointer that is not null.
        ASSERT_EQ(hash->getHash(c.input, static_cast<uint32_t>(std::strlen(c.input)), digest), S_OK);
        EXPECT_EQ(Hex(digest), c.digest) << '"' << c.input << '"';
    }
    // Null data leaves the buffer untouched.
    uint8_t digest[16];
    // The buffer is filled with a pattern so that a partial write, or a clearing of the output on
    // the error path, shows up.
    std::memset(digest, 0xAB, sizeof digest);
    EXPECT_EQ(hash->getHash(nullptr, 3, digest), ORV_E_NULLARG);
    for (uint8_t b : digest) EXPECT_EQ(b, 0xAB);
    // A result of 0 means this was the last reference, so no call above kept one.
    EXPECT_EQ(hash->Release(), 0u);
}

TEST(Md5Hash, InterfacesAndParameters) {
    IQxComObject* obj = CreateHash<IQxComObject>(IID_IQxComObject);
    ASSERT_NE(obj, nullptr);
    // These three ids have to give the very pointer the test already holds. Each successful query
    // adds a reference, which is dropped at once to keep the final count right.
    for (const GUID& id : {IID_IQxUnknown, IID_IQxPersist, IID_IQxComObject}) {
        void* p = nullptr;
        ASSERT_EQ(obj->QueryInterface(&id, &p), S_OK);
        EXPECT_EQ(p, obj);
        obj->Release();
    }
    void* p = nullptr;
    // This interface may lie at another address in the object, so the pointer is only checked for
    // null. Releasing through it must lower the same shared count, which the last Release of the
    // test confirms.
    ASSERT_EQ(obj->QueryInterface(&IID_IQxOrvMd5Hash, &p), S_OK);
    EXPECT_NE(p, nullptr);
    static_cast<IQxOrvMd5Hash*>(p)->Release();
    // The pointer is set to something other than null first, so the check below proves that a
    // refused query clears it.
    p = obj;
    EXPECT_EQ(obj->QueryInterface(&IID_IQxADI, &p), QX_E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    GUID clsid{};
    ASSERT_EQ(obj->GetClassId(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_CQxOrvMd5Hash);

    const uint8_t one = 1;
    uint32_t length = 4;
    uint32_t value = 0;
    void* buffer = &value;
    // Ids with bit 15 set, such as 0x02048000, are accepted and ignored on writing, hence S_FALSE,
    // but cannot be read. Other ids are unknown both ways. The last row repeats 0x02040001 with
    // context 1 and gets a different code, which shows that the context is checked before the id.
    const struct {
        uint32_t id;
        uint32_t context;
        HRESULT set;
        HRESULT get;
    } cases[] = {
        {0x02048000, 0, S_FALSE, QX_E_INVALIDPARAID},
        {0x00008001, 0, S_FALSE, QX_E_INVALIDPARAID},
        {0x02040001, 0, QX_E_INVALIDPARAID, QX_E_INVALIDPARAID},
        {0x03002060, 0, QX_E_INVALIDPARAID, QX_E_INVALIDPARAID},
        {0x02040001, 1, QX_E_INVALIDGRP, QX_E_INVALIDGRP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(obj->QxSetObjPara(c.id, 1, &one, c.context), c.set) << std::hex << c.id;
        EXPECT_EQ(obj->QxGetObjPara(c.id, &length, &buffer, c.context), c.get) << std::hex << c.id;
    }
    EXPECT_EQ(obj->Release(), 0u);
}

TEST(Md5Hash, IdentityAndName) {
    TestHost host;
    // Set up before the object is created, so that the object and its name are both counted by the
    // host's allocator.
    HostHeap heap(host);
    IQxComObject* obj = CreateHash<IQxComObject>(IID_IQxComObject);
    ASSERT_NE(obj, nullptr);
    char name[8];
    // Filling with 'x' first shows which bytes GetObjectName writes, and that an object without a
    // name gives a terminated empty string.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(obj->GetObjectName(name, sizeof name), S_OK);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(obj->SetObjectName("Hasher"), S_OK);
    std::memset(name, 'x', sizeof name);
    // The size includes the terminator: with 1 only the terminator is written and the next byte
    // stays 'x', with 4 the name is cut to "Has". A name that is too long is not an error.
    ASSERT_EQ(obj->GetObjectName(name, 1), S_OK);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(name[1], 'x');
    ASSERT_EQ(obj->GetObjectName(name, 4), S_OK);
    EXPECT_STREQ(name, "Has");
    EXPECT_EQ(obj->GetObjectName(nullptr, 4), S_OK);

    host.allocator.FailAll(true);
    // A refused rename does not keep "Hasher": the name reads back empty afterwards. Callers
    // cannot count on the old name after E_OUTOFMEMORY.
    EXPECT_EQ(obj->SetObjectName("Another"), E_OUTOFMEMORY);
    host.allocator.FailAll(false);
    ASSERT_EQ(obj->GetObjectName(name, sizeof name), S_OK);
    EXPECT_STREQ(name, "");

    // The two ids have different values, so storing or returning one in place of the other would
    // be noticed.
    ASSERT_EQ(obj->SetObjectId(0x01010101), S_OK);
    ASSERT_EQ(obj->SetParentObjectId(0x02020202), S_OK);
    uint32_t id = 0;
    ASSERT_EQ(obj->GetObjectId(&id), S_OK);
    EXPECT_EQ(id, 0x01010101u);
    ASSERT_EQ(obj->GetParentObjectId(&id), S_OK);
    EXPECT_EQ(id, 0x02020202u);
    EXPECT_EQ(obj->Release(), 0u);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);  // the object and its name went back
}

TEST(Md5Hash, StateMachineRegistersAndUnregisters) {
    TestHost host;
    IQxComObject* obj = CreateHash<IQxComObject>(IID_IQxComObject);
    ASSERT_NE(obj, nullptr);
    obj->SetObjectId(0x01020304);
    // Leaving INIT needs a server to register with. Without one the call is refused before
    // anything changes, and the state stays INIT.
    EXPECT_EQ(obj->QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), E_POINTER);
    uint32_t state = 0;
    obj->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_INIT);

    // One call climbs from INIT through the states between to OP, and a null initial list is
    // allowed. On the way the object registers under the id set above and takes one reference on
    // the server.
    ASSERT_EQ(obj->QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
    obj->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_OP);
    EXPECT_EQ(host.server.ObjectsRegistered(), std::vector<uint32_t>{0x01020304});
    EXPECT_EQ(host.server.Refs(), 1u);

    // getHash works whatever the state.
    void* p = nullptr;
    ASSERT_EQ(obj->QueryInterface(&IID_IQxOrvMd5Hash, &p), S_OK);
    uint8_t digest[16];
    EXPECT_EQ(static_cast<IQxOrvMd5Hash*>(p)->getHash("abc", 3, digest), S_OK);
    static_cast<IQxOrvMd5Hash*>(p)->Release();

    // No server is passed on the way down: the object uses the one it holds, unregisters there and
    // then gives up its reference. This must happen before the host is destroyed.
    ASSERT_EQ(obj->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
    obj->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_INIT);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    EXPECT_EQ(host.server.Refs(), 0u);
    EXPECT_EQ(obj->Release(), 0u);
}

// A failing second record answers the framework code with its position folded
// in, is logged once with the raw code, and leaves the object in INIT and
// unregistered; a record with bit 15 before it is accepted and ignored.
TEST(Md5Hash, FailingInitialRecord) {
    TestHost host;
    IQxComObject* obj = CreateHash<IQxComObject>(IID_IQxComObject);
    ASSERT_NE(obj, nullptr);
    obj->SetObjectId(0x01000123);
    obj->SetObjectName("H");
    const uint8_t one = 1;
    // The second record is the one refused. The first and third have bit 15 set and would pass, so
    // the reported position and the single log line can only come from the middle one.
    const auto list = TestHost::InitList({{0x02048000, TestHost::Bytes(one)},
                                          {0x02040001, TestHost::Bytes(one)},
                                          {0x02048001, TestHost::Bytes(one)}});
    const auto* header = reinterpret_cast<const QxInitParaListHeader*>(list.data());
    // The raw code 0x98110703 comes back as 0x98112703: the second record adds 0x2000. The log
    // line below keeps the raw code, so the two differ by design.
    EXPECT_EQ(obj->QxSetObjState(QX_STATE_OP, &host.server, header), QX_HR(0x98112703));
    uint32_t state = 0;
    obj->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_INIT);
    EXPECT_TRUE(host.server.ObjectsRegistered().empty());
    const auto lines = host.server.Lines();
    // Asserted, not just expected, because the next checks index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 20u);
    EXPECT_EQ(lines[0].text,
              "QxSetObjPara failed ('H' OID 0x01000123) hr = 0x98110703, PID = 0x02040001, LEN = 1");

    // Started in PREOP, the list goes to PREOP->SAFEOP; an analysis-module code is kept as it is.
    host.server.ClearLines();
    // Without a list this step succeeds, so the failure that follows starts from PREOP. The object
    // must fall back to the state it came from, which is PREOP here and was INIT above.
    ASSERT_EQ(obj->QxSetObjState(QX_STATE_PREOP, &host.server, nullptr), S_OK);
    EXPECT_EQ(obj->QxSetObjState(QX_STATE_SAFEOP, &host.server, header), QX_HR(0x98112703));
    obj->GetObjState(&state);
    EXPECT_EQ(state, QX_STATE_PREOP);
    EXPECT_EQ(host.server.Lines().size(), 1u);
    obj->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
    EXPECT_EQ(obj->Release(), 0u);
}

// ---------------------------------------------------------------------------
// The component base through a probe that counts its steps.
// ---------------------------------------------------------------------------
namespace {

// The class passes itself to both base templates, which supply the state machine and the counting
// of calls in OP. The overrides below only count how often a step runs and let a test choose a
// result. The counters are atomic because the thread that leaves last may be the one that runs the
// step.
class Probe final : public COrvComponentSteps<Probe, COrvComponent<Probe>> {
public:
    static constexpr GUID kClassId = QxClsId(0x0204FFFF);
    std::atomic<int> so{0}, os{0}, prepareStop{0};
    HRESULT soResult = S_OK;

    uint32_t AddRef() noexcept override { return AddRefObject(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        *out = nullptr;
        // The output is null before the id is looked at, so every refusal leaves the caller with a
        // null pointer.
        if (!(*iid == IID_IQxUnknown || *iid == IID_IQxComObject)) return QX_E_NOINTERFACE;
        AddRef();
        *out = static_cast<IQxComObject*>(this);
        return S_OK;
    }
    uint32_t Release() noexcept override { return ReleaseObject(); }
    HRESULT QxGetObjPara(uint32_t, uint32_t*, void**, uint32_t) noexcept override { return QX_E_INVALIDPARAID; }
    HRESULT QxSetObjPara(uint32_t, uint32_t, const void*, uint32_t) noexcept override { return QX_E_INVALIDPARAID; }
    // The result 1 is a success code other than S_OK; the state change that triggers this call is
    // still expected to answer S_OK.
    HRESULT PrepareStop() noexcept override {
        ++prepareStop;
        return 1;
    }
    // Nothing may be freed here: the probe is a local variable and its scope ends its life.
    void* DeletingDestructor(uint32_t) noexcept override { return this; }  // lives on the test's stack
    // The count goes up before the chosen result is returned, so failed attempts count as well.
    HRESULT SetObjStateSO() noexcept override {
        ++so;
        return soResult;
    }
    HRESULT SetObjStateOS() noexcept override {
        ++os;
        return S_OK;
    }
};

}  // namespace

TEST(OrvComponent, DeferredLeaveOfOp) {
    TestHost host;
    Probe probe;
    probe.AddRef();
    // Outside OP a call is refused and not counted, so it must not be paired with LeaveCall; an
    // unmatched LeaveCall answers an error and does not push the count below zero.
    EXPECT_EQ(probe.EnterCall(), E_FAIL);  // not in OP
    EXPECT_EQ(probe.OpUsage(), 0u);
    EXPECT_EQ(probe.LeaveCall(), QX_E_INVALIDSTATE);
    ASSERT_EQ(probe.QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
    // Being in OP counts as one use by itself. A user adds another, so the count can reach 0 only
    // after the host has asked to leave and the last user has gone.
    EXPECT_EQ(probe.OpUsage(), 1u);

    ASSERT_EQ(probe.EnterCall(), S_OK);
    // A user is still inside, so the count falls from 2 to 1 and the step waits. The call answers
    // S_OK although the state is still OP; a caller that needs the new state has to read it.
    EXPECT_EQ(probe.QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
    EXPECT_EQ(probe.State(), QX_STATE_OP);
    EXPECT_EQ(probe.DeferredTarget(), QX_STATE_SAFEOP);
    EXPECT_EQ(probe.prepareStop.load(), 1);  // the step asked users to let go
    // A second leave while pending does not lower the count again; OP does not cancel it.
    EXPECT_EQ(probe.QxSetObjState(QX_STATE_PREOP, nullptr, nullptr), S_OK);
    EXPECT_EQ(probe.QxSetObjState(QX_STATE_OP, nullptr, nullptr), S_OK);
    EXPECT_EQ(probe.OpUsage(), 1u);
    EXPECT_EQ(probe.os.load(), 0);
    // This takes the count from 1 to 0, so the leaving user runs the pending OP to SAFEOP step
    // itself and then goes on down to PREOP.
    EXPECT_EQ(probe.LeaveCall(), S_OK);
    EXPECT_EQ(probe.State(), QX_STATE_PREOP);  // the last user completed the leave
    EXPECT_EQ(probe.os.load(), 1);
    EXPECT_EQ(probe.OpUsage(), 0u);

    ASSERT_EQ(probe.QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
    // A failing SAFEOP->OP step leaves SAFEOP with no use counted; targets 5-7 mean OP.
    probe.soResult = E_FAIL;
    // The use that OP itself holds must be taken back when the step fails, or a later leave could
    // never bring the count to 0.
    EXPECT_EQ(probe.QxSetObjState(QX_STATE_OP, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(probe.State(), QX_STATE_SAFEOP);
    EXPECT_EQ(probe.OpUsage(), 0u);
    probe.soResult = S_OK;
    EXPECT_EQ(probe.QxSetObjState(5, nullptr, nullptr), S_OK);
    EXPECT_EQ(probe.State(), QX_STATE_OP);
    EXPECT_EQ(probe.QxSetObjState(3, nullptr, nullptr), S_OK);  // stops at PREOP
    EXPECT_EQ(probe.State(), QX_STATE_PREOP);
    // Going back to INIT returns what the object took from the server on its way up, while both
    // still exist.
    probe.QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
}

// Users enter and leave from several threads while the host leaves OP:
// exactly one party completes the leave.
TEST(OrvComponent, LeaveOfOpRunsOnceUnderThreads) {
    TestHost host;
    for (int round = 0; round < 100; ++round) {
        Probe probe;
        probe.AddRef();
        ASSERT_EQ(probe.QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
        // The threads spin on this flag until all have been created, so their calls overlap with
        // the leave below as much as possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 8; ++t)
            users.emplace_back([&] {
                while (!go) {
                }
                for (int i = 0; i < 50; ++i)
                    if (probe.EnterCall() == S_OK) probe.LeaveCall();
            });
        go = true;
        // Either this thread or the last user inside completes the leave, depending on timing. The
        // state may therefore still be OP when the call returns, and it is checked only after all
        // threads have joined.
        ASSERT_EQ(probe.QxSetObjState(QX_STATE_SAFEOP, nullptr, nullptr), S_OK);
        for (auto& u : users) u.join();
        EXPECT_EQ(probe.State(), QX_STATE_SAFEOP) << round;
        EXPECT_EQ(probe.OpUsage(), 0u) << round;
        // Two would mean that both this thread and a user saw the count reach 0, none that each
        // left the step to the other.
        EXPECT_EQ(probe.os.load(), 1) << round;
        probe.QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
    }
}

// Both components are created through the built library's class map.
TEST(OrvComponent, CreatedThroughTheLibrary) {
    TestHost host;
    // Declared after the host, so it is destroyed before it. Objects created from the library run
    // its code and have to be released before that point.
    qxtest::Library lib;
    ASSERT_TRUE(lib.Load(qxtest::DeliverablePath("QxOrvantaKernel"))) << lib.Error();
    void* out = nullptr;
    ASSERT_EQ(lib.DllGetQxCtrl(&out), S_OK);
    auto* ctrl = static_cast<IQxCtrl*>(out);
    // Connecting makes the library's classes known to the host; only then can the host's server
    // give out a factory for the class id.
    ctrl->Connect(host.Router());
    IQxBaseClassFactory* factory = host.server.ClassFactory(CLSID_CQxOrvMd5Hash);
    ASSERT_NE(factory, nullptr);

    out = nullptr;
    ASSERT_EQ(factory->CreateInstance(&CLSID_CQxOrvMd5Hash, &IID_IQxOrvMd5Hash, &out), S_OK);
    auto* hash = static_cast<IQxOrvMd5Hash*>(out);
    uint8_t digest[16];
    ASSERT_EQ(hash->getHash("abc", 3, digest), S_OK);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hash->Release(), 0u);

    out = nullptr;
    // A second class id is requested from the same factory object, which shows that the id passed
    // to CreateInstance selects the class, not the id used to look the factory up.
    ASSERT_EQ(factory->CreateInstance(&CLSID_COrvLambdaFunctionTemplateControl, &IID_IQxADI, &out), S_OK);
    uint32_t size = 0;
    EXPECT_EQ(static_cast<IQxADI*>(out)->GetImageSize(1, &size), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(static_cast<IQxADI*>(out)->Release(), 0u);

    // Disconnect comes before the last Release because it undoes what Connect set up with the
    // host. Only after both can the allocator be expected to have every block back.
    ctrl->Disconnect();
    EXPECT_EQ(ctrl->Release(), 0u);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

// The framework class factory against the test host: connection steps, the
// library-wide counts, the class and function maps, the interface parts and the
// control base.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "framework/classfactory.h"
#include "framework/ctrlimpl.h"
#include "framework/ctrlservices.h"
#include "framework/platform/module.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"

namespace {

// Takes a small factory built on CObjClassFactory through connecting, attaching to realtime,
// looking up, creating and tearing down, and compares the counters on both sides after the steps.
// TestFactory supplies a table of three classes and two function ids, while its hooks count how
// often the base calls them. The connection count, the host allocator and the host reference count
// belong to the library and not to one factory, so the fixture demands that they are empty before
// and after each test. Later tests call the factory through its raw virtual table and through a
// control object that wraps it.
constexpr GUID IID_ITestThing = QxItfId(0x7E570001);

// A creatable test class with IQxUnknown and one interface of its own.
struct ITestThing : IQxUnknown {
    virtual HRESULT Ping(uint32_t* out) noexcept = 0;
};
// Raised by the constructor and lowered by the destructor, so zero after a refused creation shows
// that no half-made object stayed behind.
std::atomic<int> g_thingsAlive{0};
class TestThing final : public ITestThing {
public:
    TestThing() { ++g_thingsAlive; }
    ~TestThing() { --g_thingsAlive; }
    uint32_t AddRef() noexcept override { return ++refs_; }
    // The new count is kept in a local because the object is gone after QxDelete and refs_ may no
    // longer be read.
    uint32_t Release() noexcept override {
        uint32_t n = --refs_;
        if (n == 0) QxDelete(this);
        return n;
    }
    // A successful query takes a reference. That one is the first reference a newly created object
    // gets, since refs_ starts at zero.
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (*iid == IID_IQxUnknown || *iid == IID_ITestThing) {
            *out = static_cast<ITestThing*>(this);
            AddRef();
            return S_OK;
        }
        return QX_E_NOINTERFACE;
    }
    HRESULT Ping(uint32_t* out) noexcept override {
        *out = 42;
        return S_OK;
    }

private:
    // Starts at 0, not 1: creation takes its single reference through QueryInterface, so one
    // Release by the caller brings the count back to 0 and deletes the object.
    std::atomic<uint32_t> refs_{0};
};

std::atomic<int> g_throwingBuilt{0};
class ThrowingThing final : public IQxUnknown {
public:
    // Counts before it throws. A failed allocation and a throwing constructor both end in
    // QX_E_NOMEMORY, and only this counter tells a test that the constructor was really entered.
    ThrowingThing() {
        ++g_throwingBuilt;
        throw std::runtime_error("no");
    }
    // Constant answers are enough, as the constructor always throws and no finished object exists
    // to be counted.
    uint32_t AddRef() noexcept override { return 1; }
    uint32_t Release() noexcept override { return 0; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return QX_E_NOINTERFACE; }
};

int g_creatorCalls = 0;
// Counts the call before passing it on, so a test can tell a request refused by the class map from
// one that reached the creator and failed there. Only class A uses it.
HRESULT CountingCreator(const GUID* iid, void** out) noexcept {
    ++g_creatorCalls;
    return QxCreateInstance<TestThing>(iid, out);
}

const GUID kClassA = QxClsId(0x7E571001);
const GUID kClassB = QxClsId(0x7E571002);
const GUID kClassNoCreator = QxClsId(0x7E571003);
// The order matters: enumeration goes by index, and the tests expect registration in this order.
// The third entry has no creator; it is still registered and enumerated, but creating it answers
// E_NOTIMPL.
const QxClassMapEntry kMap[] = {
    {kClassA, "Test!A", &CountingCreator},
    {kClassB, "Test!B", &QxCreateInstance<TestThing>},
    {kClassNoCreator, "Test!NotBuilt", nullptr},
};

const GUID kFuncMain = QxItfId(0x7E572001);
const GUID kFuncLong = QxItfId(0x7E572002);
const char kLongName[] = "ABCDEFGHIJKLMNOPQ";  // 17 bytes

// A library factory: three classes and two function-map entries.
class TestFactory final : public CObjClassFactory {
public:
    void Destroy(bool free) noexcept override { QxDestroyFactory(this, free); }
    // The 3 must match the number of entries in kMap. S_OK is the answer that op 3 gives for a
    // class found in the table.
    HRESULT CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid, void** out,
                         const char** name) noexcept override {
        return QxClassMapCreateObject(kMap, 3, S_OK, op, index, clsid, iid, out, name);
    }
    // Op 0 enumerates: index 0 and 1 fill in the id and, if a2 is given, the name. Everything
    // else, index 2 included, goes to the base, and connecting then registers exactly these two
    // functions.
    HRESULT CreateFunctionProvider(uint32_t op, uint32_t index, GUID* functionId, void* a1, void* a2, void* a3,
                                   void* a4, void* a5) noexcept override {
        if (op == 0 && functionId && index < 2) {
            *functionId = index == 0 ? kFuncMain : kFuncLong;
            if (a2) *static_cast<const char**>(a2) = index == 0 ? "MAIN" : kLongName;
            return S_OK;
        }
        return CObjClassFactory::CreateFunctionProvider(op, index, functionId, a1, a2, a3, a4, a5);
    }
    // Counted per factory, so a test with two factories can tell whose hook ran.
    int connectedHooks = 0, disconnectedHooks = 0, attachHooks = 0, detachHooks = 0;
    void OnObjectServerConnected(IQxComObjectServer*) noexcept override { ++connectedHooks; }
    void OnObjectServerDisconnected() noexcept override { ++disconnectedHooks; }
    void OnRealtimeAttached() noexcept override { ++attachHooks; }
    void OnRealtimeDetaching() noexcept override { ++detachHooks; }
};

template <class I>
I* Query(CObjClassFactory& f, const GUID& iid) {
    void* p = nullptr;
    EXPECT_EQ(f.QueryInterface(&iid, &p), S_OK);
    return static_cast<I*>(p);
}

// Builds the expected list inside a function call, whose parentheses keep the commas of the braces
// from splitting the arguments of EXPECT_EQ.
std::vector<GUID> Ids(std::initializer_list<GUID> ids) { return ids; }

// Every test leaves the library-wide state as it found it.
class ClassFactoryTest : public ::testing::Test {
protected:
    // Fatal checks: with a connection or an allocator left over from elsewhere, the absolute
    // counts expected by the tests would mean nothing.
    void SetUp() override {
        ASSERT_EQ(QxConnectionCount(), 0);
        ASSERT_EQ(QxMemHostAllocator(), nullptr);
        ASSERT_EQ(QxHostReferenceCount(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(QxConnectionCount(), 0);
        EXPECT_EQ(QxMemHostAllocator(), nullptr);
        EXPECT_EQ(QxHostReferenceCount(), 0u);
        // Clears the allocator even if the checks above failed. Otherwise later tests would
        // allocate through a host that is destroyed with this fixture.
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    qxtest::TestHost host;  // outlives the factories below
};

TEST_F(ClassFactoryTest, ConnectRegistersClassesFunctionsAndDebugUnitThenDisconnectUndoesAll) {
    TestFactory f;
    f.Connect(host.Router());
    // All three ids are registered in table order, including the class without a creator:
    // registration does not depend on whether a class can be built.
    EXPECT_EQ(host.server.ClassFactoryRegisterCalls(), Ids({kClassA, kClassB, kClassNoCreator}));
    EXPECT_EQ(host.server.ClassFactory(kClassB), static_cast<IQxBaseClassFactory*>(&f));

    // "MAIN" keeps its id; 17 bytes fold the 17th into byte 0.
    GUID folded = kFuncLong;
    uint8_t b[16];
    std::memcpy(b, &folded, 16);
    // Computes the expected id independently of the factory. Bytes 0 to 15 are each XORed with one
    // letter, and at i = 16 the index wraps: byte 0 takes 'A' (0x41) and then 'Q' (0x51), together
    // 0x10.
    for (size_t i = 0; i < 17; ++i) b[i % 16] ^= static_cast<uint8_t>(kLongName[i]);
    std::memcpy(&folded, b, 16);
    EXPECT_EQ(host.funcs.registered, Ids({kFuncMain, folded}));
    EXPECT_EQ(CObjClassFactory::DeriveFunctionId(kFuncLong, kLongName), folded);
    ASSERT_EQ(host.dbgUnits.registered.size(), 1u);
    EXPECT_EQ(f.connectedHooks, 1);
    EXPECT_EQ(QxConnectionCount(), 1);
    EXPECT_EQ(QxMemHostAllocator(), static_cast<IQxMemoryAllocator*>(&host.allocator));
    EXPECT_NE(QxMemHostReallocator(), nullptr);

    f.Disconnect();
    EXPECT_EQ(host.server.ClassFactoryUnregisterCalls(), Ids({kClassA, kClassB, kClassNoCreator}));
    EXPECT_TRUE(host.server.ClassFactoriesRegistered().empty());
    EXPECT_EQ(host.funcs.unregistered, Ids({kFuncMain, folded}));
    EXPECT_TRUE(host.dbgUnits.registered.empty());
    EXPECT_EQ(f.disconnectedHooks, 1);
    // Every reference taken from the host was given back; the factory holds none of its own.
    EXPECT_EQ(host.server.Refs(), 0u);
    EXPECT_EQ(host.system.Refs(), 0u);
    EXPECT_EQ(host.system.ProviderRefs(), 0u);
    EXPECT_EQ(host.funcs.Refs(), 0u);
    EXPECT_EQ(host.dbgUnits.Refs(), 0u);
    EXPECT_EQ(f.Refs(), 0u);
    EXPECT_EQ(f.DbgUnit().Refs(), 0u);
}

TEST_F(ClassFactoryTest, ConnectWithoutObjectServerChangesNothing) {
    // Each pass breaks one step only. Pass 0 has no port record, though the port object would
    // answer; pass 1 has the record, but its object does not hand out the server. Both must end
    // the same way, with nothing counted.
    for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(missing == 0 ? "no port record" : "record without object server");
        TestFactory f;
        host.EnablePortRecord(missing != 0);
        host.PortObjectAnswersServer(missing == 0);
        f.Connect(host.Router());
        EXPECT_TRUE(host.server.ClassFactoryRegisterCalls().empty());
        EXPECT_EQ(QxConnectionCount(), 0);
        EXPECT_EQ(f.connectedHooks, 0);
        void* p = MemAlloc(8);
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);  // still the C heap
        MemFree(p);
        f.Disconnect();  // nothing counted, nothing to undo
        EXPECT_EQ(QxConnectionCount(), 0);
    }
    EXPECT_EQ(QxConnectionCount(), 0);
}

TEST_F(ClassFactoryTest, ConnectWithoutSystemServicesCountsAndALaterConnectStillFetchesTheAllocator) {
    TestFactory f;
    host.server.EnableSystemServices(false);
    f.Connect(host.Router());
    EXPECT_TRUE(host.server.ClassFactoryRegisterCalls().empty());
    EXPECT_TRUE(host.dbgUnits.registered.empty());
    // The connection counts as soon as the object server is there, even though nothing could be
    // registered, so it also needs its own Disconnect.
    EXPECT_EQ(QxConnectionCount(), 1);
    EXPECT_EQ(QxMemHostAllocator(), nullptr);
    EXPECT_EQ(f.connectedHooks, 1);

    host.server.EnableSystemServices(true);
    // Connecting the same factory again makes up for what was missed. The allocator is fetched
    // because none is set yet, although this is not the first connection: the count goes from 1 to
    // 2.
    f.Connect(host.Router());
    EXPECT_EQ(QxConnectionCount(), 2);
    EXPECT_EQ(QxMemHostAllocator(), static_cast<IQxMemoryAllocator*>(&host.allocator));
    EXPECT_EQ(host.server.ClassFactoriesRegistered().size(), 3u);

    // Two connections need two disconnections: the first leaves a count of 1 and the allocator in
    // place, the second reaches 0 and clears it.
    f.Disconnect();
    EXPECT_NE(QxMemHostAllocator(), nullptr);
    f.Disconnect();
    EXPECT_EQ(QxMemHostAllocator(), nullptr);
}

TEST_F(ClassFactoryTest, SecondConnectFetchesOnceAndSecondDisconnectClears) {
    TestFactory a, b;
    host.system.EnableProvider2(false);  // first generation: allocator only
    a.Connect(host.Router());
    EXPECT_EQ(QxMemHostAllocator(), static_cast<IQxMemoryAllocator*>(&host.allocator));
    EXPECT_EQ(QxMemHostReallocator(), nullptr);
    void* block = MemAlloc(16);
    // The refused reallocation leaves the old block valid, so the test still owns it and frees it
    // at the end.
    EXPECT_EQ(MemRealloc(block, 32), nullptr);

    // The provider could now supply a reallocator, but the allocator is already set, so the second
    // connection must leave the pair as the first one found it.
    host.system.EnableProvider2(true);
    b.Connect(host.Router());
    EXPECT_EQ(QxConnectionCount(), 2);
    EXPECT_EQ(QxMemHostReallocator(), nullptr);  // not fetched again

    b.Disconnect();
    EXPECT_EQ(QxMemHostAllocator(), static_cast<IQxMemoryAllocator*>(&host.allocator));
    a.Disconnect();
    EXPECT_EQ(QxMemHostAllocator(), nullptr);
    MemFree(block);  // back to the host that made it
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

TEST_F(ClassFactoryTest, DisconnectUndoesOnlyConnectionsTheFactoryCounted) {
    TestFactory connected, stranger;
    connected.Connect(host.Router());
    // This factory never connected. If its calls lowered the shared count, the allocator would be
    // taken away from the other factory, which is still connected.
    stranger.Disconnect();
    stranger.Disconnect();
    EXPECT_EQ(QxConnectionCount(), 1);
    EXPECT_NE(QxMemHostAllocator(), nullptr);
    connected.Disconnect();
    // The second call has nothing left to undo; the count must stay at 0 and not fall to -1.
    connected.Disconnect();
    EXPECT_EQ(QxConnectionCount(), 0);
}

TEST_F(ClassFactoryTest, DestroyingAConnectedAndAttachedFactoryGivesBackItsCounts) {
    host.server.EnableDbgUnitRegistry(false);  // the registry would outlive the unit
    {
        TestFactory f;
        f.Connect(host.Router());
        // 9 is neither of the answers expected here, 0 for success and 2 for a missing service, so
        // a status that was not written would show. The other attach tests start the same way.
        uint32_t status = 9;
        f.AttachRealtime(nullptr, &status);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(QxHostReferenceCount(), 1u);
    }
    EXPECT_EQ(QxConnectionCount(), 0);
    EXPECT_EQ(QxHostReferenceCount(), 0u);
    EXPECT_EQ(host.realtime.Refs(), 0u);
    EXPECT_EQ(host.server.Refs(), 0u);
    // The host still lists the classes: unregistering is the host's Disconnect.
    for (const GUID& id : host.server.ClassFactoriesRegistered()) host.server.UnregisterClassFactory(&id);
}

// Repeated attaching runs the hook each time but adds no further keep-alive: two successes give
// two hook calls and a host reference count of 1. One detach therefore undoes both.
TEST_F(ClassFactoryTest, AttachRealtimeHoldsOneKeepAlivePerFactory) {
    TestFactory f;
    uint32_t status = 9;
    f.AttachRealtime(nullptr, &status);
    EXPECT_EQ(status, 2u);  // no object server yet
    EXPECT_EQ(f.attachHooks, 0);

    f.Connect(host.Router());
    f.AttachRealtime(nullptr, &status);
    EXPECT_EQ(status, 0u);
    f.AttachRealtime(nullptr, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(f.attachHooks, 2);
    EXPECT_EQ(QxHostReferenceCount(), 1u);
    EXPECT_EQ(host.realtime.Refs(), 2u);  // the services and the keep-alive

    f.DetachRealtime();
    EXPECT_EQ(f.detachHooks, 1);
    EXPECT_EQ(QxHostReferenceCount(), 0u);
    EXPECT_EQ(host.realtime.Refs(), 0u);
    f.DetachRealtime();  // nothing left to undo
    EXPECT_EQ(QxHostReferenceCount(), 0u);

    // The factory is still connected, yet the answer is again 2: a missing object server and
    // missing realtime services give the same status.
    host.server.EnableRealtimeServices(false);
    f.AttachRealtime(nullptr, &status);
    EXPECT_EQ(status, 2u);
    f.Disconnect();
}

TEST_F(ClassFactoryTest, AttachStaysHeldAcrossDisconnectUntilDetach) {
    TestFactory f;
    f.Connect(host.Router());
    uint32_t status = 9;
    f.AttachRealtime(nullptr, &status);
    f.Disconnect();
    // The realtime services are held independently of the connection, so they stay usable after
    // Disconnect, and DetachRealtime must still be called to give them back.
    EXPECT_EQ(f.RealtimeServices(), static_cast<IQxRealtimeServices*>(&host.realtime));
    f.DetachRealtime();
    EXPECT_EQ(host.realtime.Refs(), 0u);
}

TEST_F(ClassFactoryTest, QueryInterfaceAnswersItsPartsAndTheDebugUnitVersion) {
    TestFactory f;
    const GUID parts[] = {IID_IQxUnknown, IID_IQxBaseClassFactory, IID_IQxRtClassFactory, IID_IQxComFuncProvider,
                          IID_IQxComObjectParent};
    for (const GUID& iid : parts) {
        IQxUnknown* p = Query<IQxUnknown>(f, iid);
        ASSERT_NE(p, nullptr);
        // Zero shows that the query took exactly one reference. It also shows that reaching zero
        // does not destroy the factory, which lives on the stack here and is queried again.
        EXPECT_EQ(p->Release(), 0u);
    }
    IQxDbgUnitVersion* v = Query<IQxDbgUnitVersion>(f, IID_IQxDbgUnitVersion);
    ASSERT_NE(v, nullptr);
    // The version interface belongs to the debug unit inside the factory, so the reference is
    // counted there and the factory's own count stays 0.
    EXPECT_EQ(f.DbgUnit().Refs(), 1u);
    EXPECT_EQ(f.Refs(), 0u);
    f.SetModuleVersion(1, 0, 0, 1);
    uint8_t version[16];
    EXPECT_EQ(v->GetVersion(version), S_OK);
    const uint32_t expect[4] = {1, 0, 0, 1};
    EXPECT_EQ(std::memcmp(version, expect, 16), 0);
    v->Release();

    // Starts non-null so that the check for null proves the refused query cleared it.
    void* out = &f;
    EXPECT_EQ(f.QueryInterface(&IID_IQxDbgUnit, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    auto* parent = Query<IQxComObjectParent>(f, IID_IQxComObjectParent);
    // The factory accepts the calls but keeps no count of children, hence S_FALSE and a child
    // count that stays 0.
    EXPECT_EQ(parent->ChildAdded(), S_FALSE);
    EXPECT_EQ(parent->ChildRemoved(), S_FALSE);
    EXPECT_EQ(f.ChildCount(), 0u);
    parent->Release();

    auto* funcs = Query<IQxComFuncProvider>(f, IID_IQxComFuncProvider);
    // The id is known from enumeration, but TestFactory handles op 0 only; creating falls through
    // to the base, which refuses it.
    EXPECT_EQ(funcs->CreateFunction(&kFuncMain, nullptr, nullptr, nullptr), QX_E_INVALIDCLSID);
    EXPECT_EQ(funcs->CreateFunction(nullptr, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(funcs->Reserved4(), S_OK);
    EXPECT_EQ(funcs->ReleaseFunction(&kFuncMain, nullptr), E_POINTER);  // op 3 needs its argument
    funcs->Release();
}

TEST_F(ClassFactoryTest, BaseFactoryEnumeratesNamesAndCreates) {
    TestFactory f;
    auto* base = Query<IQxBaseClassFactory>(f, IID_IQxBaseClassFactory);
    GUID id{};
    // The index is read and advanced: 2 delivers the third class and becomes 3. At 3 the table is
    // exhausted, so the call answers S_FALSE and leaves the index alone.
    uint32_t index = 2;
    EXPECT_EQ(base->GetNextClassId(&index, &id), S_OK);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(id, kClassNoCreator);
    EXPECT_EQ(base->GetNextClassId(&index, &id), S_FALSE);
    EXPECT_EQ(index, 3u);

    const char* name = nullptr;
    EXPECT_EQ(base->GetClassName(&kClassB, &name), S_OK);
    EXPECT_STREQ(name, "Test!B");

    ITestThing* thing = nullptr;
    ASSERT_EQ(base->CreateInstance(&kClassA, &IID_ITestThing, reinterpret_cast<void**>(&thing)), S_OK);
    uint32_t pong = 0;
    thing->Ping(&pong);
    EXPECT_EQ(pong, 42u);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_EQ(g_thingsAlive, 0);
    base->Release();

    // The bare framework factory serves no class.
    CObjClassFactory bare;
    auto* none = Query<IQxBaseClassFactory>(bare, IID_IQxBaseClassFactory);
    index = 0;
    EXPECT_EQ(none->GetNextClassId(&index, &id), S_FALSE);
    EXPECT_EQ(none->GetClassName(&kClassA, &name), QX_E_INVALIDCLSID);
    none->Release();
}

TEST_F(ClassFactoryTest, RtFactoryRefusesWithoutHostAllocatorAndLeavesNothingBehind) {
    TestFactory f;
    auto* rt = Query<IQxRtClassFactory>(f, IID_IQxRtClassFactory);
    void* out = nullptr;
    // Class A exists and could be built on the C heap, but this interface creates nothing until a
    // host allocator is set.
    EXPECT_EQ(rt->CreateInstance(&kClassA, &IID_IQxUnknown, &out), QX_E_NOMEMORY);

    f.Connect(host.Router());
    g_creatorCalls = 0;
    GUID unknown = kClassA;
    // Flipping one bit of the last byte gives an id that is in no entry, and also catches a
    // comparison that stops early.
    unknown.Data4[7] ^= 1;
    EXPECT_EQ(rt->CreateInstance(&unknown, &IID_IQxUnknown, &out), QX_E_INVALIDCLSID);
    EXPECT_EQ(rt->CreateInstance(&kClassNoCreator, &IID_IQxUnknown, &out), E_NOTIMPL);
    EXPECT_EQ(rt->CreateInstance(&kClassA, &IID_IQxDbgUnit, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Of the three refusals only the last reached the creator. The unknown id and the empty entry
    // were turned away before it, while the wrong interface id is noticed only inside it.
    EXPECT_EQ(g_creatorCalls, 1);
    EXPECT_EQ(g_thingsAlive, 0);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);

    ASSERT_EQ(rt->CreateInstance(&kClassA, &IID_IQxUnknown, &out), S_OK);
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u);  // on the host allocator
    static_cast<IQxUnknown*>(out)->Release();
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    rt->Release();
    f.Disconnect();
}

// The class map over a table: argument checks and what each op does.
TEST_F(ClassFactoryTest, ClassMapOperations) {
    GUID id = kClassA;
    GUID unknown = kClassA;
    unknown.Data4[7] ^= 0x01;  // differs in the last byte only
    const char* name = nullptr;
    void* out = nullptr;
    g_creatorCalls = 0;
    // Op 0 enumerates, op 1 creates, op 2 names a class, op 3 asks whether it is served, and op 4
    // is unknown to the map. The pointer rows show which arguments each op insists on.
    struct Case {
        const char* what;
        uint32_t op;
        uint32_t index;
        GUID* clsid;
        const GUID* iid;
        void** out;
        const char** name;
        HRESULT expect;
    } cases[] = {
        {"null class id, op 0", 0, 0, nullptr, nullptr, nullptr, nullptr, E_POINTER},
        {"null class id, op 3", 3, 0, nullptr, nullptr, nullptr, nullptr, E_POINTER},
        {"op 0 past the end", 0, 3, &id, nullptr, nullptr, nullptr, S_FALSE},
        {"op 1 null interface id", 1, 0, &id, nullptr, &out, nullptr, E_POINTER},
        {"op 1 null object out", 1, 0, &id, &IID_IQxUnknown, nullptr, nullptr, E_POINTER},
        {"op 1 unknown class", 1, 0, &unknown, &IID_IQxUnknown, &out, nullptr, QX_E_INVALIDCLSID},
        {"op 2 null name out", 2, 0, &id, nullptr, nullptr, nullptr, E_POINTER},
        {"op 2 unknown class", 2, 0, &unknown, nullptr, nullptr, &name, QX_E_INVALIDCLSID},
        {"op 3 served", 3, 0, &id, nullptr, nullptr, nullptr, S_OK},
        {"op 3 unknown class", 3, 0, &unknown, nullptr, nullptr, nullptr, QX_E_INVALIDCLSID},
        {"op 4", 4, 0, &id, nullptr, nullptr, nullptr, QX_E_INVALIDCLSID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QxClassMapCreateObject(kMap, 3, S_OK, c.op, c.index, c.clsid, c.iid, c.out, c.name), c.expect);
    }
    EXPECT_EQ(g_creatorCalls, 0);  // no op above created anything
    // Op 0 past the end must not write to the id it was given.
    EXPECT_EQ(id, kClassA);
    // The third argument is handed back by op 3 for a class that is found, so a library can answer
    // something other than S_OK here.
    EXPECT_EQ(QxClassMapCreateObject(kMap, 3, QX_E_NOTSUPPORTED, 3, 0, &id, nullptr, nullptr, nullptr),
              QX_E_NOTSUPPORTED);
    EXPECT_EQ(QxClassMapCreateObject(kMap, 3, S_OK, 0, 1, &id, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(id, kClassB);
}

TEST_F(ClassFactoryTest, CreatorReportsOutOfMemoryAndThrowingConstructors) {
    // Sets the allocator directly, without a connection. No Disconnect will clear it, so the test
    // has to do so itself at its end.
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    host.allocator.FailNth(1);
    void* out = &host;
    EXPECT_EQ(QxCreateInstance<TestThing>(&IID_IQxUnknown, &out), QX_E_NOMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_thingsAlive, 0);

    g_throwingBuilt = 0;
    // The exception must not leave the creator, which is noexcept in its map form; it becomes
    // QX_E_NOMEMORY, and the block already allocated goes back to the host.
    EXPECT_EQ(QxCreateInstance<ThrowingThing>(&IID_IQxUnknown, &out), QX_E_NOMEMORY);
    EXPECT_EQ(g_throwingBuilt, 1);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// The primary table's order is fixed: code of the library calls through it by slot.
TEST_F(ClassFactoryTest, PrimarySlotsKeepTheirOrder) {
    TestFactory f;
    f.Connect(host.Router());
    CCtrlBase* base = &f;
    // Reads the table pointer from the start of the CCtrlBase part and calls the entries as plain
    // functions with the object as first argument. This relies on the platform's C++ ABI. Adding
    // or moving a virtual method ahead of one of these slots would make the calls land in a
    // different method.
    void** vt = *reinterpret_cast<void***>(base);
    using Alloc = void* (*)(CCtrlBase*, size_t);
    using Free = void (*)(CCtrlBase*, void*);
    using Pass = uintptr_t (*)(CCtrlBase*, uintptr_t, uintptr_t);
    using Version = HRESULT (*)(CCtrlBase*, void*, uint32_t*);
    using Map = HRESULT (*)(CCtrlBase*, uint32_t, uint32_t, GUID*, const GUID*, void**, const char**);
    using Parent = IQxUnknown* (*)(CCtrlBase*);

    void* block = reinterpret_cast<Alloc>(vt[0])(base, 24);
    EXPECT_TRUE(host.allocator.Owns(block));
    reinterpret_cast<Free>(vt[2])(base, block);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    EXPECT_EQ(reinterpret_cast<Pass>(vt[1])(base, 2, 3), 5u);  // the test host adds its words
    uint32_t version = 0;
    EXPECT_EQ(reinterpret_cast<Version>(vt[8])(base, nullptr, &version), S_OK);
    EXPECT_EQ(version, 0x00050103u);
    GUID id{};
    // Slot 16 must reach the override in TestFactory: op 0 with index 1 yields the second class of
    // the table.
    EXPECT_EQ(reinterpret_cast<Map>(vt[16])(base, 0, 1, &id, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(id, kClassB);
    EXPECT_EQ(reinterpret_cast<Parent>(vt[19])(base), nullptr);
    f.Disconnect();
}

TEST_F(ClassFactoryTest, CurrentControlBaseServesTheServicesAndIsClearedByTheDestructor) {
    EXPECT_EQ(QxCurrentCtrlBase(), nullptr);
    EXPECT_EQ(IrqMemAlloc(8), nullptr);
    IrqMemFree(nullptr);
    // With no control base the answer is 1, the same as in Windows context, so callers get a
    // usable answer before any factory exists.
    EXPECT_EQ(IsInWindowsContext(), 1u);
    {
        TestFactory f;
        // Constructing the factory is enough to make it the current control base; the free
        // functions below find their services through it.
        EXPECT_EQ(QxCurrentCtrlBase(), static_cast<CCtrlBase*>(&f));
        EXPECT_EQ(IrqMemAlloc(8), nullptr);  // no system services yet
        f.Connect(host.Router());
        void* block = IrqMemAlloc(8);
        EXPECT_TRUE(host.allocator.Contains(block));
        IrqMemFree(block);
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);

        uint32_t status = 9;
        f.AttachRealtime(nullptr, &status);
        // The answer follows a setting in the host's realtime services and not a fixed value. It
        // is put back to 1 so that it does not carry over into later tests.
        qxtest::RealtimeServices::SetThreadWindowsContext(0);
        EXPECT_EQ(IsInWindowsContext(), 0u);
        qxtest::RealtimeServices::SetThreadWindowsContext(1);
        EXPECT_EQ(IsInWindowsContext(), 1u);
        host.realtime.SetTime(1234);
        EXPECT_EQ(f.GetCurrentTime(), 1234u);
        f.DetachRealtime();
        f.Disconnect();
    }
    EXPECT_EQ(QxCurrentCtrlBase(), nullptr);
}

// A control object over a test factory through the library's wrapper.
class TestCtrl : public IQxOCFCtrlImpl<TestCtrl, TestFactory> {};

TEST_F(ClassFactoryTest, ControlObjectForwardsToItsFactoryAndLocksTheModule) {
    // Compared relative to this starting value, since the lock count belongs to the whole module.
    int32_t locks = QxModule::LockCount();
    IQxCtrl* ctrl = nullptr;
    ASSERT_EQ(CQxComObject<TestCtrl>::CreateInstance(&IID_IQxCtrl, reinterpret_cast<void**>(&ctrl)), S_OK);
    EXPECT_EQ(QxModule::LockCount(), locks + 1);
    EXPECT_EQ(QxModule::CanUnloadNow(), S_FALSE);

    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_FALSE);  // not connected
    // A null router is accepted but connects nothing; the call after it does the real work.
    EXPECT_EQ(ctrl->Connect(nullptr), S_OK);
    EXPECT_EQ(ctrl->Connect(host.Router()), S_OK);
    EXPECT_EQ(host.server.ClassFactoriesRegistered().size(), 3u);
    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved7(nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved8(nullptr, nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved9(nullptr, nullptr, nullptr), E_NOTIMPL);

    IQxCtrl2* ctrl2 = nullptr;
    ASSERT_EQ(ctrl->QueryInterface(&IID_IQxCtrl2, reinterpret_cast<void**>(&ctrl2)), S_OK);
    uint32_t version = 0;
    EXPECT_EQ(ctrl2->GetVersion(nullptr, &version), S_OK);
    EXPECT_EQ(version, 0x00050103u);
    IComUnknown* unk = nullptr;
    ASSERT_EQ(ctrl2->QueryInterface(&IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // Asking for IUnknown through the second interface must lead back to the same address, the COM
    // rule by which callers recognise one object behind several interfaces.
    EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(ctrl));
    void* none = ctrl;
    // The interfaces of the wrapped factory cannot be reached through the control object, and the
    // out pointer is cleared on refusal.
    EXPECT_EQ(ctrl->QueryInterface(&IID_IQxBaseClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    unk->Release();
    ctrl2->Release();

    EXPECT_EQ(ctrl->DetachRealtime(), S_OK);
    EXPECT_EQ(ctrl->Disconnect(), S_OK);
    EXPECT_EQ(ctrl->Release(), 0u);
    EXPECT_EQ(QxModule::LockCount(), locks);
    EXPECT_EQ(host.server.Refs(), 0u);
    EXPECT_EQ(host.realtime.Refs(), 0u);
}

TEST_F(ClassFactoryTest, ControlObjectMadeOnTheCHeapIsReleasedSafelyAfterConnecting) {
    // The control is destroyed while connected, and a registry would keep pointing at the debug
    // unit that goes with it.
    host.server.EnableDbgUnitRegistry(false);
    IQxCtrl* ctrl = nullptr;
    ASSERT_EQ(CQxComObject<TestCtrl>::CreateInstance(&IID_IQxCtrl, reinterpret_cast<void**>(&ctrl)), S_OK);
    ctrl->Connect(host.Router());
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    // Released while connected: its block goes back to the C heap, not the host.
    ctrl->Release();
    EXPECT_EQ(host.allocator.BadFrees(), 0u);
    // Releasing the control without a Disconnect still gives back the connection its factory had
    // counted.
    EXPECT_EQ(QxConnectionCount(), 0);
    for (const GUID& id : host.server.ClassFactoriesRegistered()) host.server.UnregisterClassFactory(&id);
}

}  // namespace

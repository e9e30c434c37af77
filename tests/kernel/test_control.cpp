// Exports, control object and connection of the built library.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "tests/kernel/kernelfixture.h"

namespace {

// Drives the library through its exported functions and the control object they hand out. The
// tests follow the control object's life: what keeps the library loaded, which interfaces it
// answers for, how the class object makes it, and what connecting registers with the host and
// disconnecting takes back. DllCanUnloadNow serves as the leak check in most of them: it answers
// S_OK only once objects, outside references on the class object and server locks are all gone.
// The last two tests cover a host that gives no port record and a control object connected twice.
constexpr GUID kCtrlClass = {0xF634CCE5, 0xF3B1, 0x47A9, {0x81, 0x51, 0xD2, 0xB0, 0x04, 0xA4, 0xB8, 0xF3}};
constexpr GUID kKernelCtrlItf = {0x54EDF0AC, 0xACDE, 0x4456, {0x92, 0x0E, 0xA2, 0x6D, 0x15, 0xA8, 0x50, 0x3A}};

TEST_F(KernelTest, ControlObjectsLockTheLibraryForTheirLifetime) {
    EXPECT_EQ(lib.DllGetQxCtrl(nullptr), E_POINTER);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);  // nothing was made

    IQxCtrl* a = NewCtrl();
    IQxCtrl* b = NewCtrl();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(a->Release(), 0u);
    // One of the two objects still lives, so the lock has to be a count and not a flag that the
    // first release clears.
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
    EXPECT_EQ(lib.DllRegisterServer(), S_OK);
    EXPECT_EQ(lib.DllUnregisterServer(), S_OK);
}

TEST_F(KernelTest, ControlInterfacesAnswerAsTheHostExpects) {
    IQxCtrl* ctrl = NewCtrl();
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_FALSE);  // no object server yet
    EXPECT_EQ(ctrl->Reserved7(nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved8(nullptr, nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved9(nullptr, nullptr, nullptr), E_NOTIMPL);

    auto* ctrl2 = Query<IQxCtrl2>(ctrl, IID_IQxCtrl2);
    uint32_t version = 0;
    EXPECT_EQ(ctrl2->GetVersion(nullptr, &version), S_OK);
    EXPECT_EQ(version, 0x00050103u);

    // One object behind every id of its map; the COM base id gives the primary part.
    auto* own = Query<IComUnknown>(ctrl2, kKernelCtrlItf);
    auto* unk = Query<IComUnknown>(ctrl, IID_IUnknown);
    // COM identity: asking any interface of one object for IUnknown must give the same pointer.
    // Here the library's own interface id is answered with that pointer too.
    EXPECT_EQ(own, unk);
    auto* back = Query<IQxCtrl>(own, IID_IQxCtrl);
    EXPECT_EQ(back, ctrl);
    // Non-null beforehand, so the check below shows that a refused query clears the pointer.
    void* none = ctrl;
    EXPECT_EQ(ctrl->QueryInterface(&IID_IQxBaseClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Gives back the four references the queries added; only then can the release of ctrl reach 0.
    for (IComUnknown* p : {static_cast<IComUnknown*>(ctrl2), own, unk, static_cast<IComUnknown*>(back)}) p->Release();
    EXPECT_EQ(ctrl->Release(), 0u);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
}

TEST_F(KernelTest, ClassObjectMakesControlObjects) {
    void* out = &host;
    GUID other = kCtrlClass;
    // Flips the lowest bit of the first field, 0xF634CCE5 to 0xF634CCE4, so only a comparison of
    // the full id refuses it.
    other.Data1 ^= 1;
    EXPECT_EQ(lib.DllGetClassObject(&other, &IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lib.DllGetClassObject(&kCtrlClass, &IID_IClassFactory, nullptr), E_POINTER);

    ASSERT_EQ(lib.DllGetClassObject(&kCtrlClass, &IID_IClassFactory, &out), S_OK);
    auto* cf = static_cast<IComClassFactory*>(out);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);  // an outside reference on the class object

    // Any non-null outer object must be refused, so the class object itself serves as one.
    EXPECT_EQ(cf->CreateInstance(reinterpret_cast<IComUnknown*>(cf), &IID_IQxCtrl, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(cf->CreateInstance(nullptr, &IID_IQxCtrl, &out), S_OK);
    auto* ctrl = static_cast<IQxCtrl*>(out);
    // The class is right but the interface is not. An object left over from this attempt would
    // keep the library locked and fail the last check of the test.
    EXPECT_EQ(cf->CreateInstance(nullptr, &IID_IQxBaseClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // Taken before the two releases, so that afterwards the server lock is the only thing left to
    // hold the library.
    EXPECT_EQ(cf->LockServer(1), S_OK);
    cf->Release();
    ctrl->Release();
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);  // the server lock
    EXPECT_EQ(cf->LockServer(0), S_OK);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
}

TEST_F(KernelTest, ConnectRegistersTheClassesAndTheDebugUnitAndDisconnectGivesAllBack) {
    IQxCtrl* ctrl = NewCtrl();
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->Connect(host.Router()), S_OK);
    // The same number as the rows of kClasses in test_classmap.cpp.
    EXPECT_EQ(host.server.ClassFactoryRegisterCalls().size(), 66u);
    ASSERT_EQ(host.dbgUnits.registered.size(), 1u);
    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_OK);

    // The debug unit names the file loaded, not the descriptor it was loaded
    // through, and describes this image.
    IQxDbgUnit* unit = host.dbgUnits.registered[0];
    const char* name = nullptr;
    uint64_t base = 0;
    uint32_t size = 0;
    ASSERT_EQ(unit->GetImageRange(&name, &base, &size), S_OK);
    EXPECT_STREQ(name, "QxOrvantaKernelW32.dll");
    Dl_info info{};
    // Asks the loader which image holds an exported function. That gives the load address from a
    // source independent of the debug unit, to compare with its answer.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info), 0);
    EXPECT_EQ(base, reinterpret_cast<uintptr_t>(info.dli_fbase));
    EXPECT_LT(reinterpret_cast<uintptr_t>(lib.DllGetQxCtrl), base + size);
    char path[4096];
    ASSERT_EQ(unit->GetModulePath(path, sizeof(path)), S_OK);
    // The expected path is canonical, with links resolved, so the debug unit must report the real
    // file too.
    EXPECT_EQ(std::string(path), std::filesystem::canonical(qxtest::DeliverablePath("QxOrvantaKernel")).string());

    EXPECT_EQ(ctrl->DetachRealtime(), S_OK);
    EXPECT_EQ(ctrl->Disconnect(), S_OK);
    EXPECT_TRUE(host.server.ClassFactoriesRegistered().empty());
    EXPECT_EQ(host.server.ClassFactoryUnregisterCalls().size(), 66u);
    EXPECT_TRUE(host.dbgUnits.registered.empty());
    // Read while ctrl is still alive: it is Disconnect that must give back the host's interfaces,
    // not the destruction of the control object.
    EXPECT_EQ(host.server.Refs(), 0u);
    EXPECT_EQ(host.system.Refs(), 0u);
    EXPECT_EQ(host.realtime.Refs(), 0u);
    EXPECT_EQ(ctrl->Release(), 0u);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

TEST_F(KernelTest, NullPortRecordRegistersNothingAndKeepsTheCHeap) {
    // Has to come before Connect, which is when the library asks for the record.
    host.EnablePortRecord(false);
    IQxCtrl* ctrl = NewCtrl();
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->Connect(host.Router()), S_OK);
    EXPECT_EQ(host.PortRecordCalls(), 1);
    EXPECT_TRUE(host.server.ClassFactoryRegisterCalls().empty());
    EXPECT_TRUE(host.dbgUnits.registered.empty());
    // The same answer as before any connection: Connect reported S_OK but left no object server to
    // attach to.
    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_FALSE);
    EXPECT_EQ(ctrl->Disconnect(), S_OK);
    ctrl->Release();
    EXPECT_EQ(host.allocator.Allocations(), 0u);  // the host heap was never used
}

// The allocator is seen through the real-time factory, which refuses to
// create while the library knows no host allocator.
TEST_F(KernelTest, SecondDisconnectClearsTheAllocator) {
    IQxCtrl* ctrl = NewCtrl();
    ASSERT_NE(ctrl, nullptr);
    ctrl->Connect(host.Router());
    // Two connects need two disconnects: the allocator must outlast the first and be gone after
    // the second.
    ctrl->Connect(host.Router());
    auto* rt = FactoryPart<IQxRtClassFactory>(IID_IQxRtClassFactory);
    ASSERT_NE(rt, nullptr);
    const GUID md5 = QxClsId(0x02040002);
    void* out = nullptr;
    // Only QX_E_NOMEMORY tells that the allocator is missing. S_OK and E_NOTIMPL both pass, so the
    // test also works where this class is not built, and out may then be null.
    EXPECT_NE(rt->CreateInstance(&md5, &IID_IQxUnknown, &out), QX_E_NOMEMORY);
    if (out) static_cast<IQxUnknown*>(out)->Release();
    ctrl->Disconnect();
    EXPECT_NE(rt->CreateInstance(&md5, &IID_IQxUnknown, &out), QX_E_NOMEMORY);
    if (out) static_cast<IQxUnknown*>(out)->Release();
    ctrl->Disconnect();
    // The factory pointer was fetched while connected and is still called after both disconnects,
    // so it must answer with an error and not fail.
    EXPECT_EQ(rt->CreateInstance(&md5, &IID_IQxUnknown, &out), QX_E_NOMEMORY);
    rt->Release();
    ctrl->Release();
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

}  // namespace

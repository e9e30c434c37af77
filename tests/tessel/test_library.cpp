// The library entry: class map, control object, and the built deliverable.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/paramcatalog.h"
#include "framework/qxmem.h"
#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselctrl.h"
#include "testhost/classlisting.h"
#include "testhost/testhost.h"

namespace {

// Tests a library from two sides: the class factory and control object are used directly as C++
// types, and the built shared libraries are loaded through their exported entry points. The table
// below is the expected answer for both, so its order matters as well as its ids. Tests that
// create objects directly first install a TestHost allocator and set it back to null before that
// host goes out of scope. The later tests follow reference counts and DllCanUnloadNow together,
// since a live object must show in both. The last one loads and unloads while a second thread
// forks.
struct ClassRow {
    GUID clsid;
    const char* name;
};
// The table order is the order in which the host enumerates the classes.
const ClassRow kClasses[] = {
    {{0x21678123, 0xFBDF, 0x4252, {0xB8, 0xB2, 0x40, 0xE5, 0x10, 0x15, 0xFC, 0x7F}}, "QxTesselModules!CTesselSyncMapping"},
    {{0xE3DE9140, 0x8259, 0x45B8, {0x86, 0x53, 0x5E, 0x5F, 0x55, 0x2B, 0xED, 0x31}}, "QxTesselModules!CTesselExternalCaller"},
    {{0x3282ADF5, 0x0D4E, 0x48BF, {0x83, 0xDA, 0x8A, 0x9B, 0x1F, 0xFB, 0x0B, 0xCC}}, "QxTesselModules!CTesselAsyncMapping"},
    {{0x62B6FDC4, 0xC25D, 0x47E3, {0x82, 0x21, 0xB3, 0x3E, 0x74, 0x91, 0x93, 0x6E}}, "QxTesselModules!CTesselExternalSink"},
    {{0xB08A088B, 0x8421, 0x4422, {0x92, 0x08, 0xA4, 0xC5, 0x56, 0x70, 0xE9, 0x39}}, "QxTesselModules!CTesselExternalSource"},
    {{0x7EC5D733, 0xFAEC, 0x427C, {0x8C, 0xE0, 0x43, 0xF3, 0xBF, 0x95, 0x9F, 0xD7}}, "QxTesselModules!CTesselMethodInvoker"},
};
constexpr GUID kCtrlClsid = {0xF634CCE5, 0xF3B1, 0x47A9, {0x81, 0x51, 0xD2, 0xB0, 0x04, 0xA4, 0xB8, 0xF3}};

TEST(TesselClassMap, EnumeratesNamesAndRefusesTheRealtimeFactory) {
    CQxTesselModulesClassFactory factory;
    auto* base = static_cast<IQxBaseClassFactory*>(&factory);
    // The enumeration keeps its position in the caller's index. Six successful calls take it from
    // 0 to 6, and the call that ends the loop must leave it at 6.
    uint32_t index = 0;
    GUID id{};
    std::vector<GUID> ids;
    while (base->GetNextClassId(&index, &id) == S_OK) ids.push_back(id);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(index, 6u);
    // A marker value: index 6 is the first past the valid 0 to 5, and Data1 still being 1
    // afterwards shows that the end of the list writes no id.
    GUID untouched = {1, 2, 3, {4}};
    EXPECT_EQ(factory.CreateObject(QX_MAP_ID_BY_INDEX, 6, &untouched, nullptr, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(untouched.Data1, 1u);

    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(kClasses[i].name);
        EXPECT_EQ(ids[i], kClasses[i].clsid);
        const char* name = nullptr;
        EXPECT_EQ(base->GetClassName(&kClasses[i].clsid, &name), S_OK);
        EXPECT_STREQ(name, kClasses[i].name);
        GUID c = kClasses[i].clsid;
        // A known class answers "not supported" here while an unknown id answers "invalid class"
        // further down, so the code tells whether the map recognised the id.
        EXPECT_EQ(factory.CreateObject(QX_MAP_SERVED, 0, &c, nullptr, nullptr, nullptr), QX_E_NOTSUPPORTED);
        // The id is valid, so the null output pointer is what gets refused. The same operation
        // with a name pointer and an unknown id gives QX_E_INVALIDCLSID instead.
        EXPECT_EQ(factory.CreateObject(QX_MAP_NAME, 0, &c, nullptr, nullptr, nullptr), E_POINTER);
        EXPECT_EQ(factory.CreateObject(QX_MAP_CREATE, 0, &c, nullptr, nullptr, nullptr), E_POINTER);
        // The operation number is refused even though the id is in the map and the name pointer is
        // valid, so QX_E_INVALIDCLSID does not by itself mean an unknown id.
        EXPECT_EQ(factory.CreateObject(4, 0, &c, nullptr, nullptr, &name), QX_E_INVALIDCLSID);
    }
    GUID unknown{};
    const char* name = nullptr;
    void* out = nullptr;
    EXPECT_EQ(factory.CreateObject(QX_MAP_SERVED, 0, &unknown, nullptr, nullptr, nullptr), QX_E_INVALIDCLSID);
    EXPECT_EQ(factory.CreateObject(QX_MAP_NAME, 0, &unknown, nullptr, nullptr, &name), QX_E_INVALIDCLSID);
    // Interface and output pointers are valid here, which leaves the id as the only reason for the
    // refusal.
    EXPECT_EQ(factory.CreateObject(QX_MAP_CREATE, 0, &unknown, &IID_IQxUnknown, &out, nullptr), QX_E_INVALIDCLSID);
    EXPECT_EQ(factory.CreateObject(QX_MAP_SERVED, 0, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    // The job caller is no class of the map.
    GUID jobCaller = {0xA7C03F4F, 0x29E8, 0x4FE6, {0xBE, 0xAF, 0x0F, 0xEB, 0x05, 0x31, 0x6D, 0xBA}};
    EXPECT_EQ(factory.CreateObject(QX_MAP_NAME, 0, &jobCaller, nullptr, nullptr, &name), QX_E_INVALIDCLSID);

    // The real-time factory: no host allocator, then the map's refusal unchanged.
    auto* rt = static_cast<IQxRtClassFactory*>(&factory);
    // Cleared first so that the result does not depend on an earlier test. The same call is then
    // made without and with an allocator: QX_E_NOMEMORY turning into QX_E_NOTSUPPORTED shows that
    // the allocator is checked before the map is asked.
    QxMemSetHostAllocator(nullptr, nullptr);
    EXPECT_EQ(rt->CreateInstance(&kClasses[1].clsid, &IID_IQxUnknown, &out), QX_E_NOMEMORY);
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    EXPECT_EQ(rt->CreateInstance(&kClasses[1].clsid, &IID_IQxUnknown, &out), QX_E_NOTSUPPORTED);
    QxMemSetHostAllocator(nullptr, nullptr);
}

// Classes whose modules are not built answer E_NOTIMPL; a built one is made,
// gives its only reference to the caller and refuses a foreign interface
// without leaving anything behind.
TEST(TesselClassMap, CreatesThroughTheBaseFactory) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    CQxTesselModulesClassFactory factory;
    // Taken after the factory exists, so that blocks the factory itself might hold are not counted
    // against the objects made below.
    const size_t live = host.allocator.LiveBlocks();
    auto* base = static_cast<IQxBaseClassFactory*>(&factory);
    for (const auto& row : kClasses) {
        SCOPED_TRACE(row.name);
        // Starts as a non-null value, so the null check in the E_NOTIMPL branch proves that
        // CreateInstance cleared it.
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = base->CreateInstance(&row.clsid, &IID_IQxComObject, &out);
        if (hr == E_NOTIMPL) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        auto* obj = static_cast<IQxComObject*>(out);
        GUID clsid{};
        EXPECT_EQ(obj->GetClassId(&clsid), S_OK);
        EXPECT_EQ(clsid, row.clsid);
        // Zero shows that the caller held the only reference; a reference kept by the factory
        // would make this 1.
        EXPECT_EQ(obj->Release(), 0u);
        const GUID foreign = QxItfId(0x7E570099);
        // Asks a class that was just created successfully for an interface it lacks. The block
        // count must return to the starting value, so an object made before the refusal has to be
        // freed again.
        EXPECT_EQ(base->CreateInstance(&row.clsid, &foreign, &out), QX_E_NOINTERFACE);
        EXPECT_EQ(host.allocator.LiveBlocks(), live);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    QxMemSetHostAllocator(nullptr, nullptr);
}

TEST(TesselClassMap, DebugUnitCarriesTheLibraryNameAndVersion) {
    CQxTesselModulesClassFactory factory;
    const char* name = nullptr;
    ASSERT_EQ(factory.DbgUnit().GetModuleName(&name), S_OK);
    EXPECT_STREQ(name, "QxTesselModulesW32.dll");
    uint8_t version[16] = {};
    ASSERT_EQ(factory.DbgUnit().GetVersion(version), S_OK);
    uint32_t parts[4];
    // The 16 bytes are read as four 32-bit numbers in the machine's byte order, giving 1, 0, 0, 1.
    // Copying avoids reading a byte array through a differently typed pointer.
    std::memcpy(parts, version, sizeof parts);
    EXPECT_EQ(parts[0], 1u);
    EXPECT_EQ(parts[1], 0u);
    EXPECT_EQ(parts[2], 0u);
    EXPECT_EQ(parts[3], 1u);
}

TEST(TesselControlObject, OffersExactlyItsTwoControlInterfaces) {
    void* out = nullptr;
    ASSERT_EQ(CQxTesselModulesCtrlObject::CreateInstance(&IID_IQxCtrl, &out), S_OK);
    auto* ctrl = static_cast<IQxCtrl*>(out);
    void* ctrl2 = nullptr;
    // This query adds a second reference, given back by the Release through IQxCtrl2 below. Only
    // then can the last Release of the test return 0.
    ASSERT_EQ(ctrl->QueryInterface(&IID_IQxCtrl2, &ctrl2), S_OK);
    uint32_t version = 0;
    EXPECT_EQ(static_cast<IQxCtrl2*>(ctrl2)->GetVersion(nullptr, &version), S_OK);
    EXPECT_EQ(version, 0x00050103u);
    static_cast<IQxCtrl2*>(ctrl2)->Release();
    void* other = nullptr;
    // A refused query must not add a reference either, or the final Release would return 1.
    EXPECT_EQ(ctrl->QueryInterface(&IID_IQxComObject, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(ctrl->Reserved7(nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved8(nullptr, nullptr), S_OK);
    EXPECT_EQ(ctrl->Reserved9(nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(ctrl->Release(), 0u);
}

// The built shared library, loaded as the host loads it.
class TesselDeliverable : public ::testing::Test {
protected:
    // Runs before each test of the fixture. A failed fatal assertion here makes GoogleTest skip
    // the test body, so the bodies may take the library as loaded.
    void SetUp() override {
        path = qxtest::DeliverablePath("QxTesselModules");
        ASSERT_TRUE(lib.Load(path)) << lib.Error();
    }
    std::string path;
    qxtest::Library lib;
};

TEST_F(TesselDeliverable, ExportsOnlyTheFiveEntryPoints) {
    std::string error;
    auto symbols = qxtest::Library::ExportedSymbols(path, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Sorted because the order of the symbol table is not part of the check; the expected list is
    // written in sorted order. Comparing whole lists catches an extra export as well as a missing
    // one.
    std::sort(symbols.begin(), symbols.end());
    const std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllGetQxCtrl",
                                               "DllRegisterServer", "DllUnregisterServer"};
    EXPECT_EQ(symbols, expected);
}

TEST_F(TesselDeliverable, ControlObjectConnectsAndRegistersTheSixClassesInOrder) {
    EXPECT_EQ(lib.DllGetQxCtrl(nullptr), E_POINTER);
    // Also shows that the refused null call just before left no lock on the library.
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
    EXPECT_EQ(lib.DllRegisterServer(), S_OK);
    EXPECT_EQ(lib.DllUnregisterServer(), S_OK);

    qxtest::TestHost host;
    void* out = nullptr;
    ASSERT_EQ(lib.DllGetQxCtrl(&out), S_OK);
    auto* ctrl = static_cast<IQxCtrl*>(out);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);

    EXPECT_EQ(ctrl->Connect(host.Router()), S_OK);
    auto registered = host.server.ClassFactoriesRegistered();
    ASSERT_EQ(registered.size(), 6u);
    // Connect must register the factories in table order, so this compares position by position
    // and not as a set.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(registered[i], kClasses[i].clsid) << i;
    EXPECT_EQ(ctrl->AttachRealtime(nullptr), S_OK);
    EXPECT_EQ(ctrl->DetachRealtime(), S_OK);
    EXPECT_EQ(ctrl->Disconnect(), S_OK);
    EXPECT_EQ(ctrl->Release(), 0u);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
    // After Disconnect and the last Release, the library must have given back every reference it
    // took on the host's server and real-time objects.
    EXPECT_EQ(host.server.Refs(), 0u);
    EXPECT_EQ(host.realtime.Refs(), 0u);

    // The class object of the library's one control-object class.
    void* cf = nullptr;
    EXPECT_EQ(lib.DllGetClassObject(&kCtrlClsid, &IID_IClassFactory, &cf), S_OK);
    ASSERT_NE(cf, nullptr);
    static_cast<IComClassFactory*>(cf)->Release();
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
}

// Both deliverables in one process: neither shares a global with the other.
TEST_F(TesselDeliverable, KeepsItsOwnStateBesideTheKernel) {
    qxtest::Library kernel;
    if (!kernel.Load(qxtest::DeliverablePath("QxOrvantaKernel"))) GTEST_SKIP() << kernel.Error();
    void* out = nullptr;
    ASSERT_EQ(lib.DllGetQxCtrl(&out), S_OK);
    EXPECT_EQ(lib.DllCanUnloadNow(), S_FALSE);
    // Both libraries export the same entry point names. If they shared one lock count, the object
    // held from the first would make this answer S_FALSE too.
    EXPECT_EQ(kernel.DllCanUnloadNow(), S_OK);
    static_cast<IQxCtrl*>(out)->Release();
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
}

// Every object a library hands out holds the library, as its control object
// does. For each class of both libraries, a host loads the library, gets its
// control object, makes an object of the class, lets go of the control
// object and asks DllCanUnloadNow: S_FALSE while the object lives, and while
// a listing taken from it does after the object's other references went (the
// listing is a part of its object and answers the object's identity); S_OK
// once the last goes.
TEST(LibraryLock, EveryObjectAndItsListingKeepTheLibraryLoaded) {
    for (const char* name : {"QxTesselModules", "QxOrvantaKernel"}) {
        SCOPED_TRACE(name);
        const std::string path = qxtest::DeliverablePath(name);
        // Converting to std::string compares the text and not the pointers. Only the kernel may be
        // absent; a missing first library goes on to fail at Open.
        if (std::string(name) == "QxOrvantaKernel" && !std::filesystem::exists(path)) continue;  // the 32-bit build
        std::vector<GUID> classes;
        std::string error;
        {
            // This first pass only collects the class ids. The host is declared before the library
            // that uses it, so it is destroyed after it.
            qxtest::TestHost host;
            qxtest::HostedLibrary lib(host);
            ASSERT_TRUE(lib.Open(path, &error)) << error;
            classes = lib.Classes();
        }
        ASSERT_FALSE(classes.empty());
        for (const GUID& id : classes) {
            // Each class gets a new host and library, so that a lock left behind by one class is
            // not blamed on the next.
            qxtest::TestHost host;
            qxtest::HostedLibrary lib(host);
            ASSERT_TRUE(lib.Open(path, &error)) << error;
            SCOPED_TRACE(lib.ClassName(id));
            IQxComObject* object = lib.Create(id, &error);
            ASSERT_NE(object, nullptr) << error;
            // The control object also holds the library, so it has to go first; otherwise S_FALSE
            // below would say nothing about the created object.
            lib.Close();
            EXPECT_EQ(lib.CanUnloadNow(), S_FALSE) << "the object lives";

            IQxParamCatalog* listing = nullptr;
            ASSERT_EQ(object->QueryInterface(&IID_IQxParamCatalog, reinterpret_cast<void**>(&listing)), S_OK);
            void *viaListing = nullptr, *viaObject = nullptr;
            ASSERT_EQ(listing->QueryInterface(&IID_IQxUnknown, &viaListing), S_OK);
            ASSERT_EQ(object->QueryInterface(&IID_IQxUnknown, &viaObject), S_OK);
            EXPECT_EQ(viaListing, viaObject) << "one identity";
            static_cast<IQxUnknown*>(viaListing)->Release();
            static_cast<IQxUnknown*>(viaObject)->Release();
            // The count goes from 1 at creation to 2 with the listing and 4 with the two identity
            // queries, then back to 2 after their releases. This release therefore leaves 1, the
            // listing's.
            EXPECT_EQ(object->Release(), 1u) << "the listing holds its object";
            EXPECT_EQ(lib.CanUnloadNow(), S_FALSE) << "a listing is held";
            uint32_t count = 0;
            // The call itself is the check: the listing must still work after the object's own
            // reference is gone. The count's value is not compared.
            EXPECT_EQ(listing->GetParamCount(&count), S_OK);
            EXPECT_EQ(listing->Release(), 0u);
            EXPECT_EQ(lib.CanUnloadNow(), S_OK);
        }
    }
}

// A host unloads and loads the libraries while another of its threads forks
// (each child ends at once): neither side may find code of a library that
// is leaving, at the fork or after it. A hang ends the program.
TEST(LibraryLock, LoadsAndUnloadsWhileAnotherThreadForks) {
    // SIGALRM ends the process by default, which turns a deadlock into a failure after 300
    // seconds. The alarm(0) at the end cancels it so that later tests are not killed.
    alarm(300);
    std::vector<std::string> paths;
    for (const char* name : {"QxTesselModules", "QxOrvantaKernel"})
        if (std::filesystem::exists(qxtest::DeliverablePath(name))) paths.push_back(qxtest::DeliverablePath(name));
    // Must hold before the loop, which takes the round number modulo the number of paths. It may
    // return early because the thread has not started yet.
    ASSERT_FALSE(paths.empty());
    std::atomic<bool> done{false};
    std::atomic<int> forks{0}, failedChildren{0};
    std::thread forker([&] {
        while (!done.load()) {
            const pid_t pid = fork();
            // _exit skips exit handlers and stdio flushing, which would otherwise run a second
            // time in the child on state copied from the parent.
            if (pid == 0) _exit(0);
            int status = -1;
            // The order matters: a failed fork gives -1, and waitpid with -1 would wait for any
            // child. The status is examined only once waitpid has filled it in.
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failedChildren;
            ++forks;
        }
    });
    qxtest::Library lib;
    // Both minimums must be met: with 40 rounds done but only 7 forks, the loop goes on until the
    // tenth. With two paths, even rounds load the first and odd rounds the second.
    for (int round = 0; round < 40 || forks.load() < 10; ++round) {
        const std::string& path = paths[static_cast<size_t>(round) % paths.size()];
        if (!lib.Load(path)) {
            // Records the failure and breaks instead of returning, because destroying a
            // std::thread that is still joinable terminates the program.
            ADD_FAILURE() << "round " << round << ": " << lib.Error();
            break;
        }
        EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
        lib.Unload();
    }
    // Must be set before the join, since the forking thread leaves its loop only on this flag.
    done = true;
    forker.join();
    EXPECT_EQ(failedChildren.load(), 0);
    alarm(0);
}

}  // namespace

// The debug unit: what it tells the host about an image, and its edge cases.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "framework/dbgunit.h"
#include "framework/platform/module.h"
#include "testhost/testhost.h"

namespace {

// readlink writes no terminator and reports a byte count, so the string is built from that count;
// a failed or empty read gives an empty string.
std::string OwnPath() {
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The basename of the C library's file, as the loader lists it.
std::string CLibraryName() {
    // The result of dladdr goes unchecked: info starts zeroed, so after a failed lookup dli_fname
    // is still null and the path becomes empty.
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&std::abort), &info);
    std::string path = info.dli_fname ? info.dli_fname : "";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

TEST(DbgUnit, WithoutANameNothingIsKnown) {
    CQxDbgUnit unit;
    const char* name = "x";
    // Starts at 1, not 0, so that a failing call which cleared it would show.
    uint64_t base = 1;
    uint32_t size = 1;
    EXPECT_EQ(unit.HasModuleName(), QX_E_NOTFOUND);
    EXPECT_EQ(unit.GetModuleName(&name), QX_E_NOTFOUND);
    EXPECT_EQ(unit.GetImageRange(&name, &base, &size), QX_E_NOTFOUND);
    EXPECT_EQ(base, 1u);  // not written
    // Unlike GetImageRange, which leaves base alone here, GetModulePath must empty its buffer when
    // no name is set.
    char path[16] = "stale";
    EXPECT_EQ(unit.GetModulePath(path, sizeof(path)), QX_E_NOTFOUND);
    EXPECT_STREQ(path, "");
    // A null buffer or a zero size is reported ahead of the missing name, so the arguments are
    // checked first.
    EXPECT_EQ(unit.GetModulePath(nullptr, 16), QX_E_INVALIDPARAM);
    EXPECT_EQ(unit.GetModulePath(path, 0), QX_E_INVALIDPARAM);
}

TEST(DbgUnit, OwnImageIsFoundWhateverTheFileIsCalled) {
    CQxDbgUnit unit;
    // The instance passed along decides which image is meant; the name is only a label, handed
    // back as given, while GetModulePath reports the real file.
    unit.SetModuleName("QxOrvantaKernelW32.dll", QxModule::Instance());
    const char* name = nullptr;
    uint64_t base = 0;
    uint32_t size = 0;
    EXPECT_EQ(unit.HasModuleName(), S_OK);
    ASSERT_EQ(unit.GetImageRange(&name, &base, &size), S_OK);
    EXPECT_STREQ(name, "QxOrvantaKernelW32.dll");
    EXPECT_EQ(base, reinterpret_cast<uintptr_t>(QxModule::Instance()));
    // The image holds this very function.
    auto here = reinterpret_cast<uintptr_t>(&OwnPath);
    EXPECT_GE(here, base);
    EXPECT_LT(here, base + size);

    char path[PATH_MAX];
    ASSERT_EQ(unit.GetModulePath(path, sizeof(path)), S_OK);
    EXPECT_EQ(std::string(path), OwnPath());
    // Five bytes hold four characters and the NUL: a path that is too long is cut, and the call
    // still answers S_OK.
    char small[5];
    ASSERT_EQ(unit.GetModulePath(small, sizeof(small)), S_OK);
    EXPECT_EQ(std::string(small), OwnPath().substr(0, 4));
}

TEST(DbgUnit, NameLookupFindsLoadedImagesAndAMissingNameKeepsTheSize) {
    CQxDbgUnit unit;
    const std::string libc = CLibraryName();
    // With no instance given, the image has to be found by its file name among those loaded.
    unit.SetModuleName(libc.c_str());
    const char* name = nullptr;
    uint64_t base = 0;
    uint32_t size = 0;
    ASSERT_EQ(unit.GetImageRange(&name, &base, &size), S_OK);
    EXPECT_NE(base, 0u);
    const uint32_t libcSize = size;
    char path[PATH_MAX];
    ASSERT_EQ(unit.GetModulePath(path, sizeof(path)), S_OK);
    EXPECT_NE(std::string(path).find(libc), std::string::npos);

    // Loaded under another file name: the base is lost, the size stays.
    unit.SetModuleName("QxOrvantaKernelW32.dll");
    // The name itself is still known, so this failure has another code than the one for a unit
    // without a name.
    EXPECT_EQ(unit.GetModuleName(&name), S_OK);
    EXPECT_EQ(unit.GetImageRange(&name, &base, &size), QX_E_INVALIDPARAM);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, libcSize);
    std::strcpy(path, "stale");
    EXPECT_EQ(unit.GetModulePath(path, sizeof(path)), QX_E_NOTFOUND);
    EXPECT_STREQ(path, "");

    // A null name takes the unit back to its nameless state.
    unit.SetModuleName(nullptr);
    EXPECT_EQ(unit.HasModuleName(), QX_E_NOTFOUND);
}

TEST(DbgUnit, InterfacesVersionAndFlags) {
    // 0x5 sets bits 0 and 2, which the TestFlags calls at the end rely on.
    CQxDbgUnit unit(0x5);
    struct {
        const GUID* iid;
        bool answers;
    } cases[] = {{&IID_IQxUnknown, true},       {&IID_IQxDbgUnit, true},        {&IID_IQxDbgUnitVersion, true},
                 {&IID_IQxDbgUnitFlags, true},  {&IID_IQxDbgUnitRegistry, false}, {&IID_IQxBaseClassFactory, false}};
    for (const auto& c : cases) {
        // Starts non-null, so a refused interface passes only if QueryInterface clears the
        // pointer.
        void* out = &unit;
        HRESULT hr = unit.QueryInterface(c.iid, &out);
        EXPECT_EQ(hr, c.answers ? S_OK : QX_E_NOINTERFACE);
        EXPECT_EQ(out != nullptr, c.answers);
    }
    // The count starts at 0 and each of the four answered queries adds one; the two refused ones
    // add nothing.
    EXPECT_EQ(unit.Refs(), 4u);
    for (int i = 0; i < 4; ++i) unit.Release();
    EXPECT_EQ(unit.Refs(), 0u);  // a member: never freed by Release

    uint8_t version[16];
    // The 0xAA fill proves that GetVersion writes all 16 bytes, even when no version has been set.
    std::memset(version, 0xAA, sizeof(version));
    EXPECT_EQ(unit.GetVersion(version), S_OK);
    EXPECT_EQ(std::count(version, version + 16, 0), 16);
    unit.SetVersion(1, 0, 0, 1);
    EXPECT_EQ(unit.GetVersion(version), S_OK);
    // The version is laid out as four 32-bit words in the order of SetVersion's arguments.
    const uint32_t expect[4] = {1, 0, 0, 1};
    EXPECT_EQ(std::memcmp(version, expect, 16), 0);

    bool all = false;
    // All requested bits must be set: an empty mask passes, 0x4 lies within 0x5, and 0x6 fails
    // because bit 1 is missing.
    EXPECT_EQ(unit.TestFlags(0, &all), S_OK);
    EXPECT_TRUE(all);
    unit.TestFlags(0x4, &all);
    EXPECT_TRUE(all);
    unit.TestFlags(0x6, &all);
    EXPECT_FALSE(all);
}

TEST(DbgUnit, RegistersThroughTheObjectServerAndIsQuietWithoutARegistry) {
    qxtest::TestHost host;
    CQxDbgUnit unit;
    unit.Register(&host.server);
    ASSERT_EQ(host.dbgUnits.registered.size(), 1u);
    EXPECT_EQ(host.dbgUnits.registered[0], static_cast<IQxDbgUnit*>(&unit));
    EXPECT_EQ(unit.Refs(), 1u);  // the registry's
    unit.Unregister(&host.server);
    EXPECT_TRUE(host.dbgUnits.registered.empty());
    EXPECT_EQ(unit.Refs(), 0u);
    // Whatever reference Register and Unregister took on the registry itself has been given back.
    EXPECT_EQ(host.dbgUnits.Refs(), 0u);

    // A disabled registry and a null server are both ignored: the call count stays at 1 from the
    // first Register, and the unit gains no reference.
    host.server.EnableDbgUnitRegistry(false);
    unit.Register(&host.server);
    unit.Register(nullptr);
    EXPECT_EQ(host.dbgUnits.registerCalls, 1);
    EXPECT_EQ(unit.Refs(), 0u);
}

}  // namespace

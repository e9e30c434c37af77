// The deliverables export the five entry points and nothing else, so two of
// them in one process never share framework code or globals.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace {

const std::vector<std::string> kEntryPoints{"DllCanUnloadNow", "DllGetClassObject", "DllGetQxCtrl",
                                            "DllRegisterServer", "DllUnregisterServer"};

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void ExpectOnlyEntryPoints(const std::string& path) {
    std::string error;
    std::vector<std::string> exports = qxtest::Library::ExportedSymbols(path, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(exports, kEntryPoints) << path;
}

TEST(Exports, KernelExportsOnlyTheFiveEntryPoints) {
    ExpectOnlyEntryPoints(qxtest::DeliverablePath("QxOrvantaKernel"));
}

TEST(Exports, TesselModulesExportOnlyTheFiveEntryPoints) {
    std::string path = qxtest::DeliverablePath("QxTesselModules");
    if (!Exists(path)) GTEST_SKIP() << path << " is not built";
    ExpectOnlyEntryPoints(path);
}

TEST(Exports, KernelLoadsWithEveryEntryPoint) {
    qxtest::Library lib;
    ASSERT_TRUE(lib.Load(qxtest::DeliverablePath("QxOrvantaKernel"))) << lib.Error();
    EXPECT_NE(lib.DllCanUnloadNow, nullptr);
    EXPECT_NE(lib.DllGetClassObject, nullptr);
    EXPECT_NE(lib.DllGetQxCtrl, nullptr);
    EXPECT_NE(lib.DllRegisterServer, nullptr);
    EXPECT_NE(lib.DllUnregisterServer, nullptr);
    // Nothing beyond the five resolves, not even the framework's functions.
    for (const char* hidden : {"_Z8MemAllocmmj", "_Z7MemFreePv", "_Z12QxGuidToTextRK4GUIDPc"})
        EXPECT_EQ(dlsym(lib.Handle(), hidden), nullptr) << hidden;
    EXPECT_EQ(lib.DllCanUnloadNow(), S_OK);
}

size_t Mappings() {
    std::ifstream maps("/proc/self/maps");
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}

// A host may unload and load the libraries again, in any order, as often as
// it likes: nothing of a load (thread-locals in the static block among them,
// a mapping of its own) is lost for good by an unload.
TEST(Exports, DeliverablesLoadAgainAfterManyUnloadsInTurn) {
    const std::string kernelPath = qxtest::DeliverablePath("QxOrvantaKernel");
    const std::string tesselPath = qxtest::DeliverablePath("QxTesselModules");
    if (!Exists(tesselPath)) GTEST_SKIP() << tesselPath << " is not built";
    qxtest::Library kernel, tessel;
    ASSERT_TRUE(kernel.Load(kernelPath)) << kernel.Error();
    ASSERT_TRUE(tessel.Load(tesselPath)) << tessel.Error();
    size_t settled = 0;
    for (int round = 0; round < 100; ++round) {
        kernel.Unload();
        ASSERT_TRUE(kernel.Load(kernelPath)) << "round " << round << ": " << kernel.Error();
        tessel.Unload();
        ASSERT_TRUE(tessel.Load(tesselPath)) << "round " << round << ": " << tessel.Error();
        // Each load's own locks and fork word in use, as a host's would be.
        EXPECT_EQ(kernel.DllCanUnloadNow(), S_OK);
        EXPECT_EQ(tessel.DllCanUnloadNow(), S_OK);
        if (round == 10) settled = Mappings();
    }
    // A sanitizer's allocator maps as it goes: the count is the plain build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kPlainBuild = false;
#else
    constexpr bool kPlainBuild = true;
#endif
    if (kPlainBuild && settled != 0) {
        EXPECT_LE(Mappings(), settled + 8) << "mappings left by loads";
    }
}

// Nothing of a library runs at a fork: the C library calls the fork handlers
// of a process that forks while another thread unloads a library, whose code
// may be gone by then.
TEST(Exports, DeliverablesRegisterNoForkHandlers) {
    for (const char* name : {"QxOrvantaKernel", "QxTesselModules"}) {
        SCOPED_TRACE(name);
        const std::string path = qxtest::DeliverablePath(name);
        if (!Exists(path)) continue;
        std::string error;
        const std::vector<std::string> imports = qxtest::Library::ImportedSymbols(path, &error);
        ASSERT_EQ(error, "");
        EXPECT_TRUE(std::binary_search(imports.begin(), imports.end(), std::string("pthread_create")))
            << "the imports were read";
        for (const char* hook : {"__register_atfork", "pthread_atfork"})
            EXPECT_FALSE(std::binary_search(imports.begin(), imports.end(), std::string(hook))) << hook;
    }
}

}  // namespace

// The deliverables export the five entry points and nothing else, so two of
// them in one process never share framework code or globals.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <string>
#include <thread>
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

// A library's thread-local values sit in every thread's static block from
// its load: no thread's first use of them (in a cycle) allocates.
TEST(Exports, ThreadLocalsNeedNoAllocationOnAThreadsFirstUse) {
    for (const char* name : {"QxOrvantaKernel", "QxTesselModules"}) {
        const std::string path = qxtest::DeliverablePath(name);
        if (!Exists(path)) continue;
        qxtest::Library lib;
        ASSERT_TRUE(lib.Load(path)) << lib.Error();
        struct Seen {
            void* base = nullptr;
            bool found = false;
            size_t modid = 0;
            void* data = nullptr;
        } seen;
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllCanUnloadNow), &info), 0);
        seen.base = info.dli_fbase;
        std::thread([&] {
            dl_iterate_phdr(
                [](dl_phdr_info* i, size_t, void* p) {
                    auto* s = static_cast<Seen*>(p);
                    if (reinterpret_cast<void*>(i->dlpi_addr) != s->base) return 0;
                    s->found = true;
                    s->modid = i->dlpi_tls_modid;
                    s->data = i->dlpi_tls_data;
                    return 1;
                },
                &seen);
        }).join();
        ASSERT_TRUE(seen.found) << path;
        if (seen.modid != 0) {
            EXPECT_NE(seen.data, nullptr) << path << ": thread-locals made on first use";
        }
    }
}

}  // namespace

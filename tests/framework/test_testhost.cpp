// The test host itself: every later test relies on what it counts and records.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/moduleinfo.h"
#include "testhost/outputfile.h"
#include "tests/heldfile.h"
#include "testhost/testhost.h"

using namespace qxtest;

namespace {

// ---------------------------------------------------------------------------
// Counting allocator
// ---------------------------------------------------------------------------
TEST(CountingAllocator, CountsLiveBlocksAndNullFrees) {
    CountingAllocator a;
    void* p = a.Allocate(10, 0, 0);
    void* q = a.AllocFrame(20);
    void* z = a.Allocate(0, 0, 0);  // size 0 still gives a distinct block
    ASSERT_TRUE(p && q && z);
    EXPECT_EQ(a.LiveBlocks(), 3u);
    EXPECT_TRUE(a.Owns(q));
    a.Free(q);
    a.Free(nullptr);
    EXPECT_FALSE(a.Owns(q));
    EXPECT_EQ(a.LiveBlocks(), 2u);
    EXPECT_EQ(a.Allocations(), 3u);
    EXPECT_EQ(a.Frees(), 1u);
    EXPECT_EQ(a.NullFrees(), 1u);
    EXPECT_EQ(a.BadFrees(), 0u);
    a.Free(p);
    a.Free(z);
    EXPECT_EQ(a.LiveBlocks(), 0u);
}

TEST(CountingAllocator, RefusesBlocksItDidNotMake) {
    CountingAllocator a;
    int onStack = 0;
    a.Free(&onStack);  // would crash if it reached the C heap
    void* p = a.Allocate(8, 0, 0);
    a.Free(p);
    a.Free(p);  // twice
    EXPECT_EQ(a.Reallocate(&onStack, 16, 0, 0), nullptr);
    EXPECT_EQ(a.BadFrees(), 3u);
    EXPECT_EQ(a.Frees(), 1u);
    EXPECT_EQ(a.LiveBlocks(), 0u);
}

TEST(CountingAllocator, FailsTheNthAllocation) {
    struct Case {
        uint64_t n;
        std::vector<bool> expected;  // success of five allocations in a row
    };
    const Case cases[] = {
        {0, {true, true, true, true, true}},
        {1, {false, true, true, true, true}},
        {3, {true, true, false, true, true}},
    };
    for (const Case& c : cases) {
        CountingAllocator a;
        a.FailNth(c.n);
        std::vector<bool> got;
        for (int i = 0; i < 5; ++i) {
            // Every kind of allocation counts towards the n-th.
            void* p = i % 3 == 0 ? a.Allocate(4, 0, 0) : i % 3 == 1 ? a.AllocFrame(4) : a.Reallocate(nullptr, 4, 0, 0);
            got.push_back(p != nullptr);
            a.Free(p);
        }
        EXPECT_EQ(got, c.expected) << "n = " << c.n;
        EXPECT_EQ(a.LiveBlocks(), 0u);
    }
    CountingAllocator a;
    a.FailAll(true);
    EXPECT_EQ(a.Allocate(4, 0, 0), nullptr);
    EXPECT_EQ(a.Allocate(4, 0, 0), nullptr);
    a.FailAll(false);
    void* p = a.Allocate(4, 0, 0);
    EXPECT_NE(p, nullptr);
    a.Free(p);
}

TEST(CountingAllocator, ReallocationKeepsTheBlockOnFailure) {
    CountingAllocator a;
    auto* p = static_cast<char*>(a.Reallocate(nullptr, 4, 0, 0));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    a.FailNth(1);
    EXPECT_EQ(a.Reallocate(p, 64, 0, 0), nullptr);
    EXPECT_TRUE(a.Owns(p));
    auto* q = static_cast<char*>(a.Reallocate(p, 4096, 0, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "abc");
    EXPECT_TRUE(a.Owns(q));
    EXPECT_EQ(a.LiveBlocks(), 1u);
    EXPECT_EQ(a.Allocations(), 1u);
    EXPECT_EQ(a.Reallocations(), 1u);
    a.Free(q);
}

TEST(CountingAllocator, FreesTheBlockContainingAnAddress) {
    CountingAllocator a;
    auto* p = static_cast<char*>(a.Allocate(32, 0, 0));
    auto* other = static_cast<char*>(a.Allocate(32, 0, 0));
    int outside = 0;
    EXPECT_FALSE(a.FreeContaining(&outside));
    EXPECT_TRUE(a.FreeContaining(p + 16));
    EXPECT_FALSE(a.Owns(p));
    EXPECT_TRUE(a.FreeContaining(other + 32));  // just past the end
    EXPECT_EQ(a.LiveBlocks(), 0u);
    EXPECT_EQ(a.BadFrees(), 0u);
}

// ---------------------------------------------------------------------------
// System services and memory providers
// ---------------------------------------------------------------------------
TEST(SystemServices, ProvidersAreSwitchableAndCounted) {
    TestHost host;
    void* itf = nullptr;
    ASSERT_EQ(host.system.QueryInterface(&IID_IQxMemoryProvider2, &itf), S_OK);
    auto* p2 = static_cast<IQxMemoryProvider2*>(itf);
    IQxMemoryAllocator* alloc = nullptr;
    IQxMemoryReallocator* re = nullptr;
    EXPECT_EQ(p2->GetAllocator(&alloc), S_OK);
    EXPECT_EQ(p2->GetReallocator(&re), S_OK);
    EXPECT_EQ(alloc, static_cast<IQxMemoryAllocator*>(&host.allocator));
    EXPECT_EQ(re, static_cast<IQxMemoryReallocator*>(&host.allocator));
    EXPECT_EQ(host.system.ProviderRefs(), 1u);
    p2->Release();

    host.system.EnableProvider2(false);
    EXPECT_EQ(host.system.QueryInterface(&IID_IQxMemoryProvider2, &itf), QX_E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    ASSERT_EQ(host.system.QueryInterface(&IID_IQxMemoryProvider, &itf), S_OK);
    static_cast<IQxMemoryProvider*>(itf)->Release();
    host.system.EnableProvider1(false);
    EXPECT_EQ(host.system.QueryInterface(&IID_IQxMemoryProvider, &itf), QX_E_NOINTERFACE);
    EXPECT_EQ(host.system.ProviderRefs(), 0u);
    EXPECT_EQ(host.system.Refs(), 0u);

    void* block = host.system.AllocMem(12);
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u);
    host.system.FreeMem(block);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

// ---------------------------------------------------------------------------
// Real-time services
// ---------------------------------------------------------------------------
TEST(RealtimeServices, CriticalSectionNestsOnItsThread) {
    RealtimeServices rt;
    QxCriticalSectionRecord cs{};
    ASSERT_EQ(rt.InitCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.LiveCriticalSections(), 1u);
    EXPECT_EQ(rt.EnterCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.EnterCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.DeleteCriticalSection(&cs), QX_E_INVALIDSTATE);  // still held
    EXPECT_EQ(rt.LeaveCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.LeaveCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.LeaveCriticalSection(&cs), QX_E_INVALIDSTATE);  // not held any more
    EXPECT_EQ(rt.DeleteCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.LiveCriticalSections(), 0u);
    EXPECT_EQ(rt.EnterCriticalSection(&cs), QX_E_INVALIDSTATE);  // deleted
    QxCriticalSectionRecord never{};
    EXPECT_EQ(rt.EnterCriticalSection(&never), QX_E_INVALIDSTATE);
    EXPECT_EQ(rt.CriticalSectionCalls(), 10u);
    rt.FailInitCriticalSection(true);
    EXPECT_EQ(rt.InitCriticalSection(&cs), E_OUTOFMEMORY);
    EXPECT_EQ(rt.LiveCriticalSections(), 0u);
}

TEST(RealtimeServices, CriticalSectionExcludesOtherThreads) {
    RealtimeServices rt;
    QxCriticalSectionRecord cs{};
    ASSERT_EQ(rt.InitCriticalSection(&cs), S_OK);
    long counter = 0;  // plain: only the section keeps the increments whole
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            rt.EnterCriticalSection(&cs);
            rt.EnterCriticalSection(&cs);
            counter = counter + 1;
            rt.LeaveCriticalSection(&cs);
            rt.LeaveCriticalSection(&cs);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 40000);

    // A thread that does not hold the section cannot leave it.
    ASSERT_EQ(rt.EnterCriticalSection(&cs), S_OK);
    HRESULT otherLeave = S_OK;
    std::thread([&] { otherLeave = rt.LeaveCriticalSection(&cs); }).join();
    EXPECT_EQ(otherLeave, QX_E_INVALIDSTATE);
    EXPECT_EQ(rt.LeaveCriticalSection(&cs), S_OK);
    EXPECT_EQ(rt.DeleteCriticalSection(&cs), S_OK);
}

TEST(RealtimeServices, ContextAnswerIsPerThread) {
    RealtimeServices rt;
    uint32_t mine = 7, other = 7;
    RealtimeServices::SetThreadWindowsContext(0);
    rt.IsWindowsContext(&mine);
    std::thread([&] { rt.IsWindowsContext(&other); }).join();
    RealtimeServices::SetThreadWindowsContext(1);
    EXPECT_EQ(mine, 0u);
    EXPECT_EQ(other, 1u);
    uint32_t context = 7;
    EXPECT_EQ(rt.QueryContext(&context), S_OK);
    EXPECT_EQ(context, 0u);
    EXPECT_EQ(rt.IsWindowsContext(nullptr), E_POINTER);
}

TEST(RealtimeServices, HostLinkReadsCounterAndTime) {
    RealtimeServices rt;
    rt.SetTime(123456789);
    rt.SetCounter(42);
    uint64_t t = 0;
    EXPECT_EQ(rt.GetTime(&t), S_OK);
    EXPECT_EQ(t, 123456789u);
    void* itf = nullptr;
    ASSERT_EQ(rt.QueryInterface(&IID_IQxCtrlSystemLink, &itf), S_OK);
    auto* link = static_cast<IQxCtrlSystemLink*>(itf);
    uint32_t counter = 0;
    uint64_t now = 0;
    EXPECT_EQ(link->ReadCounter(0, &counter), S_OK);
    EXPECT_EQ(link->GetCurrentTime(&now), S_OK);
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(now, 123456789u);
    EXPECT_EQ(rt.Refs(), 1u);
    link->Release();
    EXPECT_EQ(rt.Refs(), 0u);
    rt.EnableSystemLink(false);
    EXPECT_EQ(rt.QueryInterface(&IID_IQxCtrlSystemLink, &itf), QX_E_NOINTERFACE);
}

// ---------------------------------------------------------------------------
// Event logger
// ---------------------------------------------------------------------------

// Source info as the libraries build it: one type-4 entry with the name.
class SourceInfo final : public IQxSourceInfo {
public:
    explicit SourceInfo(const std::string& name) : buffer_(name.begin(), name.end()) {
        buffer_.push_back(0);
        entry_ = {4, 0, static_cast<uint32_t>(buffer_.size())};
    }
    uint32_t AddRef() noexcept override { return 1; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return QX_E_NOINTERFACE; }
    uint32_t Release() noexcept override { return 1; }
    HRESULT GetEntryCount(uint32_t* count) noexcept override { return *count = 1, S_OK; }
    HRESULT GetEntries(const QxSourceInfoEntry** entries) noexcept override { return *entries = &entry_, S_OK; }
    HRESULT GetTotalLength(uint32_t* length) noexcept override {
        return *length = static_cast<uint32_t>(buffer_.size()), S_OK;
    }
    HRESULT GetBuffer(const uint8_t** buffer) noexcept override { return *buffer = buffer_.data(), S_OK; }

private:
    std::vector<uint8_t> buffer_;
    QxSourceInfoEntry entry_;
};

const QxEventDescriptor kTrace{QxClsId(0x02040001), 1, 1, 0};

// What a library does to send a text with one further u32 argument.
void SendText(IQxEventLogger* logger, const char* source, const char* text, uint32_t number) {
    SourceInfo info(source);
    IQxMessage* msg = nullptr;
    ASSERT_EQ(logger->CreateMessage(&kTrace, kTrace.eventId, kTrace.severity, &info, &msg), S_OK);
    ASSERT_NE(msg, nullptr);
    IQxMessageArguments* args = nullptr;
    ASSERT_EQ(msg->GetArguments(&args), S_OK);
    args->Clear();
    args->AddArgument(QX_ARG_TEXT, text, static_cast<uint32_t>(std::strlen(text) + 1));
    args->AddArgument(QX_ARG_U32, &number, sizeof number);
    args->Release();
    msg->Send(0);
    msg->Release();
}

TEST(EventLogger, RecordsEverySentMessage) {
    EventLogger logger;
    SendText(&logger, "Module.Call() ", "<<< Failed: ErrorID = ", 0x3007);
    SendText(&logger, "Other", "second", 2);
    std::vector<RecordedMessage> sent = logger.Sent();
    ASSERT_EQ(sent.size(), 2u);
    const RecordedMessage& m = sent[0];
    EXPECT_TRUE(m.descriptor.eventClass == kTrace.eventClass);
    EXPECT_EQ(m.descriptor.eventId, 1u);
    EXPECT_EQ(m.eventId, 1u);
    EXPECT_EQ(m.severity, 1u);
    EXPECT_EQ(m.source, "Module.Call() ");
    ASSERT_EQ(m.arguments.size(), 2u);
    EXPECT_EQ(m.arguments[0].type, QX_ARG_TEXT);
    EXPECT_EQ(m.arguments[0].data.size(), 23u);  // with its NUL
    EXPECT_EQ(m.arguments[1].U32(), 0x3007u);
    EXPECT_EQ(m.sendCount, 1);
    EXPECT_EQ(logger.SentTexts(), (std::vector<std::string>{"<<< Failed: ErrorID = ", "second"}));
    EXPECT_EQ(logger.LiveMessages(), 0u);  // both freed themselves
    logger.Clear();
    EXPECT_TRUE(logger.Sent().empty());
}

TEST(EventLogger, KeepsUnsentMessagesAndSnapshotsAtSend) {
    EventLogger logger;
    SourceInfo info("Kept");
    IQxMessage* msg = nullptr;
    ASSERT_EQ(logger.CreateMessage(&kTrace, 5, 3, &info, &msg), S_OK);
    IQxMessageArguments* args = nullptr;
    msg->GetArguments(&args);
    args->AddArgument(QX_ARG_TEXT, "a", 2);
    msg->Send(0);
    args->Clear();  // after the send: the sent copy keeps its argument
    args->Release();
    EXPECT_EQ(logger.LiveMessages(), 1u);
    ASSERT_EQ(logger.Sent().size(), 1u);
    EXPECT_EQ(logger.Sent()[0].arguments.size(), 1u);
    ASSERT_EQ(logger.Created().size(), 1u);
    EXPECT_TRUE(logger.Created()[0].arguments.empty());
    EXPECT_EQ(logger.Created()[0].eventId, 5u);
    msg->Release();
    EXPECT_EQ(logger.LiveMessages(), 0u);
}

TEST(EventLogger, CanAnswerNull) {
    EventLogger logger;
    logger.AnswerNull(true);
    IQxMessage* msg = reinterpret_cast<IQxMessage*>(&logger);
    EXPECT_EQ(logger.CreateMessage(&kTrace, 1, 1, nullptr, &msg), S_OK);
    EXPECT_EQ(msg, nullptr);
    EXPECT_TRUE(logger.Created().empty());
}

TEST(EventLogger, ArgumentCopiesGoBackToTheHostHeap) {
    TestHost host;
    void* byRef = nullptr;
    IQxMessage* msg = nullptr;
    IQxMessageArguments* args = nullptr;

    // Default: the list takes the caller's data by reference.
    ASSERT_EQ(host.logger.CreateMessage(&kTrace, 1, 1, nullptr, &msg), S_OK);
    msg->GetArguments(&args);
    ASSERT_EQ(args->QueryInterface(&IID_IQxMessageArgumentsByRef, &byRef), S_OK);
    static_cast<IQxUnknown*>(byRef)->Release();
    args->Release();
    msg->Release();

    // Switched off: the library hands over a block of its allocator, here one
    // that starts with a 16-byte header as the framework's blocks do.
    host.logger.ArgumentsByRef(false);
    ASSERT_EQ(host.logger.CreateMessage(&kTrace, 1, 1, nullptr, &msg), S_OK);
    msg->GetArguments(&args);
    EXPECT_EQ(args->QueryInterface(&IID_IQxMessageArgumentsByRef, &byRef), QX_E_NOINTERFACE);
    auto* raw = static_cast<char*>(host.allocator.Allocate(16 + 6, 0, 0));
    std::memcpy(raw + 16, "copied", 6);
    args->AddArgument(QX_ARG_TEXT, raw + 16, 6);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    char notHostMemory[2] = {'x', 0};
    args->AddArgument(QX_ARG_TEXT, notHostMemory, 2);  // left alone, counted
    EXPECT_EQ(host.logger.UnownedArgumentBlocks(), 1u);
    args->Release();
    msg->Send(0);
    msg->Release();
    EXPECT_EQ(host.logger.SentTexts(), std::vector<std::string>{"copied"});
    EXPECT_EQ(host.allocator.BadFrees(), 0u);
}

TEST(EventLogger, MessageMayOutliveTheLogger) {
    IQxMessage* msg = nullptr;
    {
        EventLogger logger;
        ASSERT_EQ(logger.CreateMessage(&kTrace, 1, 1, nullptr, &msg), S_OK);
    }
    IQxMessageArguments* args = nullptr;
    msg->GetArguments(&args);
    EXPECT_EQ(args->AddArgument(QX_ARG_TEXT, "late", 5), S_OK);
    args->Release();
    EXPECT_EQ(msg->Send(0), S_OK);
    EXPECT_EQ(msg->Release(), 0u);
}

// ---------------------------------------------------------------------------
// Object server and router table
// ---------------------------------------------------------------------------
TEST(ObjectServer, FindsWellKnownObjects) {
    TestHost host;
    struct Case {
        uint32_t oid;
        GUID iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {QX_OID_SYSTEMSERVICES, IID_IQxSystemServices, S_OK},
        {QX_OID_SYSTEMSERVICES, IID_IQxMemoryProvider2, S_OK},
        {QX_OID_EVENTLOGGER, IID_IQxEventLogger, S_OK},
        {QX_OID_REALTIMESERVICES, IID_IQxRealtimeServices, S_OK},
        {QX_OID_REALTIMESERVICES, IID_IQxCtrlSystemLink, S_OK},
        {QX_OID_SYSTEMSERVICES, IID_IQxEventLogger, QX_E_NOINTERFACE},
        {0x01000001, IID_IQxUnknown, QX_E_NOTFOUND},
    };
    for (const Case& c : cases) {
        void* out = &host;
        EXPECT_EQ(host.server.QueryObjectInterface(c.oid, &c.iid, &out), c.expected) << std::hex << c.oid;
        EXPECT_EQ(out != nullptr, c.expected == S_OK);
        if (out) static_cast<IQxUnknown*>(out)->Release();
    }
    EXPECT_EQ(host.system.Refs() + host.system.ProviderRefs() + host.logger.Refs() + host.realtime.Refs(), 0u);

    host.server.EnableSystemServices(false);
    host.server.EnableEventLogger(false);
    host.server.EnableRealtimeServices(false);
    for (const Case& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(host.server.QueryObjectInterface(c.oid, &c.iid, &out), QX_E_NOTFOUND);
    }
}

TEST(ObjectServer, AnswersRegistriesWhileEnabled) {
    TestHost host;
    void* out = nullptr;
    ASSERT_EQ(host.server.QueryInterface(&IID_IQxComFuncRegistry, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQxComFuncRegistry*>(&host.funcs));
    host.funcs.Release();
    ASSERT_EQ(host.server.QueryInterface(&IID_IQxDbgUnitRegistry, &out), S_OK);
    host.dbgUnits.Release();
    host.server.EnableFuncRegistry(false);
    host.server.EnableDbgUnitRegistry(false);
    EXPECT_EQ(host.server.QueryInterface(&IID_IQxComFuncRegistry, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(host.server.QueryInterface(&IID_IQxDbgUnitRegistry, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host.funcs.Refs() + host.dbgUnits.Refs(), 0u);
}

TEST(ObjectServer, RegistersObjectsWithoutAReference) {
    TestHost host;
    Producer library({4}), hosted({4});
    IQxUnknown* lib = static_cast<IQxComObject*>(&library);
    EXPECT_EQ(host.server.RegisterObject(0x10, lib), S_OK);
    EXPECT_EQ(library.Refs(), 0u);
    EXPECT_EQ(host.server.RegisterObject(0x10, lib), QX_E_INVALIDSTATE);
    EXPECT_EQ(host.server.RegisterObject(QX_OID_EVENTLOGGER, lib), QX_E_INVALIDSTATE);
    host.server.AddObject(0x20, static_cast<IQxComObject*>(&hosted));
    EXPECT_EQ(hosted.Refs(), 1u);
    EXPECT_EQ(host.server.RegisterObject(0x20, lib), QX_E_INVALIDSTATE);
    host.server.RefuseRegisterObject(E_FAIL);
    EXPECT_EQ(host.server.RegisterObject(0x30, lib), E_FAIL);
    host.server.RefuseRegisterObject(0);
    EXPECT_EQ(host.server.ObjectsRegistered(), std::vector<uint32_t>{0x10});

    for (uint32_t oid : {0x10u, 0x20u}) {
        void* adi = nullptr;
        ASSERT_EQ(host.server.QueryObjectInterface(oid, &IID_IQxADI, &adi), S_OK);
        static_cast<IQxADI*>(adi)->Release();
    }
    EXPECT_EQ(host.server.UnregisterObject(0x10), S_OK);
    EXPECT_EQ(host.server.UnregisterObject(0x10), QX_E_NOTFOUND);
    EXPECT_EQ(host.server.UnregisterObject(0x20), QX_E_NOTFOUND);  // host objects are the test's
    host.server.RemoveObject(0x20);
    EXPECT_EQ(hosted.Refs(), 0u);
    EXPECT_EQ(host.server.FindObject(0x20), nullptr);
}

TEST(ObjectServer, RecordsClassFactoriesInOrder) {
    TestHost host;
    auto* f1 = reinterpret_cast<IQxBaseClassFactory*>(&host);  // never called
    auto* f2 = reinterpret_cast<IQxBaseClassFactory*>(&host.server);
    GUID a = QxClsId(0x02040101), b = QxClsId(0x02040002);
    host.server.RegisterClassFactory(&a, f1);
    host.server.RegisterClassFactory(&b, f1);
    host.server.RegisterClassFactory(&a, f2);  // again: replaced in place
    EXPECT_EQ(host.server.ClassFactoriesRegistered(), (std::vector<GUID>{a, b}));
    EXPECT_EQ(host.server.ClassFactoryRegisterCalls(), (std::vector<GUID>{a, b, a}));
    EXPECT_EQ(host.server.ClassFactory(a), f2);
    EXPECT_EQ(host.server.UnregisterClassFactory(&a), S_OK);
    EXPECT_EQ(host.server.UnregisterClassFactory(&a), QX_E_NOTFOUND);
    EXPECT_EQ(host.server.ClassFactory(a), nullptr);
    EXPECT_EQ(host.server.ClassFactoriesRegistered(), std::vector<GUID>{b});
    EXPECT_EQ(host.server.ClassFactoryUnregisterCalls(), (std::vector<GUID>{a, a}));
}

void Trace(IQxComObjectServer* server, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    server->TraceMessage(flags, format, args);
    va_end(args);
}

TEST(ObjectServer, FormatsLogAndTraceLines) {
    TestHost host;
    IQxComObjectServer* server = &host.server;
    server->LogMessage(20, "QxSetObjPara failed ('%s' OID 0x%08X) hr = 0x%08X, PID = 0x%08X, LEN = %d", "m1",
                       0x100u, 0x98110705u, 0x02040001u, 2);
    std::string longText(600, 'x');
    Trace(server, 132, "%s|%d", longText.c_str(), 7);
    std::vector<LogLine> lines = host.server.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 20u);
    EXPECT_FALSE(lines[0].trace);
    EXPECT_EQ(lines[0].text,
              "QxSetObjPara failed ('m1' OID 0x00000100) hr = 0x98110705, PID = 0x02040001, LEN = 2");
    EXPECT_EQ(lines[1].level, 132u);
    EXPECT_TRUE(lines[1].trace);
    EXPECT_EQ(lines[1].text, longText + "|7");
    host.server.ClearLines();
    EXPECT_TRUE(host.server.Lines().empty());
}

TEST(Registries, RecordRegistrationsAndHoldDebugUnits) {
    TestHost host;
    GUID f = QxItfId(0x55);
    auto* provider = reinterpret_cast<IQxComFuncProvider*>(&host);  // only its address is kept
    EXPECT_EQ(host.funcs.RegisterFunction(&f, provider), S_OK);
    EXPECT_EQ(host.funcs.UnregisterFunction(&f), S_OK);
    EXPECT_EQ(host.funcs.registered, std::vector<GUID>{f});
    EXPECT_EQ(host.funcs.unregistered, std::vector<GUID>{f});

    struct Unit final : IQxDbgUnit {
        HostRefCount refs;
        uint32_t AddRef() noexcept override { return refs.Add(); }
        HRESULT QueryInterface(const GUID*, void**) noexcept override { return QX_E_NOINTERFACE; }
        uint32_t Release() noexcept override { return refs.Sub(); }
        HRESULT HasModuleName() noexcept override { return S_OK; }
        HRESULT GetModuleName(const char**) noexcept override { return S_OK; }
        HRESULT GetImageRange(const char**, uint64_t*, uint32_t*) noexcept override { return S_OK; }
        HRESULT GetModulePath(char*, size_t) noexcept override { return S_OK; }
    } unit;
    EXPECT_EQ(host.dbgUnits.RegisterDbgUnit(&unit), S_OK);
    EXPECT_EQ(unit.refs.Count(), 1u);
    EXPECT_EQ(host.dbgUnits.UnregisterDbgUnit(&unit), S_OK);
    EXPECT_EQ(host.dbgUnits.UnregisterDbgUnit(&unit), QX_E_NOTFOUND);
    EXPECT_EQ(unit.refs.Count(), 0u);
    EXPECT_EQ(host.dbgUnits.registerCalls, 1);
    EXPECT_EQ(host.dbgUnits.unregisterCalls, 2);
    EXPECT_TRUE(host.dbgUnits.registered.empty());
}

TEST(Router, PortRecordYieldsTheObjectServer) {
    TestHost host;
    QxLumRouterFunctions* table = host.Router();
    EXPECT_EQ(table->GetPortRecord(table->context, 1234), nullptr);
    LumPortRecord* record = table->GetPortRecord(table->context, QX_PORT_OBJECTSERVER);
    ASSERT_NE(record, nullptr);
    void* server = nullptr;
    ASSERT_EQ(record->object->QueryInterface(&IID_IQxComObjectServer, &server), S_OK);
    EXPECT_EQ(server, static_cast<IQxComObjectServer*>(&host.server));
    host.server.Release();

    host.PortObjectAnswersServer(false);
    EXPECT_EQ(record->object->QueryInterface(&IID_IQxComObjectServer, &server), QX_E_NOINTERFACE);
    host.PortObjectAnswersServer(true);
    host.EnablePortRecord(false);
    EXPECT_EQ(table->GetPortRecord(table->context, QX_PORT_OBJECTSERVER), nullptr);
    EXPECT_EQ(host.PortRecordCalls(), 3);
    EXPECT_EQ(host.server.Refs(), 0u);

    void* block = table->AllocMem(table->context, 8);
    EXPECT_TRUE(host.allocator.Owns(block));
    table->FreeMem(table->context, block);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

TEST(TestHostHelpers, InitListPadsRecordsToFourBytes) {
    std::vector<uint8_t> list = TestHost::InitList({{0x02040001, {1, 2, 3}}, {0x03002060, TestHost::Bytes(uint32_t{9})}});
    ASSERT_EQ(list.size(), 12u + (12 + 4) + (12 + 4));
    QxInitParaListHeader header;
    std::memcpy(&header, list.data(), sizeof header);
    EXPECT_EQ(header.count, 2u);
    QxInitParaRecord second;
    std::memcpy(&second, list.data() + 28, sizeof second);
    EXPECT_EQ(second.context, 0u);
    EXPECT_EQ(second.id, 0x03002060u);
    EXPECT_EQ(second.length, 4u);
    EXPECT_EQ(list[40], 9);
}

// ---------------------------------------------------------------------------
// Task
// ---------------------------------------------------------------------------

// A module that records its calls into a shared trace.
struct ProbeModule final : IQxCyclic, IQxIoCyclic {
    HostRefCount refs;
    std::vector<std::string>* trace = nullptr;
    std::string name;
    CallerEntry entry{};
    CallerEntry ioEntry{};
    HRESULT answer = S_OK;
    std::function<void(IQxTask*)> during;  // runs inside CycleUpdate
    uint64_t seenTime = 0;
    IQxUnknown* seenCaller = nullptr;
    QxCallerContext seenContext = 0;

    uint32_t AddRef() noexcept override { return refs.Add(); }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return QX_E_NOINTERFACE; }
    uint32_t Release() noexcept override { return refs.Sub(); }
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept override {
        trace->push_back(name);
        task->GetCurrentTime(&seenTime);
        seenCaller = caller;
        seenContext = context;
        if (during) during(task);
        return answer;
    }
    HRESULT InputUpdate(IQxTask*, IQxUnknown*, uint32_t, QxCallerContext) noexcept override {
        trace->push_back("in:" + name);
        return S_OK;
    }
    HRESULT OutputUpdate(IQxTask*, IQxUnknown*, uint32_t*, QxCallerContext) noexcept override {
        trace->push_back("out:" + name);
        return S_OK;
    }
};

TEST(Task, RunsModulesInAscendingSortOrder) {
    Task task(1000);
    std::vector<std::string> trace;
    const std::pair<const char*, uint32_t> modules[] = {{"a5", 5}, {"b1", 1}, {"c5", 5}, {"d0", 0}, {"e3", 3}, {"f1", 1}};
    std::vector<std::unique_ptr<ProbeModule>> probes;
    for (auto& [name, key] : modules) {
        auto p = std::make_unique<ProbeModule>();
        p->trace = &trace;
        p->name = name;
        ASSERT_EQ(task.Cyclic()->AddModule(&p->entry, p.get(), 0, key), S_OK);
        EXPECT_EQ(p->refs.Count(), 1u);
        probes.push_back(std::move(p));
    }
    EXPECT_EQ(task.CyclicModules(), 6u);
    EXPECT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(trace, (std::vector<std::string>{"d0", "b1", "f1", "e3", "a5", "c5"}));
    for (auto& p : probes) {
        EXPECT_EQ(task.Cyclic()->RemoveModule(&p->entry), S_OK);
        EXPECT_EQ(p->refs.Count(), 0u);
    }
    EXPECT_EQ(task.Refs(), 0u);
}

TEST(Task, FillsEntriesAndChecksRegistrations) {
    Task task;
    std::vector<std::string> trace;
    ProbeModule m;
    m.trace = &trace;
    ASSERT_EQ(task.Cyclic()->AddModule(&m.entry, &m, 77, 9), S_OK);
    EXPECT_EQ(m.entry.itf, static_cast<IQxCyclic*>(&m));
    EXPECT_EQ(m.entry.context, 77u);
    EXPECT_EQ(m.entry.sortKey, 9u);
    EXPECT_EQ(task.Cyclic()->AddModule(&m.entry, &m, 0, 0), QX_E_INVALIDSTATE);
    EXPECT_EQ(task.Cyclic()->AddModule(nullptr, &m, 0, 0), E_POINTER);
    EXPECT_EQ(m.refs.Count(), 1u);
    task.RunCycle();
    EXPECT_EQ(m.seenContext, 77u);
    EXPECT_EQ(m.seenCaller, static_cast<IQxUnknown*>(task.Cyclic()));
    EXPECT_EQ(task.Cyclic()->RemoveModule(&m.entry), S_OK);
    EXPECT_EQ(task.Cyclic()->RemoveModule(&m.entry), QX_E_NOTFOUND);
    EXPECT_EQ(m.entry.itf, nullptr);
    EXPECT_EQ(m.refs.Count(), 0u);

    task.RefuseAddModule(QX_E_NOTSUPPORTED);
    EXPECT_EQ(task.Cyclic()->AddModule(&m.entry, &m, 0, 0), QX_E_NOTSUPPORTED);
    EXPECT_EQ(m.refs.Count(), 0u);
    EXPECT_EQ(task.CyclicModules(), 0u);
}

TEST(Task, CycleRunsInputsCyclicOutputsThenAdvancesTime) {
    Task task(250);
    task.SetTime(1000);
    std::vector<std::string> trace;
    ProbeModule io, cyc;
    io.trace = cyc.trace = &trace;
    io.name = "io";
    cyc.name = "cyc";
    cyc.answer = QX_E_INVALIDSTATE;
    ASSERT_EQ(task.Io()->AddModule(&io.ioEntry, &io, 0, 0), S_OK);
    ASSERT_EQ(task.Cyclic()->AddModule(&cyc.entry, &cyc, 0, 0), S_OK);
    EXPECT_EQ(task.RunCycle(), QX_E_INVALIDSTATE);  // the first failure
    EXPECT_EQ(trace, (std::vector<std::string>{"in:io", "cyc", "out:io"}));
    EXPECT_EQ(cyc.seenTime, 1000u);  // the time before this cycle's step
    task.RunCycle();
    EXPECT_EQ(cyc.seenTime, 1250u);
    EXPECT_EQ(task.Cycles(), 2u);
    uint64_t counter = 0, now = 0;
    task.GetCycleCounter(&counter);
    task.GetCurrentTime(&now);
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(now, 1500u);
    task.Io()->RemoveModule(&io.ioEntry);
    task.Cyclic()->RemoveModule(&cyc.entry);
    EXPECT_EQ(io.refs.Count() + cyc.refs.Count(), 0u);
}

TEST(Task, ModuleMayRemoveItselfDuringItsCycle) {
    Task task;
    std::vector<std::string> trace;
    ProbeModule first, second, third;
    for (auto* m : {&first, &second, &third}) m->trace = &trace;
    first.name = "1";
    second.name = "2";
    third.name = "3";
    second.during = [&](IQxTask*) { task.Cyclic()->RemoveModule(&second.entry); };
    task.Cyclic()->AddModule(&first.entry, &first, 0, 1);
    task.Cyclic()->AddModule(&second.entry, &second, 0, 2);
    task.Cyclic()->AddModule(&third.entry, &third, 0, 3);
    task.RunCycle();
    task.RunCycle();
    EXPECT_EQ(trace, (std::vector<std::string>{"1", "2", "3", "1", "3"}));
    EXPECT_EQ(second.refs.Count(), 0u);
    task.Cyclic()->RemoveModule(&first.entry);
    task.Cyclic()->RemoveModule(&third.entry);
}

TEST(Task, AnswersItsThreeParts) {
    Task task;
    void* out = nullptr;
    ASSERT_EQ(task.QueryInterface(&IID_IQxCyclicCaller, &out), S_OK);
    EXPECT_EQ(out, task.Cyclic());
    ASSERT_EQ(task.Cyclic()->QueryInterface(&IID_IQxIoCyclicCaller, &out), S_OK);
    EXPECT_EQ(out, task.Io());
    ASSERT_EQ(task.Io()->QueryInterface(&IID_IQxTask, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQxTask*>(&task));
    EXPECT_EQ(task.QueryInterface(&IID_IQxADI, &out), QX_E_NOINTERFACE);
    EXPECT_EQ(task.Refs(), 3u);
}

// ---------------------------------------------------------------------------
// Producer
// ---------------------------------------------------------------------------
TEST(Producer, LendsPointersWithinItsAreasAndCountsThem) {
    Producer p({16, 8});
    struct Case {
        uint32_t size, offset, area;
        HRESULT expected;
    };
    const Case cases[] = {
        {8, 8, 0, S_OK},
        {8, 0, 1, S_OK},
        {1, 15, 0, S_OK},
        {8, 12, 0, QX_E_INVALIDSIZE},
        {1, 16, 0, QX_E_INVALIDOFFSET},
        {1, 0, 2, QX_E_INVALIDPARAM},
    };
    std::vector<void*> lent;
    for (const Case& c : cases) {
        void* out = &p;
        EXPECT_EQ(p.GetImagePtr(c.size, c.offset, c.area, &out), c.expected) << c.size << "/" << c.offset << "/" << c.area;
        if (c.expected == S_OK) {
            EXPECT_EQ(out, p.Area(c.area) + c.offset);
            lent.push_back(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(p.OutstandingPointers(), 3);
    p.Write<double>(0, 8, 2.5);
    double seen;
    std::memcpy(&seen, lent[0], sizeof seen);
    EXPECT_EQ(seen, 2.5);
    for (void* ptr : lent) EXPECT_EQ(p.ReleaseImagePtr(ptr), S_OK);
    EXPECT_EQ(p.ReleaseImagePtr(lent[0]), QX_E_INVALIDPARAM);  // not lent any more
    EXPECT_EQ(p.OutstandingPointers(), 0);

    p.RefuseImagePtr(QX_E_INVALIDSTATE);
    void* out = nullptr;
    EXPECT_EQ(p.GetImagePtr(1, 0, 0, &out), QX_E_INVALIDSTATE);
    EXPECT_EQ(p.OutstandingPointers(), 0);
    uint32_t size = 0;
    EXPECT_EQ(p.GetImageSize(1, &size), S_OK);
    EXPECT_EQ(size, 8u);
}

TEST(Producer, KeepsParametersAndIdentity) {
    Producer p({});
    uint32_t value = 0x1234;
    EXPECT_EQ(p.QxSetObjPara(0x02040010, sizeof value, &value, 0), S_OK);
    EXPECT_EQ(p.QxSetObjPara(0x02040010, sizeof value, &value, 1), QX_E_INVALIDGRP);
    uint16_t small = 0;
    void* data = &small;
    uint32_t length = sizeof small;
    EXPECT_EQ(p.QxGetObjPara(0x02040010, &length, &data, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 4u);
    uint32_t back = 0;
    data = &back;
    EXPECT_EQ(p.QxGetObjPara(0x02040010, &length, &data, 0), S_OK);
    EXPECT_EQ(back, 0x1234u);
    EXPECT_EQ(p.QxGetObjPara(0x99, &length, &data, 0), QX_E_INVALIDPARAID);

    p.SetObjectName("producer");
    char name[5];
    p.GetObjectName(name, sizeof name);
    EXPECT_STREQ(name, "prod");
    void* out = nullptr;
    ASSERT_EQ(p.QueryInterface(&IID_IQxComObject, &out), S_OK);
    ASSERT_EQ(p.QueryInterface(&IID_IQxADI, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQxADI*>(&p));
    EXPECT_EQ(p.Refs(), 2u);
}

// ---------------------------------------------------------------------------
// Dynamic symbol table reader, on small ELF files made here
// ---------------------------------------------------------------------------
template <class Ehdr, class Shdr, class Sym>
std::vector<uint8_t> MakeElf(unsigned char elfClass) {
    struct SymbolDef {
        const char* name;
        unsigned bind, visibility;
        uint16_t section;
    };
    const SymbolDef defs[] = {
        {"Exported", STB_GLOBAL, STV_DEFAULT, 1},   {"WeakOne", STB_WEAK, STV_DEFAULT, 1},
        {"Protected", STB_GLOBAL, STV_PROTECTED, 1}, {"Hidden", STB_GLOBAL, STV_HIDDEN, 1},
        {"LocalOne", STB_LOCAL, STV_DEFAULT, 1},    {"Imported", STB_GLOBAL, STV_DEFAULT, SHN_UNDEF},
    };
    std::string strings(1, '\0');
    std::vector<Sym> syms(1, Sym{});
    for (const SymbolDef& s : defs) {
        Sym sym{};
        sym.st_name = static_cast<uint32_t>(strings.size());
        sym.st_info = static_cast<unsigned char>((s.bind << 4) | STT_FUNC);
        sym.st_other = static_cast<unsigned char>(s.visibility);
        sym.st_shndx = s.section;
        syms.push_back(sym);
        strings += s.name;
        strings += '\0';
    }
    size_t symOff = sizeof(Ehdr), strOff = symOff + syms.size() * sizeof(Sym);
    size_t shOff = (strOff + strings.size() + 7) & ~size_t{7};
    Shdr sh[3]{};
    sh[1].sh_type = SHT_DYNSYM;
    sh[1].sh_offset = symOff;
    sh[1].sh_size = syms.size() * sizeof(Sym);
    sh[1].sh_entsize = sizeof(Sym);
    sh[1].sh_link = 2;
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = strOff;
    sh[2].sh_size = strings.size();
    Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = elfClass;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Shdr);
    eh.e_shnum = 3;
    std::vector<uint8_t> file(shOff + sizeof sh);
    std::memcpy(file.data(), &eh, sizeof eh);
    std::memcpy(file.data() + symOff, syms.data(), syms.size() * sizeof(Sym));
    std::memcpy(file.data() + strOff, strings.data(), strings.size());
    std::memcpy(file.data() + shOff, sh, sizeof sh);
    return file;
}

// A folder of the test's own under /tmp, removed with all it holds, also
// where an assertion ends the test; an empty path where none was made.
struct TempFolder {
    explicit TempFolder(const std::string& stem) {
        std::string pattern = "/tmp/" + stem + "XXXXXX";
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~TempFolder() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::filesystem::path path;
};

// Named by the process: test programs of the same name run at once (ctest -j,
// several trees) and would load each other's bytes.
std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(ExportedSymbols, ListsDefinedVisibleGlobalsOfBothClasses) {
    const std::vector<std::string> expected{"Exported", "Protected", "WeakOne"};
    for (auto& [name, file] : {std::pair{"qx_elf32.so", MakeElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(ELFCLASS32)},
                               std::pair{"qx_elf64.so", MakeElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(ELFCLASS64)}}) {
        std::string error;
        const std::string path = WriteTemp(name, file);
        EXPECT_EQ(Library::ExportedSymbols(path, &error), expected) << name;
        EXPECT_EQ(error, "");
        std::remove(path.c_str());
    }
}

TEST(ExportedSymbols, ReportsUnreadableFiles) {
    std::vector<uint8_t> elf = MakeElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(ELFCLASS64);
    std::vector<uint8_t> cut(elf.begin(), elf.end() - 10);  // section headers cut short
    std::vector<uint8_t> badLink = elf;
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    Elf64_Shdr dynsym;
    std::memcpy(&dynsym, elf.data() + eh.e_shoff + sizeof(Elf64_Shdr), sizeof dynsym);
    dynsym.sh_link = 7;
    std::memcpy(badLink.data() + eh.e_shoff + sizeof(Elf64_Shdr), &dynsym, sizeof dynsym);
    const std::pair<std::string, std::vector<uint8_t>> files[] = {
        {"qx_text.so", {'h', 'e', 'l', 'l', 'o'}}, {"qx_cut.so", cut}, {"qx_badlink.so", badLink}};
    for (auto& [name, bytes] : files) {
        std::string error;
        const std::string path = WriteTemp(name, bytes);
        EXPECT_TRUE(Library::ExportedSymbols(path, &error).empty()) << name;
        EXPECT_NE(error, "") << name;
        std::remove(path.c_str());
    }
    std::string error;
    EXPECT_TRUE(Library::ExportedSymbols(testing::TempDir() + "qx_missing.so", &error).empty());
    EXPECT_NE(error.find("qx_missing.so"), std::string::npos);
    // A file far larger than memory that is no ELF file is refused by its
    // first bytes, not read whole.
    const std::string huge = WriteTemp("qx_huge.so", {});
    if (truncate(huge.c_str(), off_t{64} << 30) == 0) {
        EXPECT_TRUE(Library::ExportedSymbols(huge, &error).empty());
        EXPECT_EQ(error, huge + ": not an ELF file");
    }
    std::remove(huge.c_str());
}

// What a crafted file's tables may cost is bounded, and offsets that would
// wrap are refused: a string table past the end of the address range, a
// symbol size no table divides by, a symbol table of 300 MiB (the file
// sparse), and a thousand symbols that all name one text of 1 MiB.
TEST(ExportedSymbols, ACraftedFilesTablesAreBounded) {
    using Sym = Elf64_Sym;
    const std::vector<uint8_t> elf = MakeElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(ELFCLASS64);
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    // The file with its dynamic symbol table's (1) or string table's (2) header changed.
    const auto changed = [&](int index, auto change) {
        std::vector<uint8_t> file = elf;
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + index * sizeof sh, sizeof sh);
        change(sh);
        std::memcpy(file.data() + eh.e_shoff + index * sizeof sh, &sh, sizeof sh);
        return file;
    };
    // One text of 1 MiB, named by a thousand exported symbols.
    std::vector<uint8_t> oneName = elf;
    {
        const size_t count = 1000, symOff = elf.size(), strOff = symOff + count * sizeof(Sym);
        oneName.resize(strOff + (1u << 20) + 2, 'x');
        oneName[strOff] = 0;
        oneName.back() = 0;
        for (size_t i = 0; i < count; ++i) {
            Sym sym{};
            sym.st_name = 1;
            sym.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | STT_FUNC);
            sym.st_shndx = 1;
            std::memcpy(oneName.data() + symOff + i * sizeof sym, &sym, sizeof sym);
        }
        Elf64_Shdr sh[3];
        std::memcpy(sh, oneName.data() + eh.e_shoff, sizeof sh);
        sh[1].sh_offset = symOff;
        sh[1].sh_size = count * sizeof(Sym);
        sh[2].sh_offset = strOff;
        sh[2].sh_size = (1u << 20) + 2;
        std::memcpy(oneName.data() + eh.e_shoff, sh, sizeof sh);
    }
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        off_t size;  // the file made this long (sparse); 0: as written
        const char* says;
    } cases[] = {
        {"qx_strwrap.so", changed(2, [](Elf64_Shdr& sh) { sh.sh_offset = ~uint64_t{0} - 1000, sh.sh_size = ~uint64_t{0}; }),
         0, "truncated string table"},
        {"qx_entsize.so", changed(1, [](Elf64_Shdr& sh) { sh.sh_entsize = ~uint64_t{0}; }), 0, "bad symbol size"},
        {"qx_bigtable.so", changed(1, [](Elf64_Shdr& sh) { sh.sh_size = uint64_t{300} << 20; }), off_t{301} << 20,
         "symbol table larger than 256 MiB"},
        {"qx_onename.so", oneName, 0, "symbol names pass 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTemp(c.name, c.bytes);
        ASSERT_TRUE(c.size == 0 || truncate(path.c_str(), c.size) == 0);
        std::string error;
        EXPECT_TRUE(Library::ExportedSymbols(path, &error).empty());
        EXPECT_EQ(error, path + ": " + c.says);
        std::remove(path.c_str());
    }
}

// Runs body in a forked child, its read end of the pipe closed (the lowest
// free number the parent had is free there), which the watchdog ends after
// 20 s: how it ended and what it said (its exit code is body's answer).
struct ChildEnd {
    int status;
    std::string said;
};
ChildEnd InChild(const std::function<int(std::string*)>& body) {
    int said[2];
    if (pipe(said) != 0) return {-1, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(said[0]);
        alarm(20);
        std::string text;
        const int code = body(&text);
        (void)!write(said[1], text.data(), text.size());
        _exit(code);
    }
    close(said[1]);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
    std::string text(PIPE_BUF, '\0');  // written at once, before the child ended
    text.resize(static_cast<size_t>(std::max<ssize_t>(read(said[0], text.data(), text.size()), 0)));
    close(said[0]);
    return {status, text};
}

// How many descriptors this process holds open.
long OpenDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
}

TEST(Library, ReportsAFileThatDoesNotLoad) {
    Library lib;
    EXPECT_FALSE(lib.Load(testing::TempDir() + "qx_missing.so"));
    EXPECT_FALSE(lib.Loaded());
    EXPECT_NE(lib.Error(), "");
    EXPECT_EQ(lib.DllGetQxCtrl, nullptr);
}

// A copy of a library cut short is named and not loaded (the loader would
// map the missing part, and touching it ends the process): cut inside its
// loadable segments, and inside its program headers.
TEST(Library, RefusesAFileCutShort) {
    std::ifstream in(DeliverablePath("QxTesselModules"), std::ios::binary);
    if (!in) GTEST_SKIP() << "QxTesselModules is not built";
    const std::vector<uint8_t> whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const size_t size : {size_t{4096}, size_t{100}}) {
        SCOPED_TRACE(size);
        const std::string path = WriteTemp("qx_cut.so", {whole.begin(), whole.begin() + static_cast<long>(size)});
        Library lib;
        EXPECT_FALSE(lib.Load(path));
        EXPECT_FALSE(lib.Loaded());
        EXPECT_EQ(lib.Error().rfind(path + ": the file is cut short: " + std::to_string(size) + " bytes", 0), 0u)
            << lib.Error();
        std::remove(path.c_str());
    }
}

// What gives no ELF header when it is checked is refused then, named: the
// loader would open the file again and wait where the check did not (a
// file of the system's whose read waits for data).
TEST(Library, RefusesAFileThatGivesNoElfHeader) {
    const std::string text = WriteTemp("qx_text.so", {'h', 'e', 'l', 'l', 'o'}), empty = WriteTemp("qx_empty.so", {}),
                      magic = WriteTemp("qx_magic.so", {0x7f, 'E', 'L', 'F', ELFCLASS64, ELFDATA2LSB, EV_CURRENT});
    const struct {
        std::string path, says;
    } cases[] = {
        {text, "not an ELF file"},
        {empty, "not an ELF file"},
        {magic, "not an ELF file"},  // no whole header
        {"/proc/self/mem", "cannot be read: " + std::string(std::strerror(EIO))},  // nothing is mapped at 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Library lib;
        EXPECT_FALSE(lib.Load(c.path));
        EXPECT_EQ(lib.Error(), c.path + ": " + c.says + "; not loaded");
    }
    for (const std::string& file : {text, empty, magic}) std::remove(file.c_str());
}

// A file loaded again while its object lives is loaded by the name the
// loader knows it by already: a library that stays loaded (one a Library
// holds; one that finds files beside itself, held, or loaded by the loader
// as what another such library needs; the C library, refused for its
// missing exports) holds no more descriptors however often it is loaded.
TEST(Library, ALibraryLoadedAgainAndAgainHoldsNoMoreDescriptors) {
    const std::string path = DeliverablePath("QxTesselModules");
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
    const TempFolder temp("qxagain");
    ASSERT_FALSE(temp.path.empty());
    for (const char* folder : {"held", "needed"}) {
        std::filesystem::create_directory(temp.path / folder);
        std::filesystem::copy_file(path, temp.path / folder / "libQxTesselModules.so");
        std::filesystem::copy_file(QX_BESIDE_ITSELF, temp.path / folder / "libqxtest_besideitself.so");
    }
    std::filesystem::copy_file(QX_BESIDE_BESIDE, temp.path / "needed" / "libtop.so");
    const std::string libcPath = libc.dli_fname, held = (temp.path / "held" / "libqxtest_besideitself.so").string(),
                      needed = (temp.path / "needed" / "libqxtest_besideitself.so").string();
    Library holder, heldHolder, top;
    ASSERT_TRUE(holder.Load(path)) << holder.Error();
    ASSERT_TRUE(heldHolder.Load(held)) << heldHolder.Error();
    ASSERT_TRUE(top.Load((temp.path / "needed" / "libtop.so").string())) << top.Error();
    const auto loadEach = [&] {
        Library again;
        EXPECT_FALSE(again.Load(libcPath));
        for (const std::string& file : {path, held, needed}) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(again.Load(file)) << again.Error();
            EXPECT_EQ(again.DllGetQxCtrl, (file == path ? holder : file == held ? heldHolder : top).DllGetQxCtrl)
                << "one object";
        }
    };
    loadEach();  // each may take a descriptor of its own once
    const auto before = OpenDescriptors();
    for (int i = 0; i < 50; ++i) loadEach();
    EXPECT_EQ(OpenDescriptors(), before);
}

// The loader's reason names the file by its path, also a path that holds
// the loader's name of it ("/proc/self/fd/N"): a file of the other word size
// in such a folder.
TEST(Library, TheLoadersReasonNamesTheFileWhateverItsPath) {
    const std::string path = DeliverablePath("QxTesselModules");
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << "QxTesselModules is not built";
    std::vector<uint8_t> other{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    other[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
    const TempFolder temp("qxreason");
    ASSERT_FALSE(temp.path.empty());
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the number the load's descriptor takes
    ASSERT_GE(next, 0);
    close(next);
    const std::filesystem::path folder = temp.path / "proc" / "self" / "fd" / std::to_string(next);
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "libother.so").string();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(other.data()),
                                                static_cast<std::streamsize>(other.size()));
    // In a child, which the watchdog ends should the message never be made.
    const auto [status, error] = InChild([&](std::string* said) {
        Library lib;
        *said = lib.Load(file) ? "loaded" : lib.Error();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(error, file + ": wrong ELF class: " + (sizeof(void*) == 8 ? "ELFCLASS32" : "ELFCLASS64"));
}

// A library is loaded through the descriptor it was checked by, and the
// loader names it by that descriptor: a second load of the same file shares
// the first's object, so the name stays the file's when the first unloads,
// whatever then takes the number.
TEST(Library, TheLoadersNameOfALibraryOutlivesItsFirstHolder) {
    const std::string path = DeliverablePath("QxTesselModules");
    struct stat file;
    if (stat(path.c_str(), &file) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    Library first, second;
    ASSERT_TRUE(first.Load(path)) << first.Error();
    ASSERT_TRUE(second.Load(path)) << second.Error();
    first.Unload();
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(second.DllGetQxCtrl), &info), 0);
    struct stat named;
    ASSERT_EQ(stat(info.dli_fname, &named), 0) << info.dli_fname;
    EXPECT_TRUE(named.st_dev == file.st_dev && named.st_ino == file.st_ino) << info.dli_fname;
    close(other);
}

// A file loaded already that is no module (the C library, by its path) is
// refused for a missing export; the loader has taken the name of the
// descriptor it was given as one more name of that file's object, and it
// goes on naming it: a module loaded next is that module, whatever number
// its descriptor takes.
TEST(Library, AFileLoadedAlreadyAndRefusedLeavesTheNextLoadItsOwnFile) {
    const std::string path = DeliverablePath("QxTesselModules");
    struct stat file;
    if (stat(path.c_str(), &file) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
    Library notModule, module;
    EXPECT_FALSE(notModule.Load(libc.dli_fname));
    EXPECT_NE(notModule.Error().find("export DllCanUnloadNow is missing"), std::string::npos) << notModule.Error();
    ASSERT_TRUE(module.Load(path)) << module.Error();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(module.DllGetQxCtrl), &info), 0);
    struct stat named;
    ASSERT_EQ(stat(info.dli_fname, &named), 0) << info.dli_fname;
    EXPECT_TRUE(named.st_dev == file.st_dev && named.st_ino == file.st_ino) << info.dli_fname;
}

// The file at a descriptor's name whose own file an object was loaded from.
bool NamesFile(const char* name, const std::filesystem::path& file) {
    struct stat named, at;
    return stat(name, &named) == 0 && stat(file.c_str(), &at) == 0 && named.st_dev == at.st_dev &&
           named.st_ino == at.st_ino;
}

// The loader answers a name it knows with its object before it opens any
// file: a library is never given the name of a descriptor by which another
// part of the process loaded a library and which it closed since, however
// many there are (copies in memory here, on the lowest free numbers).
TEST(Library, ANameTheLoaderKnowsAnotherObjectByIsNeverGiven) {
    const TempFolder temp("qxclaimed");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path copy = temp.path / "libqxtest_versioned.so";
    std::filesystem::copy_file(QX_VERSIONED1, copy);
    std::ifstream in(QX_VERSIONED2, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int> memories;
    std::vector<void*> others;
    for (int i = 0; i < 100; ++i) {
        const int memory = memfd_create("qxother", MFD_CLOEXEC);
        ASSERT_GE(memory, 0);
        memories.push_back(memory);
        ASSERT_EQ(write(memory, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        others.push_back(dlopen(("/proc/self/fd/" + std::to_string(memory)).c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(others.back(), nullptr) << dlerror();
    }
    for (const int memory : memories) close(memory);
    Library lib;
    EXPECT_TRUE(lib.Load(copy.string())) << lib.Error();
    EXPECT_EQ(std::find(others.begin(), others.end(), lib.Handle()), others.end());
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info), 0);
    EXPECT_TRUE(NamesFile(info.dli_fname, copy)) << info.dli_fname;
    lib.Unload();
    for (void* other : others) dlclose(other);
}

// With two descriptors to spare, libraries are loaded and unloaded one after
// another: each one's descriptor is closed as it is unloaded, with none to
// spare then.
TEST(Library, ADescriptorIsClosedWithNoneToSpare) {
    const TempFolder temp("qxspare");
    ASSERT_FALSE(temp.path.empty());
    static std::string g_first, g_second;
    g_first = (temp.path / "first.so").string();
    g_second = (temp.path / "second.so").string();
    std::filesystem::copy_file(QX_VERSIONED1, g_first);
    std::filesystem::copy_file(QX_VERSIONED2, g_second);
    const auto [status, said] = InChild([](std::string* text) {
        int highest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(e.path().filename().c_str()));
        for (;;) {  // every free number below the highest taken
            const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (filler < 0) return *text = "no filler", 1;
            if (filler > highest) {
                close(filler);
                break;
            }
        }
        const rlimit two{static_cast<rlim_t>(highest) + 3, static_cast<rlim_t>(highest) + 3};
        if (setrlimit(RLIMIT_NOFILE, &two) != 0) return *text = "no limit", 1;
        Library lib;
        for (const std::string& file : {g_first, g_second, g_first, g_second}) {
            if (!lib.Load(file)) return *text = lib.Error(), 1;
            lib.Unload();
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

// A file loaded already by its path gives its object the descriptor's name
// too; once that object is gone, the descriptor is closed, however often a
// new copy is put at the path and loaded there again.
TEST(Library, ADescriptorIsClosedOnceNoObjectBearsItsName) {
    const TempFolder temp("qxreplaced");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path path = temp.path / "libqxtest_versioned.so", next = temp.path / "next.so";
    void* other = nullptr;  // another part of the process, loading by the path
    Library lib;
    const auto replace = [&] {
        std::filesystem::copy_file(QX_VERSIONED1, next, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(next, path);
        if (other) dlclose(other);
        other = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(other, nullptr) << dlerror();
        ASSERT_TRUE(lib.Load(path.string())) << lib.Error();
        EXPECT_EQ(lib.Handle(), other) << "one object";
        lib.Unload();
    };
    replace();
    const auto before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) replace();
    EXPECT_EQ(OpenDescriptors(), before);
    if (other) dlclose(other);
}

// Runs `inLoader` with the loader locked, from the constructor of a library
// a Library loads: first `first` (where given), then `meanwhile` on a thread
// of its own, which has mostly entered the loader (and waits for it) when
// `inLoader` runs. What that Library's load said ("loaded" or its reason).
std::string WhileTheLoaderIsLocked(void (*first)(), void (*meanwhile)(), void (*inLoader)()) {
    static void (*s_first)(), (*s_meanwhile)(), (*s_inLoader)();
    static std::thread other;
    s_first = first;
    s_meanwhile = meanwhile;
    s_inLoader = inLoader;
    void* hooks = dlopen(QX_HOOKS, RTLD_NOW | RTLD_LOCAL);
    if (!hooks) return dlerror();
    *reinterpret_cast<void (**)()>(dlsym(hooks, "qxtest_on_load")) = [] {
        if (s_first) s_first();
        std::atomic<bool> started{false};
        other = std::thread([&started] {
            started = true;
            s_meanwhile();
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s_inLoader();
    };
    Library onLoad;
    const bool loaded = onLoad.Load(QX_ON_LOAD);
    if (other.joinable()) other.join();
    onLoad.Unload();
    dlclose(hooks);
    return loaded ? "loaded" : onLoad.Error();
}

// A library's constructor runs while the loader is locked, and may load and
// unload libraries; another thread's load meanwhile waits for the loader,
// asking it of a descriptor no library holds (its file loaded by its path
// elsewhere), and holds nothing the constructor's loads need; no other thread
// closes a descriptor it asks of (were its number taken by a pipe, the loader
// would read the pipe for good).
TEST(Library, AConstructorsLoadsAndAnotherThreadsMeetInTheLoader) {
    const TempFolder temp("qxonload");
    ASSERT_FALSE(temp.path.empty());
    static std::string g_kept, g_other, g_inner, g_innerSaid;
    static void* g_elsewhere = nullptr;
    static int g_pipe[2] = {-1, -1};
    g_kept = (temp.path / "kept.so").string();
    g_other = (temp.path / "other.so").string();
    g_inner = (temp.path / "inner.so").string();
    for (const std::string& copy : {g_kept, g_other, g_inner}) std::filesystem::copy_file(QX_VERSIONED1, copy);
    struct Case {
        const char* what;
        void (*first)();     // in the constructor, before the other thread starts
        void (*inLoader)();  // in the constructor, the other thread waiting for the loader
        int keptOpen;        // descriptors of the kept file open at the end
    };
    static const Case cases[] = {
        {"the object lives on elsewhere", nullptr,
         [] {
             Library inner;
             g_innerSaid = inner.Load(g_inner) ? "loaded" : inner.Error();
         },
         1},
        {"the object gone as the constructor starts", [] { dlclose(std::exchange(g_elsewhere, nullptr)); },
         [] {
             Library inner;
             g_innerSaid = inner.Load(g_inner) ? "loaded" : inner.Error();
             inner.Unload();
             (void)!pipe2(g_pipe, O_CLOEXEC);  // on the lowest free numbers
         },
         0},
        // Given again and let go while the other thread asks of it: closed all the same.
        {"the kept file loaded and unloaded as the other thread asks of it",
         [] { dlclose(std::exchange(g_elsewhere, nullptr)); },
         [] {
             Library again;
             g_innerSaid = again.Load(g_kept) ? "loaded" : again.Error();
         },
         0},
    };
    static const Case* s_case = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_case = &c;
        const auto [status, said] = InChild([](std::string* text) {
            Library kept;
            if (!kept.Load(g_kept)) return *text = kept.Error(), 1;
            g_elsewhere = dlopen(g_kept.c_str(), RTLD_NOW | RTLD_LOCAL);
            kept.Unload();
            if (!g_elsewhere) return *text = dlerror(), 1;
            const std::string loaded = WhileTheLoaderIsLocked(
                s_case->first,
                [] {
                    Library other;
                    (void)other.Load(g_other);
                },
                s_case->inLoader);
            int keptOpen = 0;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                keptOpen += std::filesystem::read_symlink(e.path(), ec) == g_kept ? 1 : 0;
            }
            *text = (loaded == "loaded" ? g_innerSaid : loaded) + ", " + std::to_string(keptOpen) + " open";
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status)
                                       << " (SIGALRM: a deadlock, or the loader reading a pipe)";
        EXPECT_EQ(said, "loaded, " + std::to_string(c.keptOpen) + " open");
    }
}

// /proc/self/fd holds the descriptors of the process's main thread: a thread
// with descriptors of its own loads the file it checked, by its path, also
// where the main thread holds that very file at the number it checks it by.
TEST(Library, AThreadWithDescriptorsOfItsOwnLoadsTheFileItChecked) {
    const TempFolder temp("qxownfiles");
    ASSERT_FALSE(temp.path.empty());
    const std::string mine = (temp.path / "mine.so").string(), main = (temp.path / "main.so").string();
    std::filesystem::copy_file(QX_VERSIONED1, mine);
    std::filesystem::copy_file(QX_VERSIONED2, main);
    for (const bool sameFileThere : {false, true}) {
        SCOPED_TRACE(sameFileThere ? "the main thread holds the file at that number" : "another file there");
        // Where the same file is there, the main thread's next file takes the next number.
        const int held = sameFileThere ? open(mine.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        std::atomic<int> step{0};
        std::string loaded;
        std::thread own([&] {
            if (unshare(CLONE_FILES) != 0) return (void)(loaded = "no unshare"), (void)(step = 1);
            if (held >= 0) close(held);  // its own copy: the file it checks takes that number
            step = 1;
            while (step != 2) std::this_thread::yield();
            Library lib;
            if (!lib.Load(mine)) return (void)(loaded = lib.Error());
            Dl_info info{};
            loaded = dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info) && NamesFile(info.dli_fname, mine)
                         ? "mine"
                         : "another file";
        });
        while (step != 1) std::this_thread::yield();
        const int mainsFile = open(main.c_str(), O_RDONLY | O_CLOEXEC);
        void* mainsLibrary = dlopen(main.c_str(), RTLD_NOW | RTLD_LOCAL);
        step = 2;
        own.join();
        if (mainsLibrary) dlclose(mainsLibrary);
        EXPECT_EQ(fcntl(mainsFile, F_GETFD), FD_CLOEXEC) << "the main thread's own descriptor was closed";
        close(mainsFile);
        if (held >= 0) close(held);
        if (loaded == "no unshare") GTEST_SKIP() << "a thread cannot have descriptors of its own here";
        EXPECT_EQ(loaded, "mine");
    }
}

// A library loaded by the main thread and unloaded by a thread with
// descriptors of its own leaves that thread's descriptors alone; the
// library's descriptor is closed by a later load.
TEST(Library, AThreadWithDescriptorsOfItsOwnClosesNoneOfThemAtAnUnload) {
    const TempFolder temp("qxownclose");
    ASSERT_FALSE(temp.path.empty());
    const std::string loaded = (temp.path / "loaded.so").string(), its = (temp.path / "its.so").string(),
                      later = (temp.path / "later.so").string();
    std::filesystem::copy_file(QX_VERSIONED1, loaded);
    std::filesystem::copy_file(QX_VERSIONED2, its);
    std::filesystem::copy_file(QX_VERSIONED2, later);
    Library lib;
    ASSERT_TRUE(lib.Load(loaded)) << lib.Error();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info), 0);
    const std::string name = info.dli_fname, prefix = "/proc/self/fd/";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const int number = std::atoi(name.c_str() + prefix.size());
    std::string itsDescriptor;
    std::thread own([&] {
        if (unshare(CLONE_FILES) != 0) return (void)(itsDescriptor = "no unshare"), lib.Unload();
        const int file = open(its.c_str(), O_RDONLY | O_CLOEXEC);
        dup2(file, number);  // its own file at the number of the library's descriptor
        close(file);
        lib.Unload();
        itsDescriptor = fcntl(number, F_GETFD) >= 0 ? "open" : "closed";
        close(number);
    });
    own.join();
    if (itsDescriptor == "no unshare") GTEST_SKIP() << "a thread cannot have descriptors of its own here";
    EXPECT_EQ(itsDescriptor, "open");
    Library next;
    ASSERT_TRUE(next.Load(later)) << next.Error();
    next.Unload();
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(name, ec), loaded) << "the library's descriptor is left open";
}

// The loader's reason names by its path every library a test host holds,
// not only the one it loads: the held build of a function's library lacks
// the version the loaded one needs.
TEST(Library, TheLoadersReasonNamesEveryHeldLibraryByItsPath) {
    const TempFolder temp("qxversion");
    ASSERT_FALSE(temp.path.empty());
    const std::string held = (temp.path / "libqxtest_versioned.so").string(), user = (temp.path / "user.so").string();
    std::filesystem::copy_file(QX_VERSIONED1, held);
    std::filesystem::copy_file(QX_VERSIONED_USER, user);
    Library holder, lib;
    ASSERT_TRUE(holder.Load(held)) << holder.Error();
    EXPECT_FALSE(lib.Load(user));
    EXPECT_EQ(lib.Error().rfind(held + ": version ", 0), 0u) << lib.Error();
    EXPECT_NE(lib.Error().find("(required by " + user + ")"), std::string::npos) << lib.Error();
}

// The loader's reason for a library it found beside another names it by
// its path.
TEST(Library, TheLoadersReasonNamesWhatItFoundInTheFolder) {
    const TempFolder temp("qxfound");
    ASSERT_FALSE(temp.path.empty());
    std::filesystem::copy_file(QX_BESIDE_BESIDE, temp.path / "libtop.so");
    std::filesystem::copy_file(QX_UNDEFINED, temp.path / "libqxtest_besideitself.so");  // what it needs
    Library lib;
    EXPECT_FALSE(lib.Load((temp.path / "libtop.so").string()));
    EXPECT_EQ(lib.Error(), (temp.path / "libqxtest_besideitself.so").string() + ": undefined symbol: qxtest_nowhere");
}

// A library that finds what it offers only through its auxiliary filter
// beside it (`$ORIGIN` in its filter's name) loads by its path, as one
// whose RUNPATH names `$ORIGIN`: through its descriptor's name, the loader
// would look in /proc/self/fd, find no filter and bind it to nothing. Where
// no descriptor is left for it, that is the reason told.
TEST(Library, ALibraryFoundThroughItsFiltersOriginLoadsByItsPath) {
    const std::string tessel = DeliverablePath("QxTesselModules");
    if (access(tessel.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    const TempFolder temp("qxfilter");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path filtee = temp.path / "libQxTesselModules.so", filter = temp.path / "libaux.so";
    std::filesystem::copy_file(tessel, filtee);
    std::filesystem::copy_file(QX_AUX_FILTER, filter);
    struct stat copy;
    ASSERT_EQ(stat(filtee.c_str(), &copy), 0);
    {
        Library lib;
        ASSERT_TRUE(lib.Load(filter.string())) << lib.Error();
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info), 0);
        struct stat named;
        ASSERT_EQ(stat(info.dli_fname, &named), 0) << info.dli_fname;
        EXPECT_TRUE(named.st_dev == copy.st_dev && named.st_ino == copy.st_ino) << info.dli_fname;
    }
    const auto [status, error] = InChild([&](std::string* said) {
        // The file's own descriptor is the last one the limit allows.
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(next);
        const struct rlimit limit = {static_cast<rlim_t>(next) + 1, static_cast<rlim_t>(next) + 1};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        Library lib;
        *said = lib.Load(filter.string()) ? "loaded" : lib.Error();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(error.rfind(filter.string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(EMFILE)), std::string::npos) << error;
}

// A library whose dependency the loader finds beside it, through the
// `$ORIGIN` of its RUNPATH (here QxTesselModules, whose exports are reached
// through one that is no more than that), loads: by its path, whose folder
// the loader takes for its `$ORIGIN`, where through its descriptor's name
// the loader would look in /proc/self/fd.
TEST(Library, ALibraryThatFindsItsDependencyBesideItselfLoads) {
    const std::string tessel = DeliverablePath("QxTesselModules");
    if (access(tessel.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    const TempFolder temp("qxbeside");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path& dir = temp.path;
    const std::filesystem::path dependency = dir / "libQxTesselModules.so";
    std::filesystem::copy_file(tessel, dependency);
    std::filesystem::copy_file(QX_BESIDE_ITSELF, dir / "libqxtest_besideitself.so");
    Library lib;
    ASSERT_TRUE(lib.Load((dir / "libqxtest_besideitself.so").string())) << lib.Error();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.DllGetQxCtrl), &info), 0);
    struct stat named, copy;
    ASSERT_EQ(stat(info.dli_fname, &named), 0) << info.dli_fname;
    ASSERT_EQ(stat(dependency.c_str(), &copy), 0);
    EXPECT_TRUE(named.st_dev == copy.st_dev && named.st_ino == copy.st_ino) << info.dli_fname;
}

// The loader reads a '$' in a path it is given as the start of a token of
// its own and opens another file: a library loaded by its path (one that
// finds files beside itself) is refused where its path holds one, before
// the loader is given anything; a library loaded through its descriptor
// loads from the same folder.
TEST(Library, ALibraryLoadedByItsPathIsRefusedWhereThePathHoldsADollar) {
    const std::string tessel = DeliverablePath("QxTesselModules");
    if (access(tessel.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    const TempFolder temp("qxdollar");
    ASSERT_FALSE(temp.path.empty());
    for (const char* folder : {"$ORIGIN", "$PLATFORM", "${LIB}", "a$b"}) {
        SCOPED_TRACE(folder);
        const std::filesystem::path dir = temp.path / folder;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(tessel, dir / "libQxTesselModules.so");
        std::filesystem::copy_file(QX_BESIDE_ITSELF, dir / "libqxtest_besideitself.so");
        const std::string beside = (dir / "libqxtest_besideitself.so").string();
        Library lib;
        EXPECT_FALSE(lib.Load(beside));
        EXPECT_EQ(lib.Error(),
                  beside + ": loaded by its path, which holds a '$' the loader may read as its own token; not loaded");
        EXPECT_TRUE(lib.Load((dir / "libQxTesselModules.so").string())) << lib.Error();
    }
}

// A library that finds files beside itself, put anew by rename where an
// older copy the loader has loaded by that path still lives, is refused,
// and why: the loader would give the older one for that path. Once the
// older one is unloaded, the new one loads.
TEST(Library, ALibraryThatFindsFilesBesideItselfIsNotTakenForAnOlderCopy) {
    const std::string tessel = DeliverablePath("QxTesselModules");
    if (access(tessel.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    const TempFolder temp("qxolder");
    ASSERT_FALSE(temp.path.empty());
    const std::string beside = (temp.path / "libqxtest_besideitself.so").string();
    std::filesystem::copy_file(tessel, temp.path / "libQxTesselModules.so");
    std::filesystem::copy_file(QX_BESIDE_ITSELF, beside);
    Library older, newer;
    ASSERT_TRUE(older.Load(beside)) << older.Error();
    std::filesystem::copy_file(QX_BESIDE_ITSELF, temp.path / "new.so");
    std::filesystem::rename(temp.path / "new.so", beside);
    EXPECT_FALSE(newer.Load(beside));
    EXPECT_EQ(newer.Error(), beside + ": the loader has another file loaded by that path (" + beside + "); not loaded");
    older.Unload();
    ASSERT_TRUE(newer.Load(beside)) << newer.Error();
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(newer.Handle(), "qxtest_besideitself"), &info), 0);
    struct stat named, file;
    ASSERT_EQ(stat(info.dli_fname, &named), 0) << info.dli_fname;
    ASSERT_EQ(stat(beside.c_str(), &file), 0);
    EXPECT_TRUE(named.st_dev == file.st_dev && named.st_ino == file.st_ino) << info.dli_fname;
}

// The platform layer names a library loaded through a descriptor by the
// file that names now (the path a module's debug unit and own-module
// queries report), and finds it by its file name, as one loaded by its
// path; the loader knows the first by the descriptor's name.
TEST(Library, ThePlatformNamesTheFileALibraryIsLoadedFrom) {
    const std::string tessel = DeliverablePath("QxTesselModules");
    if (access(tessel.c_str(), R_OK) != 0) GTEST_SKIP() << "QxTesselModules is not built";
    const TempFolder temp("qxnamed");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path beside = temp.path / "libqxtest_besideitself.so",
                                dependency = temp.path / "libQxTesselModules.so";
    std::filesystem::copy_file(tessel, dependency);
    std::filesystem::copy_file(QX_BESIDE_ITSELF, beside);
    const struct {
        const char* what;
        std::filesystem::path load, module;
        const char* symbol;  // one of the module's
    } cases[] = {
        {"through its descriptor", tessel, tessel, "DllGetQxCtrl"},
        {"by its path", beside, beside, "qxtest_besideitself"},
        {"found beside the library loaded by its path", beside, dependency, "DllGetQxCtrl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library lib;
        ASSERT_TRUE(lib.Load(c.load.string())) << lib.Error();
        Dl_info info{};
        ASSERT_NE(dladdr(dlsym(lib.Handle(), c.symbol), &info), 0);
        const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        char path[PATH_MAX] = {};
        EXPECT_EQ(GetModuleInfo(info.dli_fbase, nullptr, path, sizeof path), base);
        EXPECT_EQ(std::string(path), std::filesystem::canonical(c.module).string());
        EXPECT_EQ(GetModuleInfoByName(c.module.filename().c_str(), nullptr, nullptr, 0), base);
    }
}

// A name without a slash is not looked for where the loader's cache
// (ldconfig) alone knows it, also by a 32-bit loader, which takes the
// cache's i386 entries: refused as found nowhere, whole or cut, never mapped,
// while the loader itself finds it there; by its path it is checked and
// loaded. In a child with a mount namespace of its own and its own cache
// over /etc/ld.so.cache.
TEST(Library, ANameOnlyTheLoadersCacheKnowsIsNamedByItsPath) {
    std::ifstream in(DeliverablePath("QxTesselModules"), std::ios::binary);
    if (!in) GTEST_SKIP() << "QxTesselModules is not built";
    const std::vector<char> whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string ldconfig;
    for (const char* p : {"/sbin/ldconfig", "/usr/sbin/ldconfig"})
        if (access(p, X_OK) == 0) ldconfig = p;
    if (ldconfig.empty()) GTEST_SKIP() << "no ldconfig";
    const TempFolder temp("qxcache");
    ASSERT_FALSE(temp.path.empty());
    const std::filesystem::path& dir = temp.path;
    const std::filesystem::path file = dir / "libQxTesselModules.so";
    auto put = [&](size_t size) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(whole.data(), static_cast<std::streamsize>(size));
    };
    put(whole.size());
    std::ofstream(dir / "conf") << dir.string() << "\n";
    const std::string cache = (dir / "cache").string();
    ASSERT_EQ(std::system((ldconfig + " -X -f " + (dir / "conf").string() + " -C " + cache).c_str()), 0);
    const struct {
        const char* what;
        size_t size;
        std::string byPath;  // what its load by path says; "": loaded
    } cases[] = {
        {"whole", whole.size(), ""},
        {"cut", 4096, file.string() + ": the file is cut short: 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.size);
        const auto [status, error] = InChild([&](std::string* said) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(cache.c_str(), "/etc/ld.so.cache", nullptr, MS_BIND, nullptr) != 0)
                return 77;
            Library byName, byPath;
            const bool foundByName = byName.Load("libQxTesselModules.so");
            const bool loadedByPath = byPath.Load(file.string());
            byPath.Unload();
            // The loader's own search finds it (its header at least: a cut copy
            // is not loaded whole).
            void* loader = c.size == whole.size() ? dlopen("libQxTesselModules.so", RTLD_LAZY | RTLD_LOCAL) : nullptr;
            *said = byName.Error() + "\n" + byPath.Error() + "\n";
            return foundByName ? 2 : loadedByPath != c.byPath.empty() ? 3 : c.size == whole.size() && !loader ? 4 : 0;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a mount namespace of its own (root)";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: found by its name, 3: by path not as expected, 4: the loader found "
                                             "none (the test's cache is not used)\n"
                                          << error;
        EXPECT_EQ(error.rfind("libQxTesselModules.so: not found in ", 0), 0u) << error;
        if (!c.byPath.empty()) {
            EXPECT_NE(error.find("\n" + c.byPath), std::string::npos) << error;
        }
    }
}

// ---------------------------------------------------------------------------
// A run's output file under the run's signals, in a child process that opens
// it and then waits for signals until one ends it.
// ---------------------------------------------------------------------------
class RunSignals : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxsignalsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        target = dir / "out.csv";
        std::ofstream(target) << "previous\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A child that is never left behind, whatever the test does.
    struct Child {
        pid_t pid = -1;
        int said = -1;  // what it says: 's' each time it woke up with the stop flag set
        bool reaped = false;
        Child() = default;
        Child(Child&& other) noexcept : pid(other.pid), said(other.said), reaped(other.reaped) {
            other.pid = -1;
            other.said = -1;
        }
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;
        ~Child() {
            if (pid > 0 && !reaped) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            if (said >= 0) close(said);
        }
        // Until a stop signal was handled and none of the signals is pending
        // any more: false when it ended instead (or after the watchdog's 20 s).
        bool Handled(std::initializer_list<int> signals) {
            pollfd p{said, POLLIN, 0};
            char c = 0;
            if (poll(&p, 1, 20000) != 1 || read(said, &c, 1) != 1 || c != 's') return false;
            for (int i = 0; i < 2000; ++i) {
                std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                uint64_t pending = 0;
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
                        pending |= std::stoull(line.substr(7), nullptr, 16);
                bool any = false;
                for (int sig : signals) any = any || (pending >> (sig - 1) & 1);
                if (!any) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }
        // Its status once it ended; the watchdog kills it after 20 s.
        int Ended() {
            int status = 0;
            for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid, &status, WNOHANG) == 0) {
                ADD_FAILURE() << "the child did not end";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            reaped = true;
            return status;
        }
    };

    // The child, once its output is open and written to; named: its new
    // file has a name from the start (as where the file system cannot make
    // one without). pid -1 when it did not start.
    Child Start(bool named = true) {
        int ready[2];
        Child child;
        if (pipe2(ready, O_CLOEXEC) != 0) return child;
        const pid_t pid = fork();
        if (pid == 0) {
            CatchRunSignals();
            OutputFile out(named);
            std::string error;
            if (!out.Open(target.string(), &error)) _exit(120);
            std::fputs("time_ns,x\n1000,1\n", out.Stream());
            std::fflush(out.Stream());
            // The stop signals wait until the child waits for them: one that
            // came just before a pause would leave it paused for good.
            sigset_t stops, open;
            sigemptyset(&stops);
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
            sigprocmask(SIG_BLOCK, &stops, &open);
            if (write(ready[1], "r", 1) != 1) _exit(121);
            for (;;) {
                sigsuspend(&open);
                if (*RunStopFlag() != 0 && write(ready[1], "s", 1) != 1) _exit(122);
            }
        }
        close(ready[1]);
        child.said = ready[0];
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        const bool started = poll(&p, 1, 20000) == 1 && read(ready[0], &c, 1) == 1;
        if (!started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return child;
        }
        child.pid = pid;
        return child;
    }
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().find(".qxhost-") != std::string::npos) found.push_back(e.path());
        return found;
    }
    std::string Target() const {
        std::ifstream in(target);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir, target;
};

// A second SIGINT or SIGTERM, after any first stop signal, ends the process
// at once; the new file goes with it and the previous one stays. (Two
// signals pending at once are handled lowest number first: SIGHUP, SIGINT,
// then SIGTERM.)
TEST_F(RunSignals, EndingSignalsRemoveTheTemporaryFile) {
    const struct {
        const char* what;
        std::vector<int> signals;
        int endedBy;
    } cases[] = {
        {"SIGINT, then SIGTERM", {SIGINT, SIGTERM}, SIGTERM},
        {"SIGINT twice, apart", {SIGINT, 0, SIGINT}, SIGINT},
        {"SIGHUP, then SIGTERM", {SIGHUP, SIGTERM}, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child = Start();
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(Temporaries().size(), 1u);
        int sent = 0;
        for (int sig : c.signals) {
            if (sig == 0)
                ASSERT_TRUE(child.Handled({sent})) << "the first signal was not taken on its own";
            else
                kill(child.pid, sent = sig);
        }
        const int status = child.Ended();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.endedBy);
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_EQ(Target(), "previous\n");
    }
}

// The first stop signal only asks: the process and its new file stay. A
// hang-up often comes twice: a second SIGHUP is not counted.
TEST_F(RunSignals, FirstStopSignalLeavesTheRunGoing) {
    for (const std::vector<int>& signals : {std::vector<int>{SIGINT}, {SIGTERM}, {SIGHUP}, {SIGHUP, SIGHUP}}) {
        const int sig = signals[0];
        {
            Child child = Start();
            ASSERT_GT(child.pid, 0);
            for (int s : signals) kill(child.pid, s);
            EXPECT_TRUE(child.Handled({sig})) << "ended by signal " << sig;
            int status = 0;
            EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "ended by signal " << sig;
            EXPECT_EQ(Temporaries().size(), 1u);
        }
        // SIGKILL leaves the new file behind, as nothing can remove it then.
        for (const std::string& t : Temporaries()) std::filesystem::remove(t);
    }
}

// Where the file system makes a file without a name, the new file has none
// until the run succeeds: a kill at any moment before leaves nothing, and the
// previous file stays.
TEST_F(RunSignals, AKillLeavesNoNewFileBehind) {
    // Two signals of a kind may arrive as one: a stop, then an end.
    for (int sig : {SIGKILL, SIGTERM}) {
        Child child = Start(false);
        ASSERT_GT(child.pid, 0);
        if (!Temporaries().empty()) GTEST_SKIP() << "the file system of " << dir << " makes no unnamed files";
        if (sig == SIGTERM) kill(child.pid, SIGINT);
        kill(child.pid, sig);
        const int status = child.Ended();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_EQ(Target(), "previous\n");
    }
}

// The unnamed file gets its name at Commit and replaces the target whole,
// with the target's permissions; a second Commit or Discard changes nothing.
TEST_F(RunSignals, AnUnnamedFileReplacesTheTargetAtCommit) {
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    OutputFile out;
    std::string error;
    ASSERT_TRUE(out.Open(target.string(), &error)) << error;
    EXPECT_TRUE(out.Replaces());
    std::fputs("time_ns,x\n", out.Stream());
    EXPECT_EQ(Target(), "previous\n");
    ASSERT_TRUE(out.Commit(&error)) << error;
    EXPECT_EQ(Target(), "time_ns,x\n");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    out.Discard();
    EXPECT_TRUE(out.Commit(&error));
    EXPECT_EQ(Target(), "time_ns,x\n");
}

// A replace that fails at its last step (the target became a folder) says
// so, and leaves neither the new file nor anything changed.
TEST_F(RunSignals, ARenameThatFailsLeavesNothing) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        std::filesystem::remove_all(target);
        std::ofstream(target) << "previous\n";
        OutputFile out(named);
        std::string error;
        ASSERT_TRUE(out.Open(target.string(), &error)) << error;
        std::fputs("time_ns,x\n", out.Stream());
        std::filesystem::remove(target);
        std::filesystem::create_directory(target);
        std::ofstream(target / "kept") << "kept\n";
        EXPECT_FALSE(out.Commit(&error));
        EXPECT_NE(error.find("cannot replace " + target.string() + ": "), std::string::npos) << error;
        EXPECT_TRUE(std::filesystem::is_directory(target));
        EXPECT_TRUE(std::filesystem::exists(target / "kept"));
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    }
}

// A FIFO is written only while it stands at its name: the open that waits
// for its reader refuses a file renamed over it meanwhile, which stays as it
// was; once read, the FIFO itself is written.
TEST_F(RunSignals, AFifoIsWrittenOnlyWhileItIsTheOneOpened) {
    const std::filesystem::path fifo = dir / "out.fifo", planted = dir / "planted";
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "a file renamed over it while the open waits" : "read");
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::ofstream(planted) << "planted\n";
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            OutputFile out;
            std::string error;
            if (!out.Open(fifo.string(), &error))
                _exit(error == "cannot write " + fifo.string() +
                                   ": another file took its place while it was opened, and is not written"
                          ? 10
                          : 11);
            std::fputs("time_ns,x\n", out.Stream());
            _exit(out.Commit(&error) ? 0 : 12);
        }
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(heldfile::Holds(child.pid, fifo)) << "the open does not wait on the FIFO";
        int reader = -1;
        if (swapped) {
            ASSERT_EQ(rename(planted.c_str(), fifo.c_str()), 0);
        } else {
            reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        const int status = child.Ended();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), swapped ? 10 : 0);
        std::stringstream text;
        if (swapped) text << std::ifstream(fifo).rdbuf();
        char buffer[64];
        for (ssize_t n; reader >= 0 && (n = read(reader, buffer, sizeof buffer)) > 0;)
            text.write(buffer, n);
        if (reader >= 0) close(reader);
        EXPECT_EQ(text.str(), swapped ? "planted\n" : "time_ns,x\n");
    }
}

// A file is judged whatever its size, in a 32-bit build too (where a look in
// the 32-bit form fails on a file past 2 GiB): one that no one may write is
// not replaced, and one that is keeps its mode. Sparse files, where the file
// system makes them.
TEST_F(RunSignals, AFileOfAnySizeIsJudged) {
    constexpr off64_t kBig = off64_t{3} << 30;
    const struct {
        mode_t mode;
        bool replaced;
    } cases[] = {{0444, false}, {0640, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool made = ftruncate64(fd, kBig) == 0;
        close(fd);
        if (!made) GTEST_SKIP() << "no file past 2 GiB here";
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        OutputFile out;
        std::string error;
        const bool opened = out.Open(target.string(), &error);
        EXPECT_EQ(opened, c.replaced) << error;
        if (opened) {
            std::fputs("time_ns,x\n", out.Stream());
            EXPECT_TRUE(out.Commit(&error)) << error;
        } else {
            EXPECT_EQ(error, "cannot write " + target.string() + ": " + std::strerror(EACCES) +
                                 " (its mode 0444 lets no one write, so it is not replaced)");
        }
        struct stat64 now;
        ASSERT_EQ(stat64(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_size, c.replaced ? 10 : kBig);
        EXPECT_EQ(now.st_mode & 07777, c.mode);
    }
}

// The output's folder is the one opened with it: whoever may change the
// folder above it swaps it for a link to another folder meanwhile, or puts a
// link in place of the target, and the new file still replaces the target in
// the folder first opened; the other folder's file of that name, and the
// link's, stay. As the test's user and, for root, as nobody (the folders
// then another user's).
TEST_F(RunSignals, WhatPathsLeadToMeanwhileIsNotFollowed) {
    namespace fs = std::filesystem;
    std::vector<bool> users{false};
    if (geteuid() == 0) users.push_back(true);
    fs::permissions(dir, fs::perms::all);
    const struct {
        const char* what;
        bool swapFolder;  // else a link at the target's name
    } cases[] = {{"the folder swapped for a link", true}, {"a link in place of the target", false}};
    int round = 0;
    for (const bool unprivileged : users) {
        for (const auto& c : cases) {
            for (const bool named : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + (named ? ", named" : ", unnamed") +
                             (unprivileged ? ", as nobody" : ""));
                const fs::path top = dir / ("top" + std::to_string(round++)), folder = top / "x",
                               other = top / "other";
                fs::create_directories(folder);
                fs::create_directories(other);
                std::ofstream(folder / "out.csv") << "previous\n";
                std::ofstream(other / "out.csv") << "other's\n";
                for (const fs::path& p : {top, folder, other, folder / "out.csv", other / "out.csv"})
                    fs::permissions(p, fs::perms::all);
                // In a child of its own user: opened, written, the paths changed, committed.
                const pid_t pid = fork();
                if (pid == 0) {
                    if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                         setresuid(65534, 65534, 65534) != 0))
                        _exit(10);
                    OutputFile out(named);
                    std::string error;
                    if (!out.Open((folder / "out.csv").string(), &error)) _exit(11);
                    std::fputs("time_ns,x\n", out.Stream());
                    std::error_code failed;
                    if (c.swapFolder) {
                        fs::rename(folder, top / "x.old", failed);
                        if (!failed) fs::create_directory_symlink(other, folder, failed);
                    } else {
                        fs::remove(folder / "out.csv", failed);
                        if (!failed) fs::create_symlink(other / "out.csv", folder / "out.csv", failed);
                    }
                    if (failed) _exit(12);
                    _exit(out.Commit(&error) ? 0 : 13);
                }
                int status = -1;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                std::stringstream kept, written;
                kept << std::ifstream(other / "out.csv").rdbuf();
                EXPECT_EQ(kept.str(), "other's\n");
                written << std::ifstream((c.swapFolder ? top / "x.old" : folder) / "out.csv").rdbuf();
                EXPECT_EQ(written.str(), "time_ns,x\n");
                EXPECT_FALSE(fs::is_symlink(c.swapFolder ? top / "x.old" / "out.csv" : folder / "out.csv"));
                for (const fs::path& f : {other, c.swapFolder ? top / "x.old" : folder})
                    for (const auto& e : fs::directory_iterator(f))
                        EXPECT_EQ(e.path().filename().string().find(".qxhost-"), std::string::npos) << e.path();
            }
        }
    }
}

TEST(DeliverablePath, UsesTheBuildDirectoryOrTheProgramsNeighbour) {
    const char* saved = std::getenv("QX_BUILD_DIR");
    std::string keep = saved ? saved : "";
    setenv("QX_BUILD_DIR", "/b", 1);
    EXPECT_EQ(DeliverablePath("QxOrvantaKernel"), "/b/qxorvantakernel/libQxOrvantaKernel.so");
    EXPECT_EQ(DeliverablePath("QxTesselModules"), "/b/qxtesselmodules/libQxTesselModules.so");
    // A source file the compiler named from the build tree (a compiler cache's base folder).
    EXPECT_EQ(SourcePath("../tests/base/golden"), "/b/../tests/base/golden");
    EXPECT_EQ(SourcePath("/src/tests/x.cpp"), "/src/tests/x.cpp");
    unsetenv("QX_BUILD_DIR");
    std::string fallback = DeliverablePath("QxTesselModules");
    EXPECT_EQ(fallback.front(), '/');
    EXPECT_NE(fallback.find("/../qxtesselmodules/libQxTesselModules.so"), std::string::npos);
    if (saved) setenv("QX_BUILD_DIR", keep.c_str(), 1);
}

}  // namespace

// Test host: offers the host interfaces so the libraries load, run and are
// tested on this machine. The services (allocator, object server, logger,
// registries, tasks, producers) are owned by a TestHost or by the test and
// are never freed by Release: reference counts are kept so tests can check
// that a library gives back every reference it took. Messages and argument
// lists are the exception: the logger makes them on request and each frees
// itself on its last Release, as a real host's would.
//
// Lifetimes: a library must be disconnected and every object it made released
// before the TestHost that served it goes away (declare the TestHost before
// the Library, so the library is unloaded first).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/qxhost.h"
#include "testhost/lumrouter.h"

namespace qxtest {

std::string GuidText(const GUID& id);

// QueryInterface of a host object: clears *out, then answers the first part
// whose id matches (a null part is not offered) with a reference added, else
// QX_E_NOINTERFACE. Tests may use it for their own small fakes.
struct InterfacePart {
    const GUID* iid;
    IQxUnknown* part;
};
HRESULT AnswerPart(const GUID* iid, void** out, std::initializer_list<InterfacePart> parts) noexcept;

// An out parameter: E_POINTER when null, else the value and S_OK.
template <class T, class V>
HRESULT Answer(T* out, const V& value) noexcept {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// Reference counting shared by the host objects: counts, never frees.
class HostRefCount {
public:
    uint32_t Add() noexcept { return ++refs_; }
    uint32_t Sub() noexcept { return --refs_; }
    uint32_t Count() const noexcept { return refs_.load(); }

private:
    std::atomic<uint32_t> refs_{0};
};

// ---------------------------------------------------------------------------
// Memory: a counting allocator over the C heap.
// ---------------------------------------------------------------------------
class CountingAllocator final : public IQxMemoryAllocator, public IQxMemoryReallocator {
public:
    ~CountingAllocator();  // frees what is still live: the heap goes away with the host
    void* Allocate(size_t size, uint64_t a, uint32_t b) noexcept override;
    void* AllocFrame(size_t size) noexcept override;
    void Free(void* block) noexcept override;  // accepts null
    uint32_t Reserved3() noexcept override { return 0; }
    uint32_t Service4(uint8_t value) noexcept override { return value; }
    uint32_t Reserved0() noexcept override { return 0; }
    uint32_t Reserved1() noexcept override { return 0; }
    uint32_t Reserved2() noexcept override { return 0; }
    uint32_t Reserved4() noexcept override { return 0; }
    // Null block: a fresh allocation. A block this heap did not make: null,
    // counted as a bad free. A failed reallocation leaves the block as it was.
    void* Reallocate(void* block, size_t size, uint64_t a, uint32_t b) noexcept override;

    size_t LiveBlocks() const;         // blocks handed out and not freed
    uint64_t LiveBytes() const;        // their sizes summed
    uint64_t Allocations() const;      // successful allocations (incl. reallocations of null)
    uint64_t Reallocations() const;    // successful reallocations of a live block
    uint64_t Frees() const;            // non-null frees
    uint64_t NullFrees() const;        // Free(null) calls
    // Frees and reallocations of blocks this heap does not own (not made here,
    // or already freed). They are refused, never passed to the C heap.
    uint64_t BadFrees() const;
    // The largest size asked of Allocate, AllocFrame or Reallocate (granted
    // or not) since the last reset.
    uint64_t LargestRequest() const;
    void ResetLargestRequest();
    bool Owns(const void* block) const;
    // A live block holds the address (its start or any byte inside it).
    bool Contains(const void* address) const;
    // Size of a live block by its start; 0 when it is not one.
    size_t BlockSize(const void* block) const;
    // Frees the live block that contains the address (a pointer into a block
    // or just past its end, not only its start); false when no live block does.
    bool FreeContaining(const void* address);
    // Blocks made by AllocFrame (or tagged by the router) carry a frame tag;
    // the protocol tests count the live ones.
    size_t LiveFrames() const;
    void TagFrame(const void* block);
    // Fail the n-th allocation from now (1 = the next one); 0 disables.
    // Allocate, AllocFrame and Reallocate all count.
    void FailNth(uint64_t n);
    // Fail every allocation while set.
    void FailAll(bool on);

private:
    mutable std::mutex mu_;
    std::map<const void*, size_t> live_;
    std::set<const void*> frames_;
    uint64_t allocs_ = 0, reallocs_ = 0, frees_ = 0, nullFrees_ = 0, badFrees_ = 0, largest_ = 0;
    uint64_t failCountdown_ = 0;
    bool failAll_ = false;
    bool ShouldFail();  // under mu_
    uint64_t Read(const uint64_t& counter) const;
};

// ---------------------------------------------------------------------------
// System services (0x01000000) with both memory providers, each switchable.
// ---------------------------------------------------------------------------
class SystemServices final : public IQxSystemServices {
public:
    explicit SystemServices(CountingAllocator& allocator);
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
    // Slots 5, 6, 7, 12, 13, 14 and 16 go to the router once one is set.
    uintptr_t AddPort(void* registration) noexcept override { return router_ ? router_->OpenPort(registration) : 0; }
    HRESULT RemovePort(uint16_t port) noexcept override { return router_ ? router_->ClosePort(port) : E_NOTIMPL; }
    HRESULT SendFrame(void* frame) noexcept override { return router_ ? router_->SendFrame(frame) : E_NOTIMPL; }
    void* AllocMem(size_t size) noexcept override;  // on the counting allocator
    void FreeMem(void* block) noexcept override;
    uintptr_t Service10(uintptr_t a, uintptr_t b) noexcept override { return a + b; }
    HRESULT Reserved11() noexcept override { return E_NOTIMPL; }
    HRESULT AddRoute(void* route) noexcept override { return router_ ? router_->AddRoute(route) : E_NOTIMPL; }
    HRESULT RemoveRoute(const void* netId) noexcept override {
        return router_ ? router_->RemoveRoute(netId) : E_NOTIMPL;
    }
    uint16_t AllocatePortNumber() noexcept override { return router_ ? router_->AllocatePortNumber() : 0; }
    uintptr_t Service15(uintptr_t a, uintptr_t b) noexcept override { return a + b; }
    HRESULT GetLocalAddress(void* out) noexcept override {
        return router_ ? router_->GetLocalAddress(out) : E_NOTIMPL;
    }
    HRESULT Reserved17() noexcept override { return E_NOTIMPL; }
    uintptr_t Service18(uintptr_t a, uintptr_t b) noexcept override { return a + b; }

    void SetRouter(LumRouter* router) { router_ = router; }
    void EnableProvider2(bool on) { provider2On_ = on; }  // {01000004}: allocator + reallocator
    void EnableProvider1(bool on) { provider1On_ = on; }  // {01000002}: allocator only
    uint32_t Refs() const { return refs_.Count(); }
    uint32_t ProviderRefs() const;  // references held on either provider

private:
    template <class Itf>
    struct Provider : Itf {
        SystemServices* owner;
        uint32_t AddRef() noexcept override { return owner->providerRefs_.Add(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return owner->QueryInterface(iid, out); }
        uint32_t Release() noexcept override { return owner->providerRefs_.Sub(); }
        HRESULT GetAllocator(IQxMemoryAllocator** out) noexcept override { return Answer(out, &owner->alloc_); }
    };
    struct Provider1 final : Provider<IQxMemoryProvider> {
    } p1_;
    struct Provider2 final : Provider<IQxMemoryProvider2> {
        HRESULT GetReallocator(IQxMemoryReallocator** out) noexcept override { return Answer(out, &owner->alloc_); }
    } p2_;
    CountingAllocator& alloc_;
    LumRouter* router_ = nullptr;
    HostRefCount refs_;
    HostRefCount providerRefs_;
    std::atomic<bool> provider1On_{true};
    std::atomic<bool> provider2On_{true};
};

// ---------------------------------------------------------------------------
// Real-time services (0x02000000): re-entrant critical sections, a settable
// per-thread context answer, and the host link (IQxCtrlSystemLink) of the
// same object.
// ---------------------------------------------------------------------------
class RealtimeServices final : public IQxRealtimeServices {
public:
    RealtimeServices();
    ~RealtimeServices();
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
#define QX_TH_RES(n) HRESULT Reserved##n() noexcept override { return E_NOTIMPL; }
    QX_TH_RES(3) QX_TH_RES(4) QX_TH_RES(5) QX_TH_RES(6) QX_TH_RES(7) QX_TH_RES(8) QX_TH_RES(9)
    QX_TH_RES(10) QX_TH_RES(11) QX_TH_RES(12) QX_TH_RES(13)
#undef QX_TH_RES
    // The 48-byte record holds a marker and a pointer to a heap-allocated
    // recursive section. Enter on a thread that holds the section nests;
    // Leave by a thread that does not hold it, or use of a record that was
    // never initialised (or already deleted), answers QX_E_INVALIDSTATE.
    HRESULT InitCriticalSection(QxCriticalSectionRecord* cs) noexcept override;
    HRESULT DeleteCriticalSection(QxCriticalSectionRecord* cs) noexcept override;
    HRESULT EnterCriticalSection(QxCriticalSectionRecord* cs) noexcept override;
    HRESULT LeaveCriticalSection(QxCriticalSectionRecord* cs) noexcept override;
    HRESULT InitConcurrentSection(void*, uint16_t) noexcept override { return S_OK; }
    HRESULT DeleteConcurrentSection(void*) noexcept override { return S_OK; }
    // One real-time mark per thread drives both answers: IsWindowsContext 0
    // and QueryContext 1 on a marked thread, 1 and 0 elsewhere.
    HRESULT QueryContext(uint32_t* out) noexcept override;
    HRESULT IsWindowsContext(uint32_t* out) noexcept override;
    HRESULT GetTime(uint64_t* out) noexcept override;

    // Answer of IsWindowsContext for the calling thread (default 1: ordinary
    // thread; 0 marks it real-time).
    static void SetThreadWindowsContext(uint32_t value);
    void SetTime(uint64_t t) { time_ = t; }
    uint32_t Refs() const { return refs_.Count(); }  // both parts
    uint64_t CriticalSectionCalls() const { return csCalls_.load(); }  // init/delete/enter/leave
    // Each of slots 14-17 on its own.
    uint64_t InitCalls() const { return initCalls_.load(); }
    uint64_t DeleteCalls() const { return deleteCalls_.load(); }
    uint64_t EnterCalls() const { return enterCalls_.load(); }
    uint64_t LeaveCalls() const { return leaveCalls_.load(); }
    // Enter answers this code (and takes nothing) while set; 0 = enter.
    void FailEnter(HRESULT hr) { failEnter_ = hr; }
    // Sections the calling thread holds now, nested entries counted (all hosts).
    static int HeldByThisThread();
    size_t LiveCriticalSections() const;
    void FailInitCriticalSection(bool on) { failInit_ = on; }  // Init then answers E_OUTOFMEMORY
    // The host link: ReadCounter(0) answers the counter, GetCurrentTime the time.
    void EnableSystemLink(bool on) { linkOn_ = on; }
    void SetCounter(uint32_t value) { counter_ = value; }

private:
    struct SystemLink final : IQxCtrlSystemLink {
        RealtimeServices* owner;
        uint32_t AddRef() noexcept override { return owner->AddRef(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return owner->QueryInterface(iid, out); }
        uint32_t Release() noexcept override { return owner->Release(); }
#define QX_TH_RES(n) HRESULT Reserved##n() noexcept override { return E_NOTIMPL; }
        QX_TH_RES(3) QX_TH_RES(4) QX_TH_RES(5) QX_TH_RES(6) QX_TH_RES(7) QX_TH_RES(8) QX_TH_RES(9)
        QX_TH_RES(10) QX_TH_RES(11) QX_TH_RES(13) QX_TH_RES(14) QX_TH_RES(15) QX_TH_RES(16)
        QX_TH_RES(17) QX_TH_RES(18) QX_TH_RES(19) QX_TH_RES(20) QX_TH_RES(21)
#undef QX_TH_RES
        HRESULT ReadCounter(uint32_t which, uint32_t* value) noexcept override;
        HRESULT GetCurrentTime(uint64_t* out) noexcept override;
    } link_;
    HostRefCount refs_;
    std::atomic<uint64_t> csCalls_{0};
    std::atomic<uint64_t> initCalls_{0}, deleteCalls_{0}, enterCalls_{0}, leaveCalls_{0};
    std::atomic<HRESULT> failEnter_{0};
    std::atomic<uint64_t> time_{0};
    std::atomic<uint32_t> counter_{0};
    std::atomic<bool> failInit_{false};
    std::atomic<bool> linkOn_{true};
    std::atomic<size_t> liveCs_{0};
};

// ---------------------------------------------------------------------------
// Event logger (0x01000070): records every message the libraries create.
//
// Arguments: by default an argument list answers the by-reference id, so the
// library passes its own data and keeps it; the host copies the bytes. With
// ArgumentsByRef(false) lists made from then on refuse that id and the library
// hands over a block of its own allocator with each AddArgument. The host then
// owns the block: it copies the bytes and frees the block when it lies in the
// counting allocator (the library's blocks do once it is connected to this
// host; the pointer handed over may lie inside the block, after a header of
// the library's allocator). A block the host cannot place is left alone and counted
// (UnownedArgumentBlocks).
// ---------------------------------------------------------------------------
struct RecordedArgument {
    uint16_t type;
    std::vector<uint8_t> data;
    std::string Text() const;   // type 14: the text without its NUL
    uint32_t U32() const;       // type 4
};
struct RecordedMessage {
    QxEventDescriptor descriptor{};
    uint32_t eventId = 0;
    uint32_t severity = 0;
    std::string source;          // the type-4 entry of the source info, without NUL
    std::vector<RecordedArgument> arguments;
    int sendCount = 0;
    uint64_t sendFlags = 0;
};

struct EventLoggerCore;

class EventLogger final : public IQxEventLogger {
public:
    EventLogger();
    ~EventLogger();
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT CreateMessage(const QxEventDescriptor* descriptor, uint32_t eventId, uint32_t severity,
                          IQxSourceInfo* source, IQxMessage** out) noexcept override;

    // When set, CreateMessage answers S_OK and leaves *out null.
    void AnswerNull(bool on);
    // When set (the default), argument lists made from now on answer the
    // by-reference id; when clear the library hands over copies (see above).
    void ArgumentsByRef(bool on);
    // The heap whose blocks the host frees when it owns an argument copy.
    void SetAllocator(CountingAllocator* allocator);

    // Messages that were sent, in send order (copies as they were at Send).
    std::vector<RecordedMessage> Sent() const;
    // Every message created, sent or not (copies as they are now).
    std::vector<RecordedMessage> Created() const;
    // Texts (first type-14 argument) of sent messages, in order; messages
    // without a text (kept result messages) are left out.
    std::vector<std::string> SentTexts() const;
    void Clear();
    uint32_t Refs() const { return refs_.Count(); }
    // Messages still referenced by the library. A message's argument list is
    // a part of it: a reference kept on the list keeps the message alive.
    size_t LiveMessages() const;
    uint64_t UnownedArgumentBlocks() const;

private:
    HostRefCount refs_;
    std::shared_ptr<EventLoggerCore> core_;  // shared with the messages, which may outlive the logger
};

// ---------------------------------------------------------------------------
// Registries the class factory registers with. They record every call and
// hold no reference on a provider.
// ---------------------------------------------------------------------------
class FuncRegistry final : public IQxComFuncRegistry {
public:
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT RegisterFunction(const GUID* functionId, IQxComFuncProvider* provider) noexcept override;
    HRESULT UnregisterFunction(const GUID* functionId) noexcept override;
    std::vector<GUID> registered, unregistered;  // every call, in order
    uint32_t Refs() const { return refs_.Count(); }

private:
    HostRefCount refs_;
};

class DbgUnitRegistry final : public IQxDbgUnitRegistry {
public:
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    // Holds one reference on each registered unit until it is unregistered.
    // Unregistering a unit that is not registered answers QX_E_NOTFOUND.
    HRESULT RegisterDbgUnit(IQxDbgUnit* unit) noexcept override;
    HRESULT UnregisterDbgUnit(IQxDbgUnit* unit) noexcept override;
    std::vector<IQxDbgUnit*> registered;  // currently registered
    int registerCalls = 0, unregisterCalls = 0;
    uint32_t Refs() const { return refs_.Count(); }

private:
    HostRefCount refs_;
};

// ---------------------------------------------------------------------------
// Object server.
// ---------------------------------------------------------------------------
struct LogLine {
    uint32_t level;   // LogMessage level, or TraceMessage flags
    bool trace;       // true for TraceMessage
    std::string text; // formatted
};

class ObjectServer final : public IQxComObjectServer {
public:
    ObjectServer(SystemServices& sys, RealtimeServices& rt, EventLogger& logger, FuncRegistry& funcs,
                 DbgUnitRegistry& dbg);
    ~ObjectServer();
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    // Answers the server itself, and IQxComFuncRegistry / IQxDbgUnitRegistry
    // while they are enabled.
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
    // Factories are kept without a reference (a library's factory lives as
    // long as its control object). A class id registered again replaces the
    // factory and keeps its place.
    HRESULT RegisterClassFactory(const GUID* clsid, IQxBaseClassFactory* factory) noexcept override;
    // Registrations are kept without a reference: an object unregisters itself
    // before it goes away. An id already taken (by a registered or host object
    // or a well-known id) answers QX_E_INVALIDSTATE.
    HRESULT RegisterObject(uint32_t objectId, IQxUnknown* object) noexcept override;
    HRESULT Reserved7() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved8() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved9() noexcept override { return E_NOTIMPL; }
    // Unknown (or switched-off) object: QX_E_NOTFOUND; otherwise the object's
    // own QueryInterface answer.
    HRESULT QueryObjectInterface(uint32_t objectId, const GUID* iid, void** out) noexcept override;
    HRESULT Reserved11() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved12() noexcept override { return E_NOTIMPL; }
    HRESULT UnregisterClassFactory(const GUID* clsid) noexcept override;  // unknown: QX_E_NOTFOUND
    HRESULT UnregisterObject(uint32_t objectId) noexcept override;        // unknown: QX_E_NOTFOUND
    HRESULT Reserved15() noexcept override { return E_NOTIMPL; }
    HRESULT LogMessage(uint32_t level, const char* format, ...) noexcept override;
    HRESULT Reserved17() noexcept override { return E_NOTIMPL; }
    HRESULT TraceMessage(uint32_t flags, const char* format, va_list args) noexcept override;
    // LogMessage with its arguments already taken, for a view that forwards one.
    HRESULT LogMessageV(uint32_t level, const char* format, va_list args) noexcept {
        return Record(level, false, format, args);
    }

    // Well-known objects can be switched off (QueryObjectInterface then fails).
    void EnableSystemServices(bool on) { sysOn_ = on; }
    void EnableRealtimeServices(bool on) { rtOn_ = on; }
    void EnableEventLogger(bool on) { loggerOn_ = on; }
    void EnableFuncRegistry(bool on) { funcsOn_ = on; }
    void EnableDbgUnitRegistry(bool on) { dbgOn_ = on; }
    // Refuse RegisterObject with this code (0 = accept).
    void RefuseRegisterObject(HRESULT hr) { refuseRegister_ = hr; }
    // Add a host-side object (task, producer, ...) without the library registering it.
    // The server holds one reference while it is listed.
    void AddObject(uint32_t objectId, IQxUnknown* object);
    void RemoveObject(uint32_t objectId);
    IQxUnknown* FindObject(uint32_t objectId) const;  // registered or host object, no reference

    std::vector<GUID> ClassFactoriesRegistered() const;   // currently registered, in order
    std::vector<GUID> ClassFactoryRegisterCalls() const;  // every call, in order
    std::vector<GUID> ClassFactoryUnregisterCalls() const;
    IQxBaseClassFactory* ClassFactory(const GUID& clsid) const;  // currently registered, or null
    std::vector<uint32_t> ObjectsRegistered() const;      // by RegisterObject, currently
    std::vector<LogLine> Lines() const;
    void ClearLines();
    uint32_t Refs() const { return refs_.Count(); }

private:
    HRESULT Record(uint32_t level, bool trace, const char* format, va_list args) noexcept;
    SystemServices& sys_;
    RealtimeServices& rt_;
    EventLogger& logger_;
    FuncRegistry& funcs_;
    DbgUnitRegistry& dbg_;
    HostRefCount refs_;
    std::atomic<bool> sysOn_{true}, rtOn_{true}, loggerOn_{true}, funcsOn_{true}, dbgOn_{true};
    std::atomic<HRESULT> refuseRegister_{0};
    mutable std::recursive_mutex mu_;
    std::vector<std::pair<GUID, IQxBaseClassFactory*>> factories_;
    std::vector<GUID> factoryCalls_, factoryUnregCalls_;
    std::map<uint32_t, IQxUnknown*> objects_;      // registered by the libraries
    std::map<uint32_t, IQxUnknown*> hostObjects_;  // added by the test
    std::vector<LogLine> lines_;
};

// ---------------------------------------------------------------------------
// A task: IQxCyclicCaller + IQxIoCyclicCaller + IQxTask. RunCycle() calls every
// registered module in ascending sort order (equal keys in order of adding).
// AddModule takes a reference on the module interface and fills the entry;
// RemoveModule releases it and clears the entry. A null entry or module answers
// E_POINTER, an entry that is already registered QX_E_INVALIDSTATE, and
// RemoveModule of an entry that is not registered QX_E_NOTFOUND.
// ---------------------------------------------------------------------------
class Task final : public IQxTask {
public:
    explicit Task(uint32_t cycleTimeNs = 1000000);
    ~Task();
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT GetCycleCounter(uint64_t* out) noexcept override;
    HRESULT GetCycleTime(uint32_t* out) noexcept override;
    HRESULT GetPriority(uint32_t* out) noexcept override;
    HRESULT GetTaskTime6(uint64_t* out) noexcept override;   // task time
    HRESULT GetCurrentTime(uint64_t* out) noexcept override;  // task time
    HRESULT GetTaskTime8(uint64_t* out) noexcept override;   // task time
    HRESULT Reserved9() noexcept override { return E_NOTIMPL; }

    IQxCyclicCaller* Cyclic() { return &cyclic_; }
    IQxIoCyclicCaller* Io() { return &io_; }

    // One cycle: InputUpdate of every I/O module, CycleUpdate of every cyclic
    // module, OutputUpdate of every I/O module; then the cycle count grows by 1
    // and the task time by the cycle time. Returns the first failure (or 0).
    // A module may add or remove modules from inside its update.
    HRESULT RunCycle();
    void RefuseAddModule(HRESULT hr) { refuse_ = hr; }  // 0 = accept
    // The task lets go of every module itself (its host deletes or changes
    // it): each entry is cleared and its reference released, and a later
    // RemoveModule of it answers QX_E_NOTFOUND.
    void DropModules();
    size_t CyclicModules() const;
    size_t IoModules() const;
    uint64_t Cycles() const { return cycles_.load(); }
    void SetTime(uint64_t t) { time_ = t; }
    void SetPriority(uint32_t p) { priority_ = p; }
    uint32_t Refs() const { return refs_.Count(); }  // all three parts

private:
    template <class Itf, class Module>
    struct Caller final : Itf {
        Task* owner = nullptr;
        std::vector<CallerEntry*> entries;  // ascending sort key, equal keys in order of adding
        size_t next = 0;                    // next entry of the walk in progress
        uint32_t AddRef() noexcept override { return owner->AddRef(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return owner->QueryInterface(iid, out); }
        uint32_t Release() noexcept override { return owner->Release(); }
        HRESULT AddModule(CallerEntry* entry, Module* module, QxCallerContext context, uint32_t sortOrder) noexcept override;
        HRESULT RemoveModule(CallerEntry* entry) noexcept override;
        template <class Call>
        HRESULT Walk(Call&& call);
        // Clears every entry; the references go to `gone`.
        void DropAll(std::vector<IQxUnknown*>* gone) {
            for (CallerEntry* e : entries) {
                gone->push_back(static_cast<Module*>(e->itf));
                *e = CallerEntry{};
            }
            entries.clear();
            next = 0;
        }
    };
    Caller<IQxCyclicCaller, IQxCyclic> cyclic_;
    Caller<IQxIoCyclicCaller, IQxIoCyclic> io_;
    HostRefCount refs_;
    mutable std::recursive_mutex mu_;
    std::atomic<HRESULT> refuse_{0};
    uint32_t cycleTime_;
    std::atomic<uint32_t> priority_{0};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> time_{0};
};

// ---------------------------------------------------------------------------
// Producer: an object with data areas (IQxComObject + IQxADI) that tests write
// into and modules bind to. It counts the pointers it has lent; giving back a
// pointer it did not lend answers QX_E_INVALIDPARAM. Parameters written with
// QxSetObjPara (context 0) are kept and read back by QxGetObjPara.
// ---------------------------------------------------------------------------
class Producer final : public IQxComObject, public IQxADI {
public:
    // sizes[i] is the size in bytes of area i.
    explicit Producer(std::vector<uint32_t> sizes);
    ~Producer();
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT GetClassId(GUID* out) noexcept override;
    HRESULT GetObjectId(uint32_t* out) noexcept override;
    HRESULT GetObjectName(char* buffer, uint32_t size) noexcept override;
    HRESULT SetObjectId(uint32_t id) noexcept override;
    HRESULT SetObjectName(const char* name) noexcept override;
    HRESULT QxSetObjState(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept override;
    HRESULT GetObjState(uint32_t* out) noexcept override;
    HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept override;
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override;
    HRESULT GetParentObjectId(uint32_t* out) noexcept override;
    HRESULT SetParentObjectId(uint32_t id) noexcept override;
    // Range checks as a module's: unknown area QX_E_INVALIDPARAM, offset at or
    // past the end QX_E_INVALIDOFFSET, offset + size past the end QX_E_INVALIDSIZE.
    HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept override;
    HRESULT ReleaseImagePtr(void* pointer) noexcept override;
    HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept override;

    uint8_t* Area(uint32_t area);  // null for an unknown area
    template <class T>
    void Write(uint32_t area, uint32_t offset, const T& v) { std::memcpy(Area(area) + offset, &v, sizeof(T)); }
    template <class T>
    T Read(uint32_t area, uint32_t offset) { T v; std::memcpy(&v, Area(area) + offset, sizeof(T)); return v; }
    long OutstandingPointers() const { return outstanding_.load(); }
    uint32_t Refs() const { return refs_.Count(); }
    void RefuseImagePtr(HRESULT hr) { refuse_ = hr; }  // 0 = lend
    // When set, a read must ask for exactly the parameter's size: any other
    // size answers QX_E_INVALIDSIZE with the size written back.
    void DemandExactSize(bool on) { exactSize_ = on; }

private:
    HostRefCount refs_;
    std::vector<std::vector<uint8_t>> areas_;
    std::atomic<long> outstanding_{0};
    std::atomic<HRESULT> refuse_{0};
    std::atomic<bool> exactSize_{false};
    std::mutex mu_;
    std::vector<void*> lent_;
    std::map<uint32_t, std::vector<uint8_t>> params_;
    uint32_t oid_ = 0, parent_ = 0, state_ = QX_STATE_OP;
    std::string name_;
};

// ---------------------------------------------------------------------------
// A loaded deliverable: dlopen(RTLD_LOCAL | RTLD_NOW) and its five exports.
// ---------------------------------------------------------------------------
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Loads the file (unloading one loaded before), through the descriptor it
    // was checked by; a name without a slash is looked for by SearchLibrary.
    // False with Error() set on failure (no such file, no regular file, a
    // file whose loadable segments reach past its end, a missing export).
    bool Load(const std::string& path);
    void Unload();
    const std::string& Error() const { return error_; }
    bool Loaded() const { return handle_ != nullptr; }
    void* Handle() const { return handle_; }

    PFN_DllCanUnloadNow DllCanUnloadNow = nullptr;
    PFN_DllGetClassObject DllGetClassObject = nullptr;
    PFN_DllGetQxCtrl DllGetQxCtrl = nullptr;
    PFN_DllRegisterServer DllRegisterServer = nullptr;
    PFN_DllUnregisterServer DllUnregisterServer = nullptr;

    // The names of every dynamic symbol the file defines and exports (from its
    // dynamic symbol table: defined, GLOBAL, WEAK or UNIQUE binding, default or
    // protected visibility), sorted, for the export test. ELF32 and ELF64,
    // little-endian. On failure: empty, with *error set.
    static std::vector<std::string> ExportedSymbols(const std::string& path, std::string* error = nullptr);
    // The names of the dynamic symbols the file uses and leaves for other
    // objects to define (undefined, GLOBAL, WEAK or UNIQUE binding), sorted.
    static std::vector<std::string> ImportedSymbols(const std::string& path, std::string* error = nullptr);

private:
    static std::vector<std::string> DynamicSymbolsOf(const std::string& path, bool imports, std::string* error);
    void* handle_ = nullptr;
    std::string name_;  // the loader's name of the library, through a descriptor ("": its file's)
    std::string error_;
};

// Path of a built deliverable: $QX_BUILD_DIR/<subdir>/lib<name>.so (subdir:
// qxorvantakernel, qxtesselmodules, else the name in lower case), falling back
// to ../<subdir>/lib<name>.so beside the directory of the running program.
std::string DeliverablePath(const std::string& name);

// A library file name without a slash, looked for in the folders the loader
// reports for this program (the library path, the program's RUNPATH, the
// default folders), in that order, the name itself in each: the first that
// leads to something decides. Its path, or "" with *error: no regular file
// there, or no such file in any of them.
std::string SearchLibrary(const std::string& name, std::string* error);

// The file a library argument names: a name with a slash is a path (relative
// to `base` where one is given); one with a dot a file name, looked for by
// SearchLibrary; any other a deliverable, in libDir (<libDir>/<name in lower
// case>/lib<name>.so) or, without one, at DeliverablePath. "" with *error
// where there is none.
std::string LibraryFile(const std::string& name, const std::string& base, const std::string& libDir,
                        std::string* error);

// A source file as the compiler named it (__FILE__): relative to the build
// tree where a compiler cache with a base folder made it so, found from there.
std::string SourcePath(const std::string& file);

// ---------------------------------------------------------------------------
// The whole host: every service above plus the router function table.
// ---------------------------------------------------------------------------
class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    CountingAllocator allocator;
    SystemServices system;
    RealtimeServices realtime;
    EventLogger logger;
    FuncRegistry funcs;
    DbgUnitRegistry dbgUnits;
    ObjectServer server;
    // The message router behind the table and the system services' port slots.
    LumRouter lum;

    // The table handed to IQxCtrl::Connect. GetPortRecord answers the record of
    // port 48907 (whose object answers the object server) unless switched off;
    // other ports answer null. Ports, frames and memory go to the router (and
    // the counting allocator); the pass-through entries 9, 11 and 14 and the
    // record's function are counted by the router and answer a + b.
    QxLumRouterFunctions* Router() { return &router_; }
    void EnablePortRecord(bool on) { portRecordOn_ = on; }
    // When off, the record's object answers only IQxUnknown (no object server).
    void PortObjectAnswersServer(bool on);
    LumPortRecord* PortRecord() { return &record_; }
    int PortRecordCalls() const { return portRecordCalls_; }

    // Builds an initial parameter list from (id, bytes) records, context 0.
    static std::vector<uint8_t> InitList(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records);
    template <class T>
    static std::vector<uint8_t> Bytes(const T& v) {
        std::vector<uint8_t> b(sizeof(T));
        std::memcpy(b.data(), &v, sizeof(T));
        return b;
    }

private:
    struct PlainObject final : IQxUnknown {
        HostRefCount refs;
        uint32_t AddRef() noexcept override { return refs.Add(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
        uint32_t Release() noexcept override { return refs.Sub(); }
    };
    static LumPortRecord* GetPortRecordThunk(void* context, uint16_t port);
    QxLumRouterFunctions router_{};
    LumPortRecord record_{};
    PlainObject plain_;
    std::atomic<bool> portRecordOn_{true};
    std::atomic<int> portRecordCalls_{0};
};

}  // namespace qxtest

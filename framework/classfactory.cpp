/*
 * Registers a factory's classes and functions with an object server and answers creation requests
 * from a class map. Connect takes the server from a port record, queries the system services
 * through it, announces the map's entries and counts the connection; Disconnect withdraws them.
 * Realtime attachment is separate: it needs a server for its query, but its interface outlives
 * Disconnect until DetachRealtime or destruction. The interface parts near the end cast themselves
 * back to the factory and forward to its map calls. Connections and host holds are also counted
 * for the whole library, so every factory has to give back exactly what it took.
 */
#include "framework/classfactory.h"

#include <cstring>

#include "framework/platform/module.h"

namespace {

// Shared by all factories of the library: the number of open connections, the number of holds on
// the host, and the single reference that stands for all those holds.
std::atomic<int32_t> g_connections{0};
std::atomic<uint32_t> g_hostRefs{0};
std::atomic<IQxUnknown*> g_hostRef{nullptr};

// The memory interfaces, second-generation provider first.
void FetchHostAllocator(IQxSystemServices* system) noexcept {
    IQxMemoryProvider2* p2 = nullptr;
    // Once the second-generation provider answers, the first is not tried, even if both getters
    // below fail.
    if (QX_SUCCEEDED(system->QueryInterface(&IID_IQxMemoryProvider2, reinterpret_cast<void**>(&p2))) && p2) {
        IQxMemoryAllocator* allocator = nullptr;
        IQxMemoryReallocator* reallocator = nullptr;
        // The out pointer is not relied on after a failure; null is passed on instead.
        if (QX_FAILED(p2->GetAllocator(&allocator))) allocator = nullptr;
        if (QX_FAILED(p2->GetReallocator(&reallocator))) reallocator = nullptr;
        p2->Release();
        QxMemSetHostAllocator(allocator, reallocator);
        return;
    }
    IQxMemoryProvider* p1 = nullptr;
    if (QX_SUCCEEDED(system->QueryInterface(&IID_IQxMemoryProvider, reinterpret_cast<void**>(&p1))) && p1) {
        IQxMemoryAllocator* allocator = nullptr;
        if (QX_FAILED(p1->GetAllocator(&allocator))) allocator = nullptr;
        p1->Release();
        QxMemSetHostAllocator(allocator, nullptr);
    }
}

}  // namespace

void QxConnectionAdd(IQxSystemServices* system) noexcept {
    // Counted even when system is null, so each add needs its own QxConnectionRemove.
    g_connections.fetch_add(1, std::memory_order_acq_rel);
    // Any connection that finds no allocator held fetches it, so a first
    // connection without system services does not leave the library on the C heap.
    if (system && !QxMemHostAllocator()) FetchHostAllocator(system);
}

void QxConnectionRemove() noexcept {
    // fetch_sub returns the count before the subtraction, so 1 marks the last connection: going
    // from 2 to 1 keeps the host allocator, going from 1 to 0 drops it.
    if (g_connections.fetch_sub(1, std::memory_order_acq_rel) == 1) QxMemSetHostAllocator(nullptr, nullptr);
}

int32_t QxConnectionCount() noexcept { return g_connections.load(std::memory_order_acquire); }

// A non-null object adds a hold, null gives one back. Only the hold that raises the count from 0
// takes a reference; later objects are merely counted. Holding A, then B, keeps a reference on A
// alone, and the second null call releases it. A null call at count 0 does nothing, which keeps
// the unsigned count from wrapping.
HRESULT HoldHostReference(IQxUnknown* object) noexcept {
    if (object) {
        if (g_hostRefs.fetch_add(1, std::memory_order_acq_rel) == 0) {
            IQxUnknown* base = nullptr;
            // The hold still counts when the query fails; the stored pointer is then null and the
            // last give-back has nothing to release.
            if (QX_FAILED(object->QueryInterface(&IID_IQxUnknown, reinterpret_cast<void**>(&base)))) base = nullptr;
            g_hostRef.store(base, std::memory_order_release);
        }
    } else if (g_hostRefs.load(std::memory_order_acquire) != 0) {
        if (g_hostRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The exchange takes the pointer out and clears it in one step, so the reference is
            // released once.
            if (IQxUnknown* base = g_hostRef.exchange(nullptr, std::memory_order_acq_rel)) base->Release();
        }
    }
    return S_OK;
}

uint32_t QxHostReferenceCount() noexcept { return g_hostRefs.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
CObjClassFactory::CObjClassFactory() noexcept { QxSetCurrentCtrlBase(this); }

CObjClassFactory::~CObjClassFactory() {
    QxSetCurrentCtrlBase(nullptr);
    // A factory destroyed while still attached or connected gives back what it
    // counted, so the library's counts stay true.
    UndoAttach();
    // Connect may have run several times without a matching Disconnect, so every count still open
    // is returned one by one.
    while (connections_ > 0) {
        --connections_;
        QxConnectionRemove();
    }
    server_.Release();
    system_.Release();
    realtime_.Release();
}

void CObjClassFactory::Destroy(bool free) noexcept { QxDestroyFactory(this, free); }

// ---------------------------------------------------------------------------
// Control base
// ---------------------------------------------------------------------------
void* CObjClassFactory::AllocMem(size_t size) noexcept { return system_ ? system_->AllocMem(size) : nullptr; }
// The pass-through calls answer 0 while no system services are held, that is, before a successful
// query in Connect and after Disconnect.
uintptr_t CObjClassFactory::PassThrough1(uintptr_t a, uintptr_t b) noexcept {
    return system_ ? system_->Service15(a, b) : 0;
}
void CObjClassFactory::FreeMem(void* block) noexcept {
    if (system_) system_->FreeMem(block);
}
uintptr_t CObjClassFactory::PassThrough3(uintptr_t a, uintptr_t b) noexcept {
    return system_ ? system_->Service18(a, b) : 0;
}
uintptr_t CObjClassFactory::PassThrough4(uintptr_t a, uintptr_t b) noexcept {
    return system_ ? system_->Service10(a, b) : 0;
}
uint32_t CObjClassFactory::IsWindowsContext() noexcept {
    // Preset to 1, so that is the answer while no realtime services are attached.
    uint32_t answer = 1;
    if (realtime_) realtime_->IsWindowsContext(&answer);
    return answer;
}
uint64_t CObjClassFactory::GetCurrentTime() noexcept {
    uint64_t time = 0;
    if (realtime_) realtime_->GetTime(&time);
    return time;
}

// ---------------------------------------------------------------------------
// Primary operations
// ---------------------------------------------------------------------------
HRESULT CObjClassFactory::GetVersion(void*, uint32_t* version) noexcept {
    if (!version) return E_POINTER;
    *version = QX_FRAMEWORK_VERSION;
    return S_OK;
}

HRESULT CObjClassFactory::Connect(QxLumRouterFunctions* table) noexcept {
    // 1. The object server comes from the record of port 48907.
    if (!table || !table->GetPortRecord) return E_POINTER;
    LumPortRecord* record = table->GetPortRecord(table->context, QX_PORT_OBJECTSERVER);
    if (!record) return QX_E_NOTFOUND;
    // 2.
    server_.Release();
    // A success code alone is not enough: the query must also have left a pointer. Either failure
    // ends the connection attempt before anything is registered or counted.
    if (!record->object ||
        QX_FAILED(record->object->QueryInterface(&IID_IQxComObjectServer, server_.Out())) || !server_) {
        server_.Release();
        return QX_E_NOTFOUND;
    }
    IQxComObjectServer* server = server_.Get();
    // 3.
    system_.SetObjectId(QX_OID_SYSTEMSERVICES);
    // Missing system services do not fail the connection. Registration is skipped, but the
    // connection is still counted, the hook still runs and the answer is S_OK.
    if (QX_SUCCEEDED(system_.Query(server, IID_IQxSystemServices)) && system_) {
        // 4. Every class of the map, in map order.
        IQxBaseClassFactory* factory = nullptr;
        if (QX_SUCCEEDED(QueryInterface(&IID_IQxBaseClassFactory, reinterpret_cast<void**>(&factory))) && factory) {
            GUID clsid{};
            // GetNextClassId advances index itself, hence the empty loop step. The end of the map
            // answers S_FALSE, which is not a failure code, so the loop has to compare with S_OK.
            for (uint32_t index = 0; factory->GetNextClassId(&index, &clsid) == S_OK;)
                server->RegisterClassFactory(&clsid, factory);
            factory->Release();
        }
        // 5.-7.
        RegisterFunctions(server, true);
        dbgUnit_.Register(server);
    } else {
        system_.Release();
    }
    // 8.
    ++connections_;
    // Without system services this passes null: the connection counts but no allocator is fetched.
    QxConnectionAdd(system_.Get());
    // 9.
    OnObjectServerConnected(server);
    return S_OK;
}

// Gives back one connection per call, while the server goes at the first call. After two Connects,
// the first Disconnect unregisters and releases the server; the second finds none and only lowers
// the count.
HRESULT CObjClassFactory::Disconnect() noexcept {
    // 1. Only a connection this factory counted is taken back.
    if (connections_ > 0) {
        --connections_;
        QxConnectionRemove();
    }
    if (IQxComObjectServer* server = server_.Get()) {
        // 3.
        GUID clsid{};
        for (uint32_t index = 0; CreateObject(QX_MAP_ID_BY_INDEX, index, &clsid, nullptr, nullptr, nullptr) == S_OK;
             ++index)
            server->UnregisterClassFactory(&clsid);
        // 4.-6.
        RegisterFunctions(server, false);
        // The hook runs while server_ and system_ are still held, so an override can still use
        // them.
        OnObjectServerDisconnected();
        dbgUnit_.Unregister(server);
    }
    // 7. The real-time services stay.
    server_.Release();
    system_.Release();
    return S_OK;
}

// Serves both directions with one loop, so that removal derives the same ids from the same entries
// as registration did. A server without a function registry is skipped silently.
void CObjClassFactory::RegisterFunctions(IQxComObjectServer* server, bool add) noexcept {
    IQxComFuncRegistry* registry = nullptr;
    if (QX_FAILED(server->QueryInterface(&IID_IQxComFuncRegistry, reinterpret_cast<void**>(&registry))) || !registry)
        return;
    IQxComFuncProvider* provider = nullptr;
    // Only registration needs the provider interface; removal goes by id alone and leaves provider
    // null.
    if (!add ||
        (QX_SUCCEEDED(QueryInterface(&IID_IQxComFuncProvider, reinterpret_cast<void**>(&provider))) && provider)) {
        GUID id{};
        const char* name = nullptr;
        // Each entry's own name: one without a name is not folded with the last.
        for (uint32_t index = 0; (name = nullptr, EnumFunctionProviders(&index, &id, &name) == 1);) {
            GUID functionId = DeriveFunctionId(id, name);
            if (add)
                registry->RegisterFunction(&functionId, provider);
            else
                registry->UnregisterFunction(&functionId);
        }
        if (provider) provider->Release();
    }
    registry->Release();
}

// Gives functions that share an id but differ in name distinct ids by folding the name into the
// id's bytes. A null name, an empty one and "MAIN" leave the id unchanged.
GUID CObjClassFactory::DeriveFunctionId(const GUID& id, const char* name) noexcept {
    GUID out = id;
    if (!name || std::strcmp(name, "MAIN") == 0) return out;
    uint8_t bytes[16];
    std::memcpy(bytes, &out, sizeof(bytes));
    // The name is XORed in byte by byte and wraps after 16 characters. For "AB", byte 0 is XORed
    // with 0x41 and byte 1 with 0x42; a 17th character would land on byte 0 again. Bytes are taken
    // in memory order, and changing this fold changes the registered ids.
    for (size_t i = 0; name[i]; ++i) bytes[i % 16] ^= static_cast<uint8_t>(name[i]);
    std::memcpy(&out, bytes, sizeof(bytes));
    return out;
}

// The result is reported through status, 0 for attached and 2 for not; the return value is S_OK
// either way. Without a server the query is skipped, and an interface kept from an earlier attach
// still counts as attached.
HRESULT CObjClassFactory::AttachRealtime(void*, uint32_t* status) noexcept {
    if (IQxComObjectServer* server = server_.Get()) realtime_.Query(server, IID_IQxRealtimeServices);
    uint32_t answer = 2;
    if (realtime_) {
        // One keep-alive reference per factory, however often it attaches.
        if (!attached_) {
            HoldHostReference(realtime_.Get());
            attached_ = 1;
        }
        // Runs at every successful call, including repeated ones, unlike the hold above.
        OnRealtimeAttached();
        answer = 0;
    }
    if (status) *status = answer;
    return S_OK;
}

void CObjClassFactory::UndoAttach() noexcept {
    // The flag limits the give-back to this factory's own hold. The count is shared, so an
    // unguarded second call would take away another factory's hold.
    if (attached_) {
        HoldHostReference(nullptr);
        attached_ = 0;
    }
}

HRESULT CObjClassFactory::DetachRealtime() noexcept {
    // The hook comes first, while the realtime interface is still usable. It also runs when
    // nothing was attached.
    OnRealtimeDetaching();
    UndoAttach();
    realtime_.Release();
    return S_OK;
}

void CObjClassFactory::SetValue(uint32_t value) noexcept { value_ = value; }

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------
HRESULT CObjClassFactory::CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid, void** out,
                                       const char** name) noexcept {
    // The table is empty: enumeration ends at once with S_FALSE, and a lookup by class id answers
    // QX_E_INVALIDCLSID.
    return QxClassMapCreateObject(nullptr, 0, S_OK, op, index, clsid, iid, out, name);
}

HRESULT CObjClassFactory::CreateFunctionProvider(uint32_t op, uint32_t, GUID* functionId, void*, void* a2, void* a3,
                                                 void* a4, void* a5) noexcept {
    if (!functionId) return E_POINTER;
    // Operations 2 to 5 each require the argument of the same number; the others are not checked.
    if ((op == 2 && !a2) || (op == 3 && !a3) || (op == 4 && !a4) || (op == 5 && !a5)) return E_POINTER;
    // Operation 0 is the enumeration, and S_FALSE says there is no entry at this index. Any other
    // operation finds no function to act on.
    return op == 0 ? S_FALSE : QX_E_INVALIDCLSID;
}

// The answers run opposite to GetNextClassId: S_FALSE means an entry was delivered and the index
// advanced, S_OK means the end or a null index. RegisterFunctions relies on this by looping while
// the answer is 1.
HRESULT CObjClassFactory::EnumFunctionProviders(uint32_t* index, GUID* functionId, const char** name) noexcept {
    if (!index) return S_OK;
    if (CreateFunctionProvider(0, *index, functionId, nullptr, name, nullptr, nullptr, nullptr) != S_OK) return S_OK;
    ++*index;
    return S_FALSE;
}

// One lookup behind enumeration, creation, naming and the served check; op selects which arguments
// are needed. Enumeration reads index and writes clsid, while the other operations read clsid and
// ignore index.
HRESULT QxClassMapCreateObject(const QxClassMapEntry* table, uint32_t count, HRESULT servedAnswer, uint32_t op,
                               uint32_t index, GUID* clsid, const GUID* iid, void** out,
                               const char** name) noexcept {
    if (!clsid) return E_POINTER;
    if (op == QX_MAP_ID_BY_INDEX) {
        // With two entries, indexes 0 and 1 deliver ids and index 2 answers S_FALSE.
        if (index >= count) return S_FALSE;
        *clsid = table[index].clsid;
        return S_OK;
    }
    if (op == QX_MAP_CREATE && (!iid || !out)) return E_POINTER;
    if (op == QX_MAP_NAME && !name) return E_POINTER;
    if (op > QX_MAP_SERVED) return QX_E_INVALIDCLSID;
    const QxClassMapEntry* entry = nullptr;
    // The first match ends the search, so of two entries with the same id only the earlier is
    // reachable here, though enumeration lists both.
    for (uint32_t i = 0; i < count && !entry; ++i)
        if (table[i].clsid == *clsid) entry = &table[i];
    if (!entry) return QX_E_INVALIDCLSID;
    switch (op) {
        case QX_MAP_CREATE:
            *out = nullptr;
            // An entry without a create function is still listed and named, but creating it
            // answers E_NOTIMPL with the out pointer nulled.
            return entry->create ? entry->create(iid, out) : E_NOTIMPL;
        case QX_MAP_NAME:
            *name = entry->name;
            return S_OK;
        default:
            // The caller's fixed answer for a class that is in the map; a failure code here makes
            // RtCreateInstance refuse it.
            return servedAnswer;
    }
}

// ---------------------------------------------------------------------------
// IQxUnknown
// ---------------------------------------------------------------------------
uint32_t CObjClassFactory::AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
// Returns the count after the decrement. Reaching 0 destroys nothing here.
uint32_t CObjClassFactory::Release() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

HRESULT CObjClassFactory::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    // Each interface is a different base of the factory, so the cast picks the matching pointer.
    // IQxUnknown always comes from the same base, which keeps the object's identity comparable.
    if (*iid == IID_IQxUnknown || *iid == IID_IQxBaseClassFactory)
        *out = static_cast<IQxBaseClassFactory*>(this);
    else if (*iid == IID_IQxRtClassFactory)
        *out = static_cast<IQxRtClassFactory*>(this);
    else if (*iid == IID_IQxComFuncProvider)
        *out = static_cast<IQxComFuncProvider*>(this);
    else if (*iid == IID_IQxComObjectParent)
        *out = static_cast<IQxComObjectParent*>(this);
    else if (*iid == IID_IQxDbgUnitVersion)
        return dbgUnit_.QueryInterface(iid, out);
    else
        return QX_E_NOINTERFACE;
    // Reached only for the factory's own interfaces; the debug unit's branch returns its own
    // answer before this.
    AddRef();
    return S_OK;
}

void CObjClassFactory::SetModuleName(const char* name) noexcept {
    dbgUnit_.SetModuleName(name, QxModule::Instance());
}

void CObjClassFactory::SetModuleVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) noexcept {
    dbgUnit_.SetVersion(major, minor, build, revision);
}

// ---------------------------------------------------------------------------
// Interface parts
// ---------------------------------------------------------------------------
HRESULT CObjClassFactory::RtCreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept {
    // Realtime creation requires a host allocator to be held, a condition that
    // BaseFactoryPart::CreateInstance does not impose.
    if (!QxMemHostAllocator()) return QX_E_NOMEMORY;
    // Asks first whether the class is served, without creating anything; only a non-failing answer
    // leads to the real creation.
    HRESULT hr = CreateObject(QX_MAP_SERVED, 0, const_cast<GUID*>(clsid), iid, out, nullptr);
    if (QX_FAILED(hr)) return hr;
    return CreateObject(QX_MAP_CREATE, 0, const_cast<GUID*>(clsid), iid, out, nullptr);
}

// Tells the server only when the first child arrives or the last one goes. Without a notify object
// nothing is counted and the answer is S_FALSE.
HRESULT CObjClassFactory::NotifyParent(bool added) noexcept {
    IQxUnknown* object = GetParentNotifyObject();
    if (!object) return S_FALSE;
    // Both atomics return the earlier value: adding at 0 and removing at 1 are the edges. With
    // three children added and removed, only the first add and the last removal notify.
    bool edge = added ? children_.fetch_add(1, std::memory_order_acq_rel) == 0
                      : children_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (edge && server_) {
        IQxComParentNotification* note = nullptr;
        if (QX_SUCCEEDED(server_->QueryInterface(&IID_IQxComParentNotification, reinterpret_cast<void**>(&note))) &&
            note) {
            if (added)
                note->ChildAdded(object);
            else
                note->ChildRemoved(object);
            note->Release();
        }
    }
    return S_OK;
}

namespace qxcf {

// These downcasts hold only because each part is a base of CObjClassFactory; a part used as an
// object of its own would break them.
static CObjClassFactory* Owner(BaseFactoryPart* p) { return static_cast<CObjClassFactory*>(p); }
static CObjClassFactory* Owner(RtFactoryPart* p) { return static_cast<CObjClassFactory*>(p); }
static CObjClassFactory* Owner(FuncProviderPart* p) { return static_cast<CObjClassFactory*>(p); }
static CObjClassFactory* Owner(ObjectParentPart* p) { return static_cast<CObjClassFactory*>(p); }

HRESULT BaseFactoryPart::CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept {
    // The map call takes a writable id because enumeration writes it; creation in
    // QxClassMapCreateObject only reads it, hence the const_cast.
    return Owner(this)->CreateObject(QX_MAP_CREATE, 0, const_cast<GUID*>(clsid), iid, out, nullptr);
}
HRESULT BaseFactoryPart::GetNextClassId(uint32_t* index, GUID* clsid) noexcept {
    if (!index) return E_POINTER;
    HRESULT hr = Owner(this)->CreateObject(QX_MAP_ID_BY_INDEX, *index, clsid, nullptr, nullptr, nullptr);
    // The index moves only on S_OK, so a call past the end can be repeated and keeps answering
    // S_FALSE.
    if (hr == S_OK) ++*index;
    return hr;
}
HRESULT BaseFactoryPart::GetClassName(const GUID* clsid, const char** name) noexcept {
    return Owner(this)->CreateObject(QX_MAP_NAME, 0, const_cast<GUID*>(clsid), nullptr, nullptr, name);
}

HRESULT RtFactoryPart::CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept {
    return Owner(this)->RtCreateInstance(clsid, iid, out);
}

HRESULT FuncProviderPart::CreateFunction(const GUID* functionId, void* a, void* b, void* c) noexcept {
    // Operation 1, with b and c passed in the places of a4 and a5.
    return Owner(this)->CreateFunctionProvider(1, 0, const_cast<GUID*>(functionId), a, nullptr, nullptr, b, c);
}
HRESULT FuncProviderPart::Reserved4() noexcept { return S_OK; }
HRESULT FuncProviderPart::ReleaseFunction(const GUID* functionId, void* d) noexcept {
    // Operation 3 requires its a3 argument, so d goes there and a null d answers E_POINTER.
    return Owner(this)->CreateFunctionProvider(3, 0, const_cast<GUID*>(functionId), nullptr, nullptr, d, nullptr,
                                               nullptr);
}

HRESULT ObjectParentPart::ChildAdded() noexcept { return Owner(this)->NotifyParent(true); }
HRESULT ObjectParentPart::ChildRemoved() noexcept { return Owner(this)->NotifyParent(false); }

}  // namespace qxcf

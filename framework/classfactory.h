// The framework class factory: connects a library to the host, registers its
// classes and debug unit, and answers the host's class-factory interfaces
// through two overridable maps (classes, function providers). A library's own
// factory derives from it and lives embedded in its control object.
#pragma once

#include <atomic>
#include <new>

#include "framework/ctrlbase.h"
#include "framework/dbgunit.h"
#include "framework/objitfptr.h"
#include "framework/qxhost.h"
#include "framework/qxmem.h"

constexpr uint32_t QX_FRAMEWORK_VERSION = 0x00050103;

// Class-map and function-map operations.
enum : uint32_t {
    QX_MAP_ID_BY_INDEX = 0,
    QX_MAP_CREATE = 1,
    QX_MAP_NAME = 2,
    QX_MAP_SERVED = 3,
};

class CObjClassFactory;

// The four interface parts. Each forwards to the factory; their slots 0-2 are
// the factory's IQxUnknown operations.
namespace qxcf {
struct BaseFactoryPart : IQxBaseClassFactory {
    HRESULT CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept override;
    HRESULT GetNextClassId(uint32_t* index, GUID* clsid) noexcept override;
    HRESULT GetClassName(const GUID* clsid, const char** name) noexcept override;
};
struct RtFactoryPart : IQxRtClassFactory {
    HRESULT CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept override;
};
struct FuncProviderPart : IQxComFuncProvider {
    HRESULT CreateFunction(const GUID* functionId, void* a, void* b, void* c) noexcept override;
    HRESULT Reserved4() noexcept override;
    HRESULT ReleaseFunction(const GUID* functionId, void* d) noexcept override;
};
struct ObjectParentPart : IQxComObjectParent {
    HRESULT ChildAdded() noexcept override;
    HRESULT ChildRemoved() noexcept override;
};
}  // namespace qxcf

class CObjClassFactory : public CCtrlBase,
                         public qxcf::BaseFactoryPart,
                         public qxcf::RtFactoryPart,
                         public qxcf::FuncProviderPart,
                         public qxcf::ObjectParentPart {
public:
    CObjClassFactory() noexcept;
    ~CObjClassFactory();
    CObjClassFactory(const CObjClassFactory&) = delete;
    CObjClassFactory& operator=(const CObjClassFactory&) = delete;

    // Control base, slots 0-6: the host's system and real-time services.
    void* AllocMem(size_t size) noexcept override;
    uintptr_t PassThrough1(uintptr_t a, uintptr_t b) noexcept override;
    void FreeMem(void* block) noexcept override;
    uintptr_t PassThrough3(uintptr_t a, uintptr_t b) noexcept override;
    uintptr_t PassThrough4(uintptr_t a, uintptr_t b) noexcept override;
    uint32_t IsWindowsContext() noexcept override;
    uint64_t GetCurrentTime() noexcept override;

    // Slot 7: destroys the factory (and frees it when asked). A derived factory
    // overrides it with QxDestroyFactory(this, free).
    virtual void Destroy(bool free) noexcept;
    // Slot 8: writes the framework version word.
    virtual HRESULT GetVersion(void* unused, uint32_t* version) noexcept;
    // Slots 9-12. Connect answers S_OK when it reached the object server; the
    // control object does not look at it.
    virtual HRESULT Connect(QxLumRouterFunctions* table) noexcept;
    virtual HRESULT Disconnect() noexcept;
    virtual HRESULT AttachRealtime(void* unused, uint32_t* status) noexcept;
    virtual HRESULT DetachRealtime() noexcept;
    // Slot 13: stores a value nothing reads.
    virtual void SetValue(uint32_t value) noexcept;
    // Slots 14, 15: after a successful attach, at the start of a detach.
    virtual void OnRealtimeAttached() noexcept {}
    virtual void OnRealtimeDetaching() noexcept {}
    // Slot 16: the class map. op 0 id by index (1 past the end), 1 create,
    // 2 name, 3 is the id served by the real-time factory. The base has no classes.
    virtual HRESULT CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid, void** out,
                                 const char** name) noexcept;
    // Slot 17: the function-provider map; the base has no entries. op 0 writes
    // the id at index and the name through a2 (const char**).
    virtual HRESULT CreateFunctionProvider(uint32_t op, uint32_t index, GUID* functionId, void* a1, void* a2,
                                           void* a3, void* a4, void* a5) noexcept;
    // Slot 18: function-map op 0 at *index; 1 (and the index advanced) when
    // there was an entry, else 0.
    virtual HRESULT EnumFunctionProviders(uint32_t* index, GUID* functionId, const char** name) noexcept;
    // Slot 19: the object whose parent notifications are sent; none.
    virtual IQxUnknown* GetParentNotifyObject() noexcept { return nullptr; }
    // Hooks around the object server, empty.
    virtual void OnObjectServerConnected(IQxComObjectServer* server) noexcept {}
    virtual void OnObjectServerDisconnected() noexcept {}

    // IQxUnknown of every part. The factory lives inside its owner: Release never frees.
    uint32_t AddRef() noexcept override;
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override;

    // Names the library file for the debug unit; the unit describes this
    // library's own image whatever file name it was loaded under.
    void SetModuleName(const char* name) noexcept;
    void SetModuleVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) noexcept;

    // The function id registered for a map entry: the map's id with the bytes
    // of its name (unless null or "MAIN") folded in by XOR, byte i into i mod 16.
    static GUID DeriveFunctionId(const GUID& id, const char* name) noexcept;

    CQxDbgUnit& DbgUnit() noexcept { return dbgUnit_; }
    IQxComObjectServer* ObjectServer() const noexcept { return server_.Get(); }
    IQxSystemServices* SystemServices() const noexcept { return system_.Get(); }
    IQxRealtimeServices* RealtimeServices() const noexcept { return realtime_.Get(); }
    uint32_t Refs() const noexcept { return refs_.load(); }
    uint32_t ChildCount() const noexcept { return children_.load(); }

private:
    friend struct qxcf::BaseFactoryPart;
    friend struct qxcf::RtFactoryPart;
    friend struct qxcf::FuncProviderPart;
    friend struct qxcf::ObjectParentPart;

    HRESULT RtCreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept;
    HRESULT NotifyParent(bool added) noexcept;
    void RegisterFunctions(IQxComObjectServer* server, bool add) noexcept;
    void UndoAttach() noexcept;

    std::atomic<uint32_t> refs_{0};
    CObjItfPtr<IQxComObjectServer> server_;
    CObjItfPtr<IQxSystemServices> system_;
    CObjItfPtr<IQxRealtimeServices> realtime_{QX_OID_REALTIMESERVICES};
    uint32_t value_ = 0;
    std::atomic<uint32_t> children_{0};
    CQxDbgUnit dbgUnit_{0};
    uint32_t attached_ = 0;
    // Connections of this factory that count in the library's connection
    // count, so each Disconnect undoes only what a Connect did.
    int32_t connections_ = 0;
};

// Destroys a factory of type T in place and frees it when asked.
template <class T>
void QxDestroyFactory(T* factory, bool free) noexcept {
    factory->~T();
    if (free) MemFree(factory);
}

// Library-wide connection count, shared by every object that connects the
// library to the host. Adding fetches the host's memory interfaces from the
// system services whenever none are held; removing the last clears them.
void QxConnectionAdd(IQxSystemServices* system) noexcept;
void QxConnectionRemove() noexcept;
int32_t QxConnectionCount() noexcept;

// Library-wide reference on a host object that keeps it alive: with an object
// the count rises (the first keeps the object's IQxUnknown), with null it falls
// (the last releases it). Answers 0.
HRESULT HoldHostReference(IQxUnknown* object) noexcept;
uint32_t QxHostReferenceCount() noexcept;

// ---------------------------------------------------------------------------
// Class maps of the libraries: one table of {class id, host name, creator}.
// ---------------------------------------------------------------------------
// Makes one object of a class and queries the interface into out; the caller
// gets the only reference.
using QxClassCreator = HRESULT (*)(const GUID* iid, void** out) noexcept;

struct QxClassMapEntry {
    GUID clsid;
    const char* name;
    QxClassCreator create;  // null while the class is not built: creation answers E_NOTIMPL
};

// The class map over a table. servedAnswer is what op 3 answers for a listed
// class. Null pointers the op needs answer E_POINTER; an unknown class id or
// op answers 0x9811071C.
HRESULT QxClassMapCreateObject(const QxClassMapEntry* table, uint32_t count, HRESULT servedAnswer, uint32_t op,
                               uint32_t index, GUID* clsid, const GUID* iid, void** out,
                               const char** name) noexcept;

// Creator of class T: allocates it on the framework allocator (0x9811070A when
// that fails), default-constructs it and queries the interface. An object
// whose query fails is destroyed at once through its own Release.
template <class T>
HRESULT QxCreateInstance(const GUID* iid, void** out) noexcept {
    if (!iid || !out) return E_POINTER;
    *out = nullptr;
    void* block = MemAlloc(sizeof(T), 0, 0);
    if (!block) return QX_E_NOMEMORY;
    T* obj;
    try {
        obj = new (block) T();
    } catch (...) {
        MemFree(block);
        return QX_E_NOMEMORY;
    }
    HRESULT hr = obj->QueryInterface(iid, out);
    if (QX_FAILED(hr)) {
        *out = nullptr;
        obj->AddRef();
        obj->Release();
    }
    return hr;
}

// Locks on critical sections of the host's real-time services. A lock exists
// only once an object server was at hand; before that, and after Destroy,
// Lock and Unlock succeed without locking anything.
#pragma once

#include "framework/objitfptr.h"
#include "framework/qxmem.h"
#include "framework/qxhost.h"

namespace tessel_detail {

// One 48-byte host record.
struct SSingleSection {
    QxCriticalSectionRecord record{};

    bool Ready() const noexcept { return true; }
    HRESULT Init(IQxRealtimeServices* rt) noexcept;
    HRESULT Delete(IQxRealtimeServices* rt) noexcept { return rt->DeleteCriticalSection(&record); }
    HRESULT Enter(IQxRealtimeServices* rt) noexcept { return rt->EnterCriticalSection(&record); }
    HRESULT Leave(IQxRealtimeServices* rt) noexcept { return rt->LeaveCriticalSection(&record); }
    void Cleared() noexcept {}
};

// An array of count + 1 records of 24 bytes for the concurrent variant.
struct SConcurrentSections {
    static constexpr size_t kRecordBytes = 24;
    uint16_t count = 0;
    uint8_t* records = nullptr;

    bool Ready() const noexcept { return records != nullptr; }
    HRESULT Init(IQxRealtimeServices* rt) noexcept { return rt->InitConcurrentSection(records, count); }
    HRESULT Delete(IQxRealtimeServices* rt) noexcept { return rt->DeleteCriticalSection(Records()); }
    HRESULT Enter(IQxRealtimeServices* rt) noexcept { return rt->EnterCriticalSection(Records()); }
    HRESULT Leave(IQxRealtimeServices* rt) noexcept { return rt->LeaveCriticalSection(Records()); }
    void Cleared() noexcept;
    QxCriticalSectionRecord* Records() noexcept { return reinterpret_cast<QxCriticalSectionRecord*>(records); }
};

}  // namespace tessel_detail

template <class Storage>
class CCriticalSectionInstanceT {
public:
    CCriticalSectionInstanceT(const CCriticalSectionInstanceT&) = delete;
    CCriticalSectionInstanceT& operator=(const CCriticalSectionInstanceT&) = delete;

    virtual ~CCriticalSectionInstanceT() { Destroy(); }

    virtual void SetObjectId(uint32_t objectId) noexcept { m_objectId = objectId; }
    virtual bool HasObjectId() const noexcept { return m_objectId != 0; }
    virtual bool IsCreated() const noexcept { return static_cast<bool>(m_services); }

    // Takes the real-time services of the object and has the host initialise
    // the section. A created lock is destroyed first, so its host section is
    // never left behind.
    virtual HRESULT Create(uint32_t objectId, IQxComObjectServer* server) noexcept {
        Destroy();
        m_objectId = objectId;
        if (!server) return E_POINTER;
        if (!m_storage.Ready()) return QX_E_NOMEMORY;
        IQxRealtimeServices* rt = nullptr;
        HRESULT hr = server->QueryObjectInterface(objectId, &IID_IQxRealtimeServices, reinterpret_cast<void**>(&rt));
        if (QX_FAILED(hr) || !rt) return QX_FAILED(hr) ? hr : E_POINTER;
        hr = m_storage.Init(rt);
        if (QX_FAILED(hr)) {
            rt->Release();
            return hr;
        }
        *m_services.Out() = rt;
        return S_OK;
    }

    virtual HRESULT Create(IQxComObjectServer* server) noexcept { return Create(m_objectId, server); }

    virtual HRESULT Destroy() noexcept {
        if (m_services) {
            m_storage.Delete(m_services.Get());
            m_services.Release();
            m_storage.Cleared();
        }
        return S_OK;
    }

    virtual HRESULT Lock() noexcept { return m_services ? m_storage.Enter(m_services.Get()) : S_OK; }
    virtual HRESULT Unlock() noexcept { return m_services ? m_storage.Leave(m_services.Get()) : S_OK; }

    // Storage from the framework allocator, single objects and arrays alike.
    static void* operator new(size_t size) noexcept { return MemAlloc(size); }
    static void* operator new[](size_t size) noexcept { return MemAlloc(size); }
    static void operator delete(void* p) noexcept { MemFree(p); }
    static void operator delete[](void* p) noexcept { MemFree(p); }

protected:
    explicit CCriticalSectionInstanceT(uint32_t objectId) noexcept : m_objectId(objectId) {}

    Storage m_storage;
    CItfPtr<IQxRealtimeServices> m_services;
    uint32_t m_objectId;
};

class CCriticalSectionInstance final : public CCriticalSectionInstanceT<tessel_detail::SSingleSection> {
public:
    explicit CCriticalSectionInstance(uint32_t objectId = 0, IQxComObjectServer* server = nullptr) noexcept;
};

// Variant over an array of host records; no start-up path constructs it.
class CCriticalSectionInstanceConcurrent final
    : public CCriticalSectionInstanceT<tessel_detail::SConcurrentSections> {
public:
    CCriticalSectionInstanceConcurrent(uint16_t count, uint32_t objectId = 0,
                                       IQxComObjectServer* server = nullptr) noexcept;
    ~CCriticalSectionInstanceConcurrent() override;

    // Hands the array to the host's slot 19, whose role is the host's.
    virtual HRESULT DeleteConcurrent() noexcept;

    uint16_t Count() const noexcept { return m_storage.count; }
    const uint8_t* Records() const noexcept { return m_storage.records; }
};

// Our stand-in for the class library's module object: the library lock count,
// the module instance handle, the class object behind DllGetClassObject and the
// reference-counting wrapper of control objects. One set per library.
#pragma once

#include <atomic>
#include <new>

#include "framework/qxhost.h"
#include "framework/qxmem.h"

// Makes a control object and queries it for an interface; the caller gets the
// only reference.
using QxComCreator = HRESULT (*)(const GUID* iid, void** out) noexcept;

// The object map: the library's one control-object class.
struct QxObjectMapEntry {
    GUID clsid;
    QxComCreator create;
};

namespace QxModule {
// Image base of this library (found from an address inside it at load).
void* Instance() noexcept;
// Library lock count: held by every object the library hands out (control
// objects, module objects) and by outside references on the class object.
// Lock and Unlock answer that count; LockCount adds the library threads
// that have not ended (OsLiveThreads).
int32_t Lock() noexcept;
int32_t Unlock() noexcept;
int32_t LockCount() noexcept;

// What the exports answer.
HRESULT CanUnloadNow() noexcept;  // S_OK at lock count 0, else S_FALSE
HRESULT GetClassObject(const QxObjectMapEntry& entry, const GUID* clsid, const GUID* iid, void** out) noexcept;
HRESULT RegisterServer() noexcept;    // nothing to register: S_OK
HRESULT UnregisterServer() noexcept;  // S_OK
}  // namespace QxModule

// One hold on the library lock count for the lifetime of this value: a member
// of every object the library hands out, so DllCanUnloadNow answers S_FALSE
// while any of them lives. A last Release holds one more around the object's
// destruction, so the count reaches 0 only once its memory is given back.
class QxLibraryLock {
public:
    QxLibraryLock() noexcept { QxModule::Lock(); }
    QxLibraryLock(const QxLibraryLock&) noexcept { QxModule::Lock(); }
    QxLibraryLock& operator=(const QxLibraryLock&) noexcept = default;
    ~QxLibraryLock() { QxModule::Unlock(); }
};

// The reference-counting wrapper of a control object T. T provides
// InternalQueryInterface (no reference added) and may provide FinalConstruct.
// The object locks the library for its lifetime and lives on the framework
// allocator.
template <class T>
class CQxComObject final : public T {
public:
    CQxComObject() noexcept = default;
    ~CQxComObject() = default;
    CQxComObject(const CQxComObject&) = delete;
    CQxComObject& operator=(const CQxComObject&) = delete;

    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!iid) return E_POINTER;
        HRESULT hr = this->InternalQueryInterface(iid, out);
        if (QX_SUCCEEDED(hr) && *out) AddRef();
        return hr;
    }
    uint32_t AddRef() noexcept override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept override {
        uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            const QxLibraryLock untilFreed;
            this->~CQxComObject();
            MemFree(this);
        }
        return n;
    }

    // Allocates and constructs one object, runs its final construction and
    // queries the interface; an object whose set-up or query fails is gone.
    static HRESULT CreateInstance(const GUID* iid, void** out) noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        void* block = MemAlloc(sizeof(CQxComObject), 0, 0);
        if (!block) return E_OUTOFMEMORY;
        auto* obj = new (block) CQxComObject();
        obj->AddRef();
        HRESULT hr = obj->FinalConstruct();
        if (QX_SUCCEEDED(hr)) hr = obj->QueryInterface(iid, out);
        obj->Release();
        return hr;
    }

private:
    std::atomic<uint32_t> refs_{0};
    QxLibraryLock lock_;
};

// The five exports of a library whose control object (a CQxComObject) is
// CtrlObject, listed in the object map under clsid. One line in the library's
// entry file; nothing behind it throws.
#define QX_DEFINE_LIBRARY_EXPORTS(CtrlObject, clsid)                                                    \
    extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() noexcept {             \
        return QxModule::CanUnloadNow();                                                              \
    }                                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(                       \
        const GUID* classId, const GUID* iid, void** out) noexcept {                                  \
        static constexpr QxObjectMapEntry kObjectMap{clsid, &CtrlObject::CreateInstance};             \
        return QxModule::GetClassObject(kObjectMap, classId, iid, out);                               \
    }                                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetQxCtrl(void** out) noexcept {      \
        return CtrlObject::CreateInstance(&IID_IQxCtrl, out);                                         \
    }                                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() noexcept {           \
        return QxModule::RegisterServer();                                                            \
    }                                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() noexcept {         \
        return QxModule::UnregisterServer();                                                          \
    }

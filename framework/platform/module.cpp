#include "framework/platform/module.h"

#include <dlfcn.h>

#include "framework/platform/os_handle.h"

namespace {

std::atomic<int32_t> g_lockCount{0};
std::atomic<void*> g_instance{nullptr};

void* FindOwnImage() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&FindOwnImage), &info) == 0) return nullptr;
    return info.dli_fbase;
}

// The class object: one per library, never freed. Outside references keep the
// library locked.
class ClassObject final : public IComClassFactory {
public:
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!iid) return E_POINTER;
        if (*iid == IID_IUnknown || *iid == IID_IClassFactory) {
            *out = static_cast<IComClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    uint32_t AddRef() noexcept override {
        uint32_t n = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == 1) QxModule::Lock();
        return n;
    }
    uint32_t Release() noexcept override {
        uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) QxModule::Unlock();
        return n;
    }
    HRESULT CreateInstance(IComUnknown* outer, const GUID* iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        QxComCreator create = create_.load(std::memory_order_acquire);
        if (!create) return CLASS_E_CLASSNOTAVAILABLE;
        return create(iid, out);
    }
    HRESULT LockServer(int32_t lock) noexcept override {
        if (lock)
            QxModule::Lock();
        else
            QxModule::Unlock();
        return S_OK;
    }
    void SetCreator(QxComCreator create) noexcept { create_.store(create, std::memory_order_release); }

private:
    std::atomic<uint32_t> refs_{0};
    std::atomic<QxComCreator> create_{nullptr};
};

ClassObject g_classObject;

// Stand-ins for the entry point's process attach and detach.
__attribute__((constructor)) void OnLoad() { g_instance.store(FindOwnImage(), std::memory_order_release); }
// Threads that ended on their own are still inside this library's code until
// joined: the unload waits for them. Nothing runs at a fork: the platform's
// objects tell a fork child's copies by the process id.
__attribute__((destructor)) void OnUnload() {
    g_classObject.SetCreator(nullptr);
    OsJoinEndedThreads();
}

}  // namespace

namespace QxModule {

void* Instance() noexcept {
    void* instance = g_instance.load(std::memory_order_acquire);
    if (!instance) {
        instance = FindOwnImage();
        g_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

int32_t Lock() noexcept { return g_lockCount.fetch_add(1, std::memory_order_acq_rel) + 1; }
int32_t Unlock() noexcept { return g_lockCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
// The threads' holds are counted by process, so that a fork child has none of
// its parent's.
int32_t LockCount() noexcept {
    return g_lockCount.load(std::memory_order_acquire) + static_cast<int32_t>(OsLiveThreads());
}

HRESULT CanUnloadNow() noexcept { return LockCount() == 0 ? S_OK : S_FALSE; }

HRESULT GetClassObject(const QxObjectMapEntry& entry, const GUID* clsid, const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!clsid || !iid) return E_POINTER;
    if (!(*clsid == entry.clsid)) return CLASS_E_CLASSNOTAVAILABLE;
    g_classObject.SetCreator(entry.create);
    return g_classObject.QueryInterface(iid, out);
}

HRESULT RegisterServer() noexcept { return S_OK; }
HRESULT UnregisterServer() noexcept { return S_OK; }

}  // namespace QxModule

/*
 * Answers the host's questions about one loaded module from values cached by SetModuleName and
 * SetVersion, so the getters never look the image up again. Before a name is set, the name and
 * path queries fail with QX_E_NOTFOUND. Register and Unregister fetch the registry from the server
 * and pass it this object's IQxDbgUnit interface. Only the reference count is atomic; the cached
 * values have no lock.
 */
#include "framework/dbgunit.h"

#include <cstring>

#include "framework/platform/moduleinfo.h"
#include "framework/qxmem.h"

CQxDbgUnit::CQxDbgUnit(uint32_t flags) noexcept : flags_(flags) {}

CQxDbgUnit::~CQxDbgUnit() { MemFree(path_); }

uint32_t CQxDbgUnit::AddRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
uint32_t CQxDbgUnit::Release() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

HRESULT CQxDbgUnit::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    // The result leaves as void*, so each cast must select the matching base first. IQxUnknown
    // shares the IQxDbgUnit base, which gives callers one identity pointer.
    if (*iid == IID_IQxUnknown || *iid == IID_IQxDbgUnit)
        *out = static_cast<IQxDbgUnit*>(this);
    else if (*iid == IID_IQxDbgUnitVersion)
        *out = static_cast<IQxDbgUnitVersion*>(this);
    else if (*iid == IID_IQxDbgUnitFlags)
        *out = static_cast<IQxDbgUnitFlags*>(this);
    else
        return QX_E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT CQxDbgUnit::HasModuleName() noexcept { return name_ ? S_OK : QX_E_NOTFOUND; }

HRESULT CQxDbgUnit::GetModuleName(const char** name) noexcept {
    if (!name) return E_POINTER;
    if (!name_) return QX_E_NOTFOUND;
    *name = name_;
    return S_OK;
}

HRESULT CQxDbgUnit::GetImageRange(const char** name, uint64_t* base, uint32_t* size) noexcept {
    HRESULT hr = GetModuleName(name);
    if (QX_FAILED(hr)) return hr;
    if (!base || !size) return E_POINTER;
    *base = base_;
    *size = size_;
    // Both outputs are already written here, so a failing caller still receives the stored base
    // and size.
    return (base_ == 0 || size_ == 0) ? QX_E_INVALIDPARAM : S_OK;
}

HRESULT CQxDbgUnit::GetModulePath(char* buffer, size_t length) noexcept {
    if (!buffer || length == 0) return QX_E_INVALIDPARAM;
    if (!path_ || !path_[0]) {
        // No image was found: an empty text rather than stale bytes.
        buffer[0] = '\0';
        return QX_E_NOTFOUND;
    }
    // strncpy adds no terminator when the path fills the buffer, so the last byte is forced. With
    // length 4, "abcdef" becomes "abc" and still answers S_OK.
    std::strncpy(buffer, path_, length);
    buffer[length - 1] = '\0';
    return S_OK;
}

HRESULT CQxDbgUnit::GetVersion(uint8_t* out16) noexcept {
    if (!out16) return E_POINTER;
    std::memcpy(out16, version_, sizeof(version_));
    return S_OK;
}

// True only when every bit of mask is set: flags 5 pass mask 4 but not mask 6. A mask of 0 always
// passes.
HRESULT CQxDbgUnit::TestFlags(uint32_t mask, bool* out) noexcept {
    if (!out) return E_POINTER;
    *out = (flags_ & mask) == mask;
    return S_OK;
}

void CQxDbgUnit::SetModuleName(const char* name, const void* ownImage) noexcept {
    name_ = name;
    if (!name) {
        base_ = 0;
        size_ = 0;
        return;
    }
    // Allocated once, reused for later names and freed by the destructor. If it fails, the lookup
    // gets a path length of 0 and GetModulePath answers QX_E_NOTFOUND.
    if (!path_) path_ = static_cast<char*>(MemAlloc(kPathSize, 0, 0));
    uint32_t size = 0;
    uint64_t base = ownImage ? GetModuleInfo(ownImage, &size, path_, path_ ? kPathSize : 0)
                             : GetModuleInfoByName(name, &size, path_, path_ ? kPathSize : 0);
    base_ = base;
    // A name that is not found keeps the previous size, as the host expects.
    if (base) {
        size_ = size;
    } else if (path_) {
        path_[0] = '\0';
    }
}

void CQxDbgUnit::SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) noexcept {
    const uint32_t parts[4] = {major, minor, build, revision};
    std::memcpy(version_, parts, sizeof(parts));
}

void CQxDbgUnit::CallRegistry(IQxComObjectServer* server, bool add) noexcept {
    if (!server) return;
    IQxDbgUnitRegistry* registry = nullptr;
    if (QX_FAILED(server->QueryInterface(&IID_IQxDbgUnitRegistry, reinterpret_cast<void**>(&registry))) ||
        !registry)
        return;
    IQxDbgUnit* unit = nullptr;
    if (QX_SUCCEEDED(QueryInterface(&IID_IQxDbgUnit, reinterpret_cast<void**>(&unit))) && unit) {
        if (add)
            registry->RegisterDbgUnit(unit);
        else
            registry->UnregisterDbgUnit(unit);
        // Balances the AddRef made by QueryInterface above.
        unit->Release();
    }
    registry->Release();
}

void CQxDbgUnit::Register(IQxComObjectServer* server) noexcept { CallRegistry(server, true); }
void CQxDbgUnit::Unregister(IQxComObjectServer* server) noexcept { CallRegistry(server, false); }

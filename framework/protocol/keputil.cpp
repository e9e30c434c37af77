/*
 * Swaps a held interface pointer for a queried one, leaving null on failure, and reads a registry
 * number with a default in its place.
 */
#include "framework/protocol/keputil.h"

#include "framework/registry.h"

HRESULT QueryAssign(IQxUnknown** held, IQxUnknown* source, const GUID& iid) noexcept {
    if (!held) return E_POINTER;
    if (!source) {
        if (*held) (*held)->Release();
        *held = nullptr;
        return E_NOINTERFACE;
    }
    IQxUnknown* fresh = nullptr;
    HRESULT hr = source->QueryInterface(&iid, reinterpret_cast<void**>(&fresh));
    if (QX_FAILED(hr)) fresh = nullptr;
    if (*held) (*held)->Release();
    *held = fresh;
    // The caller's reference goes whether or not the query succeeded.
    source->Release();
    return hr;
}

void RegReadDwordOrDefault(const char* key, const char* name, uint32_t* out, uint32_t defaultValue) noexcept {
    if (!out) return;
    if (!RegReadValue(key, name, out)) *out = defaultValue;
}

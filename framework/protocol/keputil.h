// Small helpers of the protocol servers.
#pragma once

#include <cstdint>

#include "framework/qxhost.h"

// Replaces *held by source's interface iid. A null source releases *held and
// answers E_NOINTERFACE. Otherwise the query's answer is returned and *held
// is the new interface, or null when the query failed. The caller hands over
// its reference on source: it is released.
HRESULT QueryAssign(IQxUnknown** held, IQxUnknown* source, const GUID& iid) noexcept;

template <class I>
HRESULT QueryAssign(I** held, IQxUnknown* source, const GUID& iid) noexcept {
    IQxUnknown* raw = *held;
    HRESULT hr = QueryAssign(&raw, source, iid);
    *held = static_cast<I*>(raw);
    return hr;
}

// A REG_DWORD under HKEY_LOCAL_MACHINE into *out; the default when it cannot
// be read (missing, or stored with another type).
void RegReadDwordOrDefault(const char* key, const char* name, uint32_t* out, uint32_t defaultValue) noexcept;

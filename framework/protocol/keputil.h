// Small helpers of the protocol servers.
#pragma once

#include <cstdint>
#include <cstring>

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

// An address that served memory or a peer supplied is worked out as an
// integer: forming a pointer past the end of the address space is undefined,
// and a compiler may drop the range check that follows it. A pointer is made
// only from an address that was checked.
//
// address + add into *sum; false when it would pass the end of the address space.
inline bool KepAddressPlus(uintptr_t address, uint64_t add, uintptr_t* sum) noexcept {
    if (add > UINTPTR_MAX - address) return false;
    *sum = address + static_cast<uintptr_t>(add);
    return true;
}

// The pointer stored at address, as an integer; the caller checked that its
// bytes lie in memory it may read.
inline uintptr_t KepAddressAt(uintptr_t address) noexcept {
    uintptr_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

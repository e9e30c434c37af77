// The project-private interface through which `qxhost classes` asks a module
// object for its class's parameters: id, name, value type, width and the
// states in which a write is taken. Both libraries answer its id in
// QueryInterface; no host asks for it, and no other interface changes for it.
// It is a part of the object that answered it (QxCatalogPart).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "framework/qxhost.h"

// {7C1E5A30-94D2-4B8F-A6E3-2D0F58B41C97}: of our own, outside the host's numbering.
inline constexpr GUID IID_IQxParamCatalog = {0x7C1E5A30, 0x94D2, 0x4B8F,
                                             {0xA6, 0xE3, 0x2D, 0x0F, 0x58, 0xB4, 0x1C, 0x97}};

// Value types, as a chain configuration names them (QxParamTypeName).
enum QxParamType : uint16_t {
    kQxParamBytes = 0,  // opaque bytes
    kQxParamU8,
    kQxParamI8,
    kQxParamU16,
    kQxParamI16,
    kQxParamU32,
    kQxParamI32,
    kQxParamU64,
    kQxParamI64,
    kQxParamF32,
    kQxParamF64,
    kQxParamText,   // NUL-terminated text in a 256-byte field
    kQxParamLink,   // 16-byte input link {object id, area, offset, unused}
    kQxParamBlock,  // the address of a caller-owned block (the data's own address is kept)
    kQxParamTypeCount
};

// Readable, and the states in which a write is taken (elsewhere it is ignored
// or refused).
enum QxParamAccess : uint16_t {
    kQxParamReadable = 0x01,
    kQxParamWriteInit = 0x02,
    kQxParamWritePreop = 0x04,
    kQxParamWriteSafeop = 0x08,
    kQxParamWriteOp = 0x10,
    kQxParamWriteUntilPreop = kQxParamWriteInit | kQxParamWritePreop,
    kQxParamWriteAnyState = kQxParamWriteUntilPreop | kQxParamWriteSafeop | kQxParamWriteOp,
};

struct QxParamInfo {
    uint32_t id;
    // Bytes of every read and write; 0: as many values of `type` as the
    // object holds (one a channel, say), or a length the module checks itself.
    uint32_t width;
    uint16_t type;    // QxParamType: of one value; a wider field holds width / size of several
    uint16_t access;  // QxParamAccess bits
    const char* name; // short, unique within the class
};

struct IQxParamCatalog : IQxUnknown {
    virtual HRESULT GetParamCount(uint32_t* count) noexcept = 0;                // 3
    // Parameter `index` (0 to count - 1) in listing order; E_INVALIDARG past the end.
    virtual HRESULT GetParam(uint32_t index, QxParamInfo* info) noexcept = 0;   // 4
};

constexpr const char* QxParamTypeName(uint16_t type) noexcept {
    constexpr const char* kNames[] = {"bytes", "u8",  "i8",  "u16", "i16",  "u32",  "i32",
                                      "u64",   "i64", "f32", "f64", "text", "link", "block"};
    return type < kQxParamTypeCount ? kNames[type] : "bytes";
}

// Bytes of one value of the type (a text: its 256-byte field); 0 for opaque
// bytes and a block address.
constexpr uint32_t QxParamTypeBytes(uint16_t type) noexcept {
    constexpr uint32_t kBytes[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 256, 16, 0};
    return type < kQxParamTypeCount ? kBytes[type] : 0;
}

// The type of a stored value of C++ type T (an array: of its elements).
template <class T>
constexpr uint16_t QxParamTypeOf() noexcept {
    using E = std::remove_cv_t<std::remove_all_extents_t<T>>;
    if constexpr (std::is_same_v<E, char>) return kQxParamText;
    else if constexpr (std::is_same_v<E, bool>) return kQxParamU8;
    else if constexpr (std::is_same_v<E, double>) return kQxParamF64;
    else if constexpr (std::is_same_v<E, float>) return kQxParamF32;
    else if constexpr (std::is_integral_v<E> || std::is_enum_v<E>) {
        using I = std::conditional_t<std::is_enum_v<E>, std::underlying_type<E>, std::type_identity<E>>::type;
        constexpr bool s = std::is_signed_v<I>;
        if constexpr (sizeof(I) == 1) return s ? kQxParamI8 : kQxParamU8;
        else if constexpr (sizeof(I) == 2) return s ? kQxParamI16 : kQxParamU16;
        else if constexpr (sizeof(I) == 4) return s ? kQxParamI32 : kQxParamU32;
        else return s ? kQxParamI64 : kQxParamU64;
    } else {
        return kQxParamBytes;
    }
}

// Tables joined in order, at compile time.
template <size_t... N>
constexpr std::array<QxParamInfo, (N + ...)> QxJoinParams(const std::array<QxParamInfo, N>&... parts) noexcept {
    std::array<QxParamInfo, (N + ...)> all{};
    size_t n = 0;
    ((void)[&] {
        for (const QxParamInfo& row : parts) all[n++] = row;
    }(), ...);
    return all;
}

// Row `index` of a fixed table, as a listing answers it.
inline HRESULT QxSpanParam(std::span<const QxParamInfo> rows, uint32_t index, QxParamInfo* info) noexcept {
    if (index >= rows.size()) return E_INVALIDARG;
    *info = rows[index];
    return S_OK;
}

// The listing as a part of the object it describes: its three base slots are
// the object's, so it has the object's identity and reference count, and a
// reference on it keeps the object, and with it the library, alive. Owner
// supplies AddRef, QueryInterface, Release, CatalogCount() and
// CatalogParam(index, info). A template, so only a library's own code
// instantiates it: the test host, which links no framework, sees the
// interface alone.
template <class Owner>
class QxCatalogPart final : public IQxParamCatalog {
public:
    explicit QxCatalogPart(Owner* owner) noexcept : m_owner(owner) {}
    QxCatalogPart(const QxCatalogPart&) = delete;
    QxCatalogPart& operator=(const QxCatalogPart&) = delete;

    uint32_t AddRef() noexcept override { return m_owner->AddRef(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return m_owner->QueryInterface(iid, out); }
    uint32_t Release() noexcept override { return m_owner->Release(); }
    HRESULT GetParamCount(uint32_t* count) noexcept override {
        if (!count) return E_POINTER;
        *count = m_owner->CatalogCount();
        return S_OK;
    }
    HRESULT GetParam(uint32_t index, QxParamInfo* info) noexcept override {
        if (!info) return E_POINTER;
        return m_owner->CatalogParam(index, info);
    }

private:
    Owner* m_owner;
};

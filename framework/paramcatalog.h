// The project-private interface through which `qxhost classes` asks a module
// object for its class's parameters: id, name, value type, width and the
// states in which a write is taken. Both libraries answer its id in
// QueryInterface; no host asks for it, and no other interface changes for it.
// The answering object is one per class, stored in the library and shared by
// every caller. It holds no reference on the object that answered it, but each
// reference on it holds the library's lock count, so DllCanUnloadNow answers
// S_FALSE while a caller still holds a listing. A Release past the references
// taken is ignored: it must not give back a lock another holder counts on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "framework/platform/module.h"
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

// A reference on a listing takes the lock count of the library that includes
// this (each library links its own).
struct QxLibraryLock {
    static void Take() noexcept { QxModule::Lock(); }
    static void Give() noexcept { QxModule::Unlock(); }
};

// The IQxUnknown part of a catalog object stored in the library. Templates, so
// only a library's own code instantiates them: the test host, which links no
// framework, sees the interface alone.
template <class Lock = QxLibraryLock>
class QxStaticCatalog : public IQxParamCatalog {
public:
    uint32_t AddRef() noexcept override {
        Lock::Take();
        return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    uint32_t Release() noexcept override {
        uint32_t n = m_refs.load(std::memory_order_relaxed);
        do {
            if (n == 0) return 0;  // released once too often: no lock of ours to give back
        } while (!m_refs.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        Lock::Give();
        return n - 1;
    }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!iid) return E_POINTER;
        if (*iid != IID_IQxUnknown && *iid != IID_IQxParamCatalog) return QX_E_NOINTERFACE;
        AddRef();
        *out = static_cast<IQxParamCatalog*>(this);
        return S_OK;
    }

protected:
    constexpr QxStaticCatalog() noexcept = default;

private:
    std::atomic<uint32_t> m_refs{0};
};

// A catalog over a fixed table.
template <class Lock = QxLibraryLock>
class QxTableCatalog final : public QxStaticCatalog<Lock> {
public:
    constexpr explicit QxTableCatalog(std::span<const QxParamInfo> table) noexcept : m_table(table) {}

    HRESULT GetParamCount(uint32_t* count) noexcept override {
        if (!count) return E_POINTER;
        *count = static_cast<uint32_t>(m_table.size());
        return S_OK;
    }
    HRESULT GetParam(uint32_t index, QxParamInfo* info) noexcept override {
        if (!info) return E_POINTER;
        if (index >= m_table.size()) return E_INVALIDARG;
        *info = m_table[index];
        return S_OK;
    }

private:
    std::span<const QxParamInfo> m_table;
};

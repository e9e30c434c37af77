// Module parameters as a table. A module lists its own parameter ids once,
// each with its width, where its value lives and how a write behaves; one
// generic reader and writer walk that list and hand every other id to the
// base reader and writer.
//
//     static std::span<const QxParamDef> Params() noexcept {
//         using P = QxParams<CQxOrvFoo>;
//         static constexpr QxParamDef k[] = {
//             P::Field<&CQxOrvFoo::m_channels>(0x02040006, kParamChannelCount),
//             P::Field<&CQxOrvFoo::m_typeCode>(0x02040101, kParamNeedsInit | kParamTypeCode),
//             P::Field<&CQxOrvFoo::m_mode, &CQxOrvFoo::CheckMode>(0x02040111, kParamNeedsInit | kParamReconfigures),
//             P::Access<&CQxOrvFoo::ReadCodes, &CQxOrvFoo::WriteCodes>(0x02040105, 0, kParamNeedsInit)
//                 .Named("inversion", kQxParamU8),
//             P::Field<&CQxOrvFoo::m_window>(0x02040301, kParamReconfigures).Named("window"),
//         };
//         return k;
//     }
//
// Each entry has a name, short and unique in the class: the ids of the common
// numbering have theirs (QxCommonParamName), any other id is named in its
// entry. `qxhost classes` lists the table with the value type (taken from the
// field, given with the name for accessors) and the states a write is taken in.
//
// Writes of a module's own ids hold the module's busy word, so they never
// overlap a running cycle.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>

#include "framework/qxhost.h"
#include "framework/paramcatalog.h"

namespace QxOrvantaKernelQxCom {

class CQxOrvBase;

enum QxParamFlags : uint32_t {
    kParamReadOnly = 0x01,      // writes go to the base writer (unknown id there)
    kParamWriteOnly = 0x02,     // reads go to the base reader (unknown id there)
    kParamNeedsInit = 0x04,     // a write while the module is not initialised is ignored and answers 0
    kParamReconfigures = 0x08,  // after storing, the module reconfigures; that result is the answer
    kParamChannelCount = 0x10,  // taken only in INIT and PREOP (else ignored, 0); 0 answers 0xA204100C;
                                // a new count sets the working memory up again (its result is the answer)
    kParamTypeCode = 0x20,      // a u16 channel type code: stored, then checked (0xA2042003 outside 1..15)
    kParamPreopOnly = 0x40,     // taken only in INIT and PREOP; in any later state ignored, answers 0
    kParamNullData = 0x80,      // a null data pointer is a value for the writer (a block address), not E_POINTER
    kParamExactF64 = 0x100,     // an f64 field compared with == (NaN never equal, -0.0 equals 0.0), not bytewise
    kParamInitStoresOnly = 0x200,  // in INIT a differing value is stored unchecked, nothing reconfigured, answers 0
    kParamText = 0x400,         // a 256-byte text field: equal as texts (orvtext.h), stored bounded with NUL fill
};

// One parameter. `field` gives the stored value of a fixed-width parameter; a
// parameter without one is served by its accessors. Function pointers take the
// module through its base and cast back to the module class.
struct QxParamDef {
    uint32_t id;
    uint32_t width;  // exact byte length of reads and writes; 0: the accessors check
    uint32_t flags;
    void* (*field)(CQxOrvBase& module) noexcept;
    // Before a new field value is stored: a failure is answered and nothing stored.
    HRESULT (*check)(CQxOrvBase& module, const void* value) noexcept;
    HRESULT (*read)(CQxOrvBase& module, uint32_t* length, void* buffer) noexcept;
    HRESULT (*write)(CQxOrvBase& module, uint32_t length, const void* data) noexcept;
    // What the listing of the class shows; nothing reads or writes by them.
    const char* name = nullptr;     // null: the common name of the id
    uint16_t type = kQxParamBytes;  // QxParamType of one value
    uint16_t writes = 0;            // QxParamAccess write bits where the accessors decide; 0: from the flags

    constexpr QxParamDef Named(const char* text) const noexcept {
        QxParamDef d = *this;
        d.name = text;
        return d;
    }
    constexpr QxParamDef Named(const char* text, uint16_t valueType) const noexcept {
        QxParamDef d = Named(text);
        d.type = valueType;
        return d;
    }
    // States in which the accessor takes a write (QxParamAccess write bits).
    constexpr QxParamDef WritesIn(uint16_t states) const noexcept {
        QxParamDef d = *this;
        d.writes = states;
        return d;
    }
};

// A name the listing shows for an id of a shared table (kFrameParamNames of
// the input frame, orvframe.h).
struct QxParamName {
    uint32_t id;
    const char* name;
};

// Module operations the writer calls for the flags above.
struct QxParamHooks {
    HRESULT (*reconfigure)(CQxOrvBase& module) noexcept;   // kParamReconfigures
    HRESULT (*setupMemory)(CQxOrvBase& module) noexcept;   // kParamChannelCount
};

const QxParamDef* QxFindParam(std::span<const QxParamDef> table, uint32_t id) noexcept;

// The name of an id of the common numbering (cyclic mode, channel count, type
// codes, links, ...); null for the ids a module names itself.
const char* QxCommonParamName(uint32_t id) noexcept;

// The listing of a module class: its own table, the rows of its frame's table
// that the own one does not replace, then the ids of the base reader and
// writer that neither replaces, each id once.
uint32_t QxCatalogCount(std::span<const QxParamDef> own, std::span<const QxParamDef> frame) noexcept;
HRESULT QxCatalogParam(std::span<const QxParamDef> own, std::span<const QxParamDef> frame, uint32_t index,
                       QxParamInfo* info) noexcept;

// A read of `width` bytes into a caller's buffer of *length bytes: a short
// buffer answers 0x98110705 with *length = width; else copies and reports width.
HRESULT QxReadFixed(const void* value, uint32_t width, uint32_t* length, void* buffer) noexcept;

// Generic reader and writer (the context is checked by the caller). A short
// read buffer answers 0x98110705 with the needed width; a write of another
// width answers 0x98110705; a write of the value already held answers 0 and
// changes nothing.
HRESULT QxReadParam(std::span<const QxParamDef> table, CQxOrvBase& module, uint32_t id, uint32_t* length,
                    void** data) noexcept;
HRESULT QxWriteParam(std::span<const QxParamDef> table, CQxOrvBase& module, const QxParamHooks& hooks, uint32_t id,
                     uint32_t length, const void* data) noexcept;

template <class P>
struct QxMemberTraits;
template <class C, class T>
struct QxMemberTraits<T C::*> {
    using Type = T;
};

// Typed builders of table entries for module class M.
//   Field<&M::m_x>(id, flags)            stored in m_x (any trivially copyable type, arrays too)
//   Field<&M::m_x, &M::CheckX>(id, ...)  CheckX(T newValue) noexcept -> HRESULT runs before the store
//   Access<&M::ReadX, &M::WriteX>(id, width, flags)
//       ReadX(uint32_t* length, void* buffer) noexcept, WriteX(uint32_t length, const void* data) noexcept;
//       either may be nullptr (write-only / read-only)
template <class M>
struct QxParams {
    template <auto Member, auto Check = nullptr>
    static constexpr QxParamDef Field(uint32_t id, uint32_t flags = 0) noexcept {
        using T = typename QxMemberTraits<decltype(Member)>::Type;
        static_assert(std::is_trivially_copyable_v<T>);
        QxParamDef d{id, static_cast<uint32_t>(sizeof(T)), flags, &FieldOf<Member>, nullptr, nullptr, nullptr};
        d.type = QxParamTypeOf<T>();
        if constexpr (!std::is_null_pointer_v<decltype(Check)>) d.check = &CheckOf<T, Check>;
        return d;
    }

    // A 256-byte text field (char[256]): writes of exactly 256 bytes, a text
    // equal to the stored one answers 0; reads need 256 bytes.
    template <auto Member>
    static constexpr QxParamDef Text(uint32_t id, uint32_t flags = 0) noexcept {
        using T = typename QxMemberTraits<decltype(Member)>::Type;
        static_assert(std::is_same_v<T, char[256]>, "a text field is char[256]");
        QxParamDef d{id, 256, flags | kParamText, &FieldOf<Member>, nullptr, nullptr, nullptr};
        d.type = kQxParamText;
        return d;
    }

    template <auto Read, auto Write>
    static constexpr QxParamDef Access(uint32_t id, uint32_t width, uint32_t flags = 0) noexcept {
        QxParamDef d{id, width, flags, nullptr, nullptr, nullptr, nullptr};
        if constexpr (!std::is_null_pointer_v<decltype(Read)>) d.read = &ReadOf<Read>;
        if constexpr (!std::is_null_pointer_v<decltype(Write)>) d.write = &WriteOf<Write>;
        return d;
    }

    // Parameter 0x02040004 kept in a QxCallerBlock member (write only); with
    // Width not 0 another length answers 0x98110705. A null address drops the
    // block and answers 0. After, when given (M::After() noexcept -> HRESULT),
    // runs once the new block is in place, under the same hold; its result is
    // the answer.
    template <auto Member, uint32_t Width = 0, auto After = nullptr>
    static constexpr QxParamDef CallerBlock(uint32_t flags = 0) noexcept;

private:
    static M& Self(CQxOrvBase& m) noexcept { return static_cast<M&>(m); }

    template <auto Member>
    static void* FieldOf(CQxOrvBase& m) noexcept {
        return &(Self(m).*Member);
    }
    template <class T, auto Check>
    static HRESULT CheckOf(CQxOrvBase& m, const void* value) noexcept {
        T v;
        std::memcpy(&v, value, sizeof v);
        return std::invoke(Check, Self(m), v);
    }
    template <auto Read>
    static HRESULT ReadOf(CQxOrvBase& m, uint32_t* length, void* buffer) noexcept {
        return std::invoke(Read, Self(m), length, buffer);
    }
    template <auto Write>
    static HRESULT WriteOf(CQxOrvBase& m, uint32_t length, const void* data) noexcept {
        return std::invoke(Write, Self(m), length, data);
    }
    template <auto Member, auto After>
    static HRESULT BlockWriteOf(CQxOrvBase& m, uint32_t length, const void* data) noexcept;
};

// Parameter 0x02040004: a caller-owned result or state block. The module keeps
// the address of the parameter data itself (not a copy) and uses the caller's
// memory in place; the caller keeps it valid while the module uses it. A block
// the module allocated for itself is freed when another takes its place.
inline constexpr uint32_t kParaCallerBlock = 0x02040004;

class QxCallerBlock {
public:
    QxCallerBlock() noexcept = default;
    ~QxCallerBlock() { Drop(); }
    QxCallerBlock(const QxCallerBlock&) = delete;
    QxCallerBlock& operator=(const QxCallerBlock&) = delete;

    // Takes the caller's block (null forgets the held one).
    void Adopt(const void* data) noexcept;
    // A block of the module's own on the framework allocator; false when memory is out.
    bool AllocateOwn(size_t bytes) noexcept;
    void* Get() const noexcept { return m_block; }
    template <class T>
    T* As() const noexcept { return static_cast<T*>(m_block); }
    bool Held() const noexcept { return m_block != nullptr; }
    bool Owned() const noexcept { return m_owned; }

    // Parameter writer: keeps the address; with `width` not 0 another length
    // answers 0x98110705; an address not 8-aligned answers E_INVALIDARG. Either
    // refusal keeps the held block.
    static constexpr uintptr_t kAlignment = 8;
    HRESULT Write(uint32_t length, const void* data, uint32_t width) noexcept;

private:
    void Drop() noexcept;
    void* m_block = nullptr;
    bool m_owned = false;
};

template <class M>
template <auto Member, uint32_t Width, auto After>
constexpr QxParamDef QxParams<M>::CallerBlock(uint32_t flags) noexcept {
    QxParamDef d{kParaCallerBlock, Width, flags | kParamWriteOnly | kParamNullData, nullptr, nullptr, nullptr,
                 &BlockWriteOf<Member, After>};
    d.type = kQxParamBlock;
    return d;
}

template <class M>
template <auto Member, auto After>
HRESULT QxParams<M>::BlockWriteOf(CQxOrvBase& m, uint32_t length, const void* data) noexcept {
    const HRESULT hr = (Self(m).*Member).Write(length, data, 0);
    if constexpr (!std::is_null_pointer_v<decltype(After)>) {
        if (QX_SUCCEEDED(hr)) return std::invoke(After, Self(m));
    }
    return hr;
}

}  // namespace QxOrvantaKernelQxCom

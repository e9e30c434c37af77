// Input links into other objects' data areas, and the range check every module
// applies when it hands out a pointer into one of its own areas.
#pragma once

#include <cstdint>
#include <cstring>

#include "framework/dataarea.h"
#include "framework/qxhost.h"

namespace QxOrvantaKernelQxCom {

// Bytes a link binds: values and times, flags, texts.
inline constexpr uint32_t kLinkValueBytes = 8;
inline constexpr uint32_t kLinkFlagBytes = 1;
inline constexpr uint32_t kLinkTextBytes = 256;
// Length of a link parameter: u32 object id, u32 area, u32 offset, u32 unread.
inline constexpr uint32_t kLinkParameterBytes = 16;

// One input link: while bound it holds the source's IQxADI and a pointer lent
// by it into (area, offset). Object id 0 means the link is not configured.
// Not copyable (it owns a reference and a lent pointer); moving transfers both.
//
// Bind*, SetLink and Unbind run in state transitions and parameter writes; the
// Read* helpers run on the cyclic road. The caller keeps the two apart.
class DataPointer {
public:
    DataPointer() noexcept = default;
    ~DataPointer() { Unbind(); }
    DataPointer(const DataPointer&) = delete;
    DataPointer& operator=(const DataPointer&) = delete;
    DataPointer(DataPointer&& other) noexcept;
    DataPointer& operator=(DataPointer&& other) noexcept;

    // Takes the source's IQxADI through the object server and a pointer to 8, 1 or
    // 256 bytes at (area, offset). A link that already holds a source or pointer
    // answers 0x98110712 and stays as it is; any failure gives back what was taken
    // and is answered. The object id is used as it is, also when it is 0.
    HRESULT Bind(IQxComObjectServer* server) noexcept { return BindSize(server, kLinkValueBytes); }
    HRESULT BindByte(IQxComObjectServer* server) noexcept { return BindSize(server, kLinkFlagBytes); }
    HRESULT BindText(IQxComObjectServer* server) noexcept { return BindSize(server, kLinkTextBytes); }

    // Writes the link parameter: a length other than 16 answers 0x98110705 and a
    // null value E_POINTER, changing nothing. Otherwise the link is unbound first
    // and then takes object id, area and offset; answers 0.
    HRESULT SetLink(const void* value, uint32_t length) noexcept;

    // Gives the lent pointer back (IQxADI::ReleaseImagePtr) and releases the source.
    void Unbind() noexcept;

    // Cyclic reads. An unbound link (no pointer) gives the default.
    void ReadValue(void* slot) const noexcept {  // 8 bytes, zero when unbound
        if (pointer_) std::memcpy(slot, pointer_, kLinkValueBytes);
        else std::memset(slot, 0, kLinkValueBytes);
    }
    uint64_t ReadU64() const noexcept {  // time stamps: 0 when unbound
        uint64_t v = 0;
        if (pointer_) std::memcpy(&v, pointer_, sizeof v);
        return v;
    }
    uint8_t ReadByte(uint8_t unbound) const noexcept {  // flags: enable 1, reset 0 when unbound
        return pointer_ ? *static_cast<const uint8_t*>(pointer_) : unbound;
    }

    bool IsBound() const noexcept { return pointer_ != nullptr; }
    bool IsConfigured() const noexcept { return objectId_ != 0; }
    const void* Pointer() const noexcept { return pointer_; }  // texts are read in place
    uint32_t Area() const noexcept { return area_; }
    uint32_t Offset() const noexcept { return offset_; }
    uint32_t ObjectId() const noexcept { return objectId_; }

private:
    HRESULT BindSize(IQxComObjectServer* server, uint32_t size) noexcept;

    uint32_t area_ = 0;
    uint32_t offset_ = 0;
    void* pointer_ = nullptr;
    IQxADI* source_ = nullptr;
    uint32_t objectId_ = 0;
};


// ---------------------------------------------------------------------------
// Data-area size list (parameter 0x0300002A): pairs {u32 area, u32 size in bytes}
// back to back; the module checks the entries of its configurable areas at
// PREOP to SAFEOP with its own codes (as a rule 0xA204100B for a missing or
// wrong entry and 0xA2041009 for a wrong size).
// ---------------------------------------------------------------------------
inline constexpr uint32_t kDataAreaSizeEntryBytes = 8;

// The list (of `length` bytes; null with 0 when none is held) must hold exactly
// `pairs` entries; else countCode. A length that is no multiple of 8 is wrong too.
HRESULT CheckDataAreaSizeCount(const void* list, uint32_t length, uint32_t pairs, HRESULT countCode) noexcept;

// Entry `index` (from 0) must name `area` (else, or when the list is too short
// for it, areaCode) with `size` bytes (else sizeCode). The size is taken in
// 64 bits so that a count times an element size can be given without wrapping.
HRESULT CheckDataAreaSizeEntry(const void* list, uint32_t length, uint32_t index, uint32_t area, uint64_t size,
                               HRESULT areaCode, HRESULT sizeCode) noexcept;

}  // namespace QxOrvantaKernelQxCom
